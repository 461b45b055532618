import gc
import logging
import os

import pytest

from qrncore import _native, sim
from qrncore.VKLCommService import DevConnection, _USBConn
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import _RspType

SERIAL = "A1B2"
SN = SERIAL + "-0952"
QUERY = b"\x20\x10\x00\x00"
WRONG_ACK = "Wrong ACK, please check USB connection and your device is powered on."


@pytest.fixture
def bridge():
    """The stand-in bridge library with one converter module, and the loader pointed at it."""
    standin = sim.UsbBridgeStandin()
    standin.reset()
    standin.add_device(SERIAL, "LXM-0952", 4113)
    _native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
    yield standin
    _native._set_usb_bridge_library(None)
    standin.reset()


@pytest.fixture
def pauses():
    return []


@pytest.fixture
def conn(bridge, pauses):
    """An open connection whose pauses are recorded instead of slept."""
    c = _USBConn(SN)
    c._set_pause_hook(pauses.append)
    assert c.initConnection() is True
    bridge.clear_transfers(SERIAL)
    yield c
    c.closeConnection()


def sent(bridge):
    return [tx for tx, _ in bridge.transfers(SERIAL)]


def test_class_shape_and_constants(bridge):
    assert issubclass(_USBConn, DevConnection)
    assert _USBConn.__module__ == "qrncore.VKLCommService"
    for holder in (_USBConn, _USBConn(SN)):
        assert holder.delay is True
        assert holder.win_min_delay == 0.015
        assert holder.worst_perf_time == 0 and type(holder.worst_perf_time) is int
        assert holder.BUF_SIZE == 256


@pytest.mark.parametrize(
    "sn, serial",
    [("A1B2-0952", "A1B2"), ("A1B2", "A1B2"), ("-0952X-0952", "X"), ("", "")],
)
def test_bridge_serial_is_the_serial_number_without_suffix(bridge, sn, serial):
    assert _USBConn(sn)._usb_serial == serial


def test_without_the_library_usb_is_unavailable(bridge, caplog):
    _native._set_usb_bridge_library(os.path.join(os.path.dirname(sim.USB_BRIDGE_STANDIN), "nope.so"))
    caplog.set_level(logging.DEBUG, logger="Comm")
    c = _USBConn(SN)
    first = "[Import_Exception] USB scan failed due to FT4222 module not found!\r\n"
    assert [r.levelno for r in caplog.records] == [logging.ERROR]
    assert caplog.records[0].getMessage().startswith(first)
    caplog.clear()
    assert c.initConnection() is False
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith(first) and "1.8.1" in errors[0]
    assert c.getConnAvailable() is None
    ret = c.sendCmd(QUERY)
    assert ret.RetCode is RetCode.ERROR_COMM_NOT_INIT
    assert ret.RetMsg == "USB connection not ready, please check USB status"
    caplog.clear()
    assert c.closeConnection() is True
    assert "USB connection not init, skip closing" in caplog.messages
    assert bridge.counters(SERIAL)["opens"] == 0


def test_init_configures_the_bridge_and_probes_once(bridge, pauses):
    c = _USBConn(SN)
    assert c.getConnAvailable() is None
    assert c.initConnection() is True
    assert c.getConnAvailable() is True
    counters = bridge.counters(SERIAL)
    assert counters["open_handles"] == 1
    assert counters["spi"] == {"mode": 1, "clock_divider": 4, "cpha": 0, "cpol": 0, "slave_select": 1}
    assert sent(bridge) == [b"\x00\x2f"]
    assert c.closeConnection() is True
    assert c.getConnAvailable() is False
    assert bridge.counters(SERIAL)["open_handles"] == 0


def test_failed_open_logs_and_keeps_state(bridge, caplog):
    bridge.inject(SERIAL, "open_error")
    c = _USBConn(SN)
    assert c.initConnection() is False
    assert c.getConnAvailable() is None
    assert caplog.records[-1].levelno == logging.ERROR
    # The message alone; the trace is the record's exc_info and follows it.
    assert caplog.messages[-1] == "USB exception while connecting to A1B2"
    assert caplog.records[-1].exc_info
    assert logging.Formatter().format(caplog.records[-1]).startswith(
        "USB exception while connecting to A1B2\n")


