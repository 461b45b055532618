"""Channel control of the beamformer box through Python: arguments as the host gives them
(numbers, truth values, lists and tuples, enumeration members), the chain commands the
simulated box received, the stores afterwards and the messages of every refusal."""

import copy
import logging
import math

import pytest

from qrncore.sim import BeamformerBox, TcpReply
from qrncore.VKLPublic import RetCode
from qrncore.vkldev.DevWavix import POL, RFMode, Wavix, _ChField, _ICMode

from helpers.wavix import KIT_TYPE, connect

SN = "BOX-CH-01"


def box_class(boards, polarizations=1):
    class Box(Wavix):
        def __init__(self, *args):
            super().__init__(*args)
            self._num_board = boards
            self._num_polarization = polarizations
            self._chain_ic_map = [boards]
            self._ic_order = list(range(boards))
            self._supportDevTypes = {KIT_TYPE: KIT_TYPE.value}
            self._constructDefaultTC([8, 6, 2, 11])
    return Box


def open_box(request, files, boards=1, polarizations=1, tables=True):
    box = BeamformerBox(sn=SN, chains=[boards], polarizations=polarizations)
    box.start()
    request.addfinalizer(box.stop)
    if tables:
        box.write_tables(str(files), ["28"], KIT_TYPE.value)
    dev = connect(box, box_class(boards, polarizations), SN)
    assert dev._instanceInit(not tables).RetCode is RetCode.OK
    if tables and polarizations == 1:
        assert dev.setOperatingFreq(28).RetCode is RetCode.OK
    assert dev.setRFMode(RFMode.TX).RetCode is RetCode.OK
    box.clear_commands()
    return dev, box


@pytest.fixture
def one(request, files):
    return open_box(request, files)


@pytest.fixture
def two(request, files):
    return open_box(request, files, boards=2)


def wire(dev):
    """The TX steps of chain 0 in the order of the chain command."""
    tx = dev._dev_config["TX"]
    out = []
    for ic in range(len(tx["COM_STEP"][0])):
        for field in ("DISABLE", "PHASE", "GAIN"):
            out += tx[field][0][ic]
        out.append(tx["COM_STEP"][0][ic])
    return out


def stores(dev):
    return copy.deepcopy((dev._ui_config, dev._dev_config))


# ---- gain and phase -----------------------------------------------------------------------

def test_one_channel_reaches_the_box(one, caplog):
    dev, box = one
    caplog.set_level(logging.DEBUG, logger="Device")
    ret = dev.setChannelGainPhase(2.9, 3.5, 285.7, board=1.0)
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, None, None)
    assert dev._ui_config["TX"]["GAIN"][0][0] == [7.0, 3.5, 7.0, 7.0]
    assert dev._ui_config["TX"]["PHASE"][0][0] == [0, 285.7, 0, 0]
    assert len(box.commands) == 1 and box.module_ctrl(1, 0) == wire(dev)
    assert "Set Channel GainPhase into config['TX']['GAIN'/'PHASE'][0][0][1] = 3.50/285" in caplog.messages
    # Store only: the box hears nothing.
    assert dev.setChannelGainPhase(1, 4, 90, POL.VERTICAL, -1, []).RetCode is RetCode.OK
    assert dev._ui_config["TX"]["GAIN"][0][0] == [4, 3.5, 7.0, 7.0] and len(box.commands) == 1


def test_all_channels_read_the_callers_lists_without_emptying_them(two):
    dev, box = two
    gains, phases = [1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 99], list(range(0, 90, 10))
    assert dev.setChannelGainPhase(0, gains, phases, board=3).RetCode is RetCode.OK
    assert gains == [1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 99] and len(phases) == 9
    assert dev._ui_config["TX"]["GAIN"] == [[[1, 1.5, 2, 2.5], [3, 3.5, 4, 4.5]]]
    assert dev._ui_config["TX"]["PHASE"] == [[[0, 10, 20, 30], [40, 50, 60, 70]]]
    assert box.module_ctrl(1, 0) == wire(dev)
    with pytest.raises(TypeError):
        dev.setChannelGainPhase(0, tuple(gains), phases)


