#!/usr/bin/env bash
# Runs every test: installs what is missing, builds into build/ (warnings are errors) and runs
# the C++ tests (CTest) and the Python tests (pytest), the Python tests again against the oldest
# dependencies yx admits, then builds the wheel for each supported CPython into dist/ and runs
# the Python tests again against it, installed in a fresh virtual environment (on fewer than 8
# cores, python3's wheel only; the others get a short check: tests/wheel_matrix.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="$(nproc)"

bash cmake/install_deps.sh

# The tree stays as the formatters leave it (pre-commit runs the same tools on each commit).
echo "== lint"
ruff check --quiet .
ruff format --check --quiet .
git ls-files '*.h' '*.cpp' | grep -v '^tests/fuzz/corpus/' | xargs clang-format --dry-run -Werror
# Types: mypy --strict on the package (with the extension's stub) and the typed example, as
# pyproject.toml's [tool.mypy] configures it.
python3 -m mypy

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DYX_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
# The extension's stub against the built module: stubtest finds a name on one side only and an
# attribute whose value the stub mistypes (tests/python/test_stub.py compares the signatures).
PYTHONPATH="$here/build/python" python3 -m mypy.stubtest yx._yx \
  --allowlist tests/stubtest-allowlist.txt

echo "== C++ tests"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== Python tests"
PYTHONPATH="$here/build/python" python3 -m pytest -q tests/python

# The documentation from scratch (warnings are errors, numpydoc validates the public docstrings,
# the gallery runs the signal and digits demos) and the asv suite's discovery (its benchmarks
# import and are well formed; the timed runs are not bounded and stay out of the tests).
echo "== docs and benchmarks"
bash docs/build.sh
ASV_PYTHONPATH="$here/build/python" asv check --python=same

# The lower bounds of pyproject.toml's dependencies: the same tests with those releases.
echo "== oldest dependencies"
bash tests/oldest_deps.sh

# The wheel from PyPI's oneTBB and OpenBLAS, which the build above does not use: what a user
# installs. Its own build and its test run are the only repeated work.
echo "== wheels"
YX_JOBS="$jobs" bash tests/wheel_matrix.sh

# The sanitizer builds (ASan+UBSan on every C++ test, TSan on the concurrency tests) and a short
# run of each fuzzer. YX_SANITIZERS=0 skips them for a quick local run.
if [ "${YX_SANITIZERS:-1}" != "0" ]; then
  echo "== sanitizers and fuzzing"
  bash tests/run_sanitizers.sh
fi
