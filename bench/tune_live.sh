#!/usr/bin/env bash
# The tuner's live check, one network at a time: three chronyd on loopback,
# each behind examples/delay-proxy.py (base delays of 2, 6 and 15 ms with
# exponential jitter and one-in-twenty delay spikes, as in the sample
# recording), and korvel-testclock 0.5 s ahead with an oscillator 30 ppm
# fast for SECONDS, with the -p settings given after the folder. With
# RECORD=1, korvel --poll-server records the same servers meanwhile into
# OUT/recording. Prints the test clock's true error over the last half of
# the run (RMS, 95th percentile, maximum) and writes it to OUT/live.txt.
#   unshare -n bash -c 'ip link set lo up; bench/tune_live.sh 1800 OUT [-p NAME=V ...]'
# Needs root (chronyd, port 123) and the chrony package; run it in a network
# namespace of its own. Nothing here can change the machine's clock: every
# process runs without the capability to (setpriv --bounding-set -sys_time).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/loopback-chronyd.sh"  # $work, pids, and their cleanup at exit
build=${BUILD:-$here/../build}
seconds=$1 out=$2
shift 2
mkdir -p "$out"
nocap=(setpriv --bounding-set -sys_time --)

i=0
for base in 2 6 15; do
  server=127.0.0.$((40 + i)) front=127.0.0.$((50 + i))
  start_chronyd "$work" $i "$server" $((i + 1))
  "${nocap[@]}" python3 "$here/../examples/delay-proxy.py" "$front" "$server" "$base" \
    --seed $((i + ${SEED:-7})) &
  pids+=($!)
  i=$((i + 1))
done
sleep 1
servers=(127.0.0.50 127.0.0.51 127.0.0.52)

recorder=
if [ "${RECORD:-0}" = 1 ]; then
  "${nocap[@]}" "$build/korvel" --poll-server -d "$seconds" -t "$out/recording" "${servers[@]}" \
    > /dev/null &
  recorder=$!
  pids+=($recorder)
fi
rm -f "$out/report"
"${nocap[@]}" env KORVEL_TEST_CLOCK_OFFSET=0.5 KORVEL_TEST_CLOCK_FREQ=3e-5 \
  KORVEL_TEST_CLOCK_REPORT="$out/report" \
  "$build/tests/korvel-testclock" -t "$out/live" "$@" "${servers[@]}" > "$out/live.out" 2>&1 &
live=$!
pids+=($live)
sleep "$seconds"
kill -TERM "$live"
wait "$live" || true
[ -z "$recorder" ] || wait "$recorder" || true

python3 - "$out" "$seconds" <<'PY' | tee "$out/live.txt"
import math, sys
out, length = sys.argv[1], float(sys.argv[2])
rep = [tuple(map(float, l.split())) for l in open(f"{out}/report")]
t0 = rep[0][0]
def true_error(t):
    lt, le, lr = max((r for r in rep if r[0] <= t), key=lambda r: r[0])
    return le + (3e-5 + lr) * (t - lt)
errs = sorted(abs(true_error(t0 + length / 2 + k)) for k in range(int(length / 2)))
rms = math.sqrt(sum(e * e for e in errs) / len(errs))
p95 = errs[math.ceil(0.95 * len(errs)) - 1]
print(f"live true error, last half of {length:.0f} s: rms {rms * 1e6:.1f} us, "
      f"p95 {p95 * 1e6:.1f} us, max {errs[-1] * 1e6:.1f} us")
PY
