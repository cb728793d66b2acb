#!/usr/bin/env bash
# The settled loop on a clock: korvel-testclock, started 0.5 s ahead with an
# oscillator 30 ppm fast, against three chronyd on loopback for MINUTES (20 by
# default), while korvel --poll-server records the same servers; then the
# replay of that recording with the same disturbance (-B 1,3e-5,0.5). Prints
# the RMS and maximum error over the last third of each run and the
# integrator at its end. The test clock reports its true error; for the replay
# the loop's own measured offset stands in for it (the recorded servers share
# this machine's clock, so their offsets are a few microseconds at most), and
# the live run's measured offset is printed beside it for comparison.
# Needs root (chronyd, port 123) and the chrony package; run it under the
# shared network lock: flock /tmp/korvel-net.lock bench/closed_loop.sh 20
# Nothing here can change the machine's clock: every process runs without
# the capability to (setpriv --bounding-set -sys_time).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/loopback-chronyd.sh"  # $work, pids, and their cleanup at exit
build=${BUILD:-$here/../build}
minutes=${1:-20}
seconds=$((minutes * 60))
nocap=(setpriv --bounding-set -sys_time --)

start_three_chronyds 130

echo "live run and recording: $minutes minutes against ${servers[*]}"
"${nocap[@]}" env KORVEL_TEST_CLOCK_OFFSET=0.5 KORVEL_TEST_CLOCK_FREQ=3e-5 \
  KORVEL_TEST_CLOCK_REPORT="$work/report" \
  "$build/tests/korvel-testclock" -t "$work/live" "${servers[@]}" > "$work/live.out" 2>&1 &
pids+=($!)
live=$!
"${nocap[@]}" "$build/korvel" --poll-server -d "$seconds" -t "$work/recording" "${servers[@]}" \
  > /dev/null
kill -TERM "$live"
wait "$live" || true
"${nocap[@]}" "$build/korvel" --sim-client -s "$work/recording" -B 1,3e-5,0.5 -t "$work/replay" \
  > "$work/replay.out" 2>&1 || true

python3 - "$work" "$seconds" <<'PY'
import math, sys
work, length = sys.argv[1], float(sys.argv[2])

def pll(path):
    """(time, mode, offset, integrator) of every PLL line, timed by the Now before it."""
    now, out = None, []
    for line in open(path):
        f = line.split()
        if f[:1] == ["Now"]:
            now = float(f[1])
        elif f[:1] == ["PLL"] and now is not None:
            out.append((now, int(f[1]), float(f[3]), float(f[8])))
    return out

def figures(name, values, integrator):
    rms = math.sqrt(sum(v * v for v in values) / len(values))
    peak = max(abs(v) for v in values)
    print(f"{name:<34} rms {rms * 1e6:8.1f} us  max {peak * 1e6:8.1f} us  "
          f"integrator {integrator * 1e6:7.2f} ppm  ({len(values)} samples)")

def last_third(lines, start):
    return [l for l in lines if l[0] >= start + length * 2 / 3]

# Live: the test clock's true error, each second of the last third.
rep = [tuple(map(float, l.split())) for l in open(f"{work}/report")]
t0 = rep[0][0]
def true_error(t):
    lt, le, lr = max((r for r in rep if r[0] <= t), key=lambda r: r[0])
    return le + (3e-5 + lr) * (t - lt)
live = pll(f"{work}/live")
steps = sum(1 for l in open(f"{work}/live") if l.startswith("KERNTIME_STEP"))
print(f"live steps: {steps}")
ts = [t0 + length * 2 / 3 + k for k in range(int(length / 3))]
figures("live, true error", [true_error(t) for t in ts], live[-1][3])
figures("live, measured offset", [l[2] for l in last_third(live, t0)], live[-1][3])
sim = pll(f"{work}/replay")
figures("replay -B 1,3e-5,0.5, measured", [l[2] for l in last_third(sim, 1e6)], sim[-1][3])
PY
