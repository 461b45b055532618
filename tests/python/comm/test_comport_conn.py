"""_ComPortConn from Python, against the simulated serial device on a pseudo-terminal."""

import errno
import faulthandler
import gc
import logging
import os
import re
import threading

import pytest

from qrncore import sim
from qrncore.VKLCommService import DevConnection, _ComPortConn
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType, _RspType

FAST = 0.1  # read time-out of the connections under test, seconds


@pytest.fixture
def device():
    with sim.SerialDevice(boot_line="Ready") as dev:
        yield dev


@pytest.fixture
def conn(device):
    c = _ComPortConn(device.path, timeout=FAST)
    assert c.initConnection() is True
    yield c
    c.closeConnection()


def comm_lines(caplog):
    # Error lines carry the trace after the first line.
    return [r.getMessage().split("\n")[0] for r in caplog.records if r.name == "Comm"]


def test_class_shape_and_defaults(device):
    assert issubclass(_ComPortConn, DevConnection)
    assert _ComPortConn.__module__ == "qrncore.VKLCommService"
    c = _ComPortConn(device.path)
    for holder in (_ComPortConn, c):
        assert holder.delay is True
        assert holder.win_min_delay == 0.015
        assert holder.worst_perf_time == 0
        assert holder.BUF_SIZE == 256
    assert (c._DEVPORT, c._BAUDRATE, c._TIMEOUT) == (device.path, 115200, 1)
    assert c.getConnAvailable() is None
    assert re.search(r"user_delay: [^=]+= 0\.01\)", _ComPortConn.sendCmd.__doc__)
    # With the default 1 s time-out a reply 0.3 s late still answers the first try.
    assert c.initConnection() is True
    device.set_reply("q", RetType(data=[1]), delay=0.3)
    r = c.sendCmd("q", _RspType.RSP_INT)
    assert r.RetCode is RetCode.OK and r.RetData == 1
    assert device.commands == ["q"]
    c.closeConnection()


def test_results_are_python_records(conn, device):
    device.set_reply('{"CmdId": 5}', '{"RetCode": 0, "RetData": [-1000]}')
    device.set_reply('{"CmdId": 6}', RetType(RetCode.ERROR_PD_CALI, "refused"))
    r = conn.sendCmd('{"CmdId": 5}', _RspType.RSP_INT, 0.001)
    assert type(r) is RetType
    assert r.RetCode is RetCode.OK and r.RetMsg is None and r.RetData == -1000
    r = conn.sendCmd(cmd='{"CmdId": 6}', rspType=_RspType.RSP_INT, user_delay=0.001)
    assert r.RetCode is RetCode.ERROR_PD_CALI and r.RetMsg == "refused" and r.RetData is None


def test_only_the_member_rsp_none_skips_the_reply(conn, device):
    device.set_reply("q", RetType(data=[9]))
    r = conn.sendCmd("q")
    assert r.RetCode is RetCode.OK and r.RetData is None
    assert device.wait_for_commands(1)
    r = conn.sendCmd("q", 0)
    assert r.RetCode is RetCode.OK and r.RetData == 9


@pytest.mark.parametrize("cmd", [b"IDN?", ["a", "b"], 5])
def test_non_text_command_message_renders_it_as_python_does(conn, device, cmd):
    r = conn.sendCmd(cmd, _RspType.RSP_STRING)
    assert r.RetCode is RetCode.ERROR_SEND_CMD
    assert r.RetMsg == "ComPort unknown exception for: " + str(cmd)
    assert device.commands == []


def test_never_opened_refuses(device):
    c = _ComPortConn(device.path, timeout=FAST)
    r = c.sendCmd("q", _RspType.RSP_INT)
    assert r.RetCode is RetCode.ERROR_COMM_NOT_INIT
    assert r.RetMsg == "ComPort connection not ready, please check ComPort status"
    assert device.commands == []


def test_reboot_logs_the_ready_line_as_bytes(device, caplog):
    caplog.set_level(logging.DEBUG, logger="Comm")
    c = _ComPortConn(device.path, timeout=FAST)
    assert c.initConnection(reboot=True) is True
    assert device.dtr_assertions == 1
    lines = comm_lines(caplog)
    assert "Got reboot ready msg: " + repr(b"Ready\r\n") in lines
    assert f"ComPort connected to {device.path} with rebooting" in lines
    c.closeConnection()


