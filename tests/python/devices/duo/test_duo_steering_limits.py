"""The dual box's steering against the simulated box: an az/el direction goes out in the
same whole-degree form as a theta/phi one (phi in 0..359) and is held to the same limits,
and a NaN gain is refused like an infinite one, with nothing sent."""

import math

import pytest

from qrncore.VKLPublic import POLARIZATION_TYPE as POL
from qrncore.VKLPublic import AzElAngle, CellRFMode, RetCode, ThetaPhiAngle
from qrncore.vkldev.DevWavixDuo import _TMode

from helpers.duo import SN, make_service


@pytest.fixture
def svc(workdir, box):
    box.set_fw("1.0.0.3")
    return make_service(box)


@pytest.mark.parametrize("az, el, wire", [
    (30, -10, (31, 341)), (0, -30, (30, 270)), (-60, 0, (60, 180)), (0, 0, (0, 0)),
    (20, 20, (28, 47)),
])
def test_az_el_goes_out_as_the_theta_phi_form(svc, box, dev, az, el, wire):
    assert dev._setAzElBeam(_TMode.TX_A, az, el, 0, 0).RetCode is RetCode.OK
    assert box.beam(0)[2:4] == wire
    # The theta/phi path sends the very same fields for the same direction.
    assert dev._setThetaPhiBeam(_TMode.TX_B, *wire, 0, 0).RetCode is RetCode.OK
    assert box.beam(1)[2:4] == wire
    r = svc.setBeamAngle(SN, POL.POL_1, CellRFMode.RX, AzElAngle(az, el))
    assert r.RetCode is RetCode.OK and box.beam(2)[2:4] == wire


def test_az_el_corner_goes_out_within_the_theta_limit(svc, box, dev):
    # (60, -30) is (64.34, -33.69): whole degrees (64, 326) lie beyond the window there,
    # and the theta/phi path refuses them; the az/el path sends the last whole degree in.
    r = dev._setThetaPhiBeam(_TMode.TX_A, 64, 326, 0, 0)
    assert (r.RetCode, r.RetMsg) == (
        RetCode.ERROR_BF_BEAM, "Invalid theta angle: 64 (max theta=63.398923629 at phi=326)")
    assert box.commands == []
    assert dev._setAzElBeam(_TMode.TX_A, 60, -30, 0, 0).RetCode is RetCode.OK
    assert box.beam(0)[2:4] == (63, 326)
    assert dev._setThetaPhiBeam(_TMode.TX_B, 63, 326, 0, 0).RetCode is RetCode.OK
    r = svc.setBeamAngle(SN, POL.POL_2, CellRFMode.RX, AzElAngle(-60, 30), 10)
    assert r.RetCode is RetCode.OK and box.beam(3)[2:4] == (63, 146)


@pytest.mark.parametrize("call, code, msg", [
    (lambda s: s.setBeamAngle(SN, POL.POL_1, CellRFMode.TX, ThetaPhiAngle(10, 0), math.nan),
     RetCode.ERROR_INVALID_PARAMETER, "Invalid gain setting: nan dB. Valid range: 0-40 dB"),
    (lambda s: s.setBeamAngle(SN, POL.POL_V, CellRFMode.RX, AzElAngle(0, 0), math.inf),
     RetCode.ERROR_INVALID_PARAMETER, "Invalid gain setting: inf dB. Valid range: 0-40 dB"),
    (lambda s: s.setUdGain(SN, 0, 0, math.nan),
     RetCode.ERROR_INVALID_PARAMETER, "Invalid TX gain: nan dB. Valid range: 0-30 dB"),
    (lambda s: s.setUdGain(SN, 1, 1, -math.inf),
     RetCode.ERROR_INVALID_PARAMETER, "Invalid TX gain: -inf dB. Valid range: 0-30 dB"),
    (lambda s: s._setAzElBeam(SN, _TMode.TX_A, 0, 0, math.nan, 0),
     RetCode.ERROR_BF_BEAM, "Invalid gain setting: nan dB (max dB: 10)"),
])
def test_nan_gain_is_refused_like_infinity(svc, box, call, code, msg):
    r = call(svc)
    assert (r.RetCode, r.RetMsg) == (code, msg)
    assert box.commands == []


def test_az_el_entries_are_synced_in_the_theta_phi_form(svc, box, dev):
    assert svc.setFastBeamPatternAzEl(SN, 3, 28000000, 30, -10).RetCode is RetCode.OK
    assert svc.setFastBeamPatternAzEl(SN, 2, 28000000, -60, -30).RetCode is RetCode.OK
    assert svc.syncFastBeamConfig(SN).RetCode is RetCode.OK
    pair1 = next(c for c in box.commands if c.startswith("BEAM_PATTERN_STORE_FBS_BEAM 0,1,"))
    # (-60, -30) is (64.34, -146.31): 64 at 214 lies past the limit there (63.4), 63 goes;
    # (30, -10) is (31.47, -19.42): 31 at 341.
    assert pair1 == "BEAM_PATTERN_STORE_FBS_BEAM 0,1,0,28000000000,63,214,28000000000,31,341"
