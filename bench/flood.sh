#!/usr/bin/env bash
# The client under a flood of junk to its own port. korvel-testclock (0.5 s
# ahead, oscillator 30 ppm fast) polls three chronyd on loopback; once it
# tracks, a small sender floods the client's UDP port for MINUTES (3 by
# default) at each rate of RATES ("0 1000 10000" datagrams a second; 0 is the
# baseline) with junk of every length from 1 to 1500 bytes, a third of it 48
# bytes that looks like a server reply but answers nothing, from a server's
# own address (another port) and from a stranger. Prints per rate the polls
# made, the polls that gave a sample (NTP_Filter lines after a poll's Now
# line), the test clock's true error (RMS and maximum, each second of the
# window), the client's standard output (its debug lines) and CPU time in the
# window, and the rate the sender reached.
# RATES may repeat a rate ("0 1000 10000 0" measures the baseline again at
# the end). With LOAD=N, N busy processes (stress-ng --cpu N when installed)
# run beside it all; with KEEP=DIR the trace, output and report are kept there.
# Needs root and the chrony package; runs in a network namespace of its own
# (it enters one itself), so it needs no lock and sends nowhere else.
# Nothing here can change the machine's clock: every process runs without
# the capability to (setpriv --bounding-set -sys_time).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${FLOOD_IN_NS:-0}" != 1 ]; then
  exec unshare -n env FLOOD_IN_NS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
. "$here/../tools/loopback-chronyd.sh"  # $work, pids, and their cleanup at exit
build=${BUILD:-$here/../build}
minutes=${1:-3}
seconds=${WINDOW:-$((minutes * 60))}  # WINDOW: seconds per rate, for a short try
rates=${RATES:-0 1000 10000}
load=${LOAD:-0}
nocap=(setpriv --bounding-set -sys_time --)

if [ "$load" -gt 0 ]; then
  if command -v stress-ng > /dev/null; then
    stress-ng --cpu "$load" --quiet & pids+=($!)
  else
    for _ in $(seq "$load"); do bash -c 'while :; do :; done' & pids+=($!); done
  fi
fi

# The sender: PORT RATE SECONDS WINDOW; paced by the monotonic clock, a
# datagram each time one falls due, a sleep of half a millisecond between.
cat > "$work/flood.py" <<'PY'
import random, socket, sys, time
port, rate, seconds, window = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
rng = random.Random(rate)
pool = []
for i in range(3000):
    if i % 3 == 0:
        pool.append(bytes([0x24]) + rng.randbytes(47))  # a reply's first byte, answering nothing
    else:
        pool.append(rng.randbytes(rng.randint(1, 1500)))
socks = []
for src in ("127.0.0.150", "127.0.0.199"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    socks.append(s)
dst = ("127.0.0.1", port)
start_real, t0 = time.time(), time.monotonic()
sent = errors = 0
while True:
    now = time.monotonic()
    if now - t0 >= seconds:
        break
    due = int((now - t0) * rate)
    while sent + errors < due:
        k = sent + errors
        try:
            socks[k & 1].sendto(pool[k % len(pool)], dst)
            sent += 1
        except OSError:
            errors += 1
    time.sleep(0.0005)
end_real = time.time()
with open(window, "w") as f:
    f.write(f"{start_real:.6f} {end_real:.6f} {sent} {errors}\n")
PY

start_three_chronyds 150
"${nocap[@]}" env KORVEL_TEST_CLOCK_OFFSET=0.5 KORVEL_TEST_CLOCK_FREQ=3e-5 \
  KORVEL_TEST_CLOCK_REPORT="$work/report" \
  "$build/tests/korvel-testclock" -t "$work/trace" "${servers[@]}" > "$work/out" 2> "$work/err" &
client=$!
pids+=($client)

# Tracking: the first PLL line of mode 3, then SETTLE seconds (120) more.
t=0
until grep -q '^PLL 3 ' "$work/trace" 2> /dev/null; do
  sleep 1
  t=$((t + 1))
  [ $t -lt 1200 ] || { echo "the client never tracked" >&2; exit 1; }
done
echo "tracking after ${t} s; load $load; $seconds s per rate (${rates})"
sleep "${SETTLE:-120}"

# The client's port: the one local UDP port here that is not 123.
mapfile -t ports < <(awk 'NR > 1 { split($2, a, ":"); if (a[2] != "007B") print a[2] }' /proc/net/udp | sort -u)
[ ${#ports[@]} = 1 ] || { echo "expected one client port, found: ${ports[*]}" >&2; exit 1; }
port=$((16#${ports[0]}))

cpu() { awk '{ print $14 + $15 }' "/proc/$client/stat"; }
i=0
for rate in $rates; do
  echo "$(stat -c %s "$work/out") $(cpu)" > "$work/before.$i"
  python3 "$work/flood.py" "$port" "$rate" "$seconds" "$work/window.$i"
  echo "$(stat -c %s "$work/out") $(cpu)" > "$work/after.$i"
  i=$((i + 1))
done
kill -TERM "$client"
wait "$client" || true

python3 - "$work" "$(getconf CLK_TCK)" $rates <<'PY'
import math, sys
work, tck, rates = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
rep = [tuple(map(float, l.split())) for l in open(f"{work}/report")]
def true_error(t):
    lt, le, lr = max((r for r in rep if r[0] <= t), key=lambda r: r[0])
    return le + (3e-5 + lr) * (t - lt)
# Every poll: its due time, whether a reply reached the filter (NTP_Packet)
# and whether a sample (NTP_Filter) came of it.
polls, cur = [], None
for line in open(f"{work}/trace"):
    if line.startswith("Now "):
        f = line.split()
        cur = None
        if f[2] == "NTP_PeerSet" or f[2:4] == ["NTP_PeerSet", "Poll"]:
            cur = [float(f[1]), 0, 0]
            polls.append(cur)
    elif line.startswith("NTP_Packet ") and cur is not None:
        cur[1] = 1
    elif line.startswith("NTP_Filter ") and cur is not None:
        cur[2] = 1
print(f"{'rate/s':>7} {'sent/s':>8} {'polls':>6} {'replies':>8} {'samples':>8} {'fraction':>9} "
      f"{'rms us':>8} {'max us':>8} {'stdout':>10} {'cpu s':>6}")
for i, rate in enumerate(rates):
    a, b, sent, errors = open(f"{work}/window.{i}").read().split()
    a, b = float(a), float(b)
    s0, c0 = map(float, open(f"{work}/before.{i}").read().split())
    s1, c1 = map(float, open(f"{work}/after.{i}").read().split())
    inside = [p for p in polls if a <= p[0] <= b]
    replies = sum(p[1] for p in inside)
    got = sum(p[2] for p in inside)
    errs = [true_error(a + k) for k in range(int(b - a))]
    rms = math.sqrt(sum(e * e for e in errs) / len(errs))
    peak = max(abs(e) for e in errs)
    frac = got / len(inside) if inside else float("nan")
    print(f"{rate:>7} {int(sent) / (b - a):8.0f} {len(inside):6d} {replies:8d} {got:8d} {frac:9.2f} "
          f"{rms * 1e6:8.1f} {peak * 1e6:8.1f} {int(s1 - s0):10d} {(c1 - c0) / tck:6.2f}"
          + (f"  ({errors} send errors)" if int(errors) else ""))
PY
[ -z "${KEEP:-}" ] || cp "$work/trace" "$work/out" "$work/report" "$KEEP/"
