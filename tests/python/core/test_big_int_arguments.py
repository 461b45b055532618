"""Int parameters of the bound calls with ints past what they carry: each is refused by
name (OverflowError "<parameter> out of range: <n>"), or with the answer the call gives a
smaller out-of-range number, never as a mismatch of argument types. The calls run against
the simulated boxes on loopback where they use a connection."""

import math
import re

import pytest

from qrncore import VKLDFU, _native
from qrncore.sim import BeamformerBox, DualBeamformerBox
from qrncore.VKLCommService import _TCPConn
from qrncore.VKLUtils import RetType
from qrncore.vkldev.DevWavixDuo import WavixDuo
from qrncore.vkldev.VKLTableManager import CalibrationTableManager, RFMode

from helpers.wavix import connect

# The first number past each kind of parameter, beside the big ones.
PAST = {"int": 2 ** 31, "int64": 2 ** 63, "size": -1}


class Peers:
    """The simulated boxes and what talks to them, made once for the module."""

    def __init__(self, box, duo_box):
        self.box = box
        self.conn = _TCPConn(box.address, 5025)
        self.conn.setConnTimeout(0.5)
        assert self.conn.initConnection() is True
        self.dev = connect(box)
        duo_conn = _TCPConn(duo_box.address, 5025)
        duo_conn.setConnTimeout(0.5)
        assert duo_conn.initConnection() is True
        self.duo = WavixDuo("DUO-0001", duo_box.address, 40, duo_conn)
        self.cali = CalibrationTableManager("ANY", 28, lambda: (1, 1, 4), support_polar=True)


@pytest.fixture(scope="module")
def peers():
    with BeamformerBox() as box, DualBeamformerBox(sn="DUO-0001") as duo_box:
        yield Peers(box, duo_box)


def setter(owner, attr):
    return pytest.param(lambda p, n: setattr(getattr(p, owner), attr, n), attr, "int64",
                        id=f"{owner}.{attr}")


CASES = [
    pytest.param(lambda p, n: _TCPConn(p.box.address, n), "port", "int", id="_TCPConn"),
    pytest.param(lambda p, n: setattr(p.conn, "PORT", n), "PORT", "int", id="_TCPConn.PORT"),
    pytest.param(lambda p, n: p.conn.initConnection(n), "retry", "int", id="initConnection"),
    pytest.param(lambda p, n: p.conn._set_tcp_keepalive(after_idle_sec=n), "after_idle_sec",
                 "int", id="keepalive-idle"),
    pytest.param(lambda p, n: p.conn._set_tcp_keepalive(interval_sec=n), "interval_sec", "int",
                 id="keepalive-interval"),
    pytest.param(lambda p, n: p.conn._set_tcp_keepalive(max_fails=n), "max_fails", "int",
                 id="keepalive-fails"),
    pytest.param(lambda p, n: p.conn.pureRecvTcp(n), "bufSize", "int64", id="pureRecvTcp"),
    pytest.param(lambda p, n: p.conn.recvRawBytes(n), "bufSize", "int64", id="recvRawBytes"),
    pytest.param(lambda p, n: _native._set_lan_broadcast(None, n), "port", "int",
                 id="_set_lan_broadcast"),
    pytest.param(lambda p, n: _native._set_lan_source_port_base(n), "base", "int",
                 id="_set_lan_source_port_base"),
    pytest.param(lambda p, n: _native._core_log("Comm", n, "x"), "level", "int", id="_core_log"),
    pytest.param(lambda p, n: p.dev._set_dump_limits(max_bytes=n), "max_bytes", "size",
                 id="_set_dump_limits"),
    *(setter("dev", a) for a in ("_num_board", "_num_ic_per_board", "_num_channel_per_ic",
                                 "_num_channel_per_row", "_num_polarization",
                                 "_beam_storage_limit", "_beam_saving_count")),
    pytest.param(lambda p, n: setattr(p.dev, "_chain_ic_map", [1, n]), "_chain_ic_map", "int64",
                 id="dev._chain_ic_map"),
    pytest.param(lambda p, n: setattr(p.dev, "_ic_order", [0, n]), "_ic_order", "int64",
                 id="dev._ic_order"),
    *(setter("duo", a) for a in ("_rf_freq_max", "_rf_freq_min", "_if_freq_max", "_if_freq_min",
                                 "_lo_freq_max", "_lo_freq_min", "_slot")),
    pytest.param(lambda p, n: setattr(RetType(), "value", n), "value", "int64", id="RetType.value"),
    pytest.param(lambda p, n: p.cali._getBoardCOMDR(RFMode.TX, n), "board_idx", "int64",
                 id="_getBoardCOMDR"),
    pytest.param(lambda p, n: p.cali._getBoardELEDR(RFMode.TX, n), "board_idx", "int64",
                 id="_getBoardELEDR"),
    pytest.param(lambda p, n: p.cali._getBoardsOffset([1], "TX", n), "chip", "int64",
                 id="_getBoardsOffset"),
    pytest.param(lambda p, n: p.cali._searchComStepDR(n, "TX", 0, 1), "board", "int64",
                 id="_searchComStepDR"),
    pytest.param(lambda p, n: p.cali._getComData("TX", n, 1, [], [], [], []), "board", "int64",
                 id="_getComData-board"),
    pytest.param(lambda p, n: p.cali._getComData("TX", 1, n, [], [], [], []), "chip", "int64",
                 id="_getComData-chip"),
    pytest.param(lambda p, n: _native._dfu_set_fetch_limits(max_bytes=n), "max_bytes", "int64",
                 id="fetch-max_bytes"),
    pytest.param(lambda p, n: _native._dfu_set_fetch_limits(max_redirects=n), "max_redirects",
                 "int64", id="fetch-max_redirects"),
    pytest.param(lambda p, n: _native._dfu_build_container("{}", b"", "k", n), "pad", "size",
                 id="_dfu_build_container"),
    pytest.param(lambda p, n: _native._dfu_tftp_write("127.0.0.1", n, "f", [], b""), "port",
                 "int", id="tftp-port"),
    pytest.param(lambda p, n: _native._dfu_tftp_write("127.0.0.1", 9, "f", [], b"",
                                                      max_resends=n),
                 "max_resends", "int", id="tftp-max_resends"),
]


