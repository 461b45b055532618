import pickle

import pytest

from qrncore.VKLCommService import _webConn
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType, _RspType


class Host:
    """A web back end double: records each call and answers with a prepared record."""

    def __init__(self, answer=None, fail=False):
        self.calls = []
        self.answer = answer if answer is not None else RetType(data="pong")
        self.fail = fail

    def __call__(self, sn, cmd, rsp):
        self.calls.append((sn, cmd, rsp))
        if self.fail:
            raise RuntimeError("back end down")
        return self.answer


def test_single_command_goes_to_the_callback():
    host = Host(RetType(RetCode.ERROR_SEND_CMD, "refused", [1, 2]))
    conn = _webConn("SN-1", host, "client-7")
    ret = conn.sendCmd("FREQ? \r\n")
    assert host.calls == [("SN-1", "FREQ? \r\n", _RspType.RSP_NONE)]
    assert host.calls[0][2] is _RspType.RSP_NONE
    assert ret.RetCode is RetCode.ERROR_SEND_CMD and ret.RetMsg == "refused"
    assert ret is host.answer
    assert (conn.sn, conn.web_client_id, conn.web_callback) == ("SN-1", "client-7", host)


def test_list_command_travels_as_one_call():
    host = Host()
    _webConn("SN", host, "c").sendCmd(["A\r\n", b"\x01"], _RspType.RSP_LIST)
    assert host.calls == [("SN", ["A\r\n", b"\x01"], _RspType.RSP_LIST)]


def test_batch_is_flushed_with_the_flushing_command():
    host = Host()
    conn = _webConn("SN", host, "c")
    for cmd in ("A", "B"):
        ret = conn.sendCmd(cmd, _RspType.RSP_INT, False)
        assert (ret.RetCode, ret.RetData) == (RetCode.OK, 0)
    assert host.calls == [] and conn._batch_cmd_list == ["A", "B"]
    conn.sendCmd("C", _RspType.RSP_STRING)
    assert host.calls == [("SN", ["A", "B", "C"], _RspType.RSP_STRING)]
    assert conn._batch_cmd_list == []


def test_every_command_is_one_element_of_the_batch():
    host = Host()
    conn = _webConn("SN", host, "c")
    conn.sendCmd(["a", "b"], _RspType.RSP_NONE, False)
    conn.sendCmd(["c"])
    assert host.calls == [("SN", [["a", "b"], ["c"]], _RspType.RSP_NONE)]


def test_failed_flush_keeps_the_collection_and_raises():
    host = Host(fail=True)
    conn = _webConn("SN", host, "c")
    conn.sendCmd("A", apply_sending=False)
    with pytest.raises(RuntimeError, match="back end down"):
        conn.sendCmd("B")
    assert conn._batch_cmd_list == ["A"]
    host.fail = False
    conn.sendCmd("B")
    assert host.calls[-1][1] == ["A", "B"]


@pytest.mark.parametrize("timeout, text", [(3, "conn_param:3"), (0.5, "conn_param:0"), (2.9, "conn_param:2"),
                                           (20, "conn_param:20"), (-2.9, "conn_param:-2"),
                                           # Whole numbers of any size, in full decimal.
                                           (1e19, "conn_param:10000000000000000000"),
                                           (-1e19, "conn_param:-10000000000000000000"),
                                           (2 ** 63, "conn_param:9223372036854775808"),
                                           (10 ** 30, "conn_param:" + "1" + "0" * 30),
                                           (1e300, "conn_param:%d" % 1e300)])
def test_set_conn_timeout(timeout, text):
    host = Host()
    _webConn("SN", host, "c").setConnTimeout(timeout)
    assert host.calls == [("SN", text, _RspType.RSP_NONE)]


def test_without_callback_the_command_fails_as_a_result():
    conn = _webConn("SN", Host(), "c")
    conn.set_web_callback(None)
    ret = conn.sendCmd("A")
    assert ret.RetCode is RetCode.ERROR_COMM_NOT_INIT
    assert conn.web_callback is None


@pytest.mark.parametrize("args", [(1, Host(), "c"), ("SN", Host(), b"c"), ("SN", Host(), None)])
def test_texts_are_required(args):
    with pytest.raises(TypeError):
        _webConn(*args)


@pytest.mark.parametrize("value", ["3", None, b"1"])
def test_timeout_must_be_a_number(value):
    with pytest.raises(TypeError):
        _webConn("SN", Host(), "c").setConnTimeout(value)


def test_pickles_without_its_callback():
    conn = _webConn("SN", Host(), "client")
    conn.sendCmd("A", apply_sending=False)
    copy = pickle.loads(pickle.dumps(conn))
    assert (copy.sn, copy.web_client_id, copy.web_callback) == ("SN", "client", None)
    assert copy._batch_cmd_list == ["A"]
    host = Host()
    copy.set_web_callback(host)
    copy.sendCmd("B")
    assert host.calls == [("SN", ["A", "B"], _RspType.RSP_NONE)]
