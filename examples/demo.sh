#!/usr/bin/env bash
# The main job on a fresh clone: installs what is missing, builds into build/ and runs the demo,
# then the semantic search over docstring embeddings; both print their summaries and write their
# pictures to build/demo/. Arguments go to both (--quick, --outdir DIR).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

echo "== install dependencies"
bash cmake/install_deps.sh

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

echo "== demo"
PYTHONPATH="$here/build/python${PYTHONPATH:+:$PYTHONPATH}" python3 examples/demo.py "$@"

echo
echo "== semantic search: docstrings embedded with a sentence model, yx.NearestNeighbors (cosine)"
# It needs the model from the Hugging Face hub and the packages of yx[examples]; without them it
# says what is missing and exits with 75, which skips this step without failing the demo.
status=0
PYTHONPATH="$here/build/python${PYTHONPATH:+:$PYTHONPATH}" \
  python3 examples/semantic_search.py "$@" || status=$?
if [ "$status" -eq 75 ]; then
  echo "== semantic search skipped (see the line above); the rest of the demo ran"
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi
