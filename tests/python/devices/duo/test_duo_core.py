"""The dual-polarisation box through the service by serial number, against the simulated box
over TCP on loopback: construction and its firmware gate, frequencies, harmonic advice, RF
mode, reference and system status, converter gain, detector lists, beam readback and the
EIRP estimate, each with the exact commands the box receives."""

import math
import pickle

import pytest

from qrncore.VKLPublic import DevInterface
from qrncore.VKLPublic import (DUT_SYSTEM_STATE, POLAR_SYNTHESIS, POLARIZATION_TYPE as POL,
                               UD_PLO, CellRFMode, RetCode)
from qrncore.VKLCommService import _TCPConn, _webConn
from qrncore.VKLUtils import RetType
from qrncore.sim import TcpReply
from qrncore.vkldev import DevWavixDuo
from qrncore.vkldev.DevWavixDuo import (WavixDuo, _LO_STATUS, _PolTRx2TMode, _REF_SOURCE,
                                        _SYS_STATUS, _TMode)
from qrncore.vkldev.device import VKLDevType, getDevClassInfo

from helpers.duo import DUO_TYPE, SN, make_service

GUARD_MSG = ("External control is enabled. Operation is not supported while external control "
             "is active.")


def connect(box):
    conn = _TCPConn(box.address, 5025)
    conn.setConnTimeout(0.5)
    assert conn.initConnection()
    return WavixDuo(SN, box.address, DUO_TYPE, conn)


# ---- module, registration, construction ---------------------------------------------------

def test_public_values_and_registration():
    assert VKLDevType.DEV_WAVIX_DUO == 40
    module, name = getDevClassInfo(VKLDevType.DEV_WAVIX_DUO)
    assert module is DevWavixDuo and name == "WavixDuo"
    assert [m.value for m in POL] == [0, 1, 2, 3, 4, 5]
    assert DevWavixDuo._SYNTHESIS_OFFSET == {2: 0, 3: 180, 4: 90, 5: 270}
    assert POLAR_SYNTHESIS.BACKWARD == 180
    assert _SYS_STATUS(17) is _SYS_STATUS.SYS_ERROR and _LO_STATUS(17) is _LO_STATUS.LO_UNLOCKED
    assert [m.value for m in _REF_SOURCE] == [0, 1, 2]
    assert DevWavixDuo._MAX_BF_GAIN_STEP_PER_IC == 10 and DevWavixDuo._MAX_BF_GAIN_DB == 10


@pytest.mark.parametrize("pol, mode, path", [
    (POL.POL_1, CellRFMode.TX, _TMode.TX_A), (POL.POL_2, CellRFMode.TX, _TMode.TX_B),
    (POL.POL_1, CellRFMode.RX, _TMode.RX_A), (POL.POL_2, CellRFMode.RX, _TMode.RX_B),
    (1, 1, _TMode.RX_B), ("1", 0, _TMode.TX_B), (1.7, 0.2, _TMode.TX_B), (True, 0, _TMode.TX_B),
])
def test_path_of_polarisation_and_mode(pol, mode, path):
    assert _PolTRx2TMode(pol, mode) is path


@pytest.mark.parametrize("pol, mode, shown", [
    (POL.POL_H, CellRFMode.TX, "pol=2, rf_mode=0"),
    (POL.POL_1, CellRFMode.STANDBY, "pol=0, rf_mode=-1"),
    (2.5, 0, "pol=2.5, rf_mode=0"),
])
def test_path_refuses_other_pairs_quoting_the_arguments(pol, mode, shown):
    with pytest.raises(ValueError, match="^Invalid combination of polarization and RF mode: "
                       + shown + "$"):
        _PolTRx2TMode(pol, mode)
    with pytest.raises(ValueError):
        _PolTRx2TMode("x", 0)


