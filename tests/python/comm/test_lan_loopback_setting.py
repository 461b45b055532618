"""QRNCORE_LAN_LOOPBACK: the documented setting that keeps a LAN scan on loopback.

The seams point the interface list at a documentation address that no machine holds
(binding it fails) and the query at the responder, so even a scanner that ignored the
setting would send nothing past loopback."""

import random

import pytest

from qrncore import _native
from qrncore.sim import LanResponder
from qrncore.VKLCommService import _LANScanner
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import ScanMode

QUERY = b"IP? \n\r"
UNHELD = "192.0.2.1"


@pytest.fixture
def guarded(responder, monkeypatch):
    base = random.randrange(20000, 59000)
    _native._set_lan_source_port_base(base)
    _native._set_lan_broadcast(responder.address, responder.port)
    _native._set_lan_interfaces([("eth9", True, [UNHELD])])
    monkeypatch.delenv("QRNCORE_LAN_LOOPBACK", raising=False)
    try:
        yield base
    finally:
        _native._set_lan_interfaces(None)
        _native._set_lan_broadcast(None)
        _native._set_lan_source_port_base(None)


@pytest.mark.parametrize("with_port", [True, False])
def test_scan_stays_on_the_loopback_address_it_names(guarded, responder, monkeypatch, with_port):
    a = responder.address
    if not with_port and responder.port != 5025:
        pytest.skip("the responder is not on the default discovery port")
    monkeypatch.setenv("QRNCORE_LAN_LOOPBACK", f"{a}:{responder.port}" if with_port else a)
    responder.set_replies([LanResponder.record("SN-LO", a, 5)])

    scanner = _LANScanner()
    ret = scanner.scan(ScanMode.SCAN_FAST)

    assert ret.RetCode is RetCode.OK, ret
    assert ret.RetData == [f"SN-LO,{a},5"]
    # One query, from the named address itself (the first source port).
    assert responder.queries == [(a, guarded, QUERY)]


@pytest.mark.parametrize("value", [
    "10.0.0.1", "192.0.2.1:5025", "localhost", "127.1", "127.0.0.1:", "127.0.0.1:0",
    "127.0.0.1:65536", "127.0.0.1:50x", ":5025", "127.0.0.1 ", "0.0.0.0",
])
def test_any_other_value_fails_the_scan_and_sends_nothing(guarded, responder, monkeypatch, value):
    monkeypatch.setenv("QRNCORE_LAN_LOOPBACK", value)
    ret = _LANScanner().scan(ScanMode.SCAN_FAST)
    assert ret.RetCode is RetCode.ERROR_SCAN
    assert ret.RetMsg == ("QRNCORE_LAN_LOOPBACK must be a loopback address 127.x.y.z with an "
                          f"optional :port, not '{value}'")
    assert responder.query_count == 0