def test_open_errors_carry_the_system_texts(device, caplog):
    caplog.set_level(logging.ERROR, logger="Comm")
    device.set_open_error(errno.EACCES)
    c = _ComPortConn(device.path, timeout=FAST)
    assert c.initConnection() is False
    assert c.getConnAvailable() is None
    text = str(PermissionError(errno.EACCES, os.strerror(errno.EACCES), device.path))
    assert comm_lines(caplog) == [f"ComPort exception while connecting to {device.path}: {text}"]
    device.set_open_error(0)
    assert c.initConnection() is True
    c.closeConnection()


def test_time_out_set_before_the_first_open_is_kept(device):
    c = _ComPortConn(device.path, timeout=0.05)
    assert c.setConnTimeout(2) is None
    assert c.initConnection() is True
    device.set_reply("q", RetType(data=[1]), delay=0.3)
    assert c.sendCmd("q", _RspType.RSP_INT).RetData == 1
    assert device.commands == ["q"]
    c.setConnTimeout()
    assert c._TIMEOUT == 0.05
    c.closeConnection()


def test_send_releases_the_gil(device):
    # The device stays silent; only Python code on this thread can answer while the
    # other thread waits in sendCmd.
    device.set_silent(True)
    c = _ComPortConn(device.path, timeout=2)
    assert c.initConnection() is True
    result = []
    worker = threading.Thread(target=lambda: result.append(c.sendCmd("q", _RspType.RSP_INT)))
    worker.start()
    assert device.wait_for_commands(1)
    device.emit_line(RetType(data=[42]).toJson())
    worker.join(timeout=10)
    assert not worker.is_alive()
    assert result[0].RetCode is RetCode.OK and result[0].RetData == 42
    c.closeConnection()


@pytest.mark.parametrize("delay", [-0.5, float("nan"), float("inf"), 3600.5, 1e9])
def test_delay_the_host_cannot_sleep_fails(conn, device, delay):
    # Above 3600 s (the longest wait of the library) is refused like NaN, once written; the
    # bounded join turns a pause taken anyway into a failure, not a hang.
    result = []
    worker = threading.Thread(
        target=lambda: result.append(conn.sendCmd("q", _RspType.RSP_INT, delay)), daemon=True)
    worker.start()
    worker.join(timeout=30)
    assert not worker.is_alive()
    r = result[0]
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_SEND_CMD, "ComPort unknown exception for: q")
    assert conn.getConnAvailable() is True
    assert device.wait_for_commands(1, 10) and device.commands == ["q"]


def test_reopening_while_another_thread_sends():
    # A crash or a deadlock ends the run with every thread's stack.
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        with sim.SerialDevice(boot_line="Ready", boot_on_open=True) as device:
            c = _ComPortConn(device.path, timeout=FAST)
            assert c.initConnection() is True
            codes = []

            def send():
                for _ in range(30):
                    codes.append(c.sendCmd("q", _RspType.RSP_INT, 0).RetCode)

            worker = threading.Thread(target=send)
            worker.start()
            while worker.is_alive():
                c.closeConnection()
                c.initConnection()
                c.setConnTimeout(FAST)
                assert c._TIMEOUT == FAST
                assert c.getConnAvailable() in (True, False)
            worker.join()
            assert set(codes) <= {RetCode.OK, RetCode.ERROR_SEND_CMD}
            c.closeConnection()
    finally:
        faulthandler.cancel_dump_traceback_later()


def test_unplugged_device_fails_and_closes(conn, device):
    device.unplug()
    assert conn.getConnAvailable() is True
    r = conn.sendCmd("q", _RspType.RSP_INT)
    assert r.RetCode is RetCode.ERROR_SEND_CMD
    assert r.RetMsg == "ComPort reconnection failed for: q"
    assert conn.getConnAvailable() is False


def test_destruction_releases_the_port_silently(device, caplog):
    caplog.set_level(logging.DEBUG, logger="Comm")
    c = _ComPortConn(device.path, timeout=FAST)
    assert c.initConnection() is True
    caplog.clear()
    del c
    gc.collect()
    assert comm_lines(caplog) == []
    again = _ComPortConn(device.path, timeout=FAST)
    assert again.initConnection() is True
    again.closeConnection()


def test_bad_arguments_raise():
    with pytest.raises(TypeError):
        _ComPortConn(b"/dev/ttyUSB0")
    with pytest.raises(ValueError):
        _ComPortConn("p").setConnTimeout(-1)
