"""_LANScanner end to end against the simulated responder on loopback.

Every test sets the interface seam to loopback addresses and points the query at the
responder's own address, so no datagram reaches a real interface."""

import logging
import random

import pytest

from qrncore import _native
from qrncore.sim import LanResponder
from qrncore.VKLCommService import _LANScanner
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import ScanMode

QUERY = b"IP? \n\r"


@pytest.fixture
def lan(loopback_discovery):
    """Seams for a scan of the responder's address, from a random source port base;
    restored afterwards."""
    base = random.randrange(20000, 59000)
    _native._set_lan_source_port_base(base)
    try:
        yield base
    finally:
        _native._set_lan_source_port_base(None)


def comm_messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "Comm" and r.levelno == level]


def test_class_constants_and_base():
    assert issubclass(_LANScanner, _native.DevScanner)
    assert _LANScanner.__module__ == "qrncore.VKLCommService"
    assert _LANScanner.SRC_PORT == 7025
    assert _LANScanner.RECV_TIMEOUT == [2, 0.6]
    assert [type(t) for t in _LANScanner.RECV_TIMEOUT] == [int, float]
    assert _LANScanner.BUF_SIZE == 256
    assert _LANScanner.broadcast_addr == ("255.255.255.255", 5025)
    assert _LANScanner.cmd.encode() == bytes.fromhex("49503f200a0d")
    assert _LANScanner()._recv_queue == []


def test_scan_returns_records_and_logs(lan, responder, caplog):
    caplog.set_level(logging.DEBUG, logger="Comm")
    a = responder.address
    records = [LanResponder.record("SN-1", a, 1), LanResponder.record("SN-2", a, 23, dfu=True)]
    responder.set_replies([records[0].encode() + b"\0\0", records[1]])
    _native._set_lan_interfaces([("eth9", None, ["10.0.0.5"]), ("lo", True, [a])])

    scanner = _LANScanner()
    ret = scanner.scan(scanMode=ScanMode.SCAN_FAST)

    assert ret.RetCode is RetCode.OK
    assert ret.RetMsg is None
    assert ret.RetData == [f"SN-1,{a},1", f"SN-2,{a},23,DFU"]
    assert scanner._recv_queue == ret.RetData
    # Position 1: the interface without link state still takes position 0.
    assert responder.queries == [(a, lan + 1, QUERY)]
    info = comm_messages(caplog, logging.INFO)
    assert info[0] == "Scan LAN"
    assert info.count(f"[{a}] Recv info from: {a}") == 2


def test_down_interfaces_are_named_when_nothing_answered(lan, responder):
    responder.set_silent(True)
    _native._set_lan_interfaces([
        ("eth0", False, ["10.0.0.5"]),
        ("eth1", None, ["10.0.0.6", "169.254.0.7"]),
        ("lo", True, [responder.address]),
    ])
    ret = _LANScanner().scan(ScanMode.SCAN_FAST)
    assert ret.RetCode is RetCode.OK
    assert ret.RetData == []
    assert ret.RetMsg == "Down interfaces: ['10.0.0.5', '10.0.0.6']"
    assert responder.query_count == 1


def test_failed_address_gives_code_and_keeps_records(lan, responder, caplog):
    responder.set_replies([LanResponder.record("SN-1", responder.address, 1)])
    _native._set_lan_interfaces([("bad", True, ["192.0.2.1"]), ("lo", True, [responder.address])])
    ret = _LANScanner().scan(ScanMode.SCAN_FAST)
    msg = f"UDP bind error with 192.0.2.1:{lan}, please check RJ45 cable or network settings"
    assert ret.RetCode is RetCode.ERROR_SOCKET
    assert ret.RetMsg == msg
    assert ret.RetData == [f"SN-1,{responder.address},1"]
    errors = [r for r in caplog.records if r.name == "Comm" and r.levelno == logging.ERROR]
    # The message alone; the error's trace is the record's exc_info and follows it.
    assert [r.getMessage() for r in errors] == [msg] and errors[0].exc_info
    assert logging.Formatter().format(errors[0]).startswith(msg + "\n")


def test_bad_datagrams_are_warnings_and_bad_serials_are_dropped(lan, responder, caplog):
    a = responder.address
    responder.set_replies([b"\xc3\x28", b"x" * 257, "../x,1.2.3.4,1",
                           LanResponder.record("SN-OK", a, 1)])
    ret = _LANScanner().scan(ScanMode.SCAN_FAST)
    assert ret.RetCode is RetCode.OK
    assert ret.RetData == [f"SN-OK,{a},1"]
    assert len(comm_messages(caplog, logging.WARNING)) == 2
    assert len(comm_messages(caplog, logging.ERROR)) == 1


def test_many_devices_behind_one_responder(lan, responder):
    records = [LanResponder.record(f"SN-{i:02d}", responder.address, 1) for i in range(25)]
    responder.set_replies(records)
    assert _LANScanner().scan(ScanMode.SCAN_FAST).RetData == records


@pytest.mark.parametrize("call, error", [
    (lambda: _native._set_lan_interfaces("lo"), TypeError),
    (lambda: _native._set_lan_interfaces([("lo", True)]), TypeError),
    (lambda: _native._set_lan_interfaces([("lo", 1, ["127.0.0.1"])]), TypeError),
    (lambda: _native._set_lan_interfaces([("lo", True, "127.0.0.1")]), TypeError),
    (lambda: _native._set_lan_interfaces([("lo", True, [b"127.0.0.1"])]), TypeError),
    (lambda: _native._set_lan_broadcast(b"127.0.0.1"), TypeError),
    (lambda: _native._set_lan_broadcast("127.0.0.1", 70000), ValueError),
    (lambda: _native._set_lan_source_port_base(-1), ValueError),
])
def test_seams_refuse_bad_arguments(call, error):
    try:
        with pytest.raises(error):
            call()
    finally:
        _native._set_lan_interfaces(None)
        _native._set_lan_broadcast(None)


def test_interface_seam_reads_back():
    nics = [("eth0", True, ["10.0.0.1", "10.0.0.2"]), ("ghost", None, [])]
    _native._set_lan_interfaces(nics)
    try:
        assert _native._lan_interfaces() == [(n, u, a) for n, u, a in nics]
    finally:
        _native._set_lan_interfaces(None)
    assert any(n == "lo" and "127.0.0.1" in a for n, _, a in _native._lan_interfaces())


def test_responder_stays_on_loopback_unless_allowed():
    with pytest.raises(RuntimeError, match="loopback only"):
        LanResponder("0.0.0.0").start()
    with pytest.raises(TypeError):
        LanResponder().set_replies([1])
