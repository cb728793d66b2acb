#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 30) on a scratch copy of its seed corpus, after replaying every input that
# once was a finding; a finding that comes back stops the run at once. JOBS
# (default: every core) bounds the build. Needs clang and libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "${JOBS:-$(nproc)}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Earlier findings first: each must now run clean, or the run stops here with
# the fuzzer, the input and its log.
for target in packet scan resolver recording status nts_ke nts_ef; do
  for f in fuzz/regressions/$target-*; do
    [ -e "$f" ] || continue
    if ! build-fuzz/fuzz/fuzz_$target -detect_leaks=0 "$f" >"$scratch/regression.log" 2>&1; then
      echo "fuzz_$target: REGRESSION $f fails again"
      tail -40 "$scratch/regression.log"
      exit 1
    fi
  done
done
pids=()
for target in packet scan resolver recording status nts_ke nts_ef; do
  bin=build-fuzz/fuzz/fuzz_$target
  mkdir "$scratch/$target"
  cp fuzz/corpus/$target/* "$scratch/$target/"
  "$bin" -max_total_time="$seconds" -detect_leaks=0 -timeout=10 \
    -artifact_prefix="$scratch/$target-" "$scratch/$target" >"$scratch/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  target=$(echo packet scan resolver recording status nts_ke nts_ef | cut -d' ' -f$((i + 1)))
  if wait "${pids[$i]}"; then
    echo "fuzz_$target: $(grep -E '^Done' "$scratch/$target.log")"
  else
    echo "fuzz_$target: FINDING"; tail -40 "$scratch/$target.log"; status=1
  fi
done
exit $status
