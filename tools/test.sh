#!/usr/bin/env bash
# The test command: installs what the tests need (as root, with apt-get, if
# missing), builds korvel twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the whole suite in both builds, then each
# fuzzer for 30 seconds, then checks every C++ file's layout against
# .clang-format; every stage runs, and a summary ends the output. As
# root the suite runs without the capability to set the clock (out of the
# bounding set, and no capability inheritable), so no test can ever change
# this machine's clock, and in a network namespace of its own, so no other
# run on this machine holds its servers' loopback addresses. JOBS (default:
# every core) bounds the parallel builds and tests.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh test || exit 1
jobs=${JOBS:-$(nproc)}

run() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --bounding-set -sys_time --inh-caps=-all -- "$@"
  else
    "$@"
  fi
}

# The suite's servers listen on fixed loopback addresses (chronyd and the
# tests' own silent servers on 127.0.0.x port 123, NTS key exchange on 4460):
# as root each suite runs in a network namespace of its own, loopback alone,
# so that another run on this machine (the other build's suite, another job)
# cannot hold them.
suite() {
  if [ "$(id -u)" = 0 ] && unshare -n ip link set lo up 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec setpriv --bounding-set -sys_time --inh-caps=-all -- "$@"' \
      suite "$@"
  else
    run "$@"
  fi
}

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs"
}

# Every stage runs whatever an earlier one gave, and the summary at the end
# says, a line each, what passed, what failed (with the failing tests named)
# and what was skipped and why; the status is non-zero if any stage failed.
summary=()
failed=0
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

stage() {  # NAME COMMAND...: runs a stage, keeping its output and verdict
  local name=$1; shift
  echo "== $name"
  if "$@" 2>&1 | tee "$log/stage.out"; then
    summary+=("$name: passed")
  else
    failed=1
    local tests
    tests=$(sed -n '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' \
      "$log/stage.out" | paste -sd ' ' -)
    summary+=("$name: FAILED${tests:+ ($tests)}")
  fi
}

built=()
for variant in build build-asan; do
  flags=()
  [ "$variant" = build-asan ] && flags=(-DKORVEL_SANITIZE=ON)
  if build "$variant" "${flags[@]}"; then
    built+=("$variant")
  else
    failed=1
    summary+=("build of $variant: FAILED")
  fi
done

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for dir in build build-asan; do
  if [[ " ${built[*]} " == *" $dir "* ]]; then
    stage "tests in $dir" suite ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
  else
    summary+=("tests in $dir: skipped (the build failed)")
  fi
done
stage "fuzzers, 30 s each" bash tools/fuzz.sh 30
if command -v clang-format >/dev/null 2>&1; then
  stage "layout (.clang-format)" bash tools/format-check.sh
else
  summary+=("layout (.clang-format): skipped (clang-format not installed)")
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" = 0 ]; then
  echo "== all tests passed"
else
  echo "== some stages failed"
  exit 1
fi