@pytest.mark.parametrize("fw, if_range, lo_range", [
    ("1.0.0", (5000000, 8000000), (18000000, 24000000)),
    ("1.0.0.2", (4000000, 10000000), (16000000, 25000000)),
    ("1.0.1", (4000000, 10000000), (16000000, 25000000)),
    (None, (5000000, 8000000), (18000000, 24000000)),  # the query is refused
])
def test_construction_sends_only_the_firmware_query_and_sets_the_ranges(workdir, box, fw,
                                                                         if_range, lo_range):
    if fw is None:
        box.set_fault("FW_VER?", TcpReply.refusal())
    else:
        box.set_fw(fw)
    svc = make_service(box)
    assert box.commands == []
    r = svc.getUdRange(SN)
    assert r.RetCode is RetCode.OK
    assert r.RetData == {"RF": (26000000, 29000000), "IF": if_range, "LO": lo_range}
    assert box.commands == []


def test_construction_is_positional_only(box):
    conn = _TCPConn(box.address, 5025)
    with pytest.raises(TypeError):
        WavixDuo(SN, box.address, DUO_TYPE, connection=conn)
    assert box.commands == []
    with pytest.raises(TypeError):
        WavixDuo(SN, box.address, DUO_TYPE, conn, "LAN")
    d = connect(box)
    assert box.commands == ["FW_VER?"]
    assert WavixDuo(SN, box.address, DUO_TYPE, conn, DevInterface.LAN)._dev_interface \
        is DevInterface.LAN
    assert d._beam_pattern_mgr is None if hasattr(d, "_beam_pattern_mgr") else True
    assert d.external_control_enabled is False


# ---- LO and RF frequency ------------------------------------------------------------------

@pytest.mark.parametrize("op, args, code, sent", [
    ("setLoFreq", (), RetCode.OK, "SET_LO_FREQ 21000000"),
    ("setLoFreq", (16000000,), RetCode.OK, "SET_LO_FREQ 16000000"),
    ("setLoFreq", (25000000,), RetCode.OK, "SET_LO_FREQ 25000000"),
    ("setLoFreq", (25000001,), RetCode.ERROR_UD_FREQ, None),
    ("setLoFreq", (15999999,), RetCode.ERROR_UD_FREQ, None),
    ("setRFFreq", (), RetCode.OK, "SET_RF_FREQ 28000000"),
    ("setRFFreq", (28000000.7,), RetCode.OK, "SET_RF_FREQ 28000000"),
    ("setRFFreq", (29000001,), RetCode.ERROR_UD_FREQ, None),
])
def test_frequency_setting(svc, box, op, args, code, sent):
    r = getattr(svc, op)(SN, *args)
    assert r.RetCode is code
    assert box.commands == ([sent] if sent else [])
    if code is RetCode.ERROR_UD_FREQ:
        lo, hi = (16000000, 25000000) if op == "setLoFreq" else (26000000, 29000000)
        assert r.RetMsg == f"Invalid frequency: {args[0]} ({lo} - {hi})"


def test_frequency_set_failure_and_read_back(svc, box):
    box.set_fault("SET_LO_FREQ", TcpReply.refusal())
    r = svc.setLoFreq(SN, 20000000)
    assert r.RetCode not in (RetCode.OK, RetCode.ERROR_UD_FREQ)
    box.lo_freq, box.rf_freq = 22000000, 27500000
    assert svc.getLoFreq(SN).RetData == "22000000"
    assert svc.getRFFreq(SN).RetData == "27500000"
    with pytest.raises(TypeError, match="lo_freq"):
        svc._QRNCoreService__deviceList[SN].setLoFreq("21000000")


@pytest.mark.parametrize("status, code, data, msg", [
    (0, RetCode.OK, UD_PLO.LOCK, None),
    (17, RetCode.OK, UD_PLO.UNLOCK, None),
    (1, RetCode.ERROR, None, "Unknown LO status value: 1"),
])
def test_lo_status(svc, box, status, code, data, msg):
    box.set_lo_status(status)
    r = svc.getLoStatus(SN)
    assert (r.RetCode, r.RetData, r.RetMsg) == (code, data, msg)
    assert box.commands == ["GET_LO_STATUS"]


# ---- harmonic advice ----------------------------------------------------------------------

@pytest.mark.parametrize("lo, if_, bw, band", [
    (22000000, 6000000, 2000000, (5500000 - 2020000, 5500000 + 2020000)),
    (24000000, 3000000, 100000, (2880000.0, 3120000.0)),
    (24000000, 3120000, 100000, (2880000.0, 3120000.0)),
    (22000000, 4000000, 2000000, (2750000 - 2020000, 2750000 + 2020000)),  # LO/8 before LO/4
    (21000001, 2625000, 100000, (21000001 / 8 - 120000, 21000001 / 8 + 120000)),
    (16000000, 2000000, -20000, (2000000.0, 2000000.0)),
    (24000000, 3000000, 2**63 - 1, (3000000.0 - (2**63 + 19999), 3000000.0 + (2**63 + 19999))),
    (24000000, 3120001, 100000, None),
    (24000000, 4000000, 100000, None),
    (16000000, 2000000, -30000, None),
])
def test_harmonic_bands(svc, box, lo, if_, bw, band):
    r = svc.checkHarmonic(SN, lo, if_, bw)
    assert r.RetCode is RetCode.OK
    if band is None:
        assert (r.RetData, r.RetMsg) == (False, None)
    else:
        assert r.RetData is True
        assert r.RetMsg == (f"Harmonic warning <LO:{lo},IF:{if_}> by IF range: "
                            f"({float(band[0])!r}, {float(band[1])!r})")
    assert box.commands == []


# ---- RF mode ------------------------------------------------------------------------------

@pytest.mark.parametrize("mode, sent", [
    (CellRFMode.TX, "TDD 1"), (CellRFMode.STANDBY, "TDD 0"), (CellRFMode.RX, "TDD 2"),
    (0, "TDD 1"), (-1, "TDD 0"), (1.9, "TDD 2"),
])
def test_set_rf_mode_sends_the_ic_mode_of_the_same_name(svc, box, mode, sent):
    assert svc.setRFMode(SN, mode).RetCode is RetCode.OK
    assert box.commands == [sent]


def test_set_rf_mode_refusals(svc, box):
    r = svc.setRFMode(SN, 5)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_INVALID_PARAMETER, "Invalid RF mode value: 5.")
    with pytest.raises(TypeError):
        svc._QRNCoreService__deviceList[SN].setRFMode("TX")
    assert box.commands == []


@pytest.mark.parametrize("reply, code, data", [
    ("2", RetCode.OK, CellRFMode.RX), ("0", RetCode.OK, CellRFMode.STANDBY),
    ("1", RetCode.OK, CellRFMode.TX),
    ("3", RetCode.ERROR_BF_STATE, None), ("7", RetCode.ERROR_BF_STATE, None),
    ("x", RetCode.ERROR_BF_STATE, None),
])
def test_get_rf_mode(svc, box, reply, code, data):
    box.set_reply_text("TDD?", reply)
    r = svc.getRFMode(SN)
    assert (r.RetCode, r.RetData) == (code, data)
    if code is RetCode.ERROR_BF_STATE:
        assert r.RetMsg == "Unknown RF mode value from device: " + reply


# ---- reference and system status ----------------------------------------------------------

@pytest.mark.parametrize("args, sent, code", [
    ((), "SET_REF_CONFIG 0", RetCode.OK), ((2,), "SET_REF_CONFIG 2", RetCode.OK),
    ((_REF_SOURCE.EXTERNAL_10M,), "SET_REF_CONFIG 1", RetCode.OK),
    ((3,), None, RetCode.ERROR_INVALID_PARAMETER),
])
def test_set_ref_source(svc, box, args, sent, code):
    r = svc.setRefSource(SN, *args)
    assert r.RetCode is code
    assert box.commands == ([sent] if sent else [])
    if sent is None:
        assert r.RetMsg == "Invalid reference source value: 3. Valid values: [0, 1, 2]"