@pytest.mark.parametrize("rsp", [_RspType.RSP_LIST, _RspType.RSP_INT, _RspType.RSP_STRING, None])
def test_answer_is_the_payload_as_a_list_of_ints(bridge, conn, rsp):
    bridge.set_reply(SERIAL, 0x1020, b"\x12\x34\x56\x78")
    cmd = bytearray(b"\x20\x10\x00\x00\x00\x00")
    ret = conn.sendCmd(cmd, rsp, 0)
    assert ret.RetCode is RetCode.OK and ret.RetMsg is None
    assert ret.RetData == [0x12, 0x34, 0x56, 0x78] and type(ret.RetData) is list
    assert sent(bridge) == [b"\x20\x10", b"\x00\x2f" + bytes(8)]


def test_third_positional_is_user_delay_and_defaults_to_ten_ms(bridge, conn, pauses):
    conn.sendCmd(QUERY)
    assert pauses == [0.01, 0.01]
    del pauses[:]
    conn.sendCmd(QUERY, _RspType.RSP_LIST, 0.5)
    assert pauses == [0.5, 0.5]
    del pauses[:]
    conn.setConnTimeout(5)
    conn.sendCmd(b"\x50\x00", user_delay=0)
    assert pauses == [0]


def test_refused_write_frame_ends_the_exchange(bridge, conn):
    bridge.inject(SERIAL, "bad_write_ack", 0x0F0F)
    ret = conn.sendCmd(QUERY, _RspType.RSP_LIST, 0)
    assert ret.RetCode is RetCode.ERROR_SEND_CMD
    assert ret.RetMsg == WRONG_ACK
    assert sent(bridge) == [b"\x20\x10"]


def test_device_return_code_ends_with_error(bridge, conn):
    bridge.inject(SERIAL, "ret_code", 2, count=3)
    ret = conn.sendCmd(QUERY, _RspType.RSP_LIST, 0)
    assert ret.RetCode is RetCode.ERROR
    assert ret.RetMsg == "FW return error: 2:_SPIRet.SPI_RET_ERROR_OPERATION"
    assert ret.RetData is None
    assert len(sent(bridge)) == 2


def test_frames_and_failures_reach_python_logging(bridge, conn, caplog):
    caplog.set_level(logging.INFO, logger="Comm")
    bridge.set_reply(SERIAL, 0x1020, b"\x12\x34")
    conn.sendCmd(QUERY, _RspType.RSP_LIST, 0)
    assert [(r.name, r.levelno) for r in caplog.records] == [("Comm", logging.INFO)] * 5
    assert caplog.messages[-1] == "[SEQ_READ_ACK  ](08): 0xF0F0 0x1020 0x00 0x00 [12 34]"
    caplog.clear()
    bridge.inject(SERIAL, "ret_code", 7)
    ret = conn.sendCmd(QUERY, _RspType.RSP_LIST, 0)
    assert ret.RetCode is RetCode.ERROR_SEND_CMD
    assert ret.RetMsg == "USB/SPI cmd exception: " + str(b"\x00\x2f" + bytes(6))
    error = caplog.records[-1]
    assert error.levelno == logging.ERROR
    # The message alone; the failure's trace is the record's exc_info and follows it.
    assert error.getMessage() == ret.RetMsg and error.exc_info
    assert logging.Formatter().format(error).startswith(ret.RetMsg + "\n")


def test_closed_connection_fails_its_exchange(bridge, conn):
    assert conn.closeConnection() is True
    assert conn.closeConnection() is True
    ret = conn.sendCmd(QUERY, _RspType.RSP_LIST, 0)
    assert ret.RetCode is RetCode.ERROR_SEND_CMD
    assert ret.RetMsg.startswith("USB/SPI cmd exception: ")
    assert sent(bridge) == []
    assert bridge.counters(SERIAL)["closes"] == 1


def test_dropping_a_ready_connection_closes_the_bridge(bridge):
    c = _USBConn(SN)
    assert c.initConnection()
    assert bridge.counters(SERIAL)["open_handles"] == 1
    del c
    gc.collect()
    assert bridge.counters(SERIAL)["open_handles"] == 0


def test_standin_scripting_rejects_unknown_names(bridge):
    assert os.path.isfile(sim.USB_BRIDGE_STANDIN)
    with pytest.raises(KeyError):
        bridge.inject("NOPE", "ret_code", 1)
    with pytest.raises(ValueError):
        bridge.inject(SERIAL, "no_such_fault")
    with pytest.raises(ValueError):
        bridge.add_device(SERIAL)
