#!/usr/bin/env bash
# Builds and checks the wheel for each supported CPython (3.10 to 3.13) found on the machine,
# with tests/check_wheel.sh: each wheel is installed into a fresh virtual environment of its own
# interpreter. An interpreter that is missing is skipped with a message.
#   bash tests/wheel_matrix.sh [OUT]
# YX_WHEEL_MATRIX: full (every interpreter's wheel gets the whole Python test suite), smoke (the
# suite for python3's version only, the short check for the others) or current (python3's only).
# Default: full on 8 cores or more, smoke on fewer, where building four wheels and testing each
# would cost too much of CI's time.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/dist}"
cores="$(nproc)"
matrix="${YX_WHEEL_MATRIX:-$([ "$cores" -ge 8 ] && echo full || echo smoke)}"
case "$matrix" in
  full | smoke | current) ;;
  *) echo "YX_WHEEL_MATRIX must be full, smoke or current, not '$matrix'" >&2; exit 2 ;;
esac
current="$(python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')"

# pythonX.Y that runs and can make a virtual environment: on PATH (a pyenv shim answers only for
# the versions it is set to), else pyenv's installed versions, else the system's.
find_python() {
  local v="$1" c
  for c in "python$v" $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v" \
                          2>/dev/null | sort -V -r) "/usr/bin/python$v"; do
    if "$c" -c 'import ensurepip, venv' >/dev/null 2>&1; then
      command -v "$c"
      return
    fi
  done
  return 1
}

summary=() failed=0
for v in 3.10 3.11 3.12 3.13; do
  if ! py="$(find_python "$v")"; then
    echo "== wheel matrix: CPython $v not found, skipped"
    summary+=("$v: skipped (no interpreter)")
    continue
  fi
  if [ "$v" = "$current" ] || [ "$matrix" = full ]; then
    check=full
  elif [ "$matrix" = smoke ]; then
    check=smoke
  else
    echo "== wheel matrix: CPython $v skipped (YX_WHEEL_MATRIX=current)"
    summary+=("$v: skipped (YX_WHEEL_MATRIX=current)")
    continue
  fi
  echo "== wheel matrix: CPython $v ($py), $check check"
  start=$(date +%s)
  if YX_PYTHON="$py" YX_WHEEL_CHECK="$check" bash "$here/tests/check_wheel.sh" "$out"; then
    result=passed
  else
    result=FAILED failed=1
  fi
  summary+=("$v: $check check $result in $(( $(date +%s) - start )) s")
done

echo "== wheel matrix ($matrix, $cores cores):"
printf '  %s\n' "${summary[@]}"
exit "$failed"