@pytest.mark.parametrize("source, lock, code, data, msg", [
    (1, 17, RetCode.OK, {"source": "EXTERNAL_10M", "status": "REF_UNLOCKED"}, None),
    (0, 1, RetCode.OK, {"source": "INTERNAL", "status": "REF_LOCKED"}, None),
    (2, 0, RetCode.OK, {"source": "EXTERNAL_100M", "status": "REF_LOCKED"}, None),
    # Only the documented lock values read as a state.
    (0, 5, RetCode.ERROR_UD_STATE, None, "Unknown reference lock status value: 5"),
    (0, 2, RetCode.ERROR_UD_STATE, None, "Unknown reference lock status value: 2"),
])
def test_get_ref_source(svc, box, source, lock, code, data, msg):
    box.ref_source = source
    box.set_ref_status(lock)
    r = svc.getRefSource(SN)
    assert (r.RetCode, r.RetData, r.RetMsg) == (code, data, msg)
    assert box.commands == ["GET_REF_CONFIG", "GET_REF_STATUS"]


def test_get_ref_source_failures(svc, box, dev):
    box.set_fault("GET_REF_CONFIG", TcpReply.refusal(), nth=1)
    r = svc.getRefSource(SN)
    assert r.RetCode is RetCode.ERROR_UD_STATE
    assert r.RetMsg.startswith("Failed to get reference source (error: ")
    assert box.commands == ["GET_REF_CONFIG"]
    box.set_reply_text("GET_REF_CONFIG", "9")
    with pytest.raises(ValueError):
        dev.getRefSource()
    assert box.commands[-2:] == ["GET_REF_CONFIG", "GET_REF_STATUS"]


def test_two_faults_on_one_command_each_fire_on_their_occurrence(svc, box):
    # The simulated box counts a command once, however many faults name it.
    box.set_fault("GET_REF_CONFIG", TcpReply.refusal(), nth=1)
    box.set_fault("GET_REF_CONFIG", TcpReply.refusal(), nth=2)
    codes = [svc.getRefSource(SN).RetCode for _ in range(3)]
    assert codes == [RetCode.ERROR_UD_STATE, RetCode.ERROR_UD_STATE, RetCode.OK]


@pytest.mark.parametrize("status, code, data", [
    (0, RetCode.OK, DUT_SYSTEM_STATE.NORMAL), (17, RetCode.OK, DUT_SYSTEM_STATE.SYS_ERROR),
    (1, RetCode.ERROR, None),
])
def test_system_status(svc, box, status, code, data):
    box.set_sys_status(status)
    r = svc.getSysStatus(SN)
    assert (r.RetCode, r.RetData) == (code, data)
    if code is RetCode.ERROR:
        assert r.RetMsg == "Unknown system status value: 1"


# ---- converter gain and conversions -------------------------------------------------------

@pytest.mark.parametrize("polar, mode, gain, sent", [
    (POL.POL_1, CellRFMode.TX, 20, "0,120"), (POL.POL_2, CellRFMode.TX, 30, "1,80"),
    (POL.POL_1, CellRFMode.RX, 0, "2,200"), (POL.POL_2, CellRFMode.RX, 12.34, "3,151"),
    (0, 0, 0.125, "0,200"), (0, 0, 0.1, "0,200"), (0, 0, 0.375, "0,198"),
    (0, 0, 0.625, "0,198"), (0, 0, 29.9, "0,80"),
    (1.7, 0, 1, "1,196"), ("1", 0, 1, "1,196"), (-0.7, 0, 1, "0,196"),
])
def test_ud_gain_steps(svc, box, polar, mode, gain, sent):
    assert svc.setUdGain(SN, polar, mode, gain).RetCode is RetCode.OK
    assert box.commands == ["SET_UDIC_ATT " + sent]
    path, steps = map(int, sent.split(","))
    assert box.ud_steps(path) == steps


