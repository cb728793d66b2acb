#!/usr/bin/env bash
# What --select buys on a jittery link: korvel-lab eval's true error (RMS,
# 95th percentile, maximum, in us) without it and with --select 4, 8 and 16.
# The link: three servers of one-way base delay 1, 3 and 7.5 ms (round trips
# of 2, 6 and 15 ms), exponential jitter of a tenth of that per path, and 5 %
# delay spikes per path of 20, 50 and 80 ms (the sample recording's proxy),
# one day each, seeds 1 to SEEDS (5 by default); each once on a perfect
# oscillator and once 20 ppm off with a random walk of 0.005 ppm a minute,
# figures from the first hour on. Then examples/sample-recording.txt (its
# error against the recording machine's clock, from the first tracking on).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
seeds=${SEEDS:-5}
lab=$(mktemp -d)
trap 'rm -rf "$lab"' EXIT
L=$build/korvel-lab

figures() {
  "$L" eval "$@" | awk '/^rms error/{r=$3}/^95th/{p=$3}/^max error/{m=$3}
                         END{printf " %8.1f %8.1f %8.1f", r, p, m}'
}
row() {  # LABEL RECORDING EVAL-OPTIONS...
  local label=$1 rec=$2
  shift 2
  printf "%-28s" "$label"
  figures "$@" "$rec"
  for n in 4 8 16; do figures --select "$n" "$@" "$rec"; done
  echo
}

printf "%-28s %26s %26s %26s %26s\n" "" "without" "--select 4" "--select 8" "--select 16"
printf "%-28s" "recording, oscillator"
for _ in 1 2 3 4; do printf " %8s %8s %8s" rms p95 max; done
echo
for s in $(seq 1 "$seeds"); do
  "$L" synth -n 3 -d 86400 --seed "$s" --delay 0.001,0.003,0.0075 \
    --jitter 100e-6,300e-6,750e-6 --spike-out 0.05 --spike-back 0.05 \
    --spike-size 0.02,0.05,0.08 -o "$lab/j$s.txt"
  row "jitter seed $s, perfect" "$lab/j$s.txt" --settle 3600
  row "jitter seed $s, 20ppm+walk" "$lab/j$s.txt" --settle 3600 --freq 20 --wander 0.005 \
    --seed "$s"
done
row "sample-recording.txt" "$here/../examples/sample-recording.txt"
