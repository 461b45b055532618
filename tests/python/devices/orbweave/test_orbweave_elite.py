"""The Elite tile and the evaluation board through the service against the simulated tile:
construction and start-up, power ICs, LO, the device-side steering with its phi rule, the
whole-path channel switch and fast parallel mode; the evaluation board's defaults."""

import pickle

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import OrbweaveTile, TcpReply
from qrncore.VKLPublic import POLARIZATION as POL
from qrncore.VKLPublic import CellRFMode, RetCode
from qrncore.vkldev.DevOrbweaveCell import OrbweaveCell, OrbweaveCellElite, OrbweaveCellEvb

SN = "ELITE-0001"
ELITE, EVB = 51, 50


def build(tile, devtype):
    s = QRNCoreService()
    return s, s.initDev(SN, tile.address, devtype)


@pytest.fixture
def etile():
    with OrbweaveTile(sn=SN, dev_type=ELITE) as t:
        yield t


@pytest.fixture
def esvc(workdir, etile):
    s, r = build(etile, ELITE)
    assert r.RetCode is RetCode.OK, r.RetMsg
    etile.clear_commands()
    yield s
    s.DeInitDev(SN)


def dev(svc):
    return svc._QRNCoreService__deviceList[SN]


# ---- construction --------------------------------------------------------------------------------

def test_elite_construction_and_start_up(workdir, etile):
    svc, r = build(etile, ELITE)
    assert r.RetCode is RetCode.OK, r.RetMsg
    # No tables pre-loaded, and the register readback is the edition's no-op.
    assert etile.commands == ["FW_VER?", "QUERY_TDD", "INIT 0"]
    d = dev(svc)
    assert type(d) is OrbweaveCellElite and isinstance(d, OrbweaveCell)
    assert svc.getOperatingFreq(SN).RetData == 29.5
    assert (d._chain_ic_map, d._pre_load_table, d._rf_mode) == ([1], False, CellRFMode.TX)
    assert "SWITCH_TR_POLAR_CHS" in str(d._cmd_list["_setAllChannel"])
    assert svc.getDeviceConnection(SN).RetData._TCPConn__TIMEOUT == 10
    etile.clear_commands()
    assert svc.getOperatingConfig(SN, CellRFMode.RX).RetData is None
    assert etile.commands == []
    with pytest.raises(TypeError):
        OrbweaveCellElite(SN, etile.address, ELITE, connection=None)


def test_evaluation_board_defaults(workdir):
    with OrbweaveTile(sn=SN, dev_type=EVB) as t:
        svc, r = build(t, EVB)
        assert r.RetCode is RetCode.OK, r.RetMsg
        assert t.commands == ["FW_VER?", "QUERY_TDD", "INIT 0", "QUERY_TC_SWITCH",
                              "QUERY_MODULE_CH_CONFIG 1", "QUERY_MODULE_CH_CONFIG 2"]
        d = dev(svc)
        assert type(d) is OrbweaveCellEvb and issubclass(OrbweaveCellEvb, OrbweaveCell)
        assert d._TC_config_defalut == [[[[8, 6, 2, 11], [8, 6, 2, 11]]]]
        assert (d._chain_ic_map, svc.getOperatingFreq(SN).RetData) == ([1], 28)
        assert svc.getAAKitInfo(SN).RetData["OFFSET_TX"]["HORIZON"] == [180, 0, 0, 180]
        # The inherited steering reaches the tile engine.
        t.clear_commands()
        assert svc.setBeamAngle(SN, 0, 0, 0).RetCode is RetCode.OK
        assert [c.split(" ")[0] for c in t.commands] == ["QUERY_TDD", "CH_MODULE_CTRL"]
        svc.DeInitDev(SN)


# ---- power ICs and LO ---------------------------------------------------------------------------

@pytest.mark.parametrize("args,sent", [((1,), "TEST_PWRIC_ALL 1,0"), ((16.9,), "TEST_PWRIC_ALL 16,0"),
                                       ((5, True), "TEST_PWRIC_ALL 5,1"), ((3, 0), "TEST_PWRIC_ALL 3,0")])