@pytest.mark.parametrize("polar, mode, gain, msg", [
    (0, 0, 30.1, "Invalid TX gain: 30.1 dB. Valid range: 0-30 dB"),
    (0, 0, -0.5, "Invalid TX gain: -0.5 dB. Valid range: 0-30 dB"),
    (0, 0, 35, "Invalid TX gain: 35.0 dB. Valid range: 0-30 dB"),
    (0, 1, 31, "Invalid TX gain: 31.0 dB. Valid range: 0-30 dB"),
    (2, 0, 40, "Invalid polarization value: 2. Valid values: POL.POL_1 (0), POL.POL_2 (1)"),
    (2.5, 0, 1, "Invalid polarization value: 2.5. Valid values: POL.POL_1 (0), POL.POL_2 (1)"),
    (0, CellRFMode.STANDBY, 1,
     "Invalid RF mode value: -1. Valid values: CellRFMode.TX (0), CellRFMode.RX (1)"),
])
def test_ud_gain_refusals_send_nothing(svc, box, polar, mode, gain, msg):
    r = svc.setUdGain(SN, polar, mode, gain)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_INVALID_PARAMETER, msg)
    assert box.commands == []


def test_ud_gain_failures_and_external_control(svc, box, dev):
    with pytest.raises(ValueError):
        dev.setUdGain(5, "x", 1)  # a mode int() refuses raises even with a bad polarisation
    # NaN is refused as infinity is, not raised.
    assert dev.setUdGain(0, 0, float("nan")).RetCode is RetCode.ERROR_INVALID_PARAMETER
    box.set_fault("SET_UDIC_ATT", TcpReply.refusal(), nth=1)
    r = svc.setUdGain(SN, 0, 0, 20)
    assert r.RetCode is RetCode.ERROR
    assert r.RetMsg.startswith("Failed to set UD gain: 20.0 dB (error: ")
    dev.external_control_enabled = True
    assert svc.setUdGain(SN, 0, 0, 20).RetCode is RetCode.OK
    g = dev._validate_not_external_control()
    assert (g.RetCode, g.RetMsg) == (RetCode.ERROR_METHOD_NOT_SUPPORT, GUARD_MSG)
    dev.external_control_enabled = False
    g = dev._validate_not_external_control()
    assert (g.RetCode, g.RetMsg, g.RetData) == (RetCode.OK, None, None)


@pytest.mark.parametrize("args, steps", [
    ((1, "BF"), 2), ((0.75, "BF"), 2), ((1.25, "BF"), 2), ((-0.375, "UD"), -2),
    ((0.5, "BF"), 1), ((0.125, "UD"), 0),
])
def test_db_to_steps(dev, args, steps):
    assert dev._dB2Step(*args) == steps


@pytest.mark.parametrize("deg, steps", [(45, 8), (2.8125, 0), (8.4375, 2), (14.0625, 2),
                                        (-8.4375, -2), (360, 64), (400, 71)])
def test_degrees_to_steps(dev, deg, steps):
    assert dev._Deg2Step(deg) == steps


def test_conversion_errors(dev):
    with pytest.raises(ValueError, match="^Unknown IC type: bf$"):
        dev._dB2Step(1, "bf")
    with pytest.raises(OverflowError):
        dev._dB2Step(float("inf"), "UD")
    with pytest.raises(TypeError):
        dev._dB2Step(1, 2)


# ---- power detector lists -----------------------------------------------------------------

@pytest.mark.parametrize("reply, code, data", [
    ("0,-10.0,-9.5,-9.0,-8.5", RetCode.OK, [-10.0, -9.5, -9.0, -8.5]),
    ("7,-10.0", RetCode.OK, [-10.0]),
    ("01,-3", RetCode.OK, [-3.0]),  # the status is compared as text
    ("0, -10.5", RetCode.OK, [-10.5]),
    ("1,-40.0", RetCode.WARNING_BF_PDET_LOW, None),
    ("2,5.0", RetCode.WARNING_BF_PDET_HIGH, None),
    ("3,-10.0", RetCode.WARNING_BF_PDET_UNKNOWN, None),
    # A warning without readings is still that warning.
    ("1", RetCode.WARNING_BF_PDET_LOW, None),
    ("2", RetCode.WARNING_BF_PDET_HIGH, None),
    ("3", RetCode.WARNING_BF_PDET_UNKNOWN, None),
])
@pytest.mark.parametrize("op, prefix, command", [
    ("getBficPdetList", "Bfic power detect status for tmode ", "GET_BFIC_PDET"),
    ("getAntEleEirpList", "Antenna element power detect status for tmode ", "GET_ANT_ELE_EIRP"),
])
def test_detector_lists(svc, box, reply, code, data, op, prefix, command):
    (box.set_pdet_reply if command == "GET_BFIC_PDET" else box.set_eirp_reply)(1, reply)
    r = getattr(svc, op)(SN, _TMode.TX_B)
    assert (r.RetCode, r.RetData) == (code, data)
    if code is not RetCode.OK:
        assert r.RetMsg == prefix + "1: " + reply
    assert box.commands == [command + " 1"]


