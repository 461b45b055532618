"""The beamformer-box driver through Python: operations by name, the command table, the
guard, table loading, frequency, identity, log export, and the service end to end, all
against the simulated box on loopback."""

import copy
import logging
import os

import pytest

from qrncore.sim import TcpReply
from qrncore.VKLPublic import DevInterface, RetCode
from qrncore.VKLUtils import VER, RetType, _RspType
from qrncore.vkldev import DevWavix
from qrncore.vkldev.DevWavix import RFMode, TCField, Wavix, _ChField, _ICMode
from qrncore.vkldev.device import DevInitState, deny_when_custom_calibration

from helpers.wavix import KIT_TYPE, SN, Box, connect


# ---- module types ---------------------------------------------------------------------------

def test_enumerations():
    assert _ICMode(3) is _ICMode.SLEEP and _ICMode["STANDBY"] is _ICMode.STANDBY
    assert _ICMode.TX.value == 1 and _ICMode.TX != 1
    assert str(_ChField.COM_STEP) == "COM_STEP" and str(TCField.RXQ) == "TCField.RXQ"
    assert [m.name for m in TCField] == ["TXC", "TXQ", "RXC", "RXQ"]
    assert [m.name for m in _ChField] == ["DISABLE", "PHASE", "GAIN", "COM_STEP"]
    with pytest.raises(ValueError):
        _ICMode(4)
    with pytest.raises(KeyError):
        _ICMode["NONE"]
    for name in ("POL", "BeamType", "AAKitTableManager", "BeamPatternTableManager", "RetType"):
        assert hasattr(DevWavix, name)


# ---- construction, command table, calls by name ---------------------------------------------

def test_construction_defaults_and_firmware(dev):
    assert (dev._num_board, dev._num_ic_per_board, dev._num_channel_per_ic) == (1, 1, 4)
    assert dev._ic_order == [0] and dev._freq == 28 and dev._aakit_name == ""
    assert dev._beam_storage_limit == 64 and dev._beam_saving_count == 2
    assert not dev._pre_load_table and dev._load_beam_table and dev._dfu_support
    assert dev._fw_ver == VER("1.2.11")
    assert dev._cali_mgt is None and dev._aakit_mgt is None and dev._beam_mgt is None
    with pytest.raises(TypeError):
        Wavix(SN, "127.0.0.1", 5, None, None)
    with pytest.raises(TypeError):
        Wavix(sn=SN, address="127.0.0.1", devtype=5, connection=None)


def test_version_checks_and_byte_order(dev, box):
    assert dev.checkFWVersion(VER("1.2.11")).RetCode is RetCode.OK
    assert dev.checkFWVersion(VER("1.3")).RetCode is RetCode.ERROR_FW_NOT_SUPPORT
    assert dev.checkFPGAVersion(VER("1.0")).RetCode is RetCode.ERROR_FW_NOT_SUPPORT
    dev._fpga_ver = VER("2.0")
    assert dev.checkFPGAVersion(VER("1.0")).RetCode is RetCode.OK
    assert dev.checkHWVersion([VER("HW-1.0")]).RetCode is RetCode.OK  # the device's own
    assert dev.checkHWVersion([VER("2.0")]).RetCode is RetCode.ERROR_NOT_SUPPORT
    assert dev.checkHWVersion([VER("1.0"), VER("2.0")], check_version=VER("2.0")).RetCode is RetCode.OK
    assert box.commands == ["HW_VER?", "HW_VER?"]
    assert dev._endian == "big"


def test_failed_firmware_query_keeps_the_default(box):
    box.set_fault("FW_VER?", TcpReply.refusal())
    dev = connect(box)
    assert dev._fw_ver < VER("1.0")
    assert dev.queryHWVer().RetData == "unknown" and box.commands == []