def test_power_ic_switches(esvc, etile, args, sent):
    r = esvc.setPwrIC(SN, *args)
    assert (r.RetCode, r.RetData) == (RetCode.OK, 0)
    assert etile.commands == [sent]


@pytest.mark.parametrize("pwr,code", [(0, RetCode.ERROR_CMD_PARAM), (17, RetCode.ERROR_CMD_PARAM),
                                      ("3", RetCode.ERROR)])
def test_power_ic_refusals(esvc, etile, pwr, code):
    r = esvc.setPwrIC(SN, pwr)
    assert r.RetCode is code
    if code is RetCode.ERROR_CMD_PARAM:
        assert r.RetMsg == "Invalid pwr_ic number, please in range of 1 ~ 16"
    assert etile.commands == []


def test_power_ic_reply_is_handed_back(esvc, etile):
    etile.set_fault("TEST_PWRIC_ALL", TcpReply.status(4), once=True)
    r = esvc.setPwrIC(SN, 2)
    assert (r.RetCode, r.RetData) == (RetCode.OK, 4)


@pytest.mark.parametrize("freq,reply,code,msg", [
    (24000000.7, None, RetCode.OK, None),
    (100, None, RetCode.OK, None),
    (24000000, TcpReply.status(5), RetCode.ERROR_UD_FREQ,
     f"[{SN}] Set LO: 24000000 to device and return error: 5"),
    (24000000, TcpReply.refusal(), RetCode.ERROR_UD_FREQ,
     f"[{SN}] Set LO: 24000000 to device and return error code: "),
])
def test_lo_frequency(esvc, etile, freq, reply, code, msg):
    if reply is not None:
        etile.set_fault("PLO_FREQ_CTRL", reply, once=True)
    r = esvc.setLOFreq(SN, freq)
    assert etile.commands == [f"PLO_FREQ_CTRL {int(freq)}"]
    assert r.RetCode is code
    if msg:
        assert r.RetMsg.startswith(msg)
    else:
        assert r.RetData is None and etile.lo_khz == int(freq)


# ---- steering ------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode,args,sent", [
    (1, (3, 15, 30, POL.HORIZON), "SETBEAM 3,15,210,0"),
    (2, (3, 15, 30, POL.VERTICAL), "SETBEAM 3,15,210,3"),
    (1, (3, 15, 180, 1), "SETBEAM 3,15,0,0"),
    (1, (3, 15, -180, 1), "SETBEAM 3,15,0,0"),
    (1, (3, 15, 179, 1), "SETBEAM 3,15,359,0"),
    (1, (3, 15, -90, 1), "SETBEAM 3,15,90,0"),
    (1, (3.0, 15, 10.5, 1), "SETBEAM 3.0,15,190.5,0"),
    (1, (3, 15, 10.0, 1), "SETBEAM 3,15,190.0,0"),
    (1, (3, 15, -180.0, 1), "SETBEAM 3,15,0.0,0"),
])
def test_beam_angle_is_sent_after_the_mode_query(esvc, etile, mode, args, sent):
    etile.mode = mode
    r = esvc.setBeamAngle(SN, *args)
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    assert etile.commands == ["QUERY_TDD", sent]
    assert dev(esvc)._rf_mode is (CellRFMode.TX if mode == 1 else CellRFMode.RX)


def test_beam_angle_refusals(esvc, etile):
    r = esvc.setBeamAngle(SN)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_BEAM, "Not allow dual setting")
    assert esvc.setBeamAngle(SN, "3\nIAPEnable 1", 0, 0, POL.HORIZON).RetCode is RetCode.ERROR
    assert esvc.setBeamAngle(SN, 3, 0, 0, 9).RetCode is RetCode.ERROR
    assert etile.commands == []
    etile.mode = 0
    r = esvc.setBeamAngle(SN, 3, 0, 0, POL.HORIZON)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_RFMODE, "Invalid RFMode for setBeam: STANDBY")
    assert etile.commands == ["QUERY_TDD"]


