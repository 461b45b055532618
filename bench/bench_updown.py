"""The converter driver from Python against bare socket round trips of the same command
text to the same simulated converter, side by side in one run.

  setUDFreq    equation, harmonic windows, one "SET_LO_FREQ" exchange, status mapping
               vs one bare round trip of "SET_LO_FREQ <Hz>"
  getUDState   one "GET_ALL_STATUS" exchange, decoding, members, the cached source
               vs one bare round trip of "GET_ALL_STATUS"

Each runs on the device object and through QRNCoreService (forwarding by serial number,
a small driver class registered for a LAN device type). The converter polls busily, so a
round trip is the wire alone and the difference is the library's own time. Target: the library adds less than 20 %. Run with the package on
PYTHONPATH:
    PYTHONPATH=<site> python3 bench/bench_updown.py [--rounds N] [--calls N]
"""

import argparse
import logging
import os
import statistics
import sys
import tempfile

from bench_common import Bare, measure
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import UpDownConverter
from qrncore.VKLCommService import _TCPConn
from qrncore.VKLPublic import RetCode
from qrncore.vkldev.DevUpDown import UDConverter
from qrncore.vkldev.device import VKLDevType, registerDevClass, unregisterDevClass

SN = "BENCH-UDC-01"
LAN_STANDIN = VKLDevType.DEV_WAVIX_ONE_28A.value  # reached over LAN, no converter box


class Converter(UDConverter):
    def __init__(self, *args):
        super().__init__(*args)
        self._initDevStruct()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--calls", type=int, default=300)
    a = ap.parse_args()
    logging.getLogger("Device").setLevel(logging.WARNING)  # info lines off, as in service

    with UpDownConverter(sn=SN) as sim:
        sim.set_busy_poll(2000)
        conn = _TCPConn(sim.address, 5025)
        conn.setConnTimeout(2)
        assert conn.initConnection()
        dev = UDConverter(SN, sim.address, VKLDevType.DEV_LXM_USB.value, conn)
        dev._initDevStruct()
        bare = Bare(sim.address)
        os.chdir(tempfile.mkdtemp())
        old = registerDevClass(LAN_STANDIN, Converter)
        svc = QRNCoreService()
        for name in ("Device", "Comm", "QRNCoreService"):
            logging.getLogger(name).setLevel(logging.WARNING)
        if svc.initDev(SN, sim.address, LAN_STANDIN).RetCode is not RetCode.OK:
            raise SystemExit("initDev failed")

        def set_freq():
            r = dev.setUDFreq(25000000, 28000000, 3000000)
            if r.RetCode is not RetCode.OK:
                raise SystemExit(f"setUDFreq failed: {r}")

        def get_state():
            if dev.getUDState().RetCode is not RetCode.OK:
                raise SystemExit("getUDState failed")

        def svc_set_freq():
            if svc.setUDFreq(SN, 25000000, 28000000, 3000000).RetCode is not RetCode.OK:
                raise SystemExit("service setUDFreq failed")

        def svc_get_state():
            if svc.getUDState(SN).RetCode is not RetCode.OK:
                raise SystemExit("service getUDState failed")

        set_bare = lambda: bare.exchange(b"SET_LO_FREQ 25000000000\r\n")  # noqa: E731
        state_bare = lambda: bare.exchange(b"GET_ALL_STATUS\r\n")  # noqa: E731
        pairs = {
            "setUDFreq": (set_freq, set_bare),
            "getUDState": (get_state, state_bare),
            "svc setUDFreq": (svc_set_freq, set_bare),
            "svc getUDState": (svc_get_state, state_bare),
        }
        results = measure(pairs, a.rounds, a.calls, 50)
        print(f"medians of {a.rounds} rounds x {a.calls} calls, busy converter")
        worst = 0.0
        for name, (lib, raw) in results.items():
            lib_us, raw_us = statistics.median(lib) * 1e6, statistics.median(raw) * 1e6
            added = (lib_us / raw_us - 1) * 100
            worst = max(worst, added)
            print(f"  {name:14s} library {lib_us:7.1f} us   bare {raw_us:7.1f} us   "
                  f"added {added:+.1f} %")
        print("target: added < 20 %:", "met" if worst < 20 else "NOT met")
        svc.DeInitDev(SN)
        if old is None:
            unregisterDevClass(LAN_STANDIN)
        return 0 if worst < 20 else 1


if __name__ == "__main__":
    sys.exit(main())
