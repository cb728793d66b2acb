#!/usr/bin/env python3
"""A korvel client's exchanges in a side-by-side run, as a recording.

bench/side_by_side.sh leaves each korvel client's trace and its clock's
report of the true error. This writes the trace's replies as a recording
of korvel --poll-server, each local time moved onto the machine's clock
by the true error at that moment, so the exchanges keep the delays and
asymmetries they had live while their offsets become the servers' offsets
from the machine's clock (which the servers keep). korvel-lab eval (with
the run's --offset 0.5 --freq 30 and the client's options) then replays
the very exchanges of the run, and tries other settings on them offline.
Usage: side_by_side_recording.py OUT NAME RECORDING [OSC]"""
import bisect
import sys


def main():
    out, name, path = sys.argv[1], sys.argv[2], sys.argv[3]
    osc = float(sys.argv[4]) if len(sys.argv) > 4 else 3e-5
    rep = [tuple(map(float, l.split())) for l in open(f"{out}/{name}.report")
           if len(l.split()) == 3]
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

    peers, body = [], []
    for line in open(f"{out}/{name}.trace"):
        if line.startswith("Now "):
            f = line.split()
            local = float(f[1])
            f[1] = f"{local - at_reading(local):.9f}"
            body.append(" ".join(f) + "\n")
        elif line.startswith("NTP_Packet "):
            head, rest = line.split("[", 1)
            inside = rest.split("]", 1)[0].split()
            host, ip = head.split()[1:3]
            if (host, ip) not in peers:
                peers.append((host, ip))
            origin = float(inside[10])
            e = at_reading(origin)
            # Reference and receive times less the origin, and the local receive
            # less the server's transmit, all against the moved origin.
            inside[9] = f"{float(inside[9]) + e:.9f}"
            inside[10] = f"{origin - e:.9f}"
            inside[11] = f"{float(inside[11]) + e:.9f}"
            if float(inside[13]) != 0:
                inside[13] = f"{float(inside[13]) - e:.9f}"
            body.append(f"Poll {host} {ip} [{' '.join(inside)}]\n")
    with open(path, "w") as o:
        o.write(f"# KORVEL Format poll-server 1.0\n# Found {len(peers)} peers\n")
        for host, ip in peers:
            o.write(f"# Peer {host} {ip}\n")
        o.writelines(body)


if __name__ == "__main__":
    main()