def test_command_table_is_a_live_mapping(dev, box):
    table = dev._cmd_list
    assert table["_initBF"] == ("INIT 0", _RspType.RSP_INT)
    assert table["_setDFUMode"] == ("IAPEnable 1", _RspType.RSP_INT)
    assert "_qMAC" in table and "_reboot" in table
    table["_ping"] = ("PING?", _RspType.RSP_STRING)
    assert dev._ping().RetCode is RetCode.ERROR_SEND_CMD  # the box refuses it
    del table["_ping"]
    with pytest.raises(AttributeError):
        dev._ping
    assert dev._setFastBeamMode(True).RetCode is RetCode.OK
    assert dev._setExtSPI(False, user_delay=0.02).RetCode is RetCode.OK
    assert box.commands == ["PING?", "FAST_BEAM_MODE_ 1", "ExternalSPI:EN_ 0"]
    assert dev._queryFBS().RetData is True
    assert dev._sendCMD("QUERY_TC_SWITCH", _RspType.RSP_INT).RetData == 0


def test_operations_bind_python_arguments(dev):
    assert dev.getChannelCount(inBoard=True).RetData == 4
    assert dev.getChannelCount(1).RetData == 4
    with pytest.raises(TypeError, match=r"getChannelCount\(\) got an unexpected keyword argument 'board'"):
        dev.getChannelCount(board=1)
    with pytest.raises(TypeError, match=r"setRFMode\(\) missing 1 required positional argument: 'mode'"):
        dev.setRFMode()
    with pytest.raises(TypeError, match="takes at most 1 argument"):
        dev._initBF(1, 2)
    with pytest.raises(AttributeError):
        dev.noSuchOperation


def test_layout(dev, caplog):
    caplog.set_level(logging.INFO)
    assert dev._getRFLayout() == (1, 1, 4)
    assert "RF layout: 1 * 1 * 4" in caplog.messages
    dev._num_board = 4
    assert dev.getBoardCount().RetData == 4 and dev.getChannelCount().RetData == 16


# ---- start-up, guard, tables ------------------------------------------------------------------

def test_custom_calibration_start_up_and_guard(dev, box):
    ret = dev._instanceInit(is_custom_calibration=True)
    assert ret.RetCode is RetCode.OK and dev._dev_state is DevInitState.ST_INIT_OK
    assert dev._cali_mgt is None and dev._aakit_mgt is None
    assert dev._ui_config["TX"]["GAIN"] == [[[0, 0, 0, 0]]]
    for call in (lambda: dev.setOperatingFreq(28), lambda: dev.selectAAKit(""),
                 lambda: dev.getDR(), lambda: dev._setDeviceControl(_ICMode.TX)):
        refused = call()
        assert refused.RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT
    assert dev.getOperatingFreq().RetData == 28
    assert box.commands == ["INIT 0"]


def test_guard_for_python_methods():
    class Holder:
        _is_custom_calibration = False

        @deny_when_custom_calibration
        def op(self, x, y=2):
            return x + y

    h = Holder()
    assert h.op(1, y=5) == 6 and Holder.op.__name__ == "op"
    h._is_custom_calibration = True
    assert h.op(1).RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT


def test_start_up_creates_managers_without_reading_tables(ready, box):
    assert ready._dev_state is DevInitState.ST_INIT_OK
    assert ready._cali_mgt is not None and ready._aakit_mgt is not None
    assert ready._TC_config == [[[8, 6, 2, 11]]]
    with pytest.raises(AttributeError):
        ready.getBeamPattern(RFMode.TX, 1)  # no beam table before a frequency is set
    # The kit table is read when kits are first listed.
    assert ready.selectAAKit("ARRAY4_28").RetCode is RetCode.ERROR_BF_NO_AAKIT
    assert ready.getAAKitList().RetData == ["ARRAY4_28"]
    assert ready.selectAAKit("ARRAY4_28").RetCode is RetCode.OK
    # Recorded even before any beam table exists, so the first one loads this kit.
    assert ready._aakit_name == "ARRAY4_28"


