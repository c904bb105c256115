#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine: system libraries with
# apt-get, Python packages (pinned in requirements.txt) with pip. Does nothing that is already done.
# libblas3 (the reference BLAS) is for a test only: the host's triangular products are checked
# bit for bit against it (tests/cpp/test_host_trmv_reference.cpp), and nothing is built with it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

apt_packages=(g++ libtbb-dev libopenblas-dev libblas3 libgtest-dev clang
              libclang-rt-14-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing system packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! python3 -m pip install -q -r "$here/requirements.txt" >/tmp/yx-pip.log 2>&1; then
  cat /tmp/yx-pip.log
  exit 1
fi
