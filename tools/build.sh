#!/usr/bin/env bash
# In-place build of every module for one interpreter ($1). With $2 = "fresh"
# the build directory is made anew. KAVRI_REUSE_SORVEK=1 links the libsorvek
# already in kavri/core/lib instead of building it again.
set -euo pipefail
py="$1"
mode="${2:-}"
root="$(cd "$(dirname "$0")/.." && pwd)"
tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
build="$root/build/$tag"
[ "$mode" = "fresh" ] && rm -rf "$build"
jobs="${KAVRI_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DKAVRI_INPLACE=ON -DPython_EXECUTABLE="$py" \
  -DKAVRI_BUILD_SORVEK="$([ "${KAVRI_REUSE_SORVEK:-0}" = 1 ] && echo OFF || echo ON)" >/dev/null
cmake --build "$build" -j "$jobs"
