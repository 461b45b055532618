"""The tile beamformer, in one run:

  setBeamAngle   the box's steering operation on a simulated tile through QRNCoreService
                 ("QUERY_TDD", then one "CH_MODULE_CTRL") vs bare socket round trips of the
                 very commands it sent, against the same tile
  computation    the steering and engine computation of one beam in the core (phases, kit
                 and table offsets, rounding, steps of both polarisations), measured by
                 bench_orbweave_engine, vs the same math in NumPy

  slot tile      setBeamAngle (one "SETBEAM") and setRFMode (one "TDD") of the slot tile,
                 and the Elite's setBeamAngle ("QUERY_TDD", then "SETBEAM"), each through
                 QRNCoreService vs bare round trips of the very commands sent

Each device comparison runs with the simulator as it normally runs (its thread sleeping
between commands), which decides the target, and again against the device polling busily
(the bare round trip is then the wire alone), for information.

Targets: the tile's steering adds under 25 % to the bare round trips, the editions' under
20 %; the core computation is at least 10 times faster than NumPy and under 20 us per
beam. Exits 1 when one is missed.

    PYTHONPATH=<site> python3 bench/bench_orbweave.py --engine build/cpp/bench/bench_orbweave_engine
"""

import argparse
import logging
import math
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import OrbweaveTile
from qrncore.VKLPublic import POLARIZATION as POL
from qrncore.VKLPublic import CellRFMode, RetCode
from qrncore.vkldev.DevOrbweaveCell import OrbweaveCell
from qrncore.vkldev.device import registerDevClass, unregisterDevClass

SN = "BENCH-TILE-01"
DEV_TYPE = 50
THETAS = list(range(-40, 41, 5))


class BenchTile(OrbweaveCell):
    def __init__(self, *args):
        super().__init__(*args)
        self._chain_ic_map = [1]


class Bare:
    """A blocking socket to the tile: one command, then its text line or status byte."""

    def __init__(self, address):
        self.s = socket.create_connection((address, 5025), timeout=2)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def text(self, line):
        self.s.sendall(line)
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = self.s.recv(256)
            if not chunk:
                raise RuntimeError("tile closed the connection")
            buf += chunk

    def status(self, line):
        self.s.sendall(line)
        if not self.s.recv(16):
            raise RuntimeError("tile closed the connection")


def check(ret, what):
    if ret.RetCode is not RetCode.OK:
        raise SystemExit(f"{what} failed: {ret.RetCode.name} {ret.RetMsg}")
    return ret


def per_call(fn, n):
    start = time.perf_counter()
    for i in range(n):
        fn(i)
    return (time.perf_counter() - start) / n


# ---- NumPy peer of one beam's computation -------------------------------------------------

KIT = {"HORIZON": np.array([180.0, 0, 0, 180]), "VERTICAL": np.array([0.0, 0, 180, 180])}
TABLE = {  # TX of the built-in tile table: DR, table offsets, ELEDR, COMDR top
    "HORIZON": ((-9.5, 5.0), np.zeros(4), 7.0, -2.0),
    "VERTICAL": ((-8.0, 7.0), np.zeros(4), 7.5, -0.5),
}
FREQ_GHZ, SPACING, PER_ROW = 28, 5, 2


def numpy_beam(theta, phi, gains):
    lam = 3e2 / FREQ_GHZ
    t, p = math.radians(theta), math.radians(phi)
    dx = SPACING * 2 * math.pi / lam * math.sin(t) * math.cos(p) * 180 / math.pi
    dy = SPACING * 2 * math.pi / lam * math.sin(t) * math.sin(p) * 180 / math.pi
    matrix = np.array([0.0, dx, dy, dy + dx])
    out = {}
    for pol, (dr, offsets, eledr, comtop) in TABLE.items():
        deg = np.mod(np.round(matrix + KIT[pol] + offsets, 1), 360.0)
        phase = np.trunc(deg / 5.625).astype(np.int64)
        lo, hi = gains.min(), gains.max()
        if lo < dr[0] or hi > dr[1] or hi - lo > eledr:
            raise ValueError("gain range")
        com = comtop if lo > comtop else lo
        com_step = int((comtop - com) * 2)
        ele = 15 - np.trunc((gains - com) * 2).astype(np.int64)
        if not 0 <= com_step <= 15 or ele.min() < 0 or ele.max() > 15:
            raise ValueError("steps")
        out[pol] = (phase, ele, com_step)
    return out


def numpy_per_beam(n, rounds):
    gains = np.zeros(4)
    runs = [per_call(lambda i: numpy_beam(THETAS[i % len(THETAS)], 30.0, gains), n)
            for _ in range(rounds)]
    return statistics.median(runs) * 1e6


