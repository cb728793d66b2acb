#!/usr/bin/env python3
"""What korvel's filter made of a jittery link, from a run of
bench/side_by_side_jitter.sh: for every korvel of the run (OUT/korvelN.trace
beside its clock's report OUT/korvelN.report) and every server, over the
samples from FROM seconds after the clock's start (the run's window by
default, half of its length):

  replies   replies that reached the stage or the filter
  passed    of them, how many --select let on (all, without it)
  codes     the filter's outcomes 4/3/2/1 (plain, return spike, outbound
            spike, both out)
  raw       RMS of the true error of each passed reply's midpoint (us)
  filt      RMS of the true error of the filter's estimate (us)
  plain     RMS of it on the plain outcomes alone (us)
  min8      RMS of the true error of the lowest-delay reply of the server's
            last 8 (each reply's own midpoint; how a min-delay stage would do)
  wmean     RMS of a delay-weighted mean of the last 8 midpoints, weights
            1 / (1 + ((d - dmin) / s)^2) with s the server's median jitter
  sd        standard deviation of the filter's estimate's error (us)

then the combiner's estimate's true error (RMS, us) over the same samples.
The true error at a reply is the clock's error (its report) at the machine
time of the reply's Now line; the servers keep the machine's time.

Usage: jitter_trace.py OUT [FROM_SECONDS]"""
import glob
import math
import os
import re
import statistics
import sys


def report(path, osc):
    rep = [tuple(map(float, l.split())) for l in open(path) if len(l.split()) == 3]

    def err(t):  # machine time -> true error
        lt, le, lr = rep[0]
        for r in rep:
            if r[0] <= t:
                lt, le, lr = r
            else:
                break
        return le + (osc + lr) * (t - lt)
    return rep[0][0], err


def rms(v):
    return math.sqrt(sum(x * x for x in v) / len(v)) if v else float("nan")


def analyse(trace, rep_path, osc, start_after):
    t_first, err = report(rep_path, osc)
    per = {}
    combined = []
    now = None
    held = {}
    for line in open(trace):
        f = line.split()
        if not f:
            continue
        if f[0] == "Now":
            now = float(f[1])
        elif f[0] == "NTP_Select" and now is not None:
            held[f[1]] = f[3] != "0"
            s = per.setdefault(f[1], {"rows": []})
            s.setdefault("sel", []).append((now, float(f[4]), f[3] != "0"))
        elif f[0] == "NTP_Filter" and now is not None:
            m = now - err(now - err(now))  # the machine time of the reply
            code, lo, mid, hi = int(f[3]), float(f[4]), float(f[5]), float(f[6])
            e = err(m)
            s = per.setdefault(f[1], {"rows": []})
            s["rows"].append((m, code, (lo + hi) / 2 - e, mid - e, hi - lo))
        elif f[0] == "Combine" and now is not None:
            m = now - err(now - err(now))
            combined.append((m, float(f[6]) - err(m)))
    w0 = t_first + start_after
    out = []
    for host in sorted(per):
        rows = per[host]["rows"]
        sel = per[host].get("sel", [])
        replies = sum(1 for t, _, _ in sel if t - err(t) >= w0) if sel else None
        win = [r for r in rows if r[0] >= w0]
        codes = {c: sum(1 for r in win if r[1] == c) for c in (4, 3, 2, 1)}
        # The offline stages, on the replies that reached the filter.
        mins, wmean = [], []
        jit = statistics.median([r[4] for r in rows]) - min(r[4] for r in rows) if rows else 0
        jit = max(jit, 1e-6)
        for i, r in enumerate(rows):
            if r[0] < w0:
                continue
            last = rows[max(0, i - 7):i + 1]
            best = min(last, key=lambda x: x[4])
            mins.append(best[2])
            dmin = best[4]
            ws = [1 / (1 + ((x[4] - dmin) / jit) ** 2) for x in last]
            wmean.append(sum(w * x[2] for w, x in zip(ws, last)) / sum(ws))
        filt = [r[3] for r in win]
        out.append({
            "host": host, "replies": replies if replies is not None else len(win),
            "passed": len(win), "codes": codes, "raw": rms([r[2] for r in win]),
            "filt": rms(filt), "plain": rms([r[3] for r in win if r[1] == 4]),
            "min8": rms(mins), "wmean": rms(wmean),
            "sd": statistics.pstdev(filt) if len(filt) > 1 else float("nan")})
    comb = rms([e for m, e in combined if m >= w0])
    return out, comb


def main():
    out_dir = sys.argv[1]
    text = open(os.path.join(out_dir, "figures.txt")).read() if os.path.exists(
        os.path.join(out_dir, "figures.txt")) else ""
    minute = re.search(r"window from minute ([0-9.]+)", text)
    osc_m = re.search(r"oscillator ([0-9.e+-]+)", text)
    start_after = float(sys.argv[2]) if len(sys.argv) > 2 else (
        float(minute.group(1)) * 60 if minute else 780)
    osc = float(osc_m.group(1)) if osc_m else 3e-5
    print(f"{'client':<8}{'server':<13}{'replies':>8}{'passed':>7}{'codes 4/3/2/1':>15}"
          f"{'raw':>8}{'filt':>8}{'plain':>8}{'min8':>8}{'wmean':>8}{'sd':>8}")
    traces = sorted(glob.glob(os.path.join(out_dir, "korvel[0-9]*.trace")))
    for trace in traces:
        name = os.path.basename(trace)[:-6]
        rows, comb = analyse(trace, os.path.join(out_dir, name + ".report"), osc, start_after)
        for r in rows:
            c = r["codes"]
            print(f"{name:<8}{r['host']:<13}{r['replies']:>8}{r['passed']:>7}"
                  f"{c[4]:>6}/{c[3]}/{c[2]}/{c[1]:<4}"
                  + "".join(f"{r[k] * 1e6:8.1f}" for k in
                            ("raw", "filt", "plain", "min8", "wmean", "sd")))
        print(f"{name:<8}{'combined':<13}{'':>30}{comb * 1e6:8.1f}")


if __name__ == "__main__":
    main()