@pytest.mark.parametrize("reply", ["0", "0,", "0,-1.0,", "0,a"])
def test_detector_list_malformed_replies_raise(svc, box, dev, reply):
    box.set_eirp_reply(2, reply)
    with pytest.raises(ValueError):
        dev.getAntEleEirpList(_TMode.RX_A)
    assert svc.getAntEleEirpList(SN, _TMode.RX_A).RetCode is RetCode.ERROR


def test_detector_lists_guard_and_failure(svc, box, dev):
    box.set_fault("GET_BFIC_PDET", TcpReply.refusal(), nth=1)
    r = svc.getBficPdetList(SN, _TMode.RX_B)
    assert r.RetCode is RetCode.ERROR
    assert r.RetMsg.startswith("Failed to get bfic power detected for tmode 3 (error: ")
    dev.external_control_enabled = True
    box.clear_commands()
    assert svc.getBficPdetList(SN, _TMode.TX_A).RetCode is RetCode.OK
    r = svc.getAntEleEirpList(SN, _TMode.TX_A)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_METHOD_NOT_SUPPORT, GUARD_MSG)
    assert box.commands == ["GET_BFIC_PDET 0"]


# ---- beam readback ------------------------------------------------------------------------

def angles(data):
    return (data.azimuth, data.elevation) if hasattr(data, "azimuth") else tuple(data)


@pytest.mark.parametrize("polar, mode, path, reply, az_el", [
    (POL.POL_2, CellRFMode.RX, 3, "30,0", (30.0, 0.0)),
    (0, 0, 0, "30.0, 180", (30.0, 0.0)),  # signs dropped, a blank after the comma
    (POL.POL_1, CellRFMode.TX, 0, "0,0", (0.0, 0.0)),
])
def test_beam_angle_readback(svc, box, polar, mode, path, reply, az_el):
    box.set_beam_angle_reply(path, reply)
    r = svc.getBeamAngle(SN, polar, mode)
    assert r.RetCode is RetCode.OK
    assert angles(r.RetData) == pytest.approx(az_el, abs=1e-9)
    assert box.commands == [f"GET_BEAM_ANGLE {path}"]


@pytest.mark.parametrize("reply", ["1,2,3", "45", "a,b"])
def test_beam_angle_malformed_replies_raise(box, dev, reply):
    box.set_beam_angle_reply(0, reply)
    with pytest.raises(ValueError):
        dev.getBeamAngle(POL.POL_1, CellRFMode.TX)


def test_beam_angle_refusals(svc, box, dev):
    with pytest.raises(ValueError):
        dev.getBeamAngle(POL.POL_V, CellRFMode.TX)
    box.set_fault("GET_BEAM_ANGLE", TcpReply.refusal(), nth=1)
    r = svc.getBeamAngle(SN, POL.POL_2, CellRFMode.TX)
    assert r.RetCode is RetCode.ERROR_BF_PHASE
    assert r.RetMsg.startswith("Failed to get beam angle for polar 1 and rf_mode 0 (error: ")
    dev.external_control_enabled = True
    box.clear_commands()
    r = svc.getBeamAngle(SN, POL.POL_H, CellRFMode.TX)  # the guard before the arguments
    assert r.RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT
    assert box.commands == []


# ---- EIRP ---------------------------------------------------------------------------------

