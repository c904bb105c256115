#!/usr/bin/env bash
# The main job on a fresh clone: installs what is missing, builds into build/ and runs the demo,
# which prints its summary and writes its picture to build/demo/. Arguments go to the demo
# (e.g. --quick).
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
