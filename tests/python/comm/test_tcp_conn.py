"""_TCPConn end to end against the simulated TCP device on loopback."""

import faulthandler
import logging
import threading

import pytest

from qrncore.sim import TcpDevice, TcpReply
from qrncore.VKLCommService import DevConnection, _TCPConn
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import _RspType

RSP_NONE, RSP_STRING, RSP_INT, RSP_BOOL, RSP_LIST = (
    _RspType.RSP_NONE, _RspType.RSP_STRING, _RspType.RSP_INT, _RspType.RSP_BOOL,
    _RspType.RSP_LIST)


@pytest.fixture
def device():
    """A simulated device on a free loopback address, port 5025."""
    with TcpDevice() as dev:
        yield dev


@pytest.fixture
def conn(device):
    """An open connection with a short time-out."""
    c = _TCPConn(device.address)
    c.setConnTimeout(0.5)
    assert c.initConnection() is True
    yield c
    c.closeConnection()


def comm_messages(caplog, level=None):
    return [r.getMessage().split("\n")[0] for r in caplog.records
            if r.name == "Comm" and (level is None or r.levelno == level)]


def test_defaults_and_class_constants(device):
    c = _TCPConn(device.address)
    assert isinstance(c, DevConnection)
    for owner in (_TCPConn, c):
        assert owner.delay is True
        assert owner.win_min_delay == 0.015
        assert owner.worst_perf_time == 0
        assert owner.BUF_SIZE == 1024
    assert (c.HOST, c.PORT) == (device.address, 5025)
    assert c._TCPConn__TIMEOUT == 3
    assert c._TCPConn__TcpReady is None
    assert c.initConnection() is True
    assert c._TCPConn__TcpReady is True
    assert c.getConnAvailable() is True


@pytest.mark.parametrize("reply, rsp, want", [
    (b" v1.2.3\r\n", RSP_STRING, "v1.2.3"),
    (b"\x01\x02", RSP_INT, 258),
    (b"\x00\x01", RSP_BOOL, False),
    (b"\x01" + bytes(9), RSP_INT, 1 << 72),
    (b"\xff" * 8, RSP_INT, (1 << 64) - 1),
])
def test_reply_decoding(device, conn, reply, rsp, want):
    device.queue_reply(reply)
    ret = conn.sendCmd("Q\r\n", rsp, 0)
    assert ret.RetCode is RetCode.OK
    assert ret.RetData == want and type(ret.RetData) is type(want)


def test_list_replies_take_bytes_commands(device, conn):
    device.set_reply("FRAME", b"ok\n")
    ret = conn.sendCmd(b"FRAME\n", RSP_LIST, 0)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, "ok")
    assert device.commands == [b"FRAME\n"]


def test_refusal_and_batch(device, conn):
    for cmd, reply in (("A", "a"), ("B", TcpReply.refusal()), ("C", "c")):
        device.set_reply(cmd, reply)
    ret = conn.sendCmd(["A\r\n", "B\r\n", "C\r\n"], RSP_STRING, 0)
    assert ret.RetCode is RetCode.ERROR_SEND_CMD
    assert ret.RetMsg == "Wrong response(0xFF), please check cmd:B is valid or not"
    assert device.commands == [b"A\r\n", b"B\r\n"]


def test_rsp_none_answer_does_not_answer_the_next_command(device, conn):
    device.set_reply("SET", "late answer\r\n")
    device.set_reply("GET", "value\r\n")
    ret = conn.sendCmd("SET\r\n")
    assert ret.RetCode is RetCode.OK and ret.RetData is None
    assert device.wait_for_handled(1)
    assert conn.sendCmd("GET\r\n", RSP_STRING, 0).RetData == "value"


@pytest.mark.parametrize("first, want_code, want_data", [
    (TcpReply.text("HELLO").with_split(2, 0.2), RetCode.OK, "HELLO"),
    (TcpReply.text("x" * 3000), RetCode.OK, "x" * 3000),
    (TcpReply.bytes(b"y" * (8 << 20) + b"\r\n"), RetCode.ERROR_SEND_CMD, None),
], ids=["two parts", "longer than one receive", "8 MB"])
def test_a_reply_never_shifts_onto_the_next_command(device, conn, first, want_code, want_data):
    device.queue_reply(first)
    device.set_reply("NEXT", "fresh")
    ret = conn.sendCmd("FIRST\r\n", RSP_STRING, 0)
    assert (ret.RetCode, ret.RetData) == (want_code, want_data)
    for _ in range(2):
        assert conn.sendCmd("NEXT\r\n", RSP_STRING, 0).RetData == "fresh"
    assert device.commands == [b"FIRST\r\n", b"NEXT\r\n", b"NEXT\r\n"]


def test_wrong_kinds_raise_before_anything_is_written(device, conn):
    with pytest.raises(TypeError):
        conn.sendCmd(42, RSP_STRING)
    with pytest.raises(TypeError):
        conn.sendCmd(["A\r\n", 1], RSP_STRING)
    with pytest.raises(TypeError):
        conn.sendRawBytes("text")
    assert device.commands == []


def test_debug_lines_follow_the_level_set_between_commands(device, conn, caplog):
    device.set_reply("IDN?", b"SN-9\r\n")
    comm = logging.getLogger("Comm")
    for level, logged in [(logging.INFO, False), (logging.DEBUG, True), (logging.INFO, False),
                          (logging.DEBUG, True)]:
        caplog.clear()
        caplog.set_level(level, logger="Comm")
        assert conn.sendCmd("IDN?\r\n", RSP_STRING, 0).RetData == "SN-9"
        assert ('[CMD][SEND] "IDN?"' in comm_messages(caplog, logging.DEBUG)) is logged, level
    # A disabled logger takes nothing, whatever its level.
    caplog.clear()
    comm.disabled = True
    try:
        conn.sendCmd("IDN?\r\n", RSP_STRING, 0)
    finally:
        comm.disabled = False
    assert comm_messages(caplog) == []


def test_traffic_and_failures_are_logged_on_comm(device, conn, caplog):
    caplog.set_level(logging.DEBUG, logger="Comm")
    device.set_reply("IDN?", b"SN-9\r\n")
    conn.sendCmd("IDN? \r\n", RSP_STRING, 0)
    assert comm_messages(caplog, logging.DEBUG)[-2:] == [
        '[CMD][SEND] "IDN?"', "[CMD][RECV] b'SN-9\\r\\n'"]

    caplog.clear()
    device.queue_reply(TcpReply.reset())
    assert conn.sendCmd("IDN?\r\n", RSP_STRING, 0).RetData == "SN-9"
    assert "[Errno 104] Connection reset by peer, trying to disconnect then reconnnect" in \
        comm_messages(caplog, logging.ERROR)
    assert "Socket disconnected, reconnecting" in comm_messages(caplog, logging.INFO)


def test_peer_close_is_retried_and_a_dead_device_fails(device, conn):
    device.set_reply("GET", "1\r\n")
    device.queue_reply(TcpReply.close())
    ret = conn.sendCmd("GET\r\n", RSP_STRING, 0)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, "1")
    assert device.commands == [b"GET\r\n", b"GET\r\n"]

    device.set_accepting(False)
    device.drop_connections()
    ret = conn.sendCmd("GET\r\n", RSP_STRING, 0)
    assert ret.RetCode is RetCode.ERROR_SEND_CMD_TIMEOUT
    assert ret.RetMsg == "TCP cmd exception: [Errno 111] Connection refused"
    assert conn.getConnAvailable() is False


def test_timeout_before_opening_is_held(device):
    c = _TCPConn(device.address)
    c.setConnTimeout(0.2)
    assert c._TCPConn__TIMEOUT == 0.2
    with pytest.raises(ValueError):
        c.setConnTimeout(-1)
    assert c.initConnection()
    device.set_default_reply(TcpReply.silence())
    ret = c.sendCmd("X\r\n", RSP_STRING, 0)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_SEND_CMD_TIMEOUT,
                                          "TCP cmd exception: timed out")
    assert len(device.commands) == 3


def test_never_opened_and_closed_states(device):
    c = _TCPConn(device.address)
    ret = c.sendCmd("X\r\n", RSP_STRING)
    assert ret.RetCode is RetCode.ERROR_COMM_NOT_INIT
    assert c.getConnAvailable() is None
    assert c.closeConnection() is True
    assert c.initConnection()
    assert c.closeConnection() is True and c.closeConnection() is True
    assert c.pureSendTcpCmd("X").RetCode is RetCode.ERROR_COMM_NOT_INIT
    assert c.recvRawBytes() == b""
    assert device.commands == []


def test_pure_and_raw_operations(device, conn):
    device.set_reply("DUMP", b"log\\tline\xb0")
    assert conn.pureSendTcpCmd("DUMP\r\n") is None
    ret = conn.pureRecvTcp()
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, "log\tline\xb0")

    device.set_default_reply(b"\xf0\xf0\x00")
    assert conn.sendRawBytes(b"\x00\x2f") is True
    assert conn.recvRawBytes(16) == b"\xf0\xf0\x00"
    assert device.commands[-1] == b"\x00\x2f"


def test_base_class_call_reaches_the_tcp_exchange(device, conn):
    device.set_reply("GET", "v\r\n")
    ret = DevConnection.sendCmd(conn, "GET\r\n", RSP_STRING)
    assert ret.RetData == "v"


def test_blocking_exchange_releases_the_gil(device, conn):
    device.set_reply("SLOW", TcpReply.text("done\r\n").with_delay(0.5))
    result = {}
    worker = threading.Thread(
        target=lambda: result.setdefault("ret", conn.sendCmd("SLOW\r\n", RSP_STRING, 0)))
    worker.start()
    # This thread runs while the exchange waits: it sees the command arrive before the
    # delayed reply has been written.
    seen_waiting = False
    for _ in range(1000):
        if device.commands and device.handled_count == 0:
            seen_waiting = True
            break
        threading.Event().wait(0.001)
    worker.join(10)
    assert seen_waiting
    assert result["ret"].RetData == "done"


@pytest.fixture
def watchdog():
    """A deadlock ends the run with every thread's stack instead of hanging it."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def start_waiting_exchange(device, c):
    """A thread in sendCmd, holding the connection while a silent device keeps it waiting;
    the exchange logs meanwhile, which takes the GIL."""
    device.set_default_reply(TcpReply.silence())
    result = {}
    worker = threading.Thread(
        target=lambda: result.setdefault("ret", c.sendCmd("Q\r\n", RSP_STRING, 0)))
    worker.start()
    assert device.wait_for_handled(1)
    return worker, result


def test_fields_are_read_while_an_exchange_waits(device, watchdog):
    c = _TCPConn(device.address)
    c.setConnTimeout(0.2)
    assert c.initConnection() is True
    worker, result = start_waiting_exchange(device, c)
    assert (c.HOST, c.PORT) == (device.address, 5025)
    assert c._TCPConn__TIMEOUT == 0.2
    assert c._TCPConn__TcpReady is True
    c.HOST, c.PORT = device.address, 5025
    worker.join(30)
    assert not worker.is_alive()
    assert result["ret"].RetCode is RetCode.ERROR_SEND_CMD_TIMEOUT


def test_base_class_calls_wait_for_an_exchange_without_the_gil(device, watchdog):
    c = _TCPConn(device.address)
    c.setConnTimeout(0.2)
    assert DevConnection.initConnection(c) is True
    worker, result = start_waiting_exchange(device, c)
    # Each waits for the exchange, which ends with its connection closed.
    assert DevConnection.setConnTimeout(c, 0.2) is None
    assert DevConnection.getConnAvailable(c) is False
    assert DevConnection.closeConnection(c) is True
    assert DevConnection.initConnection(c) is True
    worker.join(30)
    assert not worker.is_alive()
    assert result["ret"].RetCode is RetCode.ERROR_SEND_CMD_TIMEOUT
    assert c.getConnAvailable() is True
    c.closeConnection()


@pytest.mark.parametrize("peer", ["TcpDevice", "BeamformerBox"])
@pytest.mark.parametrize("status", [256, -1, 2 ** 70, -(2 ** 70)])
def test_a_status_byte_out_of_range_is_refused_by_name(peer, status):
    from qrncore import sim
    with getattr(sim, peer)() as device:
        with pytest.raises(OverflowError, match=f"^status byte out of range: {status}$"):
            (device.set_reply if peer == "TcpDevice" else device.set_fault)("Q", status)
