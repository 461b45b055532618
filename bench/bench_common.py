"""Pieces the Python benchmarks share: a bare socket peer and a per-call timer."""

import random
import socket
import time


class Bare:
    """A blocking socket to a simulated device: write one command, read its one text line."""

    def __init__(self, address, port=5025):
        self.s = socket.create_connection((address, port), timeout=2)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def exchange(self, line):
        self.s.sendall(line)
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = self.s.recv(1024)
            if not chunk:
                raise RuntimeError("the device closed the connection")
            data += chunk
        return data


def per_call(fn, n):
    """Mean seconds per call of fn over n calls."""
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def measure(pairs, rounds, calls, warmup):
    """pairs: name -> (library call, bare call). Per round, each pair runs both sides in a
    random order, so machine load touches both alike; returns name -> (library times, bare
    times), seconds per call, one entry per round."""
    for lib, raw in pairs.values():
        per_call(lib, warmup)
        per_call(raw, warmup)
    results = {name: ([], []) for name in pairs}
    for _ in range(rounds):
        order = list(pairs.items())
        random.shuffle(order)
        for name, (lib, raw) in order:
            first, second = (lib, raw) if random.random() < 0.5 else (raw, lib)
            t1, t2 = per_call(first, calls), per_call(second, calls)
            results[name][0].append(t1 if first is lib else t2)
            results[name][1].append(t2 if first is lib else t1)
    return results
