"""The library's own time per command, in one run, in interleaved rounds.

Against one bare C device (bench_cmd_peer serve) on loopback:
  c          a bare C client (bench_cmd_peer client), the reference round trip
  py socket  a bare Python socket loop
  sendCmd    _TCPConn.sendCmd from Python, integer and text replies
Against the simulated box, polling busily:
  queryHWVer through QRNCoreService (one "HW_VER?" exchange) and a bare Python socket
  round trip of the same command to the same box.

Each side has a CPU of its own (the calling thread and the bare C client; the bare device;
the simulated box), the same for every measurement: left to the scheduler, a client and
its peer sometimes share a CPU and sometimes do not, which halves or doubles a round trip
whatever the client does (--no-pin leaves them to it).

Every round runs each measurement once, in a shuffled order, so neighbours in time are
compared; figures are medians over rounds, ratios the median of the rounds' ratios. It runs twice: with the service's default
logging, and with the library's loggers set to WARNING by the application.

Targets: sendCmd (integer reply) within 1.15 times the bare C round trip; queryHWVer
within 1.25 times the bare socket round trip. Exits 1 when one is missed.

    PYTHONPATH=<site> python3 bench/bench_cmd_overhead.py --peer build/cpp/bench/bench_cmd_peer
"""

import argparse
import logging
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from qrncore import _native
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import BeamformerBox, LanResponder
from qrncore.VKLCommService import _TCPConn
from qrncore.VKLUtils import _RspType
from qrncore.VKLPublic import DevInterface, RetCode
from qrncore.vkldev.DevWavix import Wavix
from qrncore.vkldev.device import VKLDevType, registerDevClass, unregisterDevClass

SN = "BENCH-BOX-02"
DEV_TYPE = VKLDevType.DEV_WAVIX_LITE_28A
SEND_TARGET = 1.15
OP_TARGET = 1.25


class BenchBox(Wavix):
    def __init__(self, *args):
        super().__init__(*args)
        self._chain_ic_map = [1]
        self._supportDevTypes = {DEV_TYPE: DEV_TYPE.value}
        self._constructDefaultTC([8, 6, 2, 11])


# CPU time of this thread per call, by the last per_call: on a loaded machine the wall
# time swings with the neighbours, this much less.
last_cpu = []


def per_call(fn, n):
    cpu = time.thread_time()
    start = time.perf_counter()
    for _ in range(n):
        fn()
    wall = (time.perf_counter() - start) / n
    last_cpu.append((time.thread_time() - cpu) / n)
    return wall


def check(ret, what):
    if ret.RetCode is not RetCode.OK:
        raise SystemExit(f"{what} failed: {ret.RetCode.name} {ret.RetMsg}")
    return ret


def find_peer(given):
    if given:
        return given
    here = os.path.dirname(os.path.abspath(__file__))
    for build in ("build/cpp", "build/bench", "build"):
        p = os.path.join(here, "..", build, "bench", "bench_cmd_peer")
        if os.access(p, os.X_OK):
            return p
    raise SystemExit("bench_cmd_peer not found: build it, or pass --peer")


