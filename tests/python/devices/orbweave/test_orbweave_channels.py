"""Channels of the tile through the service against the simulated tile: channel switches,
common gains, the accepted no-op, and the box's gain, phase and steering operations driving
the tile's two-polarisation engine, all checked on the wire."""

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import OrbweaveTile, TcpReply
from qrncore.VKLPublic import POLARIZATION as POL
from qrncore.VKLPublic import CellRFMode, RetCode

from helpers.orbweave import SN

# Start-up left the simulated registers in the device store: switches 0, element steps 15,
# common steps 0, phases 0; the user gains at the top of each range (TX: HORIZON 5.0,
# VERTICAL 7.0).
IDLE = [0, 0, 0, 0, 15, 15, 15, 15, 0, 0, 0, 0, 0]


def device(svc):
    return svc._QRNCoreService__deviceList[SN]


def chain(mode, h, v):
    return "CH_MODULE_CTRL " + ",".join(str(x) for x in [mode] + h + v)


def stores(svc):
    d = device(svc)
    return d._ui_config, d._dev_config


# ---- channel switches ----------------------------------------------------------------------------

def test_switch_all_channels_sends_one_chain_command(svc, tile):
    assert svc.switchChannel(SN, 0, True).RetCode is RetCode.OK
    on = [1, 1, 1, 1] + IDLE[4:]
    assert tile.commands == [chain(1, on, on)]
    ui, dev = stores(svc)
    for pol in ("HORIZON", "VERTICAL"):
        assert ui["TX"][pol]["DISABLE"] == [[[True] * 4]]
        assert dev["TX"][pol]["DISABLE"] == [[[1] * 4]]
        assert all(type(x) is int for x in dev["TX"][pol]["DISABLE"][0][0])
    tile.clear_commands()
    assert svc.switchChannel(SN).RetCode is RetCode.OK    # all channels on again
    assert tile.commands == [chain(1, IDLE, IDLE)]
    assert stores(svc)[0]["RX"]["HORIZON"]["DISABLE"] == [[[0, 0, 0, 0]]]


@pytest.mark.parametrize("channel,polar,h,v", [
    (2, POL.HORIZON, [0, 1, 0, 0], [0, 0, 0, 0]),
    (6, POL.VERTICAL, [0, 0, 0, 0], [0, 1, 0, 0]),   # folded onto channel 2
    (4, POL.DUAL, [0, 0, 0, 1], [0, 0, 0, 1]),
    (1, 3, [1, 0, 0, 0], [1, 0, 0, 0]),
])
def test_switch_one_channel_carries_the_whole_chain(svc, tile, channel, polar, h, v):
    assert svc.switchChannel(SN, channel, True, polar).RetCode is RetCode.OK
    assert tile.commands == [chain(1, h + IDLE[4:], v + IDLE[4:])]
    assert tile.registers(1, 0)[:4] == h and tile.registers(1, 1)[:4] == v
    ui, dev = stores(svc)
    assert dev["TX"]["HORIZON"]["DISABLE"] == [[h]] and dev["TX"]["VERTICAL"]["DISABLE"] == [[v]]
    assert [bool(x) for x in ui["TX"]["VERTICAL"]["DISABLE"][0][0]] == [bool(x) for x in v]


def test_a_refused_switch_restores_both_stores(svc, tile):
    before = stores(svc)
    tile.set_fault("CH_MODULE_CTRL", TcpReply.status(5), once=True)
    r = svc.switchChannel(SN, 3, True)
    assert r.RetCode is RetCode.ERROR_BF_BEAM
    assert stores(svc) == before


@pytest.mark.parametrize("polar", [0, 4, 7, "HORIZON", CellRFMode.TX])
def test_switch_and_gains_refuse_a_polarisation_that_selects_nothing(svc, tile, polar):
    before = stores(svc)
    for r in (svc.switchChannel(SN, 1, True, polar), svc.setIcComGain(SN, polar, 1, -3.0),
              svc.setAllGainPhase(SN, polar)):
        assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER
        assert r.RetMsg.startswith("Invalid polarization: ")
    assert tile.commands == [] and stores(svc) == before


def test_standby_refuses_switches_and_common_gains(svc, tile):
    tile.mode = 0
    assert svc.getRFMode(SN).RetData is CellRFMode.STANDBY
    tile.clear_commands()
    r = svc.switchChannel(SN, 1, True)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_METHOD_NOT_SUPPORT,
                                     "STANDBY mode not support to assign channel config")
    r = svc.setIcComGain(SN, POL.HORIZON, 1, -3.0)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_CMD,
                                     "STANDBY mode not support to assign common gain")
    assert tile.commands == []


# ---- common gains -----------------------------------------------------------------------------------