@pytest.mark.parametrize("args, code, msg", [
    ((3, -1, 0), RetCode.ERROR_BF_GAIN,
     "CheckELEDR: Difference of ELE gains: [7.0, 7.0, -1, 7.0] are over the range: 7.0"),
    ((9, 1, 0), RetCode.ERROR_INVALID_PARAMETER, "Invalid channel: 9, expected 1 to 8"),
    ((-1, 1, 0), RetCode.ERROR_INVALID_PARAMETER, "Invalid channel: -1, expected 1 to 8"),
    ((1, float("nan"), 0), RetCode.ERROR_BF_GAIN, "Invalid gain: nan"),
    ((1, 7, float("inf")), RetCode.ERROR_BF_PHASE, "Invalid phase: inf"),
    ((1, 8, 0), RetCode.ERROR_BF_GAIN, "CheckGainRange: 8.000000 > max gain(7.0) in TX mode"),
    # the second board's own limits apply to its channels
    ((5, 7, 0), RetCode.ERROR_BF_GAIN, "CheckGainRange: 7.000000 > max gain(6.5) in TX mode"),
])
def test_refused_gain_phase_changes_nothing(two, caplog, args, code, msg):
    dev, box = two
    before = stores(dev)
    ret = dev.setChannelGainPhase(*args)
    assert (ret.RetCode, ret.RetMsg) == (code, msg)
    assert msg in caplog.messages
    assert stores(dev) == before and box.commands == []


def test_board_outside_the_device(two):
    dev, box = two
    for board in (0, 3, -2, 2.5e300):
        ret = dev.setChannelGainPhase(1, 1, 0, board=board)
        assert ret.RetCode is RetCode.ERROR_INVALID_PARAMETER
    with pytest.raises(TypeError):
        dev.setChannelGainPhase("1", 1, 0)
    with pytest.raises(ValueError):
        dev.setChannelGainPhase(float("nan"), 1, 0)
    assert box.commands == []


def test_device_refusal_puts_both_stores_back(one):
    dev, box = one
    before = stores(dev)
    box.set_fault("MODULE_CTRL_", 5, once=True)
    ret = dev.setChannelGainPhase(1, 5.0, 45)
    assert ret.RetCode is RetCode.ERROR_BF_BEAM and "mode return: (5)" in ret.RetMsg
    assert stores(dev) == before
    box.set_fault("MODULE_CTRL_", TcpReply.refusal(), once=True)
    assert dev.setIcChannelGain(1, [0, 0, 0, 0], -2.0).RetCode is RetCode.ERROR_BF_BEAM
    assert stores(dev) == before


# ---- IC gain ------------------------------------------------------------------------------

def test_ic_gain_one_board_and_all_boards(two, caplog):
    dev, box = two
    caplog.set_level(logging.DEBUG, logger="Device")
    assert dev.setIcChannelGain(2, [1.0, 1, 2.5, 0], common_gain=-3.0).RetCode is RetCode.OK
    assert dev._ui_config["TX"]["GAIN"][0][1] == [-2.0, -2.0, -0.5, -3.0]
    assert "[NONE] Set IC Gain:[-2.0, -2.0, -0.5, -3.0] into config['TX']['GAIN'][0][1]" in caplog.messages
    assert box.module_ctrl(1, 0) == wire(dev)
    ret = dev.setIcChannelGain(0, [[1, 2, 3, 4], [0, 0, 0, 0]], [-2.0, -1.5], applySetting=0)
    assert ret.RetCode is RetCode.OK and len(box.commands) == 1
    assert dev._ui_config["TX"]["GAIN"] == [[[-1.0, 0.0, 1.0, 2.0], [-1.5, -1.5, -1.5, -1.5]]]
    assert "Set All IC Gain: [[-1.0, 0.0, 1.0, 2.0], [-1.5, -1.5, -1.5, -1.5]]" in caplog.messages


@pytest.mark.parametrize("args, code, msg", [
    ((0, [[0] * 4] * 2, 2.0), RetCode.ERROR_BF_GAIN,
     "Invalid common_gain type! Please pass list type for all boards."),
    ((0, [[0] * 4] * 3), RetCode.ERROR_BF_GAIN, "The length of board list should be 2 not 3"),
    ((0, [[0] * 4, [0] * 3]), RetCode.ERROR_BF_GAIN, "The length of channel gain list should be 4 not 3"),
    ((0, [[0] * 4] * 2, [-1.0]), RetCode.ERROR_BF_GAIN, "The length of common gain list should be 2 not 1"),
    ((1, [0, 0, 0, 8], 0), RetCode.ERROR_BF_GAIN, "CheckELEDR: 8.0 exceed the max limit: 7.0"),
    ((1, [0, 0, 0, 0], 0.25), RetCode.ERROR_BF_GAIN, "Board_1: common_gain:0.2 not in range([-12.0, 0.0])!"),
    ((2, [0, 0, 0, 0], -1.25), RetCode.ERROR_BF_GAIN, "Board_2: common_gain:-1.2 must be multiples of 0.5 db!"),
    ((1, [0, 0, 0, 0], math.nan), RetCode.ERROR_BF_GAIN, "Board_1: common_gain:nan is not a number"),
    ((3, [0, 0, 0, 0]), RetCode.ERROR_INVALID_PARAMETER, "Invalid board: 3, expected 0 to 2"),
])
def test_ic_gain_refusals(two, args, code, msg):
    dev, box = two
    before = stores(dev)
    ret = dev.setIcChannelGain(*args)
    assert (ret.RetCode, ret.RetMsg) == (code, msg)
    assert stores(dev) == before and box.commands == []


