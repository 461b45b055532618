"""Beam steering of the beamformer box through Python: phases against CPython's own
arithmetic, steering and readback by name and through the service, the driver's beam
table manager, the sync into the simulated box's beam storage, and fast parallel mode."""

import copy
import logging
import math

import pytest

from qrncore.sim import TcpReply
from qrncore.VKLPublic import BeamType, DevInterface, RetCode
from qrncore.VKLUtils import VER
from qrncore.vkldev.DevWavix import POL, BeamPatternTableManager, RFMode

from helpers.wavix import KIT_TYPE, SN, connect

TX, RX = 1, 2  # IC modes on the wire


@pytest.fixture
def dev(box, files):
    """Started, 28 GHz, kit selected, TX."""
    box.write_tables(str(files), ["28"], KIT_TYPE.value)
    d = connect(box)
    assert d._instanceInit().RetCode is RetCode.OK
    assert d.setOperatingFreq(28).RetCode is RetCode.OK
    d.getAAKitList()
    assert d.selectAAKit("ARRAY4_28").RetCode is RetCode.OK
    assert d.setRFMode(RFMode.TX).RetCode is RetCode.OK
    box.clear_commands()
    return d


def expected_phases(theta, phi, freq=28, spacing=(5.0, 5.0), chains=(1,), per_ic=4, per_row=4,
                    pols=1):
    """The steering phases computed here, with CPython's own floats and libm."""
    lumda = 3 * 10 ** 2 / freq
    rad = lambda a: a * math.pi / 180  # noqa: E731
    deg = lambda a: a * 180 / math.pi  # noqa: E731
    dx = deg(spacing[0] * 2 * math.pi / lumda * math.sin(rad(theta)) * math.cos(rad(phi)))
    dy = deg(spacing[1] * 2 * math.pi / lumda * math.sin(rad(theta)) * math.sin(rad(phi)))
    if abs(theta) > 30 and pols < 2:
        factor = 1 + 0.015 * (abs(theta) - 31)
        dx, dy = dx * factor, dy * factor
    base, out = 0, []
    for n in chains:
        chain = []
        for _ in range(n):
            ic = []
            for _ in range(per_ic // per_row):
                ic += [base + c * dx for c in range(per_row)]
                base += dy
            chain.append(ic)
        out.append(chain)
    return out


def snap(d, step=5):
    """The rounding rule, written out: to one decimal, into [0, 360), to the step grid."""
    d = round(d, 1) % 360
    base = int(d / step) + (1 if d % step >= step / 2 else 0)
    return base * step % 360


# ---- phases -----------------------------------------------------------------------------------

@pytest.mark.parametrize("theta,phi", [(30, 0), (45, 0), (-45, 180), (30.5, 12.5), (20, 45),
                                       (60, 300), (0, 90), (44.9, -33)])
def test_phase_matrix_is_exact(dev, theta, phi):
    ret = dev._convertAngleToPhaseMatrix(theta, phi)
    assert ret.RetCode is RetCode.OK
    assert ret.RetData == expected_phases(theta, phi)  # to the last bit


def test_phase_matrix_on_other_geometries(dev):
    dev._chain_ic_map, dev._num_channel_per_row = [2, 2], 2
    assert dev._convertAngleToPhaseMatrix(35, 60).RetData == expected_phases(
        35, 60, chains=(2, 2), per_row=2)
    dev._num_polarization = 2
    assert dev._convertAngleToPhaseMatrix(35, 60).RetData == expected_phases(
        35, 60, chains=(2, 2), per_row=2, pols=2)


@pytest.mark.parametrize("value", [84.0, 2.4, 2.45, 357.5, -2.4, -90, 359.96, 432.0, 7.25, 1e6 + 0.3,
                                   -0.04, 12, 177.5, 182.5])
def test_phase_rounding_follows_the_rule(dev, value):
    for step in (5, 180, 3):
        got = dev._phaseDegShift(value, step)
        assert got == snap(value, step) and type(got) is int
    unwrapped = dev._phaseDegShift(value, divide=False)
    assert unwrapped == round(value, 1) % 360 and type(unwrapped) is type(value)


def test_phase_rounding_steps(dev, caplog):
    assert dev._phaseDegShift(7.4, 2.9) == 8  # the step is cut to 2
    assert dev._phaseDegShift(10.0, step=0) == 0
    assert "Invalid step:0" in caplog.messages
    with pytest.raises(TypeError):
        dev._phaseDegShift(10.0, "5")


# ---- steering and readback ---------------------------------------------------------------------

def test_steering_by_name(dev, box, caplog):
    caplog.set_level(logging.INFO)
    ret = dev.setBeamAngle(5, theta=30, phi=45, polar=99)  # one polarisation: polar unused
    assert ret.RetCode is RetCode.OK
    assert "setBeamAngle(): theta/phi: 30/0 with gain: 5.0 -> OK" in caplog.messages
    assert [c.split(" ")[0] for c in box.commands] == ["MODULE_CTRL_"]
    assert dev._ui_config["TX"]["PHASE"] == expected_phases(30, 0)
    gains = dev.getBeamGainList()
    assert gains.RetData == [[5.0] * 4] and all(type(g) is float for g in gains.RetData[0])
    assert dev.getBeamPhaseList(POL.HORIZON).RetData == [[0, 85, 170, 250]]


def test_refused_requests_store_nothing(dev, box):
    before = dev._ui_config
    for args, code in [((5, float("nan"), 0), RetCode.ERROR_BF_BEAM),
                       ((5, 10, float("inf")), RetCode.ERROR_BF_BEAM),
                       ((5, 46, 0), RetCode.ERROR_BF_BEAM),
                       ((float("nan"), 10, 0), RetCode.ERROR_BF_GAIN),
                       ((5.3, 10, 0), RetCode.ERROR_BF_GAIN)]:
        assert dev.setBeamAngle(*args).RetCode is code, args
    assert dev.setBeamAngle(5, float("nan"), 0).RetMsg == "Set BeamAngle: Invalid theta: nan"
    assert dev._ui_config == before and box.commands == []


@pytest.mark.parametrize("args", [(2 ** 70, 10, 0), (5, 2 ** 70, 0), (5, -(2 ** 70), 0)])
def test_numbers_past_64_bits_meet_the_steering_checks(dev, box, args):
    """As 10**6 in their place does: the same code, the message with the number given."""
    small = tuple({2 ** 70: 10 ** 6, -(2 ** 70): -(10 ** 6)}.get(a, a) for a in args)
    before = dev._ui_config
    r, ref = dev.setBeamAngle(*args), dev.setBeamAngle(*small)
    assert r.RetCode is ref.RetCode and r.RetCode in (RetCode.ERROR_BF_GAIN, RetCode.ERROR_BF_BEAM)
    assert r.RetMsg == ref.RetMsg.replace(str(10 ** 6), str(2 ** 70))
    assert dev._ui_config == before and box.commands == []


@pytest.mark.parametrize("mode", [2 ** 64, -(2 ** 70)])
def test_dynamic_range_of_a_mode_past_64_bits_is_no_valid_mode(ready, mode):
    """As 10**6 in its place is: ValueError with the number given."""
    assert ready.setOperatingFreq(28).RetCode is RetCode.OK
    with pytest.raises(ValueError, match=f"^{10 ** 6} is not a valid RFMode$"):
        ready.getDR(10 ** 6)
    with pytest.raises(ValueError, match=f"^{mode} is not a valid RFMode$"):
        ready.getDR(mode)


def test_request_check_keeps_the_range_checks_guard(dev):
    assert dev._checkBeam(RFMode.TX, 5, 30, 0, None).RetData == (5, 30, 0)
    dev._is_custom_calibration = True
    refused = dev._checkBeam(RFMode.TX, 5, 30, 0, None)
    assert (refused.RetCode, refused.RetMsg) == (
        RetCode.ERROR_METHOD_NOT_SUPPORT,
        "_checkDR is not available on a device running custom calibration")


def test_service_steers_and_reads_back(served_box, tmp_path):
    from qrncore.QRNCoreService import QRNCoreService

    box = served_box
    svc = QRNCoreService(working_root=str(tmp_path))
    box.write_tables(svc.getRootDirectory().RetData["files_dir"], ["28"], KIT_TYPE.value)
    assert svc.scanDevices(DevInterface.LAN).RetCode is RetCode.OK
    assert svc.initDev(SN).RetCode is RetCode.OK
    assert svc.setOperatingFreq(SN, 28).RetCode is RetCode.OK
    svc.getAAKitList(SN)
    assert svc.selectAAKit(SN, "ARRAY4_28").RetCode is RetCode.OK
    assert svc.setRFMode(SN, RFMode.RX).RetCode is RetCode.OK
    assert svc.setBeamAngle(SN, 4.5, -20, 0).RetCode is RetCode.OK
    assert svc.getBeamPhaseList(SN).RetData == [[snap(p) for p in expected_phases(-20, 0)[0][0]]]
    assert svc.getBeamGainList(SN).RetData == [[4.5] * 4]
    assert svc.getFastParallelMode(SN).RetData is False


# ---- log levels as an operation sees them ---------------------------------------------------------

STEERED = "setBeamAngle(): theta/phi: 30/0 with gain: 5.0 -> OK"


def steer_logs(dev, caplog):
    caplog.clear()
    assert dev.setBeamAngle(5, 30, 0).RetCode is RetCode.OK
    return {(r.levelno, r.getMessage().split(" ")[0]) for r in caplog.records
            if r.getMessage() == STEERED or r.getMessage().startswith("[CMD][SEND]")}


def test_operations_follow_level_changes_between_calls(dev, caplog):
    device, comm = logging.getLogger("Device"), logging.getLogger("Comm")
    caplog.set_level(logging.DEBUG)
    saved = device.level, comm.level
    try:
        steps = [(logging.WARNING, logging.WARNING, set()),
                 (logging.INFO, logging.WARNING, {(logging.INFO, "setBeamAngle():")}),
                 (logging.WARNING, logging.DEBUG, {(logging.DEBUG, "[CMD][SEND]")}),
                 (logging.WARNING, logging.WARNING, set())]
        for device_level, comm_level, expected in steps:
            device.setLevel(device_level)
            comm.setLevel(comm_level)
            assert steer_logs(dev, caplog) == expected, (device_level, comm_level)
    finally:
        device.setLevel(saved[0])
        comm.setLevel(saved[1])


def test_a_disabled_or_self_judging_logger_is_respected(dev, caplog):
    caplog.set_level(logging.INFO, logger="Device")
    own = logging.getLogger("Device." + SN)
    assert steer_logs(dev, caplog) == {(logging.INFO, "setBeamAngle():")}

    class Silent(logging.Logger):
        def isEnabledFor(self, level):
            return False

    # Neither change clears logging's own per-level answers, which say "on" here.
    own.disabled = True
    try:
        assert steer_logs(dev, caplog) == set()
    finally:
        own.disabled = False
    own.__class__ = Silent
    try:
        assert steer_logs(dev, caplog) == set()
    finally:
        own.__class__ = logging.Logger
    assert steer_logs(dev, caplog) == {(logging.INFO, "setBeamAngle():")}


# ---- the beam table -------------------------------------------------------------------------------

def test_driver_makes_its_manager_with_its_checks(dev):
    mgr = dev._beam_mgt
    assert isinstance(mgr, BeamPatternTableManager) and mgr is dev._beam_mgt
    assert mgr._BeamPatternTableManager__aakit == "ARRAY4_28"
    # A steering beam goes through the driver's check: phi is normalised for one row.
    assert dev.setBeamPattern(RFMode.TX, 3, BeamType.BEAM, {"db": 5, "theta": 30, "phi": 100},
                              save=False).RetCode is RetCode.OK
    assert mgr._BeamTable["TX"]["3"]["beam_config"] == {"db": 5, "theta": 30, "phi": 180}
    ret = dev.setBeamPattern(RFMode.TX, 4, BeamType.BEAM, {"db": 5, "theta": 50, "phi": 0})
    assert ret.RetMsg == "Set BeamAngle: Invalid theta: 50"


def channel_beam(sw2, common, db, deg):
    board = {"common_db": common}
    for ch in range(1, 5):
        board[f"channel_{ch}"] = {"sw": sw2 if ch == 2 else 0, "db": db, "deg": deg * ch}
    return {"beam_description": "", "beam_type": BeamType.CHANNEL.value,
            "channel_config": {"board_1": board}}


def test_fast_parallel_mode_writes_every_beam_first(dev, box, caplog):
    caplog.set_level(logging.INFO)
    table = copy.deepcopy(dev._beam_mgt._BeamTable)  # changed, then assigned whole
    table["RX"]["7"] = channel_beam(1, 0.0, 2.0, 40)
    dev._beam_mgt._BeamTable = table
    assert dev.setBeamPattern(RFMode.TX, 64, BeamType.BEAM,
                              {"db": 3, "theta": 30, "phi": 0}).RetCode is RetCode.OK
    box.clear_commands()
    assert dev.setFastParallelMode("yes").RetCode is RetCode.OK  # taken by its truth value
    assert box.fast_beam and box.ext_spi and box.commands[-2:] == ["FAST_BEAM_MODE_ 1",
                                                                   "ExternalSPI:EN_ 1"]
    assert all(box.stored_beam(m, 0, i) for m in (TX, RX) for i in range(1, 65))
    assert box.stored_beam(RX, 0, 7)["DISABLE"] == [0, 1, 0, 0]
    # Beam 64 holds what steering the same beam live sends.
    stored = box.stored_beam(TX, 0, 64)
    assert dev.setBeamAngle(3, 30, 0).RetCode is RetCode.OK
    live = box.module_ctrl(TX, 0)
    assert stored["PHASE"] == live[4:8] and stored["GAIN"] == live[8:12]
    assert dev.getFastParallelMode().RetData is True
    assert "Current FastParallelMode: ON" in caplog.messages
    box.clear_commands()
    assert dev.setFastParallelMode(0).RetCode is RetCode.OK
    assert box.commands[-2:] == ["ExternalSPI:EN_ 0", "FAST_BEAM_MODE_ 0"]


def test_failed_sync_keeps_the_mode_the_device_had(dev, box, caplog):
    box.set_beam_fault(RX, 40, 6)
    ret = dev.setFastParallelMode(True)
    assert ret.RetCode is RetCode.ERROR_BF_BEAM
    assert "Sync beam table failed at beamId:39, discard non-saving file" in caplog.messages
    assert not box.fast_beam and not box.ext_spi
    assert box.stored_beam(RX, 0, 38) and box.stored_beam(RX, 0, 39) is None
    # An unreachable read-back is returned before anything is written.
    box.set_beam_fault(RX, 40, None)
    box.set_fault("QUERY_TDBS_SWITCH", TcpReply.refusal(), once=True)
    box.clear_commands()
    assert dev.setFastParallelMode(True).RetCode is RetCode.ERROR_SEND_CMD
    assert box.commands == ["QUERY_TDBS_SWITCH"]


def test_old_firmware_refuses_fast_mode(dev, box, caplog):
    dev._fw_ver = VER("v1.2.9")
    ret = dev.setFastParallelMode(True)
    assert ret.RetCode is RetCode.ERROR_FW_NOT_SUPPORT
    assert ret.RetMsg == ("This FW not support FPGA & beam table functions, please upgrade FW "
                          "to v1.2.10 or later")
    assert box.commands == []
