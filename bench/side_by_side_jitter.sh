#!/usr/bin/env bash
# korvel beside chronyd on a jittery link: three chronyd servers on loopback,
# each behind examples/delay-proxy.py (round trips of 2, 6 and 15 ms base,
# exponential jitter of a tenth of that per path, one datagram in twenty per
# path held 20 to 80 ms more), and CLIENTS korvel and CLIENTS chronyd (4 and
# 4 by default) as clients at once through the same proxies, each on its own
# LD_PRELOAD clock (bench/simclock.cc, libkorvel_simclock.so) started OFFSET
# seconds ahead (0.5) with an oscillator OSC fast (3e-5), for MINUTES (26 by
# default; the first argument; 2 makes a smoke run). The whole run takes a
# network namespace of its own (the script enters one), so two runs can go at
# once with OUT folders of their own. Options after MINUTES go to every
# korvel (e.g. --select 16). With RECORD=1, korvel --poll-server records the
# same proxies meanwhile into OUT/recording, for korvel-lab's twins.
# With DRIFT=1 every korvel keeps a drift file of its own (-f OUT/korvelN.drift,
# absent at the start), as the service does: a first start, which measures
# the frequency before it tracks (the fast start).
# SEED (7) seeds the proxies; CHRONY_POLL ("minpoll 6 maxpoll 6", korvel's
# 64 s) the chronyd clients' polling.
#
# Prints, for each client, from its clock's report of its true error: the
# time to stay within 100 us and within 1 ms, and the RMS, mean, p95 of
# |error| and maximum |error| over the window (the second half of the run,
# or from WINDOW minutes on); then each kind's medians with their ranges and
# korvel's medians over chronyd's. Written to OUT/figures.txt as well.
#
# A clock reading meets nothing that delays it: the preloaded clock reads the
# real clock and does a few multiplications, with no I/O and no lock; the
# proxies hold datagrams, never readings.
#
# Needs root (a network namespace, chronyd on port 123) and the chrony
# package. Nothing here can change the machine's clock: every process runs
# without the capability to (setpriv --bounding-set -sys_time), and the
# preloaded clock's guard ends a client whose clock call would reach the
# kernel, so a client that lasts the run never asked the real clock; the
# script checks the guard works, and the kernel's clock state before and
# after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${KORVEL_JITTER_NS:-}" ]; then
  exec env KORVEL_JITTER_NS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' \
    "$here/side_by_side_jitter.sh" "$@"
fi
build=${BUILD:-$here/../build}
minutes=${1:-26}
shift || true
korvel_opts=("$@")
seconds=$(python3 -c "print(int(round($minutes * 60)))")
window=${WINDOW:-$(python3 -c "print($minutes / 2)")}
osc=${OSC:-3e-5}
offset=${OFFSET:-0.5}
clients=${CLIENTS:-4}
record=${RECORD:-0}
drift=${DRIFT:-0}
seed=${SEED:-7}
chrony_poll=${CHRONY_POLL:-minpoll 6 maxpoll 6}
lib=${SIMCLOCK_LIB:-$build/bench/libkorvel_simclock.so}
nocap=(setpriv --bounding-set -sys_time --inh-caps=-all --)
for f in "$lib" "$build/korvel"; do
  [ -e "$f" ] || { echo "missing $f: build first" >&2; exit 2; }
done
# shellcheck source=../tools/loopback-chronyd.sh
. "$here/../tools/loopback-chronyd.sh"  # $work, pids, and their cleanup at exit

out=${OUT:-$(mktemp -d /tmp/korvel-jitter-XXXXXX)}
mkdir -p "$out"
chmod 755 "$out"

. "$here/simclock_checks.sh"
check_guard
before=$(kernel_clock)

# The link: chronyd at 127.0.0.140-142, each behind a proxy at 127.0.0.150-152.
servers=()
i=0
for base in 2 6 15; do
  start_chronyd "$work" $i "127.0.0.$((140 + i))" $((i + 1))
  "${nocap[@]}" python3 "$here/../examples/delay-proxy.py" "127.0.0.$((150 + i))" \
    "127.0.0.$((140 + i))" "$base" --seed $((i + seed)) &
  pids+=($!)
  servers+=("127.0.0.$((150 + i))")
  i=$((i + 1))
done
sleep 1

clock_env=(SIMCLOCK_OFFSET="$offset" SIMCLOCK_FREQ="$osc" SIMCLOCK_GUARD=1
           SIMCLOCK_NO_KERNEL_STAMPS=1)
korvel_label=${korvel_opts[*]:-}
[ "$drift" = 1 ] && korvel_label="-f (a drift file, none at the start)${korvel_label:+ $korvel_label}"
korvel_label=${korvel_label:-(no options)}
names=()
clients_started=()
echo "jittery side by side: $minutes minutes, $clients korvel $korvel_label" \
  "and $clients chronyd, oscillator $osc, start $offset s, window from minute $window;" \
  "results in $out"
