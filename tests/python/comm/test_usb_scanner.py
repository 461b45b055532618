import logging
import os

import pytest

from qrncore import _native, sim
from qrncore.VKLCommService import DevScanner, _USBScanner
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import ScanMode


@pytest.fixture
def bridge():
    """The stand-in bridge library without devices, and the loader pointed at it."""
    standin = sim.UsbBridgeStandin()
    standin.reset()
    _native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
    yield standin
    _native._set_usb_bridge_library(None)
    standin.reset()


def comm_lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "Comm" and r.levelno == level]


def test_class_shape(bridge):
    assert issubclass(_USBScanner, DevScanner)
    assert _USBScanner.__module__ == "qrncore.VKLCommService"
    scanner = _USBScanner()
    assert scanner._recv_queue == []
    with pytest.raises(TypeError):
        scanner.scan(ScanMode.SCAN_NORMAL)


def test_converter_modules_become_records(bridge, caplog):
    bridge.load_preset("mixed")
    caplog.set_level(logging.DEBUG, logger="Comm")
    scanner = _USBScanner()
    ret = scanner.scan()
    records = ["A1B2-0952,4113,23", "S7T6-0952,4122,23"]
    assert ret.RetCode is RetCode.OK and ret.RetMsg is None
    assert ret.RetData == records
    assert scanner._recv_queue == records
    info = comm_lines(caplog, logging.INFO)
    assert info[:2] == ["Scan USB", "Scanned 5 USB devices"]
    assert [line.rsplit(" -> ", 1)[1] for line in info[2:]] == [
        "A1B2-0952", "Unknown", "Unknown", "S7T6-0952", "Unknown"]
    assert info[2] == ("Device Info: {'flags': 0, 'location': 4113, 'serial': b'A1B2 ', "
                       "'description': b'LXM-0952'} -> A1B2-0952")
    assert comm_lines(caplog, logging.DEBUG)[0].startswith("Importing: ")


def test_without_the_library(bridge, caplog):
    bridge.add_device("A1B2", "LXM-0952", 4113)
    scanner = _USBScanner()
    assert scanner.scan().RetData == ["A1B2-0952,4113,23"]
    _native._set_usb_bridge_library(os.path.join(os.path.dirname(sim.USB_BRIDGE_STANDIN), "nope.so"))
    caplog.set_level(logging.DEBUG, logger="Comm")
    ret = scanner.scan()
    assert ret.RetCode is RetCode.ERROR_METHOD_NOT_FOUND
    assert ret.RetMsg.startswith("[Import_Exception] USB scan failed due to FT4222 module not found!\r\n")
    assert ret.RetMsg.endswith("for USB scanning then re-plugin again,or DO NOT scan USB interface.")
    assert ret.RetData == [] and scanner._recv_queue == []
    errors = [r for r in caplog.records if r.name == "Comm" and r.levelno == logging.ERROR]
    # The message alone; the error's trace is the record's exc_info and follows it.
    assert [r.getMessage() for r in errors] == [ret.RetMsg] and errors[0].exc_info
    assert logging.Formatter().format(errors[0]).startswith(ret.RetMsg + "\n")
    # Back with the library, the next scan finds the device again.
    _native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
    assert scanner.scan().RetData == ["A1B2-0952,4113,23"]


def test_failure_keeps_the_records_found_before(bridge, caplog):
    for serial, location in (("A1", 1), ("B2", 2), ("C3", 3)):
        bridge.add_device(serial, "LXM-0952", location)
    bridge.inject("B2", "info_error")
    ret = _USBScanner().scan()
    assert ret.RetCode is RetCode.ERROR_USB
    assert ret.RetMsg == "USB scan exception"
    assert ret.RetData == ["A1-0952,1,23"]


def test_unplugged_device_is_gone_after_the_next_scan(bridge):
    bridge.add_device("A1B2", "LXM-0952", 4113)
    scanner = _USBScanner()
    assert scanner.scan().RetData == ["A1B2-0952,4113,23"]
    bridge.remove_device("A1B2")
    ret = scanner.scan()
    assert ret.RetCode is RetCode.OK and ret.RetData == [] and scanner._recv_queue == []
