#!/usr/bin/env bash
# The test command: installs what the tests need (as root, with apt-get, if
# missing), builds korvel twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the whole suite in both builds, then each
# fuzzer for 30 seconds. As root the suite runs without the capability to set
# the clock (out of the bounding set, and no capability inheritable), so no
# test can ever change this machine's clock. JOBS (default: every core)
# bounds the parallel builds and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh test
jobs=${JOBS:-$(nproc)}

run() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --bounding-set -sys_time --inh-caps=-all -- "$@"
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
echo "== fuzzers, 30 s each"
if ! bash tools/fuzz.sh 30; then
  echo "== fuzzers failed"
  exit 1
fi
echo "== all tests passed"
