"""The tile beamformer through the service against the simulated tile on loopback: module
and enumerations, construction and start-up on the wire, the RF mode, the status and
register readbacks, temperature compensation, polarisation synthesis and pickling."""

import logging
import pickle

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import TcpReply
from qrncore.VKLPublic import POLAR_SYNTHESIS, POLARIZATION, CellRFMode, RetCode
from qrncore.vkldev import DevOrbweaveCell
from qrncore.vkldev.DevOrbweaveCell import OrbweaveCell, Slots, _ICMode, _OPType, _STAT
from qrncore.vkldev.DevWavix import Wavix
from qrncore._native import _dev_class_entry
from qrncore.vkldev.device import VKLDevType

from helpers.orbweave import SN, TILE_TYPE, OneIcTile
from helpers.service import registered

START_UP = ["FW_VER?", "QUERY_TDD", "INIT 0", "QUERY_TC_SWITCH", "QUERY_MODULE_CH_CONFIG 1",
            "QUERY_MODULE_CH_CONFIG 2"]


def device(svc):
    return svc._QRNCoreService__deviceList[SN]


def started(tile, cls=OneIcTile, **kw):
    """A service that built and started `cls` for the tile, and its result."""
    with registered({TILE_TYPE: cls}):
        s = QRNCoreService()
        return s, s.initDev(SN, tile.address, TILE_TYPE, **kw)


# ---- module ----------------------------------------------------------------------------------

def test_module_enumerations_and_names():
    assert str(_STAT.PRODUCT_VER) == "product_ver" and _STAT.POWER.value == 4
    assert _OPType["RX" + "_" + "VERTICAL"].value == 3
    assert Slots.ALL.value == 15
    assert Slots.SLOT_1 | Slots.SLOT_2 | Slots.SLOT_3 | Slots.SLOT_4 is Slots.ALL
    assert Slots.NO_SET.value == 0 and Slots["SLOT_" + str(3)].value == 4
    assert issubclass(OrbweaveCell, Wavix)
    assert DevOrbweaveCell.POL is POLARIZATION and DevOrbweaveCell.POL_SYN is POLAR_SYNTHESIS
    assert [(m.name, m.value) for m in POLAR_SYNTHESIS] == [
        ("FORWARD", 0), ("BACKWARD", 180), ("RIGHT_HAND_CIRCULAR", 90),
        ("LEFT_HAND_CIRCULAR", 270)]
    for name, value in [("DEV_ORBWEAVE_EVB", 50), ("DEV_ORBWEAVE_ELITE", 51),
                        ("DEV_ORBWEAVE_QNEX", 52)]:
        assert VKLDevType[name].value == value


@pytest.mark.parametrize("devtype,cls", [(50, "OrbweaveCellEvb"), (51, "OrbweaveCellElite"),
                                         (52, "OrbweaveCellQnex")])
def test_registry_names_the_edition_classes(devtype, cls):
    assert _dev_class_entry(devtype) == ("qrncore.vkldev.DevOrbweaveCell", cls)


# ---- construction and start-up -----------------------------------------------------------------

def test_service_builds_and_starts_the_tile_in_order(workdir, tile):
    tile.mode = 2
    svc, r = started(tile)
    assert r.RetCode is RetCode.OK, r.RetMsg
    assert tile.commands == START_UP
    dev = device(svc)
    assert dev._rf_mode is CellRFMode.RX
    assert (dev._num_channel_per_row, dev._num_polarization, dev._chain_ic_map) == (2, 2, [1])
    assert dev._supportDevTypes == {VKLDevType.DEV_ORBWEAVE_EVB: 50}
    assert (dev._pre_load_table, dev._load_beam_table, dev._delta_polar_phase) == (True, False, 0)
    kit = svc.getAAKitInfo(SN).RetData
    assert kit["SPACING"] == [5, 5]
    assert kit["STEERING_H"] == [-60, 60] and kit["STEERING_V"] == [60, 60]
    offsets = {"HORIZON": [180, 0, 0, 180], "VERTICAL": [0, 0, 180, 180]}
    assert kit["OFFSET_TX"] == offsets and kit["OFFSET_RX"] == offsets
    # The device store starts as the device's registers.
    assert dev._dev_config["TX"]["VERTICAL"]["GAIN"] == [[[15, 15, 15, 15]]]