def test_beam_angle_keeps_the_mode_when_its_query_fails(esvc, etile):
    etile.set_fault("QUERY_TDD", TcpReply.refusal(), once=True)
    r = esvc.setBeamAngle(SN, 3, 0, 0, POL.HORIZON)
    assert r.RetCode is not RetCode.OK
    assert etile.commands == ["QUERY_TDD"]
    assert dev(esvc)._rf_mode is CellRFMode.TX
    etile.set_fault("SETBEAM", TcpReply.status(7), once=True)
    r = esvc.setBeamAngle(SN, 3, 0, 0, POL.HORIZON)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_BEAM,
                                     f"[{SN}] Set Beam: TX to device and return error: 7")


# ---- channel switch and fast parallel mode ------------------------------------------------------

@pytest.mark.parametrize("mode,args,sent", [
    (1, (0, False, POL.HORIZON), "SWITCH_TR_POLAR_CHS 1,0,0"),
    (1, (5, False, POL.HORIZON), "SWITCH_TR_POLAR_CHS 1,0,0"),
    (2, (0, True, POL.VERTICAL), "SWITCH_TR_POLAR_CHS 2,1,1"),
    (0, (0, True, POL.HORIZON), "SWITCH_TR_POLAR_CHS 0,0,1"),
])
def test_whole_path_switch_uses_the_stored_mode(esvc, etile, mode, args, sent):
    etile.mode = mode
    esvc.getRFMode(SN)
    etile.clear_commands()
    r = esvc.switchChannel(SN, *args)
    assert (r.RetCode, r.RetData) == (RetCode.OK, None)
    assert etile.commands == [sent]


def test_whole_path_switch_failure(esvc, etile):
    etile.set_fault("SWITCH_TR_POLAR_CHS", TcpReply.status(2), once=True)
    r = esvc.switchChannel(SN, 0, True, POL.HORIZON)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_CMD,
                                     f"[{SN}] Set all channel: TX to device and return error: 2")
    assert esvc.switchChannel(SN, 0, True, 8).RetCode is RetCode.ERROR


def test_elite_fast_parallel_mode(esvc, etile):
    etile.fast_parallel = True
    r = esvc.setFastParallelMode(SN, True)
    assert (r.RetCode, r.RetData) == (RetCode.OK, None)
    assert etile.commands == ["QUERY_TR_Rel_STatus?"]
    assert esvc.setFastParallelMode(SN, False).RetCode is RetCode.OK
    assert etile.commands[-1] == "Rel_TR 0" and not etile.fast_parallel
    assert esvc.getFastParallelMode(SN).RetData is False


# ---- device state ---------------------------------------------------------------------------------

@pytest.mark.parametrize("devtype,cls,freq,pre_load,tc", [
    (ELITE, OrbweaveCellElite, 29.5, False, []),
    (EVB, OrbweaveCellEvb, 28, True, [[[[8, 6, 2, 11], [8, 6, 2, 11]]]]),
])
def test_editions_pickle_their_own_settings(workdir, devtype, cls, freq, pre_load, tc):
    with OrbweaveTile(sn=SN, dev_type=devtype, mode=2) as t:
        svc, r = build(t, devtype)
        assert r.RetCode is RetCode.OK, r.RetMsg
        d = dev(svc)
        d.connection = None  # a local connection does not pickle
        t.clear_commands()
        copy = pickle.loads(pickle.dumps(d))
        assert type(copy) is cls and t.commands == []     # restoring sends nothing
        assert copy.getOperatingFreq().RetData == freq
        assert type(copy.getOperatingFreq().RetData) is type(freq)
        assert (copy._chain_ic_map, copy._pre_load_table, copy._rf_mode) == (
            [1], pre_load, CellRFMode.RX)
        assert copy._TC_config_defalut == tc
        svc.DeInitDev(SN)
