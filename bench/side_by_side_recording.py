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
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side_samples import true_error  # noqa: E402


def main():
    out, name, path = sys.argv[1], sys.argv[2], sys.argv[3]
    osc = float(sys.argv[4]) if len(sys.argv) > 4 else 3e-5
    at_reading = true_error(f"{out}/{name}.report", osc)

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