def test_custom_calibration_skips_the_tables_but_reads_the_registers(workdir, tile):
    svc, r = started(tile, is_custom_calibration=1)
    assert r.RetCode is RetCode.OK
    assert tile.commands == ["FW_VER?", "QUERY_TDD", "INIT 0", "QUERY_MODULE_CH_CONFIG 1",
                             "QUERY_MODULE_CH_CONFIG 2"]
    assert device(svc)._aakit_mgt is None


# `mode`: the stored RF mode after a start-up that succeeded; None: the start-up fails.
@pytest.mark.parametrize("prefix,reply,once,mode", [
    ("FW_VER?", TcpReply.refusal(), True, CellRFMode.RX),   # default version, goes on
    ("QUERY_TDD", TcpReply.refusal(), True, CellRFMode.STANDBY),
    ("QUERY_TDD", TcpReply.close(), False, CellRFMode.STANDBY),  # closed on every attempt
    ("QUERY_TDD", TcpReply.close(), True, CellRFMode.RX),   # the connection's retry gets it
    ("INIT 0", TcpReply.close(), False, None),
    ("INIT 0", TcpReply.status(1), True, None),
    ("QUERY_TC_SWITCH", TcpReply.refusal(), True, None),
])
def test_construction_and_start_up_faults(workdir, tile, prefix, reply, once, mode):
    tile.mode = 2
    tile.set_fault(prefix, reply, once=once)
    svc, r = started(tile)
    assert (r.RetCode is RetCode.OK) == (mode is not None), r.RetMsg
    if mode is None:
        assert not any(c.startswith("QUERY_MODULE_CH_CONFIG") for c in tile.commands)
    else:
        assert device(svc)._rf_mode is mode


def test_a_failed_readback_at_start_up_is_not_a_failed_start(workdir, tile):
    tile.set_fault("QUERY_MODULE_CH_CONFIG 1", TcpReply.refusal())
    svc, r = started(tile)
    assert r.RetCode is RetCode.OK
    assert tile.commands[-2:] == ["QUERY_MODULE_CH_CONFIG 1", "QUERY_MODULE_CH_CONFIG 2"]
    assert device(svc)._dev_config["TX"]["HORIZON"]["GAIN"] == [[[0, 0, 0, 0]]]


# ---- RF mode -------------------------------------------------------------------------------------

@pytest.mark.parametrize("reply,mode", [("TX", CellRFMode.TX), ("1,tx", CellRFMode.TX),
                                        ("TX,RX", CellRFMode.RX),
                                        ("standby", CellRFMode.STANDBY)])
def test_rf_mode_is_the_last_field_of_the_reply(svc, tile, reply, mode):
    tile.set_mode_reply(reply)
    r = svc.getRFMode(SN)
    assert (r.RetCode, r.RetData) == (RetCode.OK, mode)
    assert device(svc)._rf_mode is mode
    assert tile.commands == ["QUERY_TDD"]


def test_rf_mode_failures_keep_the_stored_mode(svc, tile):
    tile.mode = 2
    assert svc.getRFMode(SN).RetData is CellRFMode.RX
    tile.set_mode_reply("SLEEP")
    r = svc.getRFMode(SN)
    assert r.RetCode is RetCode.ERROR_BF_RFMODE and "SLEEP" in r.RetMsg
    tile.set_fault("QUERY_TDD", TcpReply.refusal(), once=True)
    assert svc.getRFMode(SN).RetCode is not RetCode.OK
    tile.set_mode_reply("BOGUS")
    assert svc.getRFMode(SN).RetCode is RetCode.ERROR  # the lookup raised
    assert device(svc)._rf_mode is CellRFMode.RX


def test_ic_mode_conversion_and_path_index(svc, tile):
    dev = device(svc)
    assert dev._getICRFMode(CellRFMode.RX) is _ICMode.RX
    assert tile.commands == []
    tile.mode = 0
    assert dev._getICRFMode() is _ICMode.STANDBY
    tile.set_fault("QUERY_TDD", TcpReply.refusal(), once=True)
    assert dev._getICRFMode().RetCode is not RetCode.OK
    assert tile.commands == ["QUERY_TDD", "QUERY_TDD"]
    assert [dev._getABValue(p) for p in (POLARIZATION.HORIZON, POLARIZATION.VERTICAL)] == [0, 1]