def bare_replay(device, sent, kinds):
    """Bare round trips of the commands one call sent (`kinds`: each one's reply form)."""
    lines = [(c + "\r\n").encode() for c in sent]
    bare = Bare(device.address)
    per = len(kinds)

    def one(i):
        k = per * (i % (len(lines) // per))
        for j, kind in enumerate(kinds):
            (bare.text if kind == "text" else bare.status)(lines[k + j])
    return one


def compare(label, lib, bare, args, target):
    for i in range(100):  # warm both paths
        lib(i)
        bare(i)
    ratios, lib_t, bare_t = [], [], []
    for _ in range(args.rounds):
        pair = [("lib", lib), ("bare", bare)]
        random.shuffle(pair)
        got = {name: per_call(fn, args.steers) for name, fn in pair}
        lib_t.append(got["lib"])
        bare_t.append(got["bare"])
        ratios.append(got["lib"] / got["bare"])
    ratio = statistics.median(ratios)
    print(f"{label:31s} library {statistics.median(lib_t) * 1e6:8.1f} us   "
          f"bare {statistics.median(bare_t) * 1e6:8.1f} us   "
          f"+{(ratio - 1) * 100:.1f}%  (target +{(target - 1) * 100:.0f}%)")
    return ratio <= target


def both(device, label, lib, bare, args, target):
    """The comparison with the simulator as it normally runs (its thread sleeps between
    commands), which decides the target, and for information against the device polling
    busily, where the bare round trip is the wire alone."""
    met = compare(label, lib, bare, args, target)
    device.set_busy_poll(1000)
    compare(label + " (busy)", lib, bare, args, target)
    device.set_busy_poll(0)
    return met


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True, help="path of bench_orbweave_engine")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--steers", type=int, default=400)
    args = ap.parse_args()
    failed = []

    work = tempfile.mkdtemp(prefix="qrncore-bench-")
    tile = OrbweaveTile(sn=SN)
    previous = registerDevClass(DEV_TYPE, BenchTile)
    try:
        tile.start()
        svc = QRNCoreService(working_root=work)
        check(svc.initDev(SN, tile.address, DEV_TYPE), "initDev")
        for name in ["Device", "AAKitTbl", "CaliTbl", "QRNCoreService", "Comm"]:
            logging.getLogger(name).setLevel(logging.WARNING)
        steer = lambda i: svc.setBeamAngle(SN, 0.0, THETAS[i % len(THETAS)], 30)  # noqa: E731
        tile.clear_commands()
        for i in range(len(THETAS)):
            check(steer(i), "setBeamAngle")
        sent = tile.commands
        assert len(sent) == 2 * len(THETAS) and sent[0] == "QUERY_TDD", sent[:2]
        if not both(tile, "tile setBeamAngle", steer,
                    bare_replay(tile, sent, ["text", "status"]), args, 1.25):
            failed.append("tile setBeamAngle overhead")
    finally:
        tile.stop()
        if previous is None:
            unregisterDevClass(DEV_TYPE)
        else:
            registerDevClass(DEV_TYPE, *previous)

    for devtype, label in [(52, "slot tile"), (51, "Elite")]:
        edition = OrbweaveTile(sn=SN, dev_type=devtype)
        try:
            edition.start()
            svc = QRNCoreService(working_root=work)
            check(svc.initDev(SN, edition.address, devtype), "initDev")
            cases = []
            if devtype == 52:
                cases.append(("setBeamAngle", lambda i: svc.setBeamAngle(
                    SN, 2, THETAS[i % len(THETAS)], 30, CellRFMode.TX, POL.HORIZON), ["status"]))
                modes = [CellRFMode.TX, CellRFMode.RX]
                cases.append(("setRFMode", lambda i: svc.setRFMode(SN, modes[i % 2]), ["status"]))
            else:
                cases.append(("setBeamAngle", lambda i: svc.setBeamAngle(
                    SN, 2, THETAS[i % len(THETAS)], 30, POL.HORIZON), ["text", "status"]))
            for name, fn, kinds in cases:
                edition.clear_commands()
                for i in range(len(THETAS)):
                    check(fn(i), name)
                if not both(edition, f"{label} {name}", fn,
                            bare_replay(edition, edition.commands, kinds), args, 1.20):
                    failed.append(f"{label} {name} overhead")
            svc.DeInitDev(SN)
        finally:
            edition.stop()

    out = subprocess.run([args.engine], capture_output=True, text=True, timeout=600, check=True)
    core_us = float(out.stdout.split("us_per_beam")[1].split()[0])
    numpy_us = numpy_per_beam(5000, args.rounds)
    print(f"computation    core {core_us:8.2f} us per beam   NumPy {numpy_us:8.2f} us   "
          f"{numpy_us / core_us:.1f}x  (target 10x and under 20 us)")
    if core_us * 10 > numpy_us or core_us >= 20:
        failed.append("beam computation")
    if failed:
        print("MISSED: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