class FakeBeamManager:
    """Stands in for beam steering's manager: records kit updates, answers loads."""

    def __init__(self, load_result):
        self.kits, self.loads, self.load_result = [], [], load_result

    def _updateAAKit(self, kitName):
        self.kits.append(kitName)

    def _load(self, freq, aakit=""):
        self.loads.append((freq, aakit))
        return self.load_result

    def getBeamIdStorage(self):
        return RetType(data=64)


def test_kit_selection_with_a_beam_table(ready):
    ready.getAAKitList()
    beams = FakeBeamManager(RetType(RetCode.ERROR_BF_BEAM_FILE, "does not fit"))
    ready._beam_mgt = beams
    assert ready.getBeamIdStorage().RetData == 64  # delegates reach the held manager
    ret = ready.selectAAKit("ARRAY4_28")
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM_FILE, "does not fit")
    # Rolled back everywhere: no kit half-selected.
    assert ready._aakit_name == "" and beams.kits == ["ARRAY4_28", ""]
    assert ready.getAAKitInfo().RetCode is RetCode.ERROR_BF_AAKIT
    beams.load_result = RetType()
    assert ready.selectAAKit("ARRAY4_28").RetCode is RetCode.OK
    assert ready._aakit_name == "ARRAY4_28" and beams.loads[-1] == (28, "ARRAY4_28")
    assert ready.getAAKitInfo().RetData["OFFSET_TX"] is not None


def test_engine_live_and_stored_beams(ready, box, caplog):
    caplog.set_level(logging.INFO)
    assert ready.setOperatingFreq(28).RetCode is RetCode.OK
    box.clear_commands()
    assert ready._setDeviceControl(_ICMode.TX).RetCode is RetCode.OK
    assert "Skip AAKit table -> phiA mode" in caplog.messages
    live = ready._dev_config
    assert box.commands == ["MODULE_CTRL_ 1,1,0," + ",".join(
        str(v) for f in ("DISABLE", "PHASE", "GAIN") for v in live["TX"][f][0][0])
        + f",{live['TX']['COM_STEP'][0][0]}"]
    cfg = copy.deepcopy(ready._ui_config["TX"])
    box.clear_commands()
    assert ready._setDeviceControl(_ICMode.TX, beamID=1, refConfigList=[cfg, cfg]).RetCode is RetCode.OK
    assert [c.split(" ")[0] for c in box.commands] == ["BEAM_PATTERN_STORE_TDBS_", "BEAM_PATTERN_STORE_FBS_"]
    assert box.commands[0].startswith("BEAM_PATTERN_STORE_TDBS_ 1,0,0,")
    assert box.beam_store("FBS", 1, 0, 0) == live["TX"]["PHASE"][0][0] * 2
    assert ready._dev_config == live  # stored beams leave the live steps alone
    with pytest.raises(TypeError):
        ready._setDeviceControl(_ICMode.TX, 0, None, 1)


def test_start_up_rerun_resets_state_and_kit(ready, box):
    ready.getAAKitList()
    ready.selectAAKit("ARRAY4_28")
    box.set_init_code(5)
    ret = ready._instanceInit()
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_DEV_NOT_INIT, "Init failed, dev error code: 5")
    assert ready._dev_state is DevInitState.ST_COMM and ready._aakit_name == ""


def test_operating_frequency(ready, box, caplog):
    caplog.set_level(logging.INFO)
    assert ready.getFrequencyList().RetData == [26.5, 28.0]
    ret = ready.setOperatingFreq(27.3)
    assert (ret.RetCode, ret.RetMsg) == (
        RetCode.ERROR_FREQ_RANGE, "Freq: 27.3 is invalid, available frequency range is [26.5, 28.0]")
    assert box.commands == []
    assert ready.setOperatingFreq(28).RetCode is RetCode.OK
    assert ready.getOperatingFreq().RetData == 28
    assert any(m.endswith("Set Freq: 28.000000 OK") for m in caplog.messages)
    assert box.commands == ["QUERY_TC_SWITCH", "TC_MODULE_CTRL_ " + ",".join(
        ["1", "0"] + [str(v) for v in ready._TC_config[0][0]])]
    dr = ready.getDR().RetData
    assert ready._ui_config["TX"]["GAIN"] == [[[dr["TX"][1]] * 4]]
    assert ready.getDR(rf_mode=RFMode.RX).RetData == dr["RX"]