# TX common ranges: HORIZON [-9.5, -2.0], VERTICAL [-8.0, -0.5]; RX HORIZON [-5.0, 2.5].
@pytest.mark.parametrize("mode,polar,board,gain,sent,steps", [
    (1, POL.HORIZON, 1, -2.0, ["COM_CH_IC_CTRL 0,1,0,0"], {"HORIZON": 0}),
    (1, POL.HORIZON, 1, -2.5, ["COM_CH_IC_CTRL 0,1,0,1"], {"HORIZON": 1}),
    (1, POL.DUAL, 1, -3, ["COM_CH_IC_CTRL 0,1,0,2", "COM_CH_IC_CTRL 0,1,1,5"],
     {"HORIZON": 2, "VERTICAL": 5}),
    (1, POL.HORIZON, 0, -5.0, ["ALL_COM_CH_CTRL 1,0,6"], {"HORIZON": 6}),
    (1, POL.DUAL, 0, -3.0, ["ALL_COM_CH_CTRL 1,0,2", "ALL_COM_CH_CTRL 1,1,5"],
     {"HORIZON": 2, "VERTICAL": 5}),
    (2, POL.HORIZON, 1.9, 2.5, ["COM_CH_IC_CTRL 0,2,0,0"], {"HORIZON": 0}),
])
def test_common_gain_commands_and_steps(svc, tile, mode, polar, board, gain, sent, steps):
    tile.mode = mode
    name = svc.getRFMode(SN).RetData.name
    tile.clear_commands()
    r = svc.setIcComGain(SN, polar, board, gain)
    assert (r.RetCode, r.RetData) == (RetCode.OK, 0)
    assert tile.commands == sent
    dev = stores(svc)[1]
    for pol, step in steps.items():
        assert dev[name][pol]["COM_STEP"] == [[step]]
        assert tile.registers(mode, 0 if pol == "HORIZON" else 1)[8] == step


def test_common_gain_out_of_range_for_one_polarisation(svc, tile):
    r = svc.setIcComGain(SN, POL.DUAL, 1, -9.0)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_GAIN,
                                     "Board_1: common_gain:-9.0 not in range([-8.0, -0.5])!")
    assert tile.commands == ["COM_CH_IC_CTRL 0,1,0,14"]   # HORIZON passed and was sent
    dev = stores(svc)[1]
    assert dev["TX"]["HORIZON"]["COM_STEP"] == [[14]] and dev["TX"]["VERTICAL"]["COM_STEP"] == [[0]]
    tile.clear_commands()
    r = svc.setIcComGain(SN, POL.HORIZON, 1, -7.3)
    assert r.RetMsg == "Board_1: common_gain:-7.3 must be multiples of 0.5 db!"
    assert tile.commands == []


@pytest.mark.parametrize("board,prefix,sent", [
    (1, "COM_CH_IC_CTRL", ["COM_CH_IC_CTRL 0,1,0,2"]),
    (0, "ALL_COM_CH_CTRL", ["ALL_COM_CH_CTRL 1,0,2"]),
])
def test_a_non_zero_reply_fails_and_stores_nothing(svc, tile, board, prefix, sent):
    tile.set_fault(prefix, TcpReply.status(4), once=True)
    r = svc.setIcComGain(SN, POL.DUAL, board, -3.0)
    assert (r.RetCode, r.RetMsg) == (
        RetCode.ERROR_BF_GAIN,
        "[TILE-0001] Set common gain: TX_HORIZON to device and return error: 4")
    assert tile.commands == sent      # nothing follows the first failure
    dev = stores(svc)[1]
    assert dev["TX"]["HORIZON"]["COM_STEP"] == [[0]] and dev["TX"]["VERTICAL"]["COM_STEP"] == [[0]]
    # A refused exchange is returned as it came, still nothing stored.
    tile.set_fault(prefix, TcpReply.refusal(), once=True)
    r = svc.setIcComGain(SN, POL.VERTICAL, board, -3.0)
    assert r.RetCode is not RetCode.OK and dev == stores(svc)[1]


@pytest.mark.parametrize("board,gain,code", [
    (2, -3.0, RetCode.ERROR_INVALID_PARAMETER),
    (-1, -3.0, RetCode.ERROR_INVALID_PARAMETER),
    (2 ** 70, -3.0, RetCode.ERROR_INVALID_PARAMETER),
    ("1", -3.0, RetCode.ERROR),
    (1, "x", RetCode.ERROR),
])
def test_common_gain_argument_refusals(svc, tile, board, gain, code):
    r = svc.setIcComGain(SN, POL.HORIZON, board, gain)
    assert r.RetCode is code
    if code is RetCode.ERROR_INVALID_PARAMETER:
        assert r.RetMsg.startswith("Invalid board: ")
    assert tile.commands == []


def test_set_all_gain_phase_is_an_accepted_no_op(svc, tile):
    before = stores(svc)
    r = svc.setAllGainPhase(SN, POL.HORIZON, 1, [2], [3], applySetting=False)
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    assert tile.commands == [] and stores(svc) == before


