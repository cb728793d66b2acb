#!/usr/bin/env python3
"""A UDP relay with network-like delays, for recording korvel against local
servers across something that behaves like a real link.

    delay-proxy.py LISTEN_ADDR UPSTREAM_ADDR BASE_MS [--seed N]

Listens on LISTEN_ADDR:123 and relays every datagram to UPSTREAM_ADDR:123,
and each reply back to the client that asked, from LISTEN_ADDR:123. Each
direction is held for BASE_MS/2 milliseconds plus exponential jitter (mean a
tenth of that), and one datagram in twenty per direction is held 20 to 80 ms
more: a delay spike on one path. Replies are matched to requests by the
request's transmit timestamp, which a server echoes as the origin.
"""
import heapq
import random
import select
import socket
import sys
import time


def main():
    listen, upstream, base_ms = sys.argv[1], sys.argv[2], float(sys.argv[3])
    seed = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--seed" else 1
    rng = random.Random(seed)
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind((listen, 123))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind((listen, 0))
    clients = {}  # transmit timestamp bytes -> client address
    pending = []  # (due, seq, socket, data, address)
    seq = 0

    def one_way():
        half = base_ms / 2000.0
        d = half + rng.expovariate(10.0 / half)
        if rng.random() < 0.05:
            d += rng.uniform(0.020, 0.080)
        return d

    while True:
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else 1.0
        ready, _, _ = select.select([front, back], [], [], timeout)
        now = time.monotonic()
        for s in ready:
            data, addr = s.recvfrom(2048)
            if s is front and len(data) >= 48:
                clients[data[40:48]] = addr
                if len(clients) > 4096:
                    clients.pop(next(iter(clients)))
                heapq.heappush(pending, (now + one_way(), seq, back, data, (upstream, 123)))
            elif s is back and len(data) >= 48 and data[24:32] in clients:
                to = clients.pop(data[24:32])
                heapq.heappush(pending, (now + one_way(), seq, front, data, to))
            seq += 1
        while pending and pending[0][0] <= time.monotonic():
            _, _, s, data, addr = heapq.heappop(pending)
            s.sendto(data, addr)


if __name__ == "__main__":
    main()
