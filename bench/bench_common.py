"""Pieces the Python benchmarks share: a bare socket peer and a per-call timer."""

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
