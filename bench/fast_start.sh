#!/usr/bin/env bash
# What a drift file and the fast start buy, beside the default start, for a
# clock 30 ppm fast and 0.5 s ahead.
# The lab: korvel-lab eval on synthesised recordings of three servers (ten
# minutes each, seeds 1 to SEEDS, 5 by default), started as the client
# starts without -f, with -f and no drift file (--fast-start), and from a
# drift file that holds the correction (--drift -30). Prints the median and
# the range over the seeds of the time from which the error stays within
# 100 us, and of its RMS and maximum over minutes 5 to 10.
# Live, with LIVE=1 (root, the chrony package, a network namespace of its
# own: unshare -n bash -c 'ip link set lo up; LIVE=1 bench/fast_start.sh'):
# korvel-testclock against three chronyd on loopback, without -f and with -f
# and no file side by side for ten minutes, then from the file the second
# run wrote for five; the same figures from the test clock's true error,
# and for the run from the file its error from its first tracking sample on.
# Nothing here can change the machine's clock: every process runs without
# the capability to (setpriv --bounding-set -sys_time).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
seeds=${SEEDS:-5}
lab=$(mktemp -d)
trap 'rm -rf "$lab"' EXIT

echo "lab: 3 servers, 600 s, clock +30 ppm and 0.5 s ahead, seeds 1-$seeds"
for s in $(seq 1 "$seeds"); do
  "$build/korvel-lab" synth -n 3 -d 600 --seed "$s" -o "$lab/rec$s.txt"
  for start in default fast-start drift; do
    case $start in
      default) extra=() ;;
      fast-start) extra=(--fast-start) ;;
      drift) extra=(--drift -30) ;;
    esac
    "$build/korvel-lab" eval "$lab/rec$s.txt" --offset 0.5 --freq 30 --settle 300 --json \
      ${extra[@]+"${extra[@]}"} > "$lab/$start.$s.json"
  done
done
python3 - "$lab" "$seeds" <<'PY'
import json, statistics, sys
lab, seeds = sys.argv[1], int(sys.argv[2])
def show(v, unit):
    v = sorted(x for x in v if x is not None)
    if not v:
        return "never".rjust(28)
    return f"{statistics.median(v):8.1f} {unit} [{v[0]:.1f}, {v[-1]:.1f}]".rjust(28)
print(f"{'start':<12}{'within 100 us from':>28}{'rms 5-10 min':>28}{'max 5-10 min':>28}")
for start in ["default", "fast-start", "drift"]:
    runs = [json.load(open(f"{lab}/{start}.{s}.json")) for s in range(1, seeds + 1)]
    print(f"{start:<12}{show([r['within_100us_s'] for r in runs], 's')}"
          f"{show([r['rms_us'] for r in runs], 'us')}{show([r['max_us'] for r in runs], 'us')}")
PY

[ "${LIVE:-0}" = 1 ] || exit 0
. "$here/../tools/loopback-chronyd.sh"  # $work, pids, and their cleanup at exit
nocap=(setpriv --bounding-set -sys_time --)
start_three_chronyds 140
client() {  # NAME SECONDS OPTIONS...: a test-clock client for SECONDS, then SIGTERM
  local name=$1 seconds=$2
  shift 2
  "${nocap[@]}" env KORVEL_TEST_CLOCK_OFFSET=0.5 KORVEL_TEST_CLOCK_FREQ=3e-5 \
    KORVEL_TEST_CLOCK_REPORT="$work/$name.report" \
    "$build/tests/korvel-testclock" -t "$work/$name.trace" "$@" "${servers[@]}" \
    > "$work/$name.out" 2>&1 &
  local pid=$!
  pids+=($pid)
  sleep "$seconds"
  kill -TERM "$pid"
  wait "$pid"
}
echo "live: ${servers[*]}; without -f and with -f (no file) for 600 s, then from the file for 300 s"
client default 600 & a=$!
client fast 600 -f "$work/drift" & b=$!
wait $a $b
echo "drift file: $(cat "$work/drift")"
client fromfile 300 -f "$work/drift"
python3 - "$work" <<'PY'
import math, sys
work = sys.argv[1]
def error_fn(name):
    rep = [tuple(map(float, l.split())) for l in open(f"{work}/{name}.report")]
    def err(t):
        lt, le, lr = max((r for r in rep if r[0] <= t), key=lambda r: r[0])
        return le + (3e-5 + lr) * (t - lt)
    return rep[0][0], rep[-1][0], err
def first_track(name):
    now = None
    for line in open(f"{work}/{name}.trace"):
        f = line.split()
        if f[:1] == ["Now"]:
            now = float(f[1])
        elif f[:2] == ["PLL", "3"]:
            return now
def figures(name, start_at=None):
    t0, end, err = error_fn(name)
    ts = [t0 + k for k in range(int(end - t0))]
    within = next((t - t0 for k, t in enumerate(ts) if all(abs(err(u)) <= 100e-6 for u in ts[k:])), None)
    win = [abs(err(t)) for t in ts if 300 <= t - t0 < 600] if start_at is None else \
          [abs(err(t)) for t in ts if t >= start_at]
    rms = math.sqrt(sum(v * v for v in win) / len(win))
    label = "minutes 5-10" if start_at is None else f"from first tracking ({start_at - t0:.0f} s)"
    print(f"{name:<10} within 100 us from {within if within is None else round(within)} s; "
          f"{label}: rms {rms * 1e6:.1f} us, max {max(win) * 1e6:.1f} us")
figures("default")
figures("fast")
figures("fromfile", first_track("fromfile") - 0.0)
PY