# ---- status and registers --------------------------------------------------------------------------

def test_operating_status_map(svc, tile):
    r = svc.getOperatingStatus(SN)
    assert r.RetCode is RetCode.OK
    assert r.RetData == {
        "pdet": {"horizon": [1, 2, 3, 4], "vertical": [5, 6, 7, 8]},
        "temperature": 80.84,
        "power": {"vddPa": {"V": 1784, "I": 8, "P": 14}, "vdd1v8": {"V": 1800, "I": 398, "P": 716}}}
    assert list(r.RetData) == ["pdet", "temperature", "power"]
    for v, t in [(0, 148.0), (161, -0.12), (100, 56.0)]:
        tile.set_status_reply(f"1,2,3,4,5,6,7,8,{v},99,1,2,3,4,5,6")
        assert svc.getOperatingStatus(SN).RetData["temperature"] == t


@pytest.mark.parametrize("reply,code", [
    (",".join(["1"] * 15), RetCode.ERROR_BF_STATE),
    (",".join(["1"] * 17), RetCode.ERROR_BF_STATE),
    ("1,2,x" + ",1" * 13, RetCode.ERROR),     # the parse raised
    ("1,,3" + ",1" * 13, RetCode.ERROR),
])
def test_operating_status_refuses_malformed_replies(svc, tile, reply, code):
    tile.set_status_reply(reply)
    r = svc.getOperatingStatus(SN)
    assert r.RetCode is code
    if code is RetCode.ERROR_BF_STATE:
        assert r.RetMsg == "FW returns the wrong numbers of operating status"


def test_operating_config_reads_both_polarisations(svc, tile):
    tile.set_config_reply(1, ",".join(str(v) for v in range(1, 27)))
    r = svc.getOperatingConfig(SN, CellRFMode.TX)
    assert r.RetCode is RetCode.OK
    assert tile.commands == ["QUERY_MODULE_CH_CONFIG 1"]
    assert r.RetData == {
        "HORIZON": {"DISABLE": [[[1, 2, 3, 4]]], "PHASE": [[[10, 11, 12, 13]]],
                    "GAIN": [[[5, 6, 7, 8]]], "COM_STEP": [[9]]},
        "VERTICAL": {"DISABLE": [[[14, 15, 16, 17]]], "PHASE": [[[23, 24, 25, 26]]],
                     "GAIN": [[[18, 19, 20, 21]]], "COM_STEP": [[22]]}}
    assert device(svc)._dev_config["TX"] == r.RetData
    tile.set_config_reply(2, ",".join(str(v) for v in range(1, 53)))
    assert svc.getOperatingConfig(SN, 1).RetData["VERTICAL"]["COM_STEP"] == [[22]]
    assert tile.commands[-1] == "QUERY_MODULE_CH_CONFIG 2"


@pytest.mark.parametrize("count", [25, 27])
def test_operating_config_of_the_wrong_length_changes_nothing(svc, tile, count):
    before = device(svc)._dev_config
    tile.set_config_reply(1, ",".join(["1"] * count))
    r = svc.getOperatingConfig(SN, CellRFMode.TX)
    assert (r.RetCode, r.RetMsg) == (
        RetCode.ERROR_SEND_CMD, "Response length not match, please check network transmission")
    assert device(svc)._dev_config == before


def test_operating_config_refusals(svc, tile):
    r = svc.getOperatingConfig(SN, CellRFMode.STANDBY)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_RFMODE,
                                     "STANDBY not support get config, only TX/RX")
    assert svc.getOperatingConfig(SN, 7).RetCode is RetCode.ERROR
    tile.set_config_reply(1, "a" + ",1" * 25)
    assert svc.getOperatingConfig(SN, CellRFMode.TX).RetCode is RetCode.ERROR
    assert tile.commands == ["QUERY_MODULE_CH_CONFIG 1"]