def test_failed_frequency_change_restores_the_previous_frequency(ready, box, files):
    assert ready.setOperatingFreq(28).RetCode is RetCode.OK
    tc, ui, dr = ready._TC_config, ready._ui_config, ready.getDR().RetData
    os.remove(files / f"{SN}_26.5GHz.csv")
    ret = ready.setOperatingFreq(26.5)
    assert ret.RetCode is RetCode.ERROR_BF_CALI_PATH
    assert ready._freq == 28 and ready._TC_config == tc and ready._ui_config == ui
    # The table of 28 GHz is the one in use again.
    assert ready.getDR().RetData == dr
    box.clear_commands()
    assert ready._setDeviceControl(_ICMode.TX).RetCode is RetCode.OK


def test_failed_tc_send_fails_the_frequency_change(ready, box):
    assert ready.setOperatingFreq(26.5).RetCode is RetCode.OK
    sent = box.tc(0)
    box.set_fault("TC_MODULE_CTRL_", 7, once=True)
    ret = ready.setOperatingFreq(28)
    assert ret.RetCode is RetCode.ERROR_BF_TC and ret.RetMsg.endswith("(): RetCode.OK:7")
    # Back on 26.5 GHz, its TC steps sent again.
    assert ready._freq == 26.5 and box.tc(0) == sent
    assert box.commands[-1] == "TC_MODULE_CTRL_ 1,0," + ",".join(map(str, sent))


# ---- RF mode and identity ------------------------------------------------------------------------

def test_rf_mode(dev, box, caplog):
    assert dev.getRFMode().RetMsg == "Please call setRFMode() first"
    with pytest.raises(AttributeError):
        dev._getICRFMode()
    assert dev.setRFMode(RFMode.TX).RetCode is RetCode.OK
    assert dev.getRFMode().RetData is RFMode.TX and dev._getICRFMode() is _ICMode.TX
    assert dev._getICRFMode(RFMode.RX) is _ICMode.RX
    assert dev.setRFMode("TX").RetCode is RetCode.ERROR_BF_RFMODE
    assert box.commands == ["TDD 1"]


def test_slot_hook_of_a_subclass(box):
    class SlotBox(Box):
        def _convertDictToList(self, slots):
            return sum({1: 1, 2: 2, 3: 4, 4: 8}[s] for s in slots)

    dev = connect(box, SlotBox)
    assert dev.setRFMode(RFMode.RX, [1, 3]).RetCode is RetCode.OK
    assert dev.setRFMode(RFMode.RX, slots=[]).RetCode is RetCode.OK
    assert box.commands == ["TDD 2,2,5", "TDD 2,2,0"] and box.last_tdd == [2, 2, 0]
    plain = connect(box)
    ret = plain.setRFMode(RFMode.RX, [1])
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_RFMODE, "[Exception] Invalid RF mode: 1")
    assert box.commands == []


@pytest.mark.parametrize("fw, hw_asks, mac_asks", [
    ("1.2.9", False, False), ("1.2.10", False, True), ("1.2.11", True, True), ("1.10.0", True, True)])
def test_identity_gates(box, fw, hw_asks, mac_asks):
    box.set_fw(fw)
    dev = connect(box)
    hw, mac = dev.queryHWVer(), dev.queryMAC()
    assert hw.RetData == ("HW-1.0" if hw_asks else "unknown")
    assert mac.RetData == ("02:00:00:00:00:01" if mac_asks else "unknown")
    assert box.commands == (["HW_VER?"] if hw_asks else []) + (["MAC?"] if mac_asks else [])


