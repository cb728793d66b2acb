#!/usr/bin/env python3
"""Where a korvel client's error comes from, in a side-by-side run.

For each korvel client of bench/side_by_side.sh (a trace beside a report
in OUT), from the window on (WINDOW seconds after the client's start):
- its replies by quarters of their round-trip delay: the delay, the error
  of the reply's offset (the middle of its bracket) against the clock's
  true error, and each leg's own delay (server receive minus origin, local
  receive minus server transmit, each cleared of the clock's true error),
  which show on which side the extra delay lies; and the error of the
  replies that --select 8 would keep, and of those that are the lowest of
  their server's last 8 (a stricter choice), from the same replies;
- the loop's calls while tracking: the true error, the offset it was
  handed (the combiner's peak) minus the true error, and the residual
  frequency (the loop's integrator plus the oscillator) at the window's
  start and end;
then chronyd's raw replies by quarters of their delay (its measurements
log), the error of their offsets (in korvel's sign) against its clock's
true error, beside korvel's (chronyd measures against its own corrected
time, which its correction in hand moves by a few microseconds, so these
show the shape, not chronyd's exact bias).
Usage: side_by_side_samples.py OUT WINDOW_SECONDS OSC NAME..."""
import bisect
import calendar
import math
import sys
import time


def true_error(report, osc):
    """The clock's true error at a reading of that clock."""
    rep = [tuple(map(float, l.split())) for l in open(report) if len(l.split()) == 3]
    times = [r[0] for r in rep]

    def at_machine(m):
        i = max(0, bisect.bisect_right(times, m) - 1)
        t, e, r = rep[i]
        return e + (osc + r) * (m - t)

    # Readings come in order: each is solved for its machine time from the
    # last one's, so a reading just after a step finds the step's side it
    # lies on.
    last = [None, None]

    def at_reading(local):
        m = local - at_machine(local) if last[0] is None else last[1] + (local - last[0])
        for _ in range(4):
            m = local - at_machine(m)
        last[0], last[1] = local, m
        return at_machine(m)

    return at_reading


def packet_fields(line):
    inside = line[line.index("[") + 1:line.index("]")].split()
    origin, out, server, back = (float(v) for v in inside[10:14])
    return origin, out, server, back


def mean(values):
    return sum(values) / len(values) if values else math.nan


def client(out, name, window, osc):
    err = true_error(f"{out}/{name}.report", osc)
    t0 = None
    now = None
    packets, calls = [], []
    history = {}
    comb = None
    for line in open(f"{out}/{name}.trace"):
        tag = line.split(" ", 1)[0]
        if tag == "Now":
            now = float(line.split()[1])
            if t0 is None:
                t0 = now
        elif tag == "NTP_Packet" and t0 is not None:
            origin, o, s, b = packet_fields(line)
            if b == 0:
                continue
            rx = origin + o + s + b
            # The offset of the local clock: the middle of [origin - receive, local - transmit].
            mid = (b - o) / 2
            e = err(rx)
            ip = line.split()[2]
            delays = history.setdefault(ip, [])
            delays.append(o + b)
            # How many of the server's last 7 before it had a lower delay.
            lower8 = sum(1 for d in delays[-8:-1] if d < o + b)
            # Each leg's own delay: the leg less (or plus) the clock's true error.
            packets.append((rx - t0, o + b, mid - e, o + e, b - e, lower8))
        elif tag == "Combine" and now is not None:
            comb = float(line.split()[6])
        elif tag == "PLL" and now is not None and comb is not None:
            f = line.split()
            if f[1] == "3":
                calls.append((now - t0, err(now), comb - err(now), float(f[8]) + osc))
    print(f"{name}:")
    sel = sorted((p for p in packets if p[0] >= window), key=lambda p: p[1])
    n = len(sel)
    if n >= 4:
        print("  replies by delay   delay (us)      reply error  out leg back leg (us, means)")
        for q in range(4):
            part = sel[q * n // 4:(q + 1) * n // 4]
            print(f"    quarter {q + 1}: {part[0][1] * 1e6:9.1f} -{part[-1][1] * 1e6:9.1f}  "
                  f"{mean([p[2] for p in part]) * 1e6:+9.2f} us  {mean([p[3] for p in part]) * 1e6:8.1f}"
                  f"  {mean([p[4] for p in part]) * 1e6:8.1f}")
        low = sel[:n // 2]
        print(f"    all {n}: reply error {mean([p[2] for p in sel]) * 1e6:+.2f} us; lower half of the"
              f" delays {mean([p[2] for p in low]) * 1e6:+.2f} us")
        # The choice --select 8 makes (fewer than half of the server's last 8
        # lower), and a stricter one (none of them lower), on these replies.
        half = [p[2] for p in sel if p[5] < 3.5]
        least = [p[2] for p in sel if p[5] == 0]
        print(f"    as --select 8 would keep them: {len(half)}, {mean(half) * 1e6:+.2f} us; the "
              f"lowest of their server's last 8: {len(least)}, {mean(least) * 1e6:+.2f} us")
    track = [c for c in calls if c[0] >= window]
    if track:
        print(f"  loop calls {len(track)}: true error {mean([c[1] for c in track]) * 1e6:+.2f} us, "
              f"handed offset minus true {mean([c[2] for c in track]) * 1e6:+.2f} us, residual "
              f"frequency {track[0][3] * 1e9:+.0f} ppb at {track[0][0]:.0f} s, "
              f"{track[-1][3] * 1e9:+.0f} ppb at {track[-1][0]:.0f} s")


def chronyd(out, window, osc):
    """chronyd's raw replies by quarters of their delay, from its measurements
    log: each reply's offset turned to korvel's sign (the local clock minus
    the server's) less chronyd's clock's true error then, beside korvel's."""
    err = true_error(f"{out}/chronyd.report", osc)
    rows = []
    for line in open(f"{out}/chrony/measurements.log"):
        f = line.split()
        if len(f) < 13 or not f[0][:1].isdigit():
            continue
        t = calendar.timegm(time.strptime(f"{f[0]} {f[1]}", "%Y-%m-%d %H:%M:%S"))
        rows.append((t, float(f[12]), -float(f[11]) - err(t + 0.5)))
    if not rows:
        return
    t0 = rows[0][0]
    sel = sorted(((d, o) for t, d, o in rows if t - t0 >= window), key=lambda r: r[0])
    n = len(sel)
    if n < 4:
        return
    print("chronyd (its measurements log):")
    print("  replies by delay   delay (us)      reply error")
    for q in range(4):
        part = sel[q * n // 4:(q + 1) * n // 4]
        print(f"    quarter {q + 1}: {part[0][0] * 1e6:9.1f} -{part[-1][0] * 1e6:9.1f}  "
              f"{mean([p[1] for p in part]) * 1e6:+9.2f} us")


def main():
    out, window, osc = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    for name in sys.argv[4:]:
        try:
            client(out, name, window, osc)
        except (OSError, ValueError, IndexError) as e:
            print(f"{name}: no figures ({e})")
    try:
        chronyd(out, window, osc)
    except (OSError, ValueError, IndexError) as e:
        print(f"chronyd: no figures ({e})")


if __name__ == "__main__":
    main()