def test_the_bare_tile_class_has_no_chain_to_write(workdir, tile):
    svc, r = started(tile, cls=OrbweaveCell)
    assert r.RetCode is RetCode.OK
    tile.set_config_reply(1, ",".join(str(v) for v in range(26)))
    r = svc.getOperatingConfig(SN, CellRFMode.TX)
    assert r.RetCode is RetCode.OK and r.RetData["HORIZON"]["GAIN"] == []


# ---- temperature compensation -------------------------------------------------------------------

def test_tc_readback_asks_the_tile_config_when_enabled(svc, tile):
    dev = device(svc)
    assert "QUERY_TC_SWITCH" in str(dev._cmd_list["queryTCEnable"])
    tile.set_tc_enable(1)
    tile.set_tc_config_reply("1,2,3,4,5,6,7,8")
    r = svc.queryTCConfig(SN)
    assert tile.commands == ["QUERY_TC_SWITCH", "QUERY_TC_CONFIG"]
    assert r.RetData == [[[[1, 2, 3, 4], [5, 6, 7, 8]]]]
    tile.set_tc_enable(0)
    tile.clear_commands()
    assert svc.queryTCConfig(SN).RetData == [[[[1, 2, 3, 4], [5, 6, 7, 8]]]]
    assert tile.commands == ["QUERY_TC_SWITCH"]
    tile.set_tc_enable(1)
    tile.set_tc_config_reply("1,2,3,4,5,6,7")
    assert svc.queryTCConfig(SN).RetCode is RetCode.ERROR_BF_TC


# ---- polarisation synthesis ---------------------------------------------------------------------

@pytest.mark.parametrize("given,stored,name,line", [
    (90, 90, POLAR_SYNTHESIS.RIGHT_HAND_CIRCULAR, "090 -> "),
    (-90, 270, POLAR_SYNTHESIS.LEFT_HAND_CIRCULAR, "270 -> "),
    (720, 0, POLAR_SYNTHESIS.FORWARD, "000 -> "),
    (45, 45, "Unknown", "045"),
    (90.0, 90.0, POLAR_SYNTHESIS.RIGHT_HAND_CIRCULAR, "090 -> "),
    (30.7, 30.7, "Unknown", "030"),
    (450.5, 90.5, "Unknown", "090"),
    (-1e-20, 0.0, POLAR_SYNTHESIS.FORWARD, "000 -> "),   # floor modulo would give 360.0
    (-0.0, 0.0, POLAR_SYNTHESIS.FORWARD, "000 -> "),
    (360 * 2 ** 70 + 90, 90, POLAR_SYNTHESIS.RIGHT_HAND_CIRCULAR, "090 -> "),
    (-(2 ** 70), 56, "Unknown", "056"),
])
def test_polarisation_synthesis(svc, tile, caplog, given, stored, name, line):
    with caplog.at_level(logging.INFO):
        assert svc._setPolarSynthesis(SN, given).RetCode is RetCode.OK
    got = svc._getPolarSynthesis(SN).RetData
    assert got == stored and type(got) is type(stored)
    assert str(got) != "-0.0"
    assert svc._getPolarSynthesisName(SN).RetData == name
    text = [rec.getMessage() for rec in caplog.records
            if rec.getMessage().startswith("Set polarization synthesis to ")]
    assert text[-1].startswith("Set polarization synthesis to " + line)
    assert tile.commands == []


def test_polarisation_synthesis_refuses_what_is_no_phase(svc):
    assert svc._setPolarSynthesis(SN, "90").RetCode is RetCode.ERROR
    r = svc._setPolarSynthesis(SN, float("nan"))
    assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER
    assert svc._getPolarSynthesis(SN).RetData == 0


# ---- device state --------------------------------------------------------------------------------

def test_tile_pickles_with_its_stores_and_phase(svc, tile):
    dev = device(svc)
    svc._setPolarSynthesis(SN, 180)
    dev.connection = None  # a local connection does not pickle
    copy = pickle.loads(pickle.dumps(dev))
    assert type(copy) is OneIcTile
    assert copy._delta_polar_phase == 180 and copy._rf_mode is dev._rf_mode
    assert copy._dev_config == dev._dev_config and copy._chain_ic_map == [1]
    assert copy._getPolarSynthesisName().RetData is POLAR_SYNTHESIS.BACKWARD
    assert tile.commands == []
