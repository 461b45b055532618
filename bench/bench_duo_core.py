"""The dual-polarisation box through QRNCoreService against bare socket round trips of the
very commands it sends, to the same simulated box, side by side in one run.

  setUdGain     argument checks, step conversion, one "SET_UDIC_ATT" exchange
                vs one bare round trip of "SET_UDIC_ATT 1,120"
  estimateEIRP  four exchanges ("TDD?", "GET_LO_FREQ", "GET_ANT_ELE_EIRP 1",
                "GET_BEAM_ANGLE 1"), parsing and the estimate
                vs the same four bare round trips
  setBeamAngle  POL_V: two converter gains and two beams (gain split, angle checks,
                direction limit) vs the same four bare round trips

Both run with the box sleeping between commands and with it polling busily (a round trip
is then the wire alone and the difference is the library's own time). Target: the library
adds less than 25 %; exits 1 when it is missed. Run against the installed package:
    python3 bench/bench_duo_core.py [--rounds N] [--calls N]
"""

import argparse
import logging
import os
import statistics
import sys
import tempfile

from bench_common import Bare, measure
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import DualBeamformerBox
from qrncore.VKLPublic import POLARIZATION_TYPE as POL
from qrncore.VKLPublic import CellRFMode, RetCode, ThetaPhiAngle

SN = "BENCH-DUO-01"
DUO_TYPE = 40
TARGET = 25.0



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--calls", type=int, default=200)
    a = ap.parse_args()

    os.chdir(tempfile.mkdtemp())
    worst = 0.0
    with DualBeamformerBox(sn=SN) as box:
        box.tdd = 1
        svc = QRNCoreService()
        for name in ("Device", "Comm", "QRNCoreService"):
            logging.getLogger(name).setLevel(logging.WARNING)
        if svc.initDev(SN, box.address, DUO_TYPE).RetCode is not RetCode.OK:
            raise SystemExit("initDev failed")
        bare = Bare(box.address)

        def gain():
            if svc.setUdGain(SN, POL.POL_2, CellRFMode.TX, 20).RetCode is not RetCode.OK:
                raise SystemExit("setUdGain failed")

        def eirp():
            if svc.estimateEIRP(SN, POL.POL_2).RetCode is not RetCode.OK:
                raise SystemExit("estimateEIRP failed")

        def gain_bare():
            bare.exchange(b"SET_UDIC_ATT 1,120\r\n")

        def eirp_bare():
            for line in (b"TDD?\r\n", b"GET_LO_FREQ\r\n", b"GET_ANT_ELE_EIRP 1\r\n",
                         b"GET_BEAM_ANGLE 1\r\n"):
                bare.exchange(line)

        angle = ThetaPhiAngle(20, 45)

        def steer():
            r = svc.setBeamAngle(SN, POL.POL_V, CellRFMode.TX, angle, 35)
            if r.RetCode is not RetCode.OK:
                raise SystemExit(f"setBeamAngle failed: {r}")

        box.clear_commands()
        steer()
        steer_lines = [(c + "\r\n").encode() for c in box.commands]
        if len(steer_lines) != 4:
            raise SystemExit(f"setBeamAngle sent {box.commands}")

        def steer_bare():
            for line in steer_lines:
                bare.exchange(line)

        pairs = {"setUdGain": (gain, gain_bare), "estimateEIRP": (eirp, eirp_bare),
                 "setBeamAngle": (steer, steer_bare)}
        for label, poll_us in (("sleeping", 0), ("busy-polling", 2000)):
            box.set_busy_poll(poll_us)
            results = measure(pairs, a.rounds, a.calls, 20)
            print(f"box {label}: medians of {a.rounds} rounds x {a.calls} calls")
            for name, (lib, raw) in results.items():
                lib_us, raw_us = statistics.median(lib) * 1e6, statistics.median(raw) * 1e6
                added = (lib_us / raw_us - 1) * 100
                worst = max(worst, added)
                print(f"  {name:13s} library {lib_us:8.1f} us   bare {raw_us:8.1f} us   "
                      f"added {added:+.1f} %")
        svc.DeInitDev(SN)
    met = worst < TARGET
    print(f"target: added < {TARGET:.0f} %:", "met" if met else "NOT met")
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