def test_ic_gain_takes_only_a_list(one):
    dev, _ = one
    with pytest.raises(TypeError):
        dev.setIcChannelGain(1, (0, 0, 0, 0))
    with pytest.raises(TypeError):
        dev.setIcChannelGain(0, [(0, 0, 0, 0)])


# ---- checks by name -------------------------------------------------------------------------

def test_checks_by_name(one, caplog):
    dev, _ = one
    assert dev._checkDR(RFMode.TX, 8).RetMsg == "[HORIZON] Gain:8.0 > Max DR:7.0"
    assert dev._checkDR(RFMode.TX, -12).RetCode is RetCode.OK
    assert dev._checkDR(RFMode.RX, 2.3).RetMsg == "Gain:2.3 must be multiples of 0.5 db!"
    ret = dev._checkCommonGain(RFMode.TX, 0, 0.5)
    assert ret.RetMsg == "Board_1: common_gain:0.5 not in range([-12.0, 0.0])!" and ret.RetMsg in caplog.messages
    ret = dev._checkIcChannelGain(1, 0, [12, 11, 11, 11])
    assert ret.RetMsg == "CheckGainRange: 12.000000 > max gain(11.0) in RX mode"
    assert dev._checkIcChannelGain(RFMode.TX, 0, [1, 2, 3, 4], user_com_gain=-1).RetData == [1, 2, 3, 4]
    with pytest.raises(TypeError):
        dev._checkIcChannelGain(RFMode.TX, 0, (1, 2, 3, 4))
    assert dev._Wavix__checkELEDR(3.5, [0, 1, 4, 2], 0.5).RetMsg == "CheckELEDR: 4.0 exceed the max limit: 3.5"
    assert dev._convertChainICCh(3, -1) == (0, 0, 2) and dev._convertBoard(1) == (0, 0)
    assert dev._convertChainICCh(20, -1) == (0, 0, 3)
    assert "Assign WRONG channel: 20 -> mod it -> 0" in caplog.messages
    mode, ic_mode, polar, parts = dev._Wavix__setChannelParam(POL.DUAL).RetData
    assert (mode, ic_mode, polar, list(parts)) == (RFMode.TX, _ICMode.TX, None, ["NONE"])


# ---- switches and raw steps --------------------------------------------------------------------

@pytest.fixture
def plain(request, files):
    return open_box(request, files, boards=2, tables=False)


@pytest.mark.parametrize("off, flag", [(1, 1), ("x", 1), ([0], 1), (0, 0), ("", 0), (None, 0)])
def test_switch_takes_truth_values(plain, off, flag):
    dev, box = plain
    assert dev.switchChannel(6, off).RetCode is RetCode.OK
    assert dev.getChannelSwitch(RFMode.TX).RetData == [[0, 0, 0, 0], [0, flag, 0, 0]]
    assert dev.getChannelSwitch(0, chain=1.0).RetData == [[0, 0, 0, 0], [0, flag, 0, 0]]
    assert box.module_ctrl(1, 0)[13:17] == [0, flag, 0, 0]


def test_switch_all_and_read_back(plain):
    dev, box = plain
    assert dev.switchChannel(0, True, board=7).RetCode is RetCode.OK
    assert dev._dev_config["TX"]["DISABLE"] == dev._ui_config["TX"]["DISABLE"] == [[[1] * 4] * 2]
    assert dev.getChannelSwitch(RFMode.RX).RetData == [[0] * 4] * 2
    ret = dev.getChannelSwitch(RFMode.TX, chain=2)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_INVALID_PARAMETER, "Invalid chain: 2, expected 1 to 1")
    assert dev.getChannelSwitch(RFMode.TX, POL.HORIZON).RetCode is RetCode.ERROR_CMD
    assert dev.switchChannel(3, True, 2).RetCode is RetCode.OK
    assert dev.switchChannel(5, True, 1).RetCode is RetCode.ERROR_INVALID_PARAMETER
    assert len(box.commands) == 2


