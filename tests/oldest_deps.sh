#!/usr/bin/env bash
# Runs the Python tests against the oldest releases of yx's dependencies that pyproject.toml
# admits (tests/constraints-oldest.txt), in a fresh virtual environment of the interpreter that
# built build/ (python3), importing yx from the build tree. The newest releases are
# requirements.txt's, which the other steps test.
#   bash tests/oldest_deps.sh [pytest arguments]    (default: every Python test)
# TMPDIR: where the environment goes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
work="$(mktemp -d "${TMPDIR:-/tmp}/yx-oldest.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "== oldest dependencies: install (tests/constraints-oldest.txt)"
python3 -m venv "$work/venv"
py="$work/venv/bin/python"
env -u PYTHONPATH "$py" -m pip install -q -r tests/constraints-oldest.txt
env -u PYTHONPATH "$py" -m pip list --format=freeze |
  grep -iE '^(numpy|scipy|scikit-learn|pandas|dask|distributed|tqdm|threadpoolctl)==' | paste -sd' '

echo "== oldest dependencies: Python tests against build/python"
PYTHONPATH="$here/build/python" "$py" -m pytest -q -rs -p no:cacheprovider "${@:-tests/python}"