def theta_phi(az, el):
    """The reply a box gives for a beam at (az, el)."""
    x = math.sin(math.radians(az)) * math.cos(math.radians(el))
    y = math.sin(math.radians(el))
    z = math.cos(math.radians(az)) * math.cos(math.radians(el))
    theta = math.degrees(math.acos(max(-1.0, min(1.0, z))))
    phi = 0.0 if x == 0 and y == 0 else math.degrees(math.atan2(y, x))
    return f"{theta!r},{phi!r}"


def expected_eirp(powers, az, el, lo):
    total = sum(10 ** (p / 10) for p in powers)
    total_dbm = 10 * math.log10(total) if total > 0 else -math.inf
    if round(az) == 60 and round(el) == 30:
        loss = -14.0
    else:
        x_sq = 1 - math.sin(math.radians(az)) ** 2 - math.sin(math.radians(el)) ** 2
        x = max(math.sqrt(max(x_sq, 0.0)), 1e-12)
        n = 1.1 if lo < 27000000 else 1.2 if lo < 28500000 else 1.3
        loss = max(10 * n * math.log10(x), -14.0)
    return total_dbm + 18.06 + loss + 0.0


POWERS = [-10.0, -9.5, -9.0, -8.5]


@pytest.mark.parametrize("az, el, lo, expect", [
    (0, 0, 21000000, 14.867),
    (30, 0, 21000000, None), (30, 0, 27000000, None), (30, 0, 28500000, None),
    (60, 30, 21000000, -3.193 + 4.06), (59.5, 30.4, 21000000, -3.193 + 4.06),
    # Past the corner the loss stays at the corner's -14 dB.
    (61, 30, 21000000, -3.193 + 4.06), (-60, 30, 21000000, -3.193 + 4.06),
    (20, 10, 16000000, None),
])
def test_eirp_estimate(svc, box, az, el, lo, expect):
    box.tdd = 1
    box.lo_freq = lo
    box.set_eirp_reply(1, "0," + ",".join(map(repr, POWERS)))
    box.set_beam_angle_reply(1, theta_phi(az, el))
    r = svc.estimateEIRP(SN, POL.POL_2)
    assert r.RetCode is RetCode.OK
    assert r.RetData == pytest.approx(expected_eirp(POWERS, abs(az), abs(el), lo), abs=1e-9)
    if expect is not None:
        assert r.RetData == pytest.approx(expect, abs=2e-3)
    assert box.commands == ["TDD?", "GET_LO_FREQ", "GET_ANT_ELE_EIRP 1", "GET_BEAM_ANGLE 1"]


def test_eirp_of_no_power_is_minus_infinity(svc, box):
    box.tdd = 1
    box.set_eirp_reply(0, "0,-4000,-4000")
    r = svc.estimateEIRP(SN, POL.POL_1)
    assert (r.RetCode, r.RetData) == (RetCode.OK, -math.inf)
    assert box.commands[-1] == "GET_BEAM_ANGLE 0"


@pytest.mark.parametrize("setup, polar, code, msg, sent", [
    (lambda b: setattr(b, "tdd", 2), POL.POL_1, RetCode.ERROR_BF_STATE,
     "EIRP estimation is only applicable in TX mode, current mode: RX", ["TDD?"]),
    (lambda b: setattr(b, "tdd", 1), POL.POL_H, RetCode.ERROR_INVALID_PARAMETER,
     "Invalid polarization for EIRP estimation: 2. Must be POL_1 or POL_2.", []),
    (lambda b: (setattr(b, "tdd", 1), b.set_eirp_reply(0, "1")), POL.POL_1,
     RetCode.WARNING_BF_PDET_LOW, "Antenna element power detect status for tmode 0: 1",
     ["TDD?", "GET_LO_FREQ", "GET_ANT_ELE_EIRP 0"]),
    (lambda b: (setattr(b, "tdd", 1), b.set_fault("GET_LO_FREQ", TcpReply.refusal())),
     POL.POL_1, RetCode.ERROR_UD_FREQ, None, ["TDD?", "GET_LO_FREQ"]),
])
def test_eirp_stops_at_the_first_failure(svc, box, setup, polar, code, msg, sent):
    setup(box)
    r = svc.estimateEIRP(SN, polar)
    assert r.RetCode is code
    if msg:
        assert r.RetMsg == msg
    else:
        assert r.RetMsg.startswith("Failed to get LO frequency for EIRP estimation (error: ")
    assert box.commands[:len(sent)] == sent and len(box.commands) <= len(sent) + 3