def test_identity_transport_failure_passes_through(dev, box):
    box.set_fault("MAC?", TcpReply.refusal())
    assert dev.queryMAC().RetCode is RetCode.ERROR_SEND_CMD


# ---- TC and readback ------------------------------------------------------------------------------

def test_tc_queries(dev, box):
    dev._instanceInit(True)
    box.set_dynamic_tc(2)
    assert dev._checkTCConfig().RetCode is RetCode.OK
    assert dev.queryTCConfig().RetData == [[[8, 6, 2, 11]]]
    assert box.commands[-2:] == ["QUERY_TC_SWITCH", "QUERY_TC_SWITCH"]
    box.set_dynamic_tc(1)
    box.set_tc_params_reply(" 8 , 6,2 ,11")
    assert dev.queryTCConfig().RetData == [[[8, 6, 2, 11]]]
    box.set_tc_params_reply(" ")  # blank: the device knows no parameters
    ret = dev.queryTCConfig()
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_METHOD_NOT_SUPPORT, "Device not support this command")
    box.set_fault("QUERY_TC_PARAMS", TcpReply.refusal(), once=True)
    assert dev.queryTCConfig().RetCode is RetCode.ERROR_SEND_CMD
    box.set_fault("QUERY_TC_SWITCH", TcpReply.refusal(), once=True)
    assert dev._checkTCConfig().RetCode is RetCode.ERROR_SEND_CMD


def test_temperature_readback(dev, box):
    box.set_temperature(0, 0, 2071)
    assert dev.getTemperatureADC().RetData == [2071]
    box.set_readback_reply(0, "2071,35,x,34,35")
    assert dev.getTemperatureADC().RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT


# ---- log export -------------------------------------------------------------------------------------

HEADER = b"export started.\n" + b"-" * 27 + b"\r\n"
FOOTER = b"\n" + b"-" * 27 + b"\nexport completed.\n"


def exported(folder):
    names = [n for n in os.listdir(folder) if n.startswith(f"DevLog_{SN}_")]
    assert len(names) == 1
    with open(os.path.join(folder, names[0]), "rb") as f:
        return f.read()


def test_log_export_keeps_raw_seven_bit_bytes(dev, box, tmp_path):
    log = b"line one\\n \\x41 literal\n" + bytes(range(0, 256)) + b"tail"
    box.set_log(log)
    folder = tmp_path / "logs"
    assert dev.exportDevLog(str(folder)).RetCode is RetCode.OK
    body = bytes(b for b in log if b < 128)
    assert exported(folder) == HEADER + body + FOOTER
    assert box.commands == ["DUMP_LOG 127"]
    assert dev.queryMAC().RetData == "02:00:00:00:00:01"  # the connection works as before


def test_log_export_silent_device_and_limits(dev, box, tmp_path):
    assert dev.exportDevLog(str(tmp_path)).RetCode is RetCode.OK
    assert exported(tmp_path) == HEADER + FOOTER
    box.set_log(b"x" * 5000)
    dev._set_dump_limits(max_bytes=1024)
    folder = tmp_path / "capped"
    assert dev.exportDevLog(str(folder)).RetCode is RetCode.OK
    assert len(exported(folder)) < len(HEADER) + 3000  # cut near the cap
    # What was left was drained: the next command gets its own answer.
    assert dev.queryHWVer().RetData == "HW-1.0"


def test_log_export_failures(dev, box, tmp_path):
    ret = dev.exportDevLog(str(tmp_path / "missing" / "child"))
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_EXPORT_LOG, "exception")
    box.set_log(b"kept")
    dev.connection.closeConnection()  # a closed connection is opened again first
    assert dev.exportDevLog(str(tmp_path / "closed")).RetCode is RetCode.OK
    assert exported(tmp_path / "closed") == HEADER + b"kept" + FOOTER
    assert box.commands == ["DUMP_LOG 127"]