class CClient:
    """The bare C client, kept running: each request is one timed loop inside it."""

    def __init__(self, peer, port):
        self.p = subprocess.Popen([peer, "client", str(port)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

    def per_call(self, cmd, n):
        self.p.stdin.write(f"{n} {cmd}\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            raise SystemExit("bare C client failed")
        return float(line) * 1e-9

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=5)


def py_socket(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", help="path of bench_cmd_peer")
    ap.add_argument("--rounds", type=int, default=31)
    ap.add_argument("--calls", type=int, default=500, help="round trips per measurement")
    ap.add_argument("--no-pin", action="store_true",
                    help="leave thread placement to the scheduler")
    args = ap.parse_args()
    n = args.calls
    cpus = sorted(os.sched_getaffinity(0))
    pin = not args.no_pin and len(cpus) >= 3
    if pin:
        client_cpu, peer_cpu, box_cpu = cpus[-3:]
        print(f"client on CPU {client_cpu}, bare device on {peer_cpu}, simulated box on {box_cpu}")
        os.sched_setaffinity(0, {peer_cpu})

    server = subprocess.Popen([find_peer(args.peer), "serve"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    if pin:
        os.sched_setaffinity(0, {box_cpu})
    work = tempfile.mkdtemp(prefix="qrncore-bench-")
    box = BeamformerBox(sn=SN)
    responder = LanResponder()
    previous = registerDevClass(DEV_TYPE.value, BenchBox)
    cclient = None
    try:
        # The simulator's threads start here and keep the CPU this thread has now.
        box.start()
        responder.start()
        if pin:
            os.sched_setaffinity(0, {client_cpu})
        port = int(server.stdout.readline())
        cclient = CClient(find_peer(args.peer), port)
        sock = py_socket(port)

        def sock_int():
            sock.sendall(b"Q\r\n")
            got = b""
            while len(got) < 4:
                part = sock.recv(1024)
                if not part:
                    raise RuntimeError("peer closed")
                got += part

        conn = _TCPConn("127.0.0.1", port)
        conn.setConnTimeout(5)
        if not conn.initConnection():
            raise SystemExit("sendCmd connection failed")
        send_int = lambda: conn.sendCmd("Q\r\n", _RspType.RSP_INT)  # noqa: E731
        send_text = lambda: conn.sendCmd("PING\r\n", _RspType.RSP_STRING)  # noqa: E731
        if send_int().RetData != 258 or send_text().RetData != "PONG":
            raise SystemExit("sendCmd gave a wrong answer")

        box.set_busy_poll(1000)
        responder.set_replies([LanResponder.record(SN, box.address, DEV_TYPE.value)])
        _native._set_lan_allow_loopback(True)
        _native._set_lan_broadcast(responder.address, responder.port)
        _native._set_lan_interfaces([("lo", True, [responder.address])])
        svc = QRNCoreService(working_root=work)
        check(svc.scanDevices(DevInterface.LAN), "scan")
        check(svc.initDev(SN), "initDev")
        hw = lambda: svc.queryHWVer(SN)  # noqa: E731
        check(hw(), "queryHWVer")
        box_sock = socket.create_connection((box.address, 5025), timeout=5)
        box_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def box_bare():
            box_sock.sendall(b"HW_VER?\r\n")
            got = b""
            while not got.endswith(b"\n"):
                part = box_sock.recv(1024)
                if not part:
                    raise RuntimeError("box closed")
                got += part

        measures = {
            "bare C client": lambda: cclient.per_call("Q", n),
            "bare Python socket": lambda: per_call(sock_int, n),
            "sendCmd, integer reply": lambda: per_call(send_int, n),
            "sendCmd, text reply": lambda: per_call(send_text, n),
            "bare C client, text": lambda: cclient.per_call("PING", n),
            "queryHWVer via service": lambda: per_call(hw, n),
            "bare socket, HW_VER?": lambda: per_call(box_bare, n),
        }

        def run(label):
            for fn in measures.values():  # warm every path
                fn()
            times = {k: [] for k in measures}
            cpus = {k: [] for k in measures}
            order = list(measures)
            for _ in range(args.rounds):
                random.shuffle(order)
                for k in order:
                    last_cpu.clear()
                    times[k].append(measures[k]())
                    if last_cpu:
                        cpus[k].append(last_cpu[0])
            med = {k: statistics.median(v) * 1e6 for k, v in times.items()}

            def ratio(a, b):
                # Each round's pair ran close together in time: the median of those
                # ratios is what load from other processes disturbs least.
                return statistics.median(x / y for x, y in zip(times[a], times[b]))

            print(f"[{label}] medians of {args.rounds} rounds of {n} calls")
            for k, v in med.items():
                cpu = f"  ({statistics.median(cpus[k]) * 1e6:6.2f} us CPU)" if cpus[k] else ""
                print(f"  {k:26s} {v:7.2f} us{cpu}")
            r_int = ratio("sendCmd, integer reply", "bare C client")
            r_text = ratio("sendCmd, text reply", "bare C client, text")
            r_py = ratio("bare Python socket", "bare C client")
            r_op = ratio("queryHWVer via service", "bare socket, HW_VER?")
            ok_send = r_int <= SEND_TARGET
            ok_op = r_op <= OP_TARGET
            print(f"  sendCmd int / bare C       {r_int:.3f}  (target {SEND_TARGET}: "
                  f"{'met' if ok_send else 'MISSED'})")
            print(f"  sendCmd text / bare C text {r_text:.3f}")
            print(f"  Python socket / bare C     {r_py:.3f}")
            print(f"  queryHWVer / bare socket   {r_op:.3f}  (target {OP_TARGET}: "
                  f"{'met' if ok_op else 'MISSED'})")
            return ok_send and ok_op

        ok = run("the service's default logging")
        for name in list(logging.root.manager.loggerDict) + [""]:
            logging.getLogger(name).setLevel(logging.WARNING)
        ok = run("levels at WARNING, set by the application") and ok
        box_sock.close()
        sock.close()
        conn.closeConnection()
        return 0 if ok else 1
    finally:
        if cclient:
            cclient.close()
        server.stdin.close()
        server.wait(timeout=5)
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
