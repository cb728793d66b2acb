#!/usr/bin/env bash
# Builds korvel twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite in both builds.
# As root the suite runs without the capability to set the clock, so no test
# can ever change this machine's clock.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --bounding-set -sys_time -- "$@"
  else
    "$@"
  fi
}

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
build build-asan -DKORVEL_SANITIZE=ON

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for dir in build build-asan; do
  echo "== tests in $dir"
  run ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
done
if command -v clang++ >/dev/null; then
  echo "== fuzzers, 30 s each"
  bash tools/fuzz.sh 30
else
  echo "== fuzzers skipped: clang++ is not installed (apt-get install clang libclang-rt-14-dev)"
fi
echo "== all tests passed"
