#!/usr/bin/env bash
# Installs what is missing, builds from scratch for CPython 3.7 and for the
# current python3, and runs the whole test suite under both; then, for the
# current python3, the pip road (tools/install_check.sh) and the sanitizer
# pass (tools/sanitize.sh).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

interpreters=()
py37=$(ls -d /root/.pyenv/versions/3.7.*/bin/python3.7 2>/dev/null | sort -V | tail -n 1 || true)
if [ -n "$py37" ] && [ -x "$py37" ]; then
  interpreters+=("$py37")
else
  echo "CPython 3.7 not found under /root/.pyenv/versions: testing the current python3 only"
fi
current=$(command -v python3)
current=$("$current" -c 'import sys; print(sys.executable)')
interpreters+=("$current")

rm -f kavri/core/lib/libsorvek*.so
find kavri -name '*.so' -delete
# NumPy's BLAS threads only slow the tests' small solves down on a busy machine.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"

status=0
first=1
for py in "${interpreters[@]}"; do
  echo "=== $("$py" --version 2>&1) ($py)"
  bash tools/setup.sh "$py" || { status=1; continue; }
  reuse=0
  [ $first = 0 ] && reuse=1
  if ! KAVRI_REUSE_SORVEK=$reuse bash tools/build.sh "$py" fresh; then
    echo "build failed for $py"
    status=1
    continue
  fi
  first=0
  "$py" -m pytest -q -p no:cacheprovider tests || status=1
done

# The engine's kernels for fewer vector instructions than this processor has
# run the compute library's tests again.
widest=$("$current" -c 'import sys; sys.path.insert(0, "tests/sorvek"); import sorvek_ctypes
print(sorvek_ctypes.Sorvek().vector_instructions())')
for level in portable sse2 avx2; do
  [ "$level" = "$widest" ] && break
  echo "=== compute library with SORVEK_SIMD=$level"
  SORVEK_SIMD=$level "$current" -m pytest -q -p no:cacheprovider tests/sorvek || status=1
done

echo "=== pip install road: $("$current" --version 2>&1) ($current)"
bash tools/install_check.sh "$current" || status=1

echo "=== sanitizer pass: $("$current" --version 2>&1) ($current)"
bash tools/sanitize.sh "$current" || status=1
exit $status
