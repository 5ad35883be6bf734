#!/usr/bin/env bash
# The whole suite (or the pytest arguments after $1) under one interpreter
# ($1, default python3) against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of everything: libsorvek, the modules and the test-only modules. The
# build fills a copy of the tree in build/sanitize-<tag>/tree (package, tests,
# examples), so the in-place build is left alone. Fails on any sanitizer
# report, also from a child process.
set -uo pipefail
py="${1:-python3}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tests)
root="$(cd "$(dirname "$0")/.." && pwd)"
tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
build="$root/build/sanitize-$tag"
tree="$build/tree"
reports="$build/reports"
jobs="${KAVRI_JOBS:-$(nproc)}"
fail() { echo "sanitizer pass: FAILED: $*"; exit 1; }

rm -rf "$tree" "$reports"
mkdir -p "$tree" "$reports"
(cd "$root" && tar -c --exclude='*.so' --exclude=__pycache__ kavri tests examples) |
  tar -x -C "$tree" || fail "copying the tree"
bash "$root/tools/logged.sh" "$build/build.log" bash -c '
  cmake -S "$1" -B "$2/cmake" -DKAVRI_INPLACE=ON -DKAVRI_SANITIZE=ON -DKAVRI_TREE="$3" \
    -DPython_EXECUTABLE="$4" && cmake --build "$2/cmake" -j "$5"' \
  build "$root" "$build" "$tree" "$py" "$jobs" || fail "build"
echo "sanitized build of everything in $build (log: build.log)"

# The interpreter is not instrumented: the sanitizer runtimes come first, and
# libstdc++ with them so that ASan finds the exception functions it wraps.
# Python's own allocator would hide its objects from ASan.
preload=()
for lib in libasan.so libubsan.so libstdc++.so; do
  path=$(readlink -f "$(g++ -print-file-name="$lib")")
  [ -f "$path" ] || fail "no $lib"
  preload+=("$path")
done
export LD_PRELOAD="${preload[*]}" PYTHONMALLOC=malloc
# Every report of either runtime, from any process, goes to a file in
# $reports (sitecustomize.py in tools/sanitize sees to UBSan's).
report="$reports/report"
export KAVRI_SANITIZER_REPORTS="$report" KAVRI_UBSAN_RUNTIME="${preload[1]}"
export PYTHONPATH="$root/tools/sanitize${PYTHONPATH:+:$PYTHONPATH}"
# Leak checking is off: the interpreter keeps much of what it allocates until
# exit. A huge allocation returns null, as it would without ASan.
asan="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$report"
export ASAN_OPTIONS="$asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$report"

cd "$tree" || fail "no tree"
status=0
"$py" -m pytest -q -p no:cacheprovider -m "not rss_bound" "${targets[@]}" || status=1
# Freed memory waits in ASan's quarantine before reuse, which grows the
# resident size; the tests that bound that growth measure without it.
ASAN_OPTIONS="$asan:quarantine_size_mb=0:thread_local_quarantine_size_kb=0" \
  "$py" -m pytest -q -p no:cacheprovider -m rss_bound "${targets[@]}"
case $? in 0|5) ;; *) status=1 ;; esac  # 5: none of them among the targets
unset LD_PRELOAD PYTHONPATH

if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "--- $f"
    cat "$f"
  done
  fail "sanitizer reports above"
fi
[ $status = 0 ] || fail "tests"
echo "sanitizer pass: passed (AddressSanitizer + UndefinedBehaviorSanitizer, no report)"
