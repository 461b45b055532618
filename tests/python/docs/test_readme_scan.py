"""What the README says a service scan answers: the loopback setting finds a simulated
box, and without the USB bridge library a scan that includes USB reports it."""

import pytest

from qrncore import _native
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import LanResponder
from qrncore.VKLPublic import DevInterface, RetCode

MISSING = "[Import_Exception] USB scan failed"


@pytest.fixture
def no_bridge(monkeypatch):
    monkeypatch.delenv("QRNCORE_USB_BRIDGE_LIB", raising=False)
    _native._set_usb_bridge_library("/nonexistent/libqrnbridge.so")
    yield
    _native._set_usb_bridge_library(None)


@pytest.mark.parametrize("interface, code, found", [
    (DevInterface.LAN, RetCode.OK, True),
    (DevInterface.LAN | DevInterface.USB, RetCode.ERROR_METHOD_NOT_FOUND, True),
    (DevInterface.USB, RetCode.ERROR_SCAN, False),
])
def test_service_scan_on_loopback_with_and_without_usb(
        responder, monkeypatch, no_bridge, no_logging_setup, tmp_path, interface, code, found):
    record = LanResponder.record("SN-README", responder.address, 5)
    responder.set_replies([record])
    monkeypatch.setenv("QRNCORE_LAN_LOOPBACK", f"{responder.address}:{responder.port}")
    svc = QRNCoreService(working_root=str(tmp_path))

    ret = svc.scanDevices(interface)

    assert ret.RetCode is code, ret.RetMsg
    assert ret.RetData == ([record] if found else [])
    assert (svc.getScanInfo("SN-README").RetCode is RetCode.OK) == found
    if DevInterface.USB in interface:
        assert MISSING in ret.RetMsg
        if not found:
            assert ret.RetMsg.startswith("Can not found any device -> ")
    assert responder.query_count == (1 if DevInterface.LAN in interface else 0)