@pytest.mark.parametrize("end", [TcpReply.close(), TcpReply.reset()], ids=["close", "reset"])
def test_log_export_ended_by_the_peer_before_any_log(dev, box, tmp_path, end):
    box.set_log(b"later")
    box.set_fault("DUMP_LOG", end, once=True)
    ret = dev.exportDevLog(str(tmp_path / "cut"))
    assert ret.RetCode is RetCode.ERROR_EXPORT_LOG
    assert exported(tmp_path / "cut") == HEADER
    # The next export, with nothing in between, opens the link again.
    assert dev.exportDevLog(str(tmp_path / "next")).RetCode is RetCode.OK
    assert exported(tmp_path / "next") == HEADER + b"later" + FOOTER
    assert box.commands == ["DUMP_LOG 127", "DUMP_LOG 127"]


def test_log_export_follows_the_box_down_and_back(dev, box, tmp_path):
    box.set_log(b"first")
    assert dev.exportDevLog(str(tmp_path / "up")).RetCode is RetCode.OK
    box.stop()
    for folder in ("down1", "down2"):
        ret = dev.exportDevLog(str(tmp_path / folder))
        assert ret.RetCode is RetCode.ERROR_EXPORT_LOG, folder
        assert exported(tmp_path / folder) == HEADER
    box.start()
    box.clear_commands()
    box.set_log(b"second")
    assert dev.exportDevLog(str(tmp_path / "back")).RetCode is RetCode.OK
    assert exported(tmp_path / "back") == HEADER + b"second" + FOOTER
    assert box.commands == ["DUMP_LOG 127"]


class ScriptedConnection:
    """A connection the host implements: answers from a table, records commands."""

    def __init__(self, replies):
        self.replies, self.sent = replies, []

    def sendCmd(self, cmd, rsp, user_delay=None):
        self.sent.append(cmd)
        return self.replies.get(cmd.strip(), RetType(RetCode.ERROR_SEND_CMD, "no reply"))


def test_host_connection_and_export_without_raw_tcp(tmp_path):
    conn = ScriptedConnection({"FW_VER?": RetType(data="1.2.9"), "INIT 0": RetType(data=0)})
    dev = Box(SN, "", KIT_TYPE.value, conn)
    assert dev._fw_ver == VER("1.2.9") and dev.queryMAC().RetData == "unknown"
    assert dev._instanceInit(True).RetCode is RetCode.OK
    assert conn.sent == ["FW_VER?\r\n", "INIT 0\r\n"]
    ret = dev.exportDevLog(str(tmp_path))
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_EXPORT_LOG, "exception")
    assert exported(tmp_path) == HEADER


# ---- the service end to end ------------------------------------------------------------------------

def test_service_drives_the_box(served_box, tmp_path):
    from qrncore.QRNCoreService import QRNCoreService

    box = served_box
    svc = QRNCoreService(working_root=str(tmp_path))
    box.write_tables(svc.getRootDirectory().RetData["files_dir"], ["28"], KIT_TYPE.value)
    assert svc.scanDevices(DevInterface.LAN).RetCode is RetCode.OK
    assert svc.initDev(SN).RetCode is RetCode.OK
    assert svc.setOperatingFreq(SN, freq=28).RetCode is RetCode.OK
    assert svc.setRFMode(SN, RFMode.RX).RetCode is RetCode.OK
    assert svc.getTemperatureADC(SN).RetData == [2000]
    assert svc.getChannelCount(SN, inBoard=True).RetData == 4
    assert svc.getBeamIdStorage(SN).RetData == 64  # the frequency made the beam manager
    assert box.mode == 2 and box.commands[:2] == ["FW_VER?", "INIT 0"]