def test_raw_steps_reach_their_board(plain, caplog):
    dev, box = plain
    caplog.set_level(logging.DEBUG, logger="Device")
    ui = copy.deepcopy(dev._ui_config)
    assert dev.setChannelGainStep(3, 10.7).RetCode is RetCode.OK
    assert dev.setChannelPhaseStep(1, -1.5, board=2).RetCode is RetCode.OK
    assert dev.setComGainStep(True, board=2).RetCode is RetCode.OK
    assert dev.setComGainStep(14).RetCode is RetCode.OK
    tx = dev._dev_config["TX"]
    assert tx["GAIN"][0][0] == [0, 0, 10, 0] and tx["PHASE"][0][1] == [-1, 0, 0, 0]
    assert tx["COM_STEP"] == [[14, 1]]
    assert dev._ui_config == ui  # raw steps are not user units
    assert box.module_ctrl(1, 0) == wire(dev) and len(box.commands) == 4
    assert "Set device config['TX']['COM_STEP'][0][1] = 1" in caplog.messages
    with pytest.raises(TypeError):
        dev.setChannelGainStep(1, "3")
    with pytest.raises(TypeError):
        dev._setDevConfig(-1, 0, _ChField.COM_STEP, "1\r\nREBOOT")
    for bad in (lambda: dev.setComGainStep(1, 3), lambda: dev.setChannelPhaseStep(0, 1),
                lambda: dev.setChannelGainStep(9, 1)):
        assert bad().RetCode is RetCode.ERROR_INVALID_PARAMETER
    box.set_fault("MODULE_CTRL_", 2, once=True)
    before = stores(dev)
    assert dev.setChannelGainStep(1, 5).RetCode is RetCode.ERROR_BF_BEAM
    assert stores(dev) == before


@pytest.mark.parametrize("mode", [_ICMode.STANDBY, _ICMode.SLEEP])
def test_modes_without_a_store(one, mode):
    dev, box = one
    assert dev.setRFMode(mode).RetCode is RetCode.OK
    for call in (lambda: dev.setChannelGainPhase(1, 0, 0), lambda: dev.setIcChannelGain(1, [0] * 4)):
        ret = call()
        assert (ret.RetCode, ret.RetMsg) == (
            RetCode.ERROR_METHOD_NOT_SUPPORT, f"{mode.name} mode not support to assign gain/phase")
    for call in (lambda: dev.switchChannel(1, 1), lambda: dev.setComGainStep(1)):
        ret = call()
        assert (ret.RetCode, ret.RetMsg) == (
            RetCode.ERROR_METHOD_NOT_SUPPORT, f"{mode.name} mode not support to assign channel config")
    assert box.commands == [f"TDD {mode.value}"]


def test_no_rf_mode(plain):
    dev, box = plain
    dev._rf_mode = None
    for ret in (dev.switchChannel(1, 1), dev.setChannelGainStep(1, 1), dev.setComGainStep(1),
                dev.setChannelGainPhase(1, 0, 0)):
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_RFMODE, "Please call setRFMode() first")
    assert box.commands == []


# ---- two polarisations -----------------------------------------------------------------------------

def test_two_polarisations(request, files):
    dev, box = open_box(request, files, polarizations=2)
    assert POL.HORIZON in POL.DUAL and POL.VERTICAL not in POL.HORIZON
    ret = dev.setChannelGainPhase(2, -3.0, 90, polar=POL.VERTICAL, applySetting=False)
    assert ret.RetCode is RetCode.OK
    assert dev._ui_config["TX"]["VERTICAL"]["GAIN"][0][0] == [0, -3.0, 0, 0]
    assert dev._ui_config["TX"]["HORIZON"]["GAIN"][0][0] == [0, 0, 0, 0]
    gains, phases = [-5] * 4 + [-4] * 4, [0] * 4 + [5] * 4
    assert dev.setChannelGainPhase(0, gains, phases, applySetting=False).RetCode is RetCode.OK
    assert dev._ui_config["TX"]["HORIZON"]["GAIN"] == [[[-5] * 4]]
    assert dev._ui_config["TX"]["VERTICAL"]["PHASE"] == [[[5] * 4]]
    # VERTICAL refuses the common gain; HORIZON, which passed, is not written either.
    before = stores(dev)
    ret = dev.setIcChannelGain(1, [0] * 4, -9.0, 3, False)
    assert ret.RetMsg == "Board_1: common_gain:-9.0 not in range([-8.0, -0.5])!"
    assert stores(dev) == before
    # This driver's engine cannot send two polarisations: the stores stay as they were.
    assert dev.setIcChannelGain(1, [0] * 4, -2.0).RetCode is RetCode.ERROR_BF_BEAM
    assert stores(dev) == before and box.commands == []
    ret = dev.getChannelSwitch(RFMode.TX)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_CMD, "Dual polarity device must assign polarity")
    assert dev.getChannelSwitch(RFMode.TX, POL.HORIZON).RetData == [[0, 0, 0, 0]]
    assert dev.switchChannel(1, True).RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT
    _, _, polar, parts = dev._Wavix__setChannelParam(2).RetData
    assert polar is POL.VERTICAL and list(parts) == ["VERTICAL"]
    with pytest.raises(ValueError):
        dev.setChannelGainPhase(1, 0, 0, polar=7)