for n in $(seq "$clients"); do
  name=korvel$n
  drift_opts=()
  [ "$drift" = 1 ] && { rm -f "$out/$name.drift"; drift_opts=(-f "$out/$name.drift"); }
  "${nocap[@]}" env LD_PRELOAD="$lib" "${clock_env[@]}" SIMCLOCK_REPORT="$out/$name.report" \
    "$build/korvel" -t "$out/$name.trace" "${drift_opts[@]}" "${korvel_opts[@]}" "${servers[@]}" \
    > "$out/$name.out" 2>&1 &
  clients_started+=($!)
  pids+=($!)
  names+=("$name")
  name=chronyd$n
  mkdir -p "$out/$name"
  {
    for s in "${servers[@]}"; do echo "server $s iburst $chrony_poll"; done
    cat <<CONF
makestep 0.1 3
port 0
cmdport 0
bindcmdaddress $out/$name/chronyd.sock
pidfile $out/$name/chronyd.pid
logdir $out/$name
log tracking measurements statistics
CONF
  } > "$out/$name/chronyd.conf"
  "${nocap[@]}" env LD_PRELOAD="$lib" "${clock_env[@]}" SIMCLOCK_REPORT="$out/$name.report" \
    /usr/sbin/chronyd -d -u root -f "$out/$name/chronyd.conf" > "$out/$name.out" 2>&1 &
  clients_started+=($!)
  pids+=($!)
  names+=("$name")
done
recorder=
if [ "$record" = 1 ]; then
  "${nocap[@]}" "$build/korvel" --poll-server -d "$seconds" -t "$out/recording" \
    "${servers[@]}" > "$out/recording.out" 2>&1 &
  recorder=$!
  pids+=("$recorder")
fi

# Every client must last the run: one that ended early failed (a refused
# clock call, or the guard's 97).
sleep "$seconds"
end=$(date +%s.%N)
failed=0
for k in "${!names[@]}"; do
  p=${clients_started[$k]}
  if kill -0 "$p" 2>/dev/null; then
    kill -TERM "$p"
    wait "$p" || true
  else
    rc=0
    wait "$p" || rc=$?
    echo "${names[$k]} ended early (exit $rc):" >&2
    tail -5 "$out/${names[$k]}.out" >&2
    failed=1
  fi
done
[ -z "$recorder" ] || wait "$recorder" || { echo "the recorder failed" >&2; failed=1; }
after=$(kernel_clock)
if grep -q "real clock was asked" "$out"/*.out; then
  echo "a client's clock call reached the kernel" >&2
  failed=1
fi

{
  echo "jittery side by side: $minutes minutes, $clients korvel $korvel_label" \
    "and $clients chronyd, oscillator $osc, start $offset s, proxies seeded from $seed," \
    "window from minute $window"
  echo "guard: a direct adjtimex ended its process (97); clients ran their length: $([ $failed = 0 ] && echo yes || echo NO)"
  echo "kernel clock before: $before"
  echo "kernel clock after:  $after"
  [ "$before" = "$after" ] || echo "(the kernel clock's state changed: another program on this machine adjusts it)"
  python3 - "$here" "$out" "$end" "$window" "$osc" "$clients" <<'PY'
import math, statistics, sys
here, out, end, window, osc, clients = sys.argv[1:]
sys.path.insert(0, here)
from side_by_side_figures import figures, fmt_time, ratio, rates_check
end, window, osc, clients = float(end), float(window) * 60, float(osc), int(clients)
kinds = ["korvel", "chronyd"]
got = {f"{k}{n}": figures(f"{out}/{k}{n}.report", end, window, osc)
       for k in kinds for n in range(1, clients + 1)}
keys = [("to 100 us", "to 100us"), ("to 1 ms", "to 1ms"), ("rms", "rms us"),
        ("mean", "mean us"), ("p95", "p95 us"), ("max", "max us")]
def cell(key, v, width):
    if key.startswith("to "):
        return f"{fmt_time(v):>{width}}"
    return f"{v * 1e6:{width}.1f}"
print(f"{'client':<10}" + "".join(f"{h:>10}" for _, h in keys))
for name, g in got.items():
    print(f"{name:<10}" + "".join(cell(k, g[k], 10) for k, _ in keys))
med = {}
for kind in kinds:
    rows = [got[f"{kind}{n}"] for n in range(1, clients + 1)]
    med[kind] = {}
    parts = []
    for k, h in keys:
        vals = sorted(r[k] for r in rows)
        m = statistics.median(vals)
        med[kind][k] = m
        if k.startswith("to "):
            parts.append(f"{h} {fmt_time(m)} ({fmt_time(vals[0])}-{fmt_time(vals[-1])})")
        else:
            parts.append(f"{h} {m * 1e6:.1f} ({vals[0] * 1e6:.1f} to {vals[-1] * 1e6:.1f})")
    print(f"median {kind}: " + ", ".join(parts))
k, c = med["korvel"], med["chronyd"]
print("korvel / chronyd medians: " + ", ".join(
    f"{h.replace(' us', '')} {ratio(abs(k[key]), abs(c[key]))}" for key, h in keys if key != "mean"))
for n in range(1, clients + 1):
    same, worst = rates_check(f"{out}/korvel{n}.trace", f"{out}/korvel{n}.report")
    print(f"korvel{n}: {same} rates applied as asked within {worst:.1e} s/s")
PY
} | tee "$out/figures.txt"
exit $failed
