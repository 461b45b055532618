"""qrncore-sim: run simulated devices on loopback or on pseudo-terminals."""

import argparse
import math
import signal
import sys
import threading

from . import SerialDevice, TcpDevice, TcpReply


def _pair(text):
    command, sep, reply = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected COMMAND=REPLY, got {text!r}")
    return command, reply


def _duration(text):
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(seconds) or seconds < 0:
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds >= 0, got {text!r}")
    return seconds


def _parser():
    p = argparse.ArgumentParser(prog="qrncore-sim", description=__doc__)
    sub = p.add_subparsers(dest="kind", required=True)
    tcp = sub.add_parser("tcp", help="a LAN device on 127.0.0.N port 5025")
    tcp.add_argument("--address", default="", help="loopback address (default: a free one)")
    tcp.add_argument("--reply", action="append", type=_pair, default=[], metavar="COMMAND=REPLY",
                     help="text reply to a command (repeatable)")
    tcp.add_argument("--default", default=None, help="text reply to any other command")
    ser = sub.add_parser("serial", help="a serial device on a pseudo-terminal")
    ser.add_argument("--identity", default="PD-00000001,1.0,0", help='answer to "IDN?"')
    ser.add_argument("--reply", action="append", type=_pair, default=[], metavar="COMMAND=JSON",
                     help="JSON reply to a command (repeatable)")
    for s in (tcp, ser):
        s.add_argument("--duration", type=_duration, default=None,
                       help="stop after this many seconds (default: until interrupted)")
    return p


def _make(args):
    if args.kind == "tcp":
        dev = TcpDevice(args.address)
        for command, reply in args.reply:
            dev.set_reply(command, TcpReply.text(reply))
        if args.default is not None:
            dev.set_default_reply(TcpReply.text(args.default))
        return dev, lambda: f"TCP device listening on {dev.address}:{dev.port}"
    dev = SerialDevice(identity=args.identity)
    for command, reply in args.reply:
        dev.set_reply(command, reply)
    return dev, lambda: f"serial device on {dev.path}"


def main(argv=None):
    args = _parser().parse_args(argv)
    dev, describe = _make(args)
    try:
        dev.start()
    except (RuntimeError, OSError, ValueError) as exc:
        # A bad or busy address is the user's input: one line, the usage-error status.
        print(f"qrncore-sim: error: {exc}", file=sys.stderr)
        return 2
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        print(describe(), flush=True)
        stop.wait(args.duration)
        for cmd in dev.commands:
            print("received:", repr(cmd))
    finally:
        dev.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
