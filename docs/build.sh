#!/usr/bin/env bash
# Builds the documentation from scratch into docs/_build/html: the API reference (one page per
# public name, docstrings validated by numpydoc), the guides and the gallery, whose signal and
# digits demos run. Warnings are errors. Uses build/python when it holds a build, else the
# installed yx. Extra arguments go to sphinx-build (e.g. -b linkcheck).
set -euo pipefail
docs="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# What autosummary and sphinx-gallery generate is made anew, so a removed name or demo leaves
# no stale page behind.
rm -rf "$docs/_build" "$docs/api/generated" "$docs/auto_examples"
python3 -m sphinx -W --keep-going -q -b html "$docs" "$docs/_build/html" "$@"
echo "docs: $docs/_build/html/index.html"