def test_eirp_under_external_control_sends_nothing(svc, box, dev):
    dev.external_control_enabled = True
    r = svc.estimateEIRP(SN, POL.POL_1)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_METHOD_NOT_SUPPORT, GUARD_MSG)
    assert box.commands == []


# ---- fast-beam table upload, state --------------------------------------------------------

def test_pickles_with_its_limits(box):
    box.set_fw("1.0.1")
    d = connect(box)
    d.external_control_enabled = True
    d.connection = None  # a local connection does not pickle
    box.clear_commands()
    c = pickle.loads(pickle.dumps(d))
    assert box.commands == []
    assert type(c) is WavixDuo
    assert (c._if_freq_min, c._lo_freq_max, c.external_control_enabled) == (4000000, 25000000,
                                                                            True)
    assert str(c._fw_ver) == str(d._fw_ver)


# ---- web mode -----------------------------------------------------------------------------

class ScriptedHost:
    """The web back end's transport: answers each command from a script."""

    def __init__(self, replies):
        self.replies = replies
        self.calls = []

    def __call__(self, sn, cmd, rsp):
        self.calls.append(cmd.strip())
        return RetType(data=self.replies[cmd.strip()])


@pytest.mark.parametrize("op, replies, data", [
    ("getLoStatus", {"GET_LO_STATUS": "17"}, {"status": "LO_UNLOCKED"}),
    ("getRFMode", {"TDD?": "2"}, {"mode": "RX"}),
    ("getSysStatus", {"GET_SYS_STATUS": "0"}, {"status": "SYS_NORMAL"}),
    ("getSysStatus", {"GET_SYS_STATUS": "17"}, {"status": "SYS_ERROR"}),
    ("getRefSource", {"GET_REF_CONFIG": "1", "GET_REF_STATUS": "17"},
     {"source": "EXTERNAL_10M", "status": "REF_UNLOCKED"}),
])
def test_web_mode_answers_with_names(op, replies, data):
    host = ScriptedHost(dict(replies, **{"FW_VER?": "1.0.0"}))
    d = WavixDuo(SN, "", DUO_TYPE, _webConn(SN, host, "client"))
    assert d.is_web_mode and host.calls == ["FW_VER?"]
    r = getattr(d, op)()
    assert (r.RetCode, r.RetData) == (RetCode.OK, data)


def test_web_mode_eirp_reads_the_mode_from_its_map():
    host = ScriptedHost({"FW_VER?": "1.0.0", "TDD?": "1", "GET_LO_FREQ": "21000000",
                         "GET_ANT_ELE_EIRP 0": "0,-10.0,-9.5,-9.0,-8.5", "GET_BEAM_ANGLE 0": "0,0"})
    d = WavixDuo(SN, "", DUO_TYPE, _webConn(SN, host, "client"))
    r = d.estimateEIRP(POL.POL_1)
    assert r.RetCode is RetCode.OK and r.RetData == pytest.approx(14.867, abs=1e-3)
    host.replies["TDD?"] = "0"
    r = d.estimateEIRP(POL.POL_1)
    assert r.RetMsg == "EIRP estimation is only applicable in TX mode, current mode: STANDBY"


def test_a_scanned_box_initialises_as_the_dual_driver(scanners, workdir, box):
    from qrncore.QRNCoreService import QRNCoreService
    from qrncore.VKLPublic import DevInterface as Iface

    scanners["lan"].set([f"{SN},{box.address},{DUO_TYPE}"])
    svc = QRNCoreService()
    assert svc.scanDevices(Iface.LAN).RetCode is RetCode.OK
    assert svc.initDev(SN).RetCode is RetCode.OK
    assert type(svc._QRNCoreService__deviceList[SN]) is WavixDuo
    assert box.commands == ["FW_VER?"]
