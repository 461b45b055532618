"""Steering the dual-polarisation box through the service by serial number, against the
simulated box over TCP: the gain split, one or a synthesised polarisation, both angle
records, and refusals that leave the box untouched."""

import pytest

from qrncore.sim import TcpReply
from qrncore.VKLPublic import POLARIZATION_TYPE as POL
from qrncore.VKLPublic import AzElAngle, CellRFMode, RetCode, ThetaPhiAngle

from helpers.duo import SN, make_service


@pytest.fixture
def svc(workdir, box):
    """A box whose firmware takes the path in the fifth field of "SETBEAM"."""
    box.set_fw("1.0.0.3")
    return make_service(box)


@pytest.mark.parametrize("gain, ud, atts", [
    (0, "0,200", (13, 13)), (25, "0,100", (13, 13)), (30, "0,80", (13, 13)),
    (30.5, "0,80", (12, 13)), (35.3, "0,80", (3, 12)), (40, "0,80", (3, 3)),
])
def test_gain_goes_to_the_converter_first(svc, box, gain, ud, atts):
    r = svc.setBeamAngle(SN, POL.POL_1, CellRFMode.TX, ThetaPhiAngle(10, 0), gain)
    assert r.RetCode is RetCode.OK
    assert box.commands[0] == "SET_UDIC_ATT " + ud
    assert box.beam(0)[:2] == atts


def test_default_gain_is_zero(svc, box):
    assert svc.setBeamAngle(SN, POL.POL_1, CellRFMode.TX, AzElAngle(30, 0)).RetCode is RetCode.OK
    assert box.commands == ["SET_UDIC_ATT 0,200", "SETBEAM 13,13,30,0,0,0"]


@pytest.mark.parametrize("polar, mode, offset, paths", [
    (POL.POL_V, CellRFMode.RX, 180, (2, 3)), (POL.POL_H, CellRFMode.TX, 0, (0, 1)),
    (POL.POL_RC, CellRFMode.TX, 90, (0, 1)), (5, 1, 270, (2, 3)),
])
def test_synthesised_polarisation_sends_both_paths(svc, box, polar, mode, offset, paths):
    r = svc.setBeamAngle(SN, polar, mode, ThetaPhiAngle(20, 370), 32)
    assert r.RetCode is RetCode.OK
    a, b = paths
    assert box.commands == [f"SET_UDIC_ATT {a},80", f"SET_UDIC_ATT {b},80",
                            f"SETBEAM 9,13,20,10,{a},0", f"SETBEAM 9,13,20,10,{b},{offset}"]


def test_old_firmware_field_order(workdir, box):
    box.set_fw("1.0.0.2")
    svc = make_service(box)
    assert svc.setBeamAngle(SN, 1, 0, ThetaPhiAngle(20, 45), 37.5).RetCode is RetCode.OK
    assert box.commands == ["SET_UDIC_ATT 1,80", "SETBEAM 1,3,8,20,45,0"]


@pytest.mark.parametrize("polar, mode, angle, gain, code, start", [
    (POL.POL_1, CellRFMode.TX, (10, 0), 0, RetCode.ERROR_INVALID_PARAMETER, "Invalid angle type: "),
    (6, 0, AzElAngle(0, 0), 0, RetCode.ERROR_INVALID_PARAMETER, "Invalid polarization value: 6."),
    (0, CellRFMode.STANDBY, AzElAngle(0, 0), 0, RetCode.ERROR_INVALID_PARAMETER,
     "Invalid RF mode value: -1."),
    (0, 2, AzElAngle(0, 0), 0, RetCode.ERROR_INVALID_PARAMETER, "Invalid RF mode value: 2."),
    (0, 0, AzElAngle(0, 0), -0.01, RetCode.ERROR_INVALID_PARAMETER,
     "Invalid gain setting: -0.01 dB. Valid range: 0-40 dB"),
    (0, 0, AzElAngle(0, 0), 40.01, RetCode.ERROR_INVALID_PARAMETER,
     "Invalid gain setting: 40.01 dB. Valid range: 0-40 dB"),
    # The beam's own checks come before any converter gain is sent.
    (0, 0, AzElAngle(61, 0), 20, RetCode.ERROR_BF_BEAM,
     "Invalid angles: az=61.0, el=0.0 (max az=60, max el=30)"),
    (POL.POL_V, 0, ThetaPhiAngle(80, 0), 20, RetCode.ERROR_BF_BEAM, "Invalid theta angle: 80 "),
])
def test_refused_steer_sends_nothing(svc, box, polar, mode, angle, gain, code, start):
    r = svc.setBeamAngle(SN, polar, mode, angle, gain)
    assert r.RetCode is code and r.RetMsg.startswith(start)
    assert box.commands == []


def test_failures_midway(svc, box):
    box.set_fault("SET_UDIC_ATT", TcpReply.refusal(), nth=2)
    r = svc.setBeamAngle(SN, POL.POL_H, CellRFMode.TX, AzElAngle(0, 0), 10)
    assert r.RetCode is RetCode.ERROR
    assert box.commands == ["SET_UDIC_ATT 0,160", "SET_UDIC_ATT 1,160"]
    box.clear_commands()
    box.set_fault("SETBEAM", TcpReply.refusal(), nth=1)
    r = svc.setBeamAngle(SN, POL.POL_H, CellRFMode.TX, AzElAngle(0, 0), 10)
    assert r.RetCode not in (RetCode.OK, RetCode.ERROR_BF_BEAM)
    assert [c.split()[0] for c in box.commands] == ["SET_UDIC_ATT", "SET_UDIC_ATT", "SETBEAM"]


def test_steered_beam_reads_back(svc, box):
    assert svc.setBeamAngle(SN, POL.POL_2, CellRFMode.TX, AzElAngle(-30, 10), 30).RetCode \
        is RetCode.OK
    r = svc.getBeamAngle(SN, POL.POL_2, CellRFMode.TX)
    assert (r.RetData.azimuth, r.RetData.elevation) == pytest.approx((30, 10), abs=1.0)
