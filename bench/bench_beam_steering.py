"""Beam steering through QRNCoreService against bare socket round trips to the same
simulated box, in one run.

  setBeamAngle   one steer (check, phases, engine, one chain command) vs one bare round
                 trip of the same chain command
  sync           a full beam-table sync (every beam of both modes) vs the same commands
                 sent bare, one round trip each
  phases         the steering computation by name (the per-beam CPU cost)
  engine         the control engine alone (user store -> steps -> one chain command), the
                 part of a steer that converts through the calibration table

Each comparison runs with the box's thread sleeping between commands (a round trip then
includes waking it, which costs more the longer the client worked in between) and, where
marked "busy box", with the box polling busily, so the round trip is the wire alone and
the difference is the library's own time.

Targets: the library adds less than 25 % over the bare round trips; the steering
computation stays under 20 microseconds per beam. Run with the package on PYTHONPATH:
    PYTHONPATH=<site> python3 bench/bench_beam_steering.py [--rounds N]
"""

import argparse
import logging
import socket
import statistics
import sys
import tempfile
import time

from qrncore import _native
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import BeamformerBox, LanResponder
from qrncore.VKLPublic import DevInterface, RetCode
from qrncore.vkldev.DevWavix import RFMode, Wavix, _ICMode
from qrncore.vkldev.device import VKLDevType, registerDevClass, unregisterDevClass

SN = "BENCH-BOX-01"
DEV_TYPE = VKLDevType.DEV_WAVIX_LITE_28A


class BenchBox(Wavix):
    def __init__(self, *args):
        super().__init__(*args)
        self._chain_ic_map = [1]
        self._supportDevTypes = {DEV_TYPE: DEV_TYPE.value}
        self._constructDefaultTC([8, 6, 2, 11])


def per_call(fn, n):
    start = time.perf_counter()
    for i in range(n):
        fn(i)
    return (time.perf_counter() - start) / n


def median_of(fn, n, rounds):
    return statistics.median(per_call(fn, n) for _ in range(rounds))


class Bare:
    """A blocking socket to the box: write one command, read its one-byte status."""

    def __init__(self, address):
        self.s = socket.create_connection((address, 5025), timeout=2)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def exchange(self, line):
        self.s.sendall(line)
        if not self.s.recv(16):
            raise RuntimeError("box closed the connection")


def check(ret, what):
    if ret.RetCode is not RetCode.OK:
        raise SystemExit(f"{what} failed: {ret.RetCode.name} {ret.RetMsg}")
    return ret


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--steers", type=int, default=500)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="qrncore-bench-")
    box = BeamformerBox(sn=SN)
    responder = LanResponder()
    previous = registerDevClass(DEV_TYPE.value, BenchBox)
    try:
        box.start()
        responder.start()
        responder.set_replies([LanResponder.record(SN, box.address, DEV_TYPE.value)])
        _native._set_lan_allow_loopback(True)
        _native._set_lan_broadcast(responder.address, responder.port)
        _native._set_lan_interfaces([("lo", True, [responder.address])])

        svc = QRNCoreService(working_root=work)
        box.write_tables(svc.getRootDirectory().RetData["files_dir"], ["28"], DEV_TYPE.value)
        check(svc.scanDevices(DevInterface.LAN), "scan")
        check(svc.initDev(SN), "initDev")
        check(svc.setOperatingFreq(SN, 28), "setOperatingFreq")
        svc.getAAKitList(SN)
        check(svc.selectAAKit(SN, "ARRAY4_28"), "selectAAKit")
        check(svc.setRFMode(SN, RFMode.TX), "setRFMode")

        thetas = [t for t in range(-40, 41, 5)]
        steer = lambda i: svc.setBeamAngle(SN, 2.0, thetas[i % len(thetas)], 0)  # noqa: E731
        check(steer(0), "setBeamAngle")
        box.clear_commands()
        for i in range(len(thetas)):
            check(steer(i), "setBeamAngle")
        lines = [(c + "\r\n").encode() for c in box.commands]
        bare = Bare(box.address)
        bare_one = lambda i: bare.exchange(lines[i % len(lines)])  # noqa: E731
        box.clear_commands()
        check(svc._loadBeamPatternTable(SN, syncToDev=True), "sync")
        sync_lines = [(c + "\r\n").encode() for c in box.commands]
        trips = len(sync_lines)

        def measure(label):
            for i in range(50):  # warm both paths
                steer(i)
                bare_one(i)
            steer_t, bare_t = [], []
            for _ in range(args.rounds):
                steer_t.append(per_call(steer, args.steers))
                bare_t.append(per_call(bare_one, args.steers))
            steer_us = statistics.median(steer_t) * 1e6
            bare_us = statistics.median(bare_t) * 1e6
            sync_t, sync_bare_t = [], []
            for _ in range(args.rounds):
                start = time.perf_counter()
                check(svc._loadBeamPatternTable(SN, syncToDev=True), "sync")
                sync_t.append(time.perf_counter() - start)
                start = time.perf_counter()
                for line in sync_lines:
                    bare.exchange(line)
                sync_bare_t.append(time.perf_counter() - start)
            sync_ms = statistics.median(sync_t) * 1e3
            sync_bare_ms = statistics.median(sync_bare_t) * 1e3
            engine = lambda i: svc._setDeviceControl(SN, _ICMode.TX)  # noqa: E731
            engine_us = median_of(engine, args.steers, args.rounds) * 1e6
            print(f"[{label}]")
            print(f"  setBeamAngle   library {steer_us:8.1f} us   bare {bare_us:8.1f} us   "
                  f"+{(steer_us / bare_us - 1) * 100:.0f}%  (target +25%)")
            print(f"  full sync      library {sync_ms:8.2f} ms   bare {sync_bare_ms:8.2f} ms   "
                  f"+{(sync_ms / sync_bare_ms - 1) * 100:.0f}%  ({trips} round trips, "
                  f"{sync_ms / trips * 1e3:.1f} us each)")
            print(f"  engine         {engine_us:8.1f} us per live setting (conversion + one "
                  "round trip)")

        measure("the service's default logging: info lines to its log file")
        quiet = ["Device", "BeamTbl", "AAKitTbl", "CaliTbl"]
        for name in quiet:
            logging.getLogger(name).setLevel(logging.WARNING)
        measure("info lines off")
        box.set_busy_poll(1000)
        measure("info lines off, busy box")
        box.set_busy_poll(0)

        phases = lambda i: svc._convertAngleToPhaseMatrix(SN, thetas[i % len(thetas)], 30)  # noqa: E731
        phase_us = median_of(phases, 2000, args.rounds) * 1e6
        check_us = median_of(lambda i: svc._checkBeam(SN, RFMode.TX, 2.0, thetas[i % len(thetas)],
                                                      30, None), 2000, args.rounds) * 1e6
        print(f"phases         {phase_us:8.2f} us per beam through the service (target 20 us; "
              "bench_beam_steering has the computation alone)")
        print(f"request check  {check_us:8.2f} us through the service")
        return 0
    finally:
        _native._set_lan_interfaces(None)
        _native._set_lan_broadcast(None)
        _native._set_lan_allow_loopback(False)
        responder.stop()
        box.stop()
        if previous is None:
            unregisterDevClass(DEV_TYPE.value)
        else:
            registerDevClass(DEV_TYPE.value, *previous)


if __name__ == "__main__":
    sys.exit(main())
