#!/usr/bin/env bash
# The lab's prediction for a jittery link's live run: korvel-lab eval on
# SEEDS (10) twins of RECORDING (korvel-lab synth --like, seeds 1 to SEEDS),
# each from the live clients' start (OFFSET 0.5 s ahead, an oscillator FREQ
# 30 ppm fast, no drift file) with figures from FROM seconds on (780, the
# last half of bench/side_by_side_jitter.sh's 26 minutes): without --select
# and with --select N for every N given. Prints, for each, the median over
# the twins of the RMS, p95 and maximum of the true error (us) with their
# ranges, to set beside the live run's medians (OUT/figures.txt). EVAL
# holds options for every evaluation: "--fast-start" for a live run with
# DRIFT=1, "-p NAME=VALUE" for the run's parameters.
#   bench/jitter_lab.sh OUT/recording 8 16
#   EVAL="--fast-start" bench/jitter_lab.sh OUT/recording 8
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
rec=$1
shift
seeds=${SEEDS:-10} from=${FROM:-780} offset=${OFFSET:-0.5} freq=${FREQ:-30}
read -r -a eval_opts <<< "${EVAL:-}"
lab=$(mktemp -d)
trap 'rm -rf "$lab"' EXIT
for s in $(seq "$seeds"); do
  "$build/korvel-lab" synth --like "$rec" --seed "$s" -o "$lab/twin$s.txt"
done
echo "lab: $seeds twins of $rec, offset $offset s, oscillator $freq ppm, figures from $from s${EVAL:+, with $EVAL}"
for n in none "$@"; do
  opts=()
  [ "$n" = none ] || opts=(--select "$n")
  for s in $(seq "$seeds"); do
    "$build/korvel-lab" eval --offset "$offset" --freq "$freq" --settle "$from" "${opts[@]}" \
      "${eval_opts[@]}" "$lab/twin$s.txt" | awk '/^rms error/{r=$3}/^95th/{p=$3}/^max error/{m=$3}
                                 END{print r, p, m}'
  done | python3 -c '
import statistics, sys
label = sys.argv[1]
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
parts = []
for i, name in enumerate(("rms", "p95", "max")):
    v = sorted(r[i] for r in rows)
    parts.append(f"{name} {statistics.median(v):.1f} ({v[0]:.1f} to {v[-1]:.1f})")
print(f"{label:<14}" + ", ".join(parts))' "$([ "$n" = none ] && echo without || echo "--select $n")"
done
