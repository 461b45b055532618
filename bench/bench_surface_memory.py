"""Bulk pattern-memory writes through the service against bare round trips, in one run.

The simulated surface controller (polling busily) takes N memory entries from
`setMemoryPatterns` through QRNCoreService (two exchanges per entry: the pointer command
and the data block). The commands it received are then sent again, byte for byte, over a
bare Python socket to the same controller, each waiting for its reply line. Every round
runs both once, in a shuffled order; the figure is the median of the rounds' ratios.

Target: the library adds less than 25 % to the bare round trips. Exits 1 when missed.

    PYTHONPATH=<site> python3 bench/bench_surface_memory.py [--entries N] [--rounds N]
"""

import argparse
import random
import socket
import statistics
import sys
import tempfile
import time

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import SurfaceController
from qrncore.VKLPublic import RetCode

SN = "BENCH-RIS-01"
DEV_TYPE = 60
TARGET = 1.25


def entries(n):
    rnd = random.Random(7)
    return {str(i): bytes(rnd.getrandbits(8) for _ in range(128)).hex() for i in range(n)}


def bare(address, commands):
    s = socket.create_connection((address, 5025), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def run():
        for cmd in commands:
            s.sendall(cmd)
            got = b""
            while not got.endswith(b"\n"):
                part = s.recv(1024)
                if not part:
                    raise SystemExit("the controller closed the bare socket")
                got += part
                if got == b"\xff":
                    raise SystemExit("the controller refused a bare command")

    return s, run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--entries", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    data = entries(args.entries)

    with SurfaceController(sn=SN) as sim:
        sim.set_busy_poll(1000)
        svc = QRNCoreService(working_root=tempfile.mkdtemp(prefix="qrncore-bench-"))
        ret = svc.initDev(SN, sim.address, DEV_TYPE)
        if ret.RetCode is not RetCode.OK:
            raise SystemExit(f"initDev failed: {ret}")

        def library():
            r = svc.setMemoryPatterns(SN, data, False)
            if r.RetCode is not RetCode.OK:
                raise SystemExit(f"setMemoryPatterns failed: {r}")

        sim.clear_commands()
        library()
        sent = [c.encode("utf-8", "surrogateescape") + b"\r\n" for c in sim.commands]
        if len(sent) != 2 * args.entries:
            raise SystemExit(f"expected {2 * args.entries} commands, the controller got {len(sent)}")
        sock, bare_run = bare(sim.address, sent)
        bare_run()  # warm-up
        stored = sim.memory(1)
        if any(stored[int(k)] != bytes.fromhex(v) for k, v in data.items()):
            raise SystemExit("the controller does not hold what was written")

        lib_t, bare_t, ratios = [], [], []
        for _ in range(args.rounds):
            order = [("lib", library), ("bare", bare_run)]
            random.shuffle(order)
            took = {}
            for name, fn in order:
                t0 = time.perf_counter()
                fn()
                took[name] = time.perf_counter() - t0
            lib_t.append(took["lib"])
            bare_t.append(took["bare"])
            ratios.append(took["lib"] / took["bare"])
        sock.close()
        svc.DeInitDev(SN)

    n = 2 * args.entries
    ratio = statistics.median(ratios)
    print(f"surface memory writes: {args.entries} entries, {n} exchanges, "
          f"{args.rounds} rounds")
    print(f"  library  setMemoryPatterns   {statistics.median(lib_t) * 1e6 / n:8.1f} us/exchange")
    print(f"  bare     socket round trips  {statistics.median(bare_t) * 1e6 / n:8.1f} us/exchange")
    print(f"  library / bare               {ratio:8.3f}  (target < {TARGET})")
    if ratio >= TARGET:
        print("MISSED: the library adds 25 % or more")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