@pytest.mark.parametrize("which", ["big", "negative", "past"])
@pytest.mark.parametrize("call, name, kind", CASES)
def test_an_int_past_the_parameter_is_refused_by_name(peers, call, name, kind, which):
    n = {"big": 2 ** 70, "negative": -(2 ** 70), "past": PAST[kind]}[which]
    with pytest.raises(OverflowError, match=f"^{name} out of range: {n}$"):
        call(peers, n)


def test_a_refused_list_leaves_the_field_as_it_was(peers):
    before = list(peers.dev._chain_ic_map)
    with pytest.raises(OverflowError, match=f"^_chain_ic_map out of range: {2 ** 70}$"):
        peers.dev._chain_ic_map = [7, 2 ** 70]
    assert list(peers.dev._chain_ic_map) == before


@pytest.mark.parametrize("n", [2 ** 70, -(2 ** 70), 2 ** 31])
def test_the_tftp_port_past_an_int_gets_the_settings_own_refusal(n):
    before = _native._dfu_get_tftp_port()
    with pytest.raises(ValueError) as zero:
        VKLDFU.set_tftp_port(0)
    with pytest.raises(ValueError, match=f"^{re.escape(str(zero.value))}$"):
        VKLDFU.set_tftp_port(n)
    assert _native._dfu_get_tftp_port() == before


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


def test_a_c_int_parameter_takes_its_whole_range_as_before(peers):
    c = _TCPConn(peers.box.address, 2 ** 31 - 1)
    assert c.PORT == 2 ** 31 - 1
    c.PORT = Index(-(2 ** 31))
    assert c.PORT == -(2 ** 31)
    c.PORT = True
    assert c.PORT == 1
    with pytest.raises(TypeError):
        c.PORT = 1.0
    with pytest.raises(OverflowError, match=f"^PORT out of range: {2 ** 31}$"):
        c.PORT = Index(2 ** 31)
    assert c.PORT == 1


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("call", [
    pytest.param(lambda p, t: p.conn.setConnTimeout(t), id="setConnTimeout"),
    pytest.param(lambda p, t: VKLDFU._postDFUCheck(p.box.address, None, t), id="post-check-wait"),
])
def test_a_time_out_past_a_float_gets_the_answer_of_an_infinite_one(peers, call, sign):
    with pytest.raises(Exception) as infinite:
        call(peers, sign * math.inf)
    with pytest.raises(type(infinite.value), match=f"^{re.escape(str(infinite.value))}$"):
        call(peers, sign * 10 ** 400)
