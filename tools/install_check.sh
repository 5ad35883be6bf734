#!/usr/bin/env bash
# The pip road: `pip install .` of this checkout into a fresh virtual
# environment of one interpreter ($1, default python3); then, from a directory
# outside the checkout, the installed modules give the same results as the
# in-place build (tools/install_check.py) and the demo runs against them.
# Needs the in-place build for the same interpreter (make build). Everything
# it makes stays in build/pip, and a temporary directory it removes.
set -uo pipefail
py="${1:-python3}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$root/build/pip"
venv="$work/venv"
rm -rf "$work"
mkdir -p "$work"
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
fail() { echo "pip install road: FAILED: $*"; exit 1; }
# pip_install VENV LOG ARGS...: pip install from the checkout, output in LOG
pip_install() {
  local venv_dir="$1" log="$2"
  shift 2
  (cd "$root" && CMAKE_BUILD_PARALLEL_LEVEL="${KAVRI_JOBS:-$(nproc)}" \
     bash tools/logged.sh "$log" \
     "$venv_dir/bin/python" -m pip install --disable-pip-version-check --progress-bar off "$@")
}

PYTHONPATH="$root" "$py" "$root/tools/install_check.py" save "$work/inplace.npz" ||
  fail "no in-place results (is the in-place build there?)"
"$py" -m venv "$venv" || fail "no virtual environment"
touch "$work/stamp"
pip_install "$venv" "$work/pip-install.log" . || fail "pip install ."
tail -n 1 "$work/pip-install.log"
# Nothing outside build/ written (bytecode caches of the build's metadata hook aside)
written=$(find "$root" -path "$root/build" -prune -o -path "$root/.git" -prune -o \
  -name __pycache__ -prune -o \
  ! -type d -newer "$work/stamp" -print)
[ -z "$written" ] || fail "pip install . wrote into the checkout: $written"

cd "$outside" || fail "no directory outside the checkout"
env -u PYTHONPATH "$venv/bin/python" "$root/tools/install_check.py" compare "$work/inplace.npz" ||
  fail "installed results"
mkdir examples && cp "$root"/examples/*.py examples/
env -u PYTHONPATH bash "$root/tools/logged.sh" "$work/demo.log" \
  "$venv/bin/python" examples/plane_wave_demo.py --quick --out "$outside/out" ||
  fail "the demo against the installed package"
echo "demo against the installed package: $(tail -n 1 "$work/demo.log")"

# A venv that already holds the oldest NumPy of the range the package requires
# keeps it: the install adds the package alone, which imports from outside the
# checkout without a warning.
floor=$("$venv/bin/python" "$root/tools/install_check.py" numpy-floor) ||
  fail "no NumPy requirement in the installed metadata"
held="$work/venv-numpy-$floor"
"$py" -m venv "$held" || fail "no virtual environment"
pip_install "$held" "$work/numpy-$floor.log" "numpy==$floor.*" ||
  fail "NumPy $floor.* into a fresh venv"
before=$("$held/bin/python" -c 'import numpy; print(numpy.__version__)')
pip_install "$held" "$work/pip-install-numpy-$floor.log" . ||
  fail "pip install . beside NumPy $before"
after=$("$held/bin/python" -c 'import numpy; print(numpy.__version__)')
[ "$before" = "$after" ] || fail "pip install . changed NumPy $before into $after"
env -u PYTHONPATH "$held/bin/python" -W error "$root/tools/install_check.py" import ||
  fail "the installed modules beside NumPy $before"
echo "beside NumPy $before, kept: $(tail -n 1 "$work/pip-install-numpy-$floor.log")"
echo "pip install road: passed"
