#!/usr/bin/env python3
"""Figures of bench/side_by_side.sh from the clocks' reports.

Each report line is "<machine time> <true error> <rate>"; between two lines
the error grows linearly by the oscillator plus the line's rate. Usage:
side_by_side_figures.py OUT START END WINDOW_MINUTES OSC TESTCLOCK [TWIN [EXTRA]],
EXTRA being NAME:CLOCK,... (CLOCK preload or test) for more korvel clients.
bench/side_by_side_jitter.sh imports figures() and the rates' check."""
import math
import sys


def segments(path, end, osc):
    """(t0, e0, t1, e1) pieces of the true error from start to end."""
    rep = []
    for line in open(path):
        f = line.split()
        if len(f) == 3:
            rep.append(tuple(map(float, f)))
    segs = []
    for i, (t, e, r) in enumerate(rep):
        t1 = rep[i + 1][0] if i + 1 < len(rep) else end
        t1 = min(t1, end)
        if t1 > t:
            segs.append((t, e, t1, e + (osc + r) * (t1 - t)))
    return rep[0][0], segs


def settle(t_first, segs, limit, end):
    """Seconds from the clock's start until |error| stays below limit."""
    last = None
    for t0, e0, t1, e1 in segs:
        if abs(e1) >= limit:
            last = t1
        elif abs(e0) >= limit:  # crosses inside: find where
            last = t0 + (abs(e0) - limit) / (abs(e0) - abs(e1)) * (t1 - t0)
    if last is not None and last >= end - 1e-6:
        return math.inf
    return 0.0 if last is None else last - t_first


def figures(path, end, window, osc):
    """One report's figures; the window starts `window` seconds after its start."""
    t_first, segs = segments(path, end, osc)
    w0 = t_first + window
    samples, peak = [], 0.0
    step = 0.1
    for t0, e0, t1, e1 in segs:
        a, b = max(t0, w0), t1
        if b <= a:
            continue
        slope = (e1 - e0) / (t1 - t0)
        for t in (a, b):
            peak = max(peak, abs(e0 + slope * (t - t0)))
        k = math.ceil((a - w0) / step)
        while w0 + k * step < b:
            t = w0 + k * step
            samples.append(e0 + slope * (t - t0))
            k += 1
    n = len(samples)
    mags = sorted(abs(v) for v in samples)
    return {
        "to 100 us": settle(t_first, segs, 100e-6, end),
        "to 1 ms": settle(t_first, segs, 1e-3, end),
        "rms": math.sqrt(sum(v * v for v in samples) / n),
        "mean": sum(samples) / n,
        "p95": mags[min(n - 1, int(0.95 * n))],
        "max": peak,
        "samples": n,
    }


def fmt_time(s):
    return "never" if math.isinf(s) else f"{s:.0f} s"


def ratio(a, b):
    return "-" if b == 0 or math.isinf(a) or math.isinf(b) else f"{a / b:.2f}"


def kernpll_rates(trace):
    return [float(l.split()[1]) for l in open(trace) if l.startswith("KERNPLL ")]


def report_rates(path):
    return [float(l.split()[2]) for l in open(path) if len(l.split()) == 3]


def runs(values):
    return [v for i, v in enumerate(values) if i == 0 or v != values[i - 1]]


def rates_check(trace, report):
    """Whether a korvel's clock took the rates its trace says it asked for
    (the preloaded clock as ppm * 65536, the kernel's unit; the test clock
    exact): "all" or "K of N" runs of distinct rates, and the worst
    difference."""
    asked = runs(kernpll_rates(trace))
    took = runs(report_rates(report)[1:])
    while took and took[0] == 0 and (not asked or asked[0] != 0):
        took = took[1:]  # the rate kept through the first step, before any KERNPLL
    worst = max((abs(a - b) for a, b in zip(asked, took)), default=0.0)
    same = "all" if len(asked) == len(took) else f"{len(took)} of {len(asked)}"
    return same, worst


def main():
    out, _start, end, window, osc, testclock = sys.argv[1:7]
    twin = sys.argv[7] if len(sys.argv) > 7 else "0"
    extra = [e.split(":") for e in (sys.argv[8] if len(sys.argv) > 8 else "").split(",") if e]
    end, window, osc = float(end), float(window) * 60, float(osc)
    clients = (["korvel", "chronyd"] + (["testclock"] if testclock == "1" else []) +
               (["twin"] if twin == "1" else []) + [name for name, _ in extra])
    label = {"korvel": "korvel (preload clock)", "chronyd": "chronyd (preload clock)",
             "testclock": "korvel-testclock (test clock)", "twin": "korvel twin (preload clock)"}
    label.update({name: f"korvel {name} ({clock} clock)" for name, clock in extra})
    got = {c: figures(f"{out}/{c}.report", end, window, osc) for c in clients}
    print(f"{'client':<31}{'to 100us':>9}{'to 1ms':>8}{'rms us':>9}{'mean us':>9}"
          f"{'p95 us':>8}{'max us':>8}")
    for c in clients:
        g = got[c]
        print(f"{label[c]:<31}{fmt_time(g['to 100 us']):>9}{fmt_time(g['to 1 ms']):>8}"
              f"{g['rms'] * 1e6:9.2f}{g['mean'] * 1e6:9.2f}{g['p95'] * 1e6:8.2f}{g['max'] * 1e6:8.2f}")
    k, c = got["korvel"], got["chronyd"]
    print(f"korvel / chronyd: to 100us {ratio(k['to 100 us'], c['to 100 us'])}, "
          f"to 1ms {ratio(k['to 1 ms'], c['to 1 ms'])}, rms {ratio(k['rms'], c['rms'])}, "
          f"p95 {ratio(k['p95'], c['p95'])}, max {ratio(k['max'], c['max'])}")
    for name, _ in extra:
        print(f"korvel {name} / chronyd: rms {got[name]['rms'] / c['rms']:.2f}; "
              f"/ korvel: rms {got[name]['rms'] / k['rms']:.2f}")
    if testclock == "1":
        t = got["testclock"]
        print(f"korvel preload - test clock: mean {(k['mean'] - t['mean']) * 1e6:+.2f} us, "
              f"rms {(k['rms'] - t['rms']) * 1e6:+.2f} us")
    if twin == "1":
        t = got["twin"]
        print(f"korvel preload - its twin:   mean {(k['mean'] - t['mean']) * 1e6:+.2f} us, "
              f"rms {(k['rms'] - t['rms']) * 1e6:+.2f} us")
    for c in [c for c in clients if c != "chronyd"]:
        same, worst = rates_check(f"{out}/{c}.trace", f"{out}/{c}.report")
        print(f"{label[c]}: {same} rates applied as asked within {worst:.1e} s/s")


if __name__ == "__main__":
    main()
