"""Fast beam switching on the dual-polarisation box through QRNCoreService against bare
socket round trips of the very commands it sends, to the same simulated box, side by side
in one run.

  syncFastBeamConfig  storage on, erase, 256 angle pairs, 2 x 32 gain pairs, storage off,
                      apply: 324 commands, every store parameter built before the bracket
                      vs the same 324 bare round trips
  setFastBeamConfig   a whole configuration (512 angle entries, 64 TX and 64 RX gain
                      entries) through the setters, then the sync
                      vs the sync's 324 bare round trips

Both run with the box sleeping between commands and with it polling busily (a round trip
is then the wire alone and the difference is the library's own time). Target: the library
adds less than 25 %; exits 1 when it is missed. Run against the installed package:
    python3 bench/bench_fbs_sync.py [--rounds N] [--calls N]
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
from qrncore.VKLPublic import RetCode

SN = "BENCH-FBS-01"
DUO_TYPE = 40
TARGET = 25.0


def full_config():
    phase = {}
    for i in range(512):
        if i % 2:
            phase[str(i)] = {"rf_mhz": 26000 + i, "az": (i % 121) - 60, "el": (i % 61) - 30}
        else:
            phase[str(i)] = {"rf_mhz": 28000.5, "theta": i % 30, "phi": i % 360}
    gains = lambda shift: {i: {"enable": (i + shift) % 2, "com": (i + shift) % 6,  # noqa: E731
                               "ele": i % 6} for i in range(64)}
    return {"phase": phase, "tx_gain": gains(0), "rx_gain": gains(1)}



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--calls", type=int, default=3)
    a = ap.parse_args()

    os.chdir(tempfile.mkdtemp())
    worst = 0.0
    with DualBeamformerBox(sn=SN) as box:
        svc = QRNCoreService()
        for name in ("Device", "Comm", "QRNCoreService", "BeamMgr"):
            logging.getLogger(name).setLevel(logging.WARNING)
        if svc.initDev(SN, box.address, DUO_TYPE).RetCode is not RetCode.OK:
            raise SystemExit("initDev failed")
        data = full_config()

        def sync():
            r = svc.syncFastBeamConfig(SN)
            if r.RetCode is not RetCode.OK:
                raise SystemExit(f"syncFastBeamConfig failed: {r}")

        def load():
            r = svc.setFastBeamConfig(SN, data)
            if r.RetCode is not RetCode.OK:
                raise SystemExit(f"setFastBeamConfig failed: {r}")

        # The very commands of one sync of this configuration, for the bare peer.
        load()
        box.clear_commands()
        sync()
        sent = [c.encode() + b"\r\n" for c in box.commands]
        if len(sent) != 324:
            raise SystemExit(f"a sync sent {len(sent)} commands, not 324")
        bare = Bare(box.address)

        def replay():
            for line in sent:
                bare.exchange(line)

        pairs = {"syncFastBeamConfig": (sync, replay), "setFastBeamConfig": (load, replay)}
        for busy in (False, True):
            box.set_busy_poll(2000 if busy else 0)
            results = measure(pairs, a.rounds, a.calls, 2)
            print(f"box {'polling busily' if busy else 'sleeping'}: medians of {a.rounds} "
                  f"rounds x {a.calls} calls")
            for name, (lib, raw) in results.items():
                lib_ms, raw_ms = statistics.median(lib) * 1e3, statistics.median(raw) * 1e3
                added = (lib_ms / raw_ms - 1) * 100
                worst = max(worst, added)
                print(f"  {name:19s} library {lib_ms:8.2f} ms   bare {raw_ms:8.2f} ms   "
                      f"added {added:+.1f} %")
        svc.DeInitDev(SN)
    met = worst < TARGET
    print(f"target: added < {TARGET:.0f} %:", "met" if met else "NOT met")
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