# ---- the box's operations on the tile engine ---------------------------------------------------------

# Kit phase offsets: HORIZON [180, 0, 0, 180], VERTICAL [0, 0, 180, 180].
@pytest.mark.parametrize("args,h,v", [
    ((0, 0, 0), [0, 0, 0, 0, 11, 11, 11, 11, 0, 32, 0, 0, 32],
     [0, 0, 0, 0, 14, 14, 14, 14, 0, 0, 0, 32, 32]),
    ((0, 30, 0), [0, 0, 0, 0, 11, 11, 11, 11, 0, 32, 14, 0, 46],
     [0, 0, 0, 0, 14, 14, 14, 14, 0, 0, 14, 32, 46]),
    ((-3.0, 0, 0, POL.HORIZON), [0, 0, 0, 0, 15, 15, 15, 15, 2, 32, 0, 0, 32],
     [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 32]),
])
def test_beam_angle_sends_the_engine_steps(svc, tile, args, h, v):
    r = svc.setBeamAngle(SN, *args)
    assert r.RetCode is RetCode.OK, r.RetMsg
    assert tile.commands == ["QUERY_TDD", chain(1, h, v)]
    dev = stores(svc)[1]["TX"]
    assert dev["HORIZON"]["GAIN"] == [[h[4:8]]] and dev["VERTICAL"]["PHASE"] == [[v[9:]]]


def test_channel_gain_and_ic_gain_reach_the_engine(svc, tile):
    r = svc.setChannelGainPhase(SN, 2, 2.0, 90, POL.VERTICAL)
    assert r.RetCode is RetCode.OK, r.RetMsg
    assert tile.commands == ["QUERY_TDD", chain(1, [0, 0, 0, 0, 1, 1, 1, 1, 0, 32, 0, 0, 32],
                                                [0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 16, 32, 32])]
    tile.clear_commands()
    r = svc.setIcChannelGain(SN, 1, [-3.0, -3.0, -3.0, -2.0], None, POL.HORIZON)
    assert r.RetCode is RetCode.OK, r.RetMsg
    assert tile.registers(1, 0) == [0, 0, 0, 0, 15, 15, 15, 13, 2, 32, 0, 0, 32]
    assert stores(svc)[0]["TX"]["HORIZON"]["GAIN"] == [[[-3.0, -3.0, -3.0, -2.0]]]


def test_switches_travel_as_integers_through_the_engine(svc, tile):
    assert svc.switchChannel(SN, 1, True, POL.VERTICAL).RetCode is RetCode.OK
    r = svc.setChannelGainPhase(SN, 3, 4.0, 0, POL.HORIZON)
    assert r.RetCode is RetCode.OK, r.RetMsg
    assert tile.registers(1, 1)[:4] == [1, 0, 0, 0]
    ui, dev = stores(svc)
    assert ui["TX"]["VERTICAL"]["DISABLE"][0][0][0] is True
    assert dev["TX"]["VERTICAL"]["DISABLE"] == [[[1, 0, 0, 0]]]
    assert all(type(x) is int for p in dev["TX"].values() for x in p["DISABLE"][0][0])


def test_engine_failure_keeps_the_stores(svc, tile):
    before = stores(svc)
    tile.set_fault("CH_MODULE_CTRL", TcpReply.status(9), once=True)
    r = svc.setBeamAngle(SN, 0, 0, 0)
    assert r.RetCode is RetCode.ERROR_BF_BEAM
    assert stores(svc)[1] == before[1]


# ---- raw steps on every edition --------------------------------------------------------------------

@pytest.fixture(params=[50, 51, 52], ids=["evb", "elite", "slot"])
def edition(request, workdir):
    """A service holding a started edition of the tile as registered, at 28 GHz in TX."""
    with OrbweaveTile(sn="ED-0001", dev_type=request.param) as t:
        s = QRNCoreService()
        assert s.initDev("ED-0001", t.address, request.param).RetCode is RetCode.OK
        assert s.setOperatingFreq("ED-0001", 28).RetCode is RetCode.OK
        assert s.setRFMode("ED-0001", 0).RetCode is RetCode.OK
        t.clear_commands()
        yield s, t
        s.DeInitDev("ED-0001")


@pytest.mark.parametrize("op,args", [
    ("setChannelGainStep", (1, 3)),
    ("setChannelPhaseStep", (2, 7, 1)),
    ("setComGainStep", (3,)),
])
def test_raw_steps_are_refused_on_every_edition(edition, op, args):
    # The raw steps fill a store of one polarisation; no edition's store has a place for them.
    svc, tile = edition
    dev = svc._QRNCoreService__deviceList["ED-0001"]
    before = dev._ui_config, dev._dev_config
    r = getattr(svc, op)("ED-0001", *args)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_METHOD_NOT_SUPPORT,
                                     "Dual polarity device not support to assign channel config")
    assert tile.commands == []
    assert (dev._ui_config, dev._dev_config) == before
