#!/usr/bin/env bash
# Live check of a tune verdict: korvel with the defaults and korvel with a
# tuned setting run side by side, at the same time and through the same
# proxies, on the network that bench/tune_live.sh records (three chronyd on
# loopback, each behind examples/delay-proxy.py with base delays of 2, 6
# and 15 ms, exponential jitter and one-in-twenty spikes). Each client is
# korvel-testclock on a test clock of its own, started 0.5 s ahead with an
# oscillator 30 ppm fast (tune's cold+30ppm condition on the live link).
#   bench/tune_live_check.sh SECONDS OUT 'SETTING' [SEED ...]
# SETTING is the client options to judge ("-p NAME=V -p ..."); every SEED
# (7 by default) runs in a network namespace of its own, all at once, with
# its proxies drawing from that seed. Beside the two, a second client with
# the defaults (TWIN=0 leaves it out) shows how far two runs of the same
# settings differ by chance on one link. OUT/SEED/ holds each client's
# report and trace.
#
# Prints per seed and client the figures tune judges: the time to stay
# within 1 ms and within 100 us (from the start), the RMS and maximum of
# |error| from the first tracking sample, and the 95th percentile of |error|
# from settle (half the run, as tune settles an evaluation of that length)
# on; then the setting's ratio to the defaults for each, per seed and as the
# geometric mean over the seeds, and the same for the defaults' twin.
#
# With RECORDING=FILE (the recording tune judged), the same figures are
# first predicted on TWINS (20) synthetic twins of it (korvel-lab synth
# --like) as long as the run, each replayed with the defaults and with the
# setting by korvel-lab eval in the same cold start (4 at a time): what
# tune's own machinery expects of a run this long, to set the live ratios
# against.
#
# Needs root (network namespaces, chronyd on port 123) and the chrony
# package. Nothing here can change the machine's clock: every process runs
# without the capability to (setpriv --bounding-set -sys_time), and the
# clients discipline their own test clocks only.
{
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
seconds=$1 out=$2 setting=$3
shift 3
seeds=("$@")
[ ${#seeds[@]} -gt 0 ] || seeds=(7)
twin=${TWIN:-1}
for f in "$build/tests/korvel-testclock" /usr/sbin/chronyd; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done
mkdir -p "$out"
clients=(defaults setting)
[ "$twin" = 1 ] && clients+=(twin)
echo "$setting" > "$out/setting"

# one_seed SEED: the namespace's proxies and servers, the clients for the
# run's length, each client's exit status in OUT/SEED/NAME.rc.
one_seed() {
  unshare -n bash -c '
    set -eu
    ip link set lo up
    here=$1 build=$2 seconds=$3 dir=$4 seed=$5 setting=$6
    shift 6
    . "$here/../tools/loopback-chronyd.sh"
    nocap=(setpriv --bounding-set -sys_time --inh-caps=-all --)
    i=0
    for base in 2 6 15; do
      start_chronyd "$work" $i 127.0.0.$((40 + i)) $((i + 1))
      "${nocap[@]}" python3 "$here/../examples/delay-proxy.py" 127.0.0.$((50 + i)) \
        127.0.0.$((40 + i)) "$base" --seed $((i + seed)) &
      pids+=($!)
      i=$((i + 1))
    done
    sleep 1
    runs=()
    for name in "$@"; do
      args=()
      [ "$name" = setting ] && read -r -a args <<< "$setting"
      (
        rc=0
        timeout -s TERM "$seconds" "${nocap[@]}" env KORVEL_TEST_CLOCK_OFFSET=0.5 \
          KORVEL_TEST_CLOCK_FREQ=3e-5 KORVEL_TEST_CLOCK_REPORT="$dir/$name.report" \
          "$build/tests/korvel-testclock" ${args[@]+"${args[@]}"} -t "$dir/$name.trace" \
          127.0.0.50 127.0.0.51 127.0.0.52 > "$dir/$name.out" 2>&1 || rc=$?
        echo "$rc" > "$dir/$name.rc"
      ) &
      runs+=($!)
    done
    for p in "${runs[@]}"; do wait "$p" || true; done
  ' _ "$here" "$build" "$seconds" "$out/$1" "$1" "$setting" "${clients[@]}"
}

predict() {
  python3 - "$build/korvel-lab" "$RECORDING" "$seconds" "$setting" "${TWINS:-20}" "$out/twins" <<'PY' \
    | tee "$out/predicted.txt"
import concurrent.futures, json, math, os, subprocess, sys
lab, rec, length, setting, n, d = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(), int(sys.argv[5]), sys.argv[6]
os.makedirs(d, exist_ok=True)
def one(seed):
    twin = f"{d}/twin{seed}.txt"
    subprocess.run([lab, "synth", "--like", rec, "-d", length, "--seed", str(seed), "-o", twin], check=True)
    res = []
    for args in ([], setting):
        e = subprocess.run([lab, "eval", twin, "--json", "--offset", "0.5", "--freq", "30", "--settle",
                            str(float(length) / 2), "--from-tracking"] + args,
                           check=True, capture_output=True, text=True)
        res.append(json.loads(e.stdout))
    return res
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    got = list(pool.map(one, range(1, n + 1)))
keys = [("to 1 ms", "within_1ms_s"), ("to 100 us", "within_100us_s"), ("rms", "rms_tracking_us"),
        ("max", "max_tracking_us"), ("p95", "p95_us")]
print(f"predicted on {n} twins of {rec}, {length} s each, cold start 0.5 s and 30 ppm:")
print(f"  {'figure':<10}{'defaults':>10}{'setting':>10}   paired ratio: geomean, 10-90 % of seeds"
      " (never: twins without the figure, defaults / setting)")
def rank(v, q):
    return v[max(0, math.ceil(q * len(v)) - 1)]
for name, k in keys:
    # a figure that never came counts as the largest, as tune counts it
    a = [math.inf if g[0][k] is None else g[0][k] for g in got]
    b = [math.inf if g[1][k] is None else g[1][k] for g in got]
    r = sorted(1.0 if x == y else y / x for x, y in zip(a, b) if x > 0)
    fin = [v for v in r if 0 < v < math.inf]
    gm = math.exp(sum(map(math.log, fin)) / len(fin)) if fin else math.nan
    never = f", never {a.count(math.inf)} / {b.count(math.inf)}" if math.inf in a + b else ""
    show = lambda v: "never" if math.isinf(v) else f"{v:.1f}"
    print(f"  {name:<10}{show(rank(sorted(a), 0.5)):>10}{show(rank(sorted(b), 0.5)):>10}   "
          f"{gm:.3f}, {rank(r, 0.1):.3f}-{rank(r, 0.9):.3f}{never}")
PY
}
[ -z "${RECORDING:-}" ] || predict

started=()
cleanup() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
echo "tune live check: $seconds s, seeds ${seeds[*]}, setting: $setting; results in $out"
echo "start $(date -u +%FT%TZ), load: $(cut -d' ' -f1-3 /proc/loadavg)"
for s in "${seeds[@]}"; do
  rm -rf "${out:?}/$s"
  mkdir -p "$out/$s"
  one_seed "$s" > "$out/$s/namespace.out" 2>&1 &
  started+=($!)
done
for p in "${started[@]}"; do wait "$p" || true; done
started=()
echo "end   $(date -u +%FT%TZ), load: $(cut -d' ' -f1-3 /proc/loadavg)"

# A client that stopped before its time (exit status other than timeout's
# 124) failed.
failed=0
for s in "${seeds[@]}"; do
  for c in "${clients[@]}"; do
    rc=$(cat "$out/$s/$c.rc" 2>/dev/null || echo none)
    if [ "$rc" != 124 ]; then
      echo "seed $s: $c ended early (exit $rc):" >&2
      tail -5 "$out/$s/$c.out" "$out/$s/namespace.out" >&2 || true
      failed=1
    fi
  done
done

python3 - "$here" "$out" "$seconds" "$(IFS=,; echo "${clients[*]}")" "${seeds[@]}" <<'PY' \
  | tee "$out/figures.txt"
import math, sys
sys.path.insert(0, sys.argv[1])
from side_by_side_figures import segments, settle
out, length, clients, seeds = sys.argv[2], float(sys.argv[3]), sys.argv[4].split(","), sys.argv[5:]
osc = 3e-5

def error_at(segs, t):
    for t0, e0, t1, e1 in segs:
        if t0 <= t <= t1:
            return e0 + (e1 - e0) * (t - t0) / (t1 - t0) if t1 > t0 else e0
    return segs[-1][3]

def first_tracking(trace, segs):
    """Machine time of the first tracking sample: the trace's clock time of
    its event less the clock's error then."""
    now = None
    for line in open(trace):
        if line.startswith("Now "):
            now = float(line.split()[1])
        elif line.startswith("PLL 3 ") and now is not None:
            t = now
            for _ in range(3):
                t = now - error_at(segs, t)
            return t
    return None

def window(segs, w0, end, step=0.1):
    samples, peak = [], 0.0
    for t0, e0, t1, e1 in segs:
        a, b = max(t0, w0), min(t1, end)
        if b <= a:
            continue
        slope = (e1 - e0) / (t1 - t0)
        peak = max(peak, abs(e0 + slope * (a - t0)), abs(e0 + slope * (b - t0)))
        k = math.ceil((a - w0) / step)
        while w0 + k * step < b:
            samples.append(e0 + slope * (w0 + k * step - t0))
            k += 1
    return samples, peak

def figures(d, c):
    rep = f"{d}/{c}.report"
    start = float(open(rep).readline().split()[0])
    t_first, segs = segments(rep, start + length, osc)
    end = segs[-1][2]
    f = {"to 1 ms": settle(t_first, segs, 1e-3, end), "to 100 us": settle(t_first, segs, 100e-6, end)}
    tt = first_tracking(f"{d}/{c}.trace", segs)
    if tt is None:
        f["rms"] = f["max"] = math.inf
    else:
        s, peak = window(segs, tt, end)
        f["rms"] = math.sqrt(sum(v * v for v in s) / len(s))
        f["max"] = peak
    s, _ = window(segs, t_first + length / 2, end)
    mags = sorted(abs(v) for v in s)
    f["p95"] = mags[max(0, math.ceil(0.95 * len(mags)) - 1)]
    f["tracking"] = math.inf if tt is None else tt - t_first
    return f

keys = ["to 1 ms", "to 100 us", "rms", "max", "p95"]
def show(v, k):
    if math.isinf(v):
        return "never"
    return f"{v:.0f}" if k.startswith("to") else f"{v * 1e6:.1f}"

print(f"figures over {length:.0f} s: times to stay within 1 ms / 100 us from the start (s), "
      f"rms and max of |error| from the first tracking sample (us), p95 of |error| from "
      f"{length / 2:.0f} s on (us)")
print(f"{'seed':<6}{'client':<10}{'to 1ms':>8}{'to 100us':>10}{'rms':>9}{'max':>9}{'p95':>9}{'track':>8}")
got = {}
for s in seeds:
    for c in clients:
        f = got[(s, c)] = figures(f"{out}/{s}", c)
        print(f"{s:<6}{c:<10}" + "".join(f"{show(f[k], k):>{w}}" for k, w in
              zip(keys, [8, 10, 9, 9, 9])) + f"{f['tracking']:>8.0f}")

def ratio(a, b):
    if math.isinf(a) or math.isinf(b) or b == 0:
        return math.nan
    return a / b

for c in clients[1:]:
    print(f"{c} / defaults, per seed and the geometric mean over the seeds:")
    for k in keys:
        rs = [ratio(got[(s, c)][k], got[(s, "defaults")][k]) for s in seeds]
        ok = [r for r in rs if not math.isnan(r) and r > 0]
        gm = math.exp(sum(map(math.log, ok)) / len(ok)) if ok else math.nan
        print(f"  {k:<10}" + "".join("       -" if math.isnan(r) else f"{r:8.3f}" for r in rs)
              + ("   geomean -" if math.isnan(gm) else f"   geomean {gm:.3f}"))
PY
exit $failed
}
