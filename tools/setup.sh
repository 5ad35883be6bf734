#!/usr/bin/env bash
# Installs what building and testing need, for one interpreter given as $1.
# Debian packages come first (toolchain, CMake, Thrust when the CUDA toolkit
# is absent), then NumPy and pytest from PyPI.
set -euo pipefail
py="$1"

need_apt=()
command -v cmake >/dev/null || need_apt+=(cmake)
command -v g++ >/dev/null || need_apt+=(g++)
command -v make >/dev/null || need_apt+=(make)
if [ ! -e /usr/local/cuda/include/cccl/thrust/complex.h ] && [ ! -e /usr/include/thrust/complex.h ]; then
  need_apt+=(libthrust-dev)
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "installing Debian packages: ${need_apt[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}"
fi

version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
numpy_req="numpy"
[ "$version" = "3.7" ] && numpy_req="numpy==1.21.*"
if ! "$py" -c 'import numpy, pytest' 2>/dev/null; then
  echo "installing NumPy and pytest for Python $version"
  "$py" -m pip install -q --disable-pip-version-check "$numpy_req" pytest
fi
# Optional helpers of the demo and the plots; the tests do not need them.
if [ "${KAVRI_DEMO:-0}" = "1" ] && ! "$py" -c 'import PIL' 2>/dev/null; then
  "$py" -m pip install -q --disable-pip-version-check pillow
fi
