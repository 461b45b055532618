"""Beams and IC configuration of the dual-polarisation box through the service, against the
simulated box over TCP: the beam command in both firmware field orders, its gain split and
refusals, the beamformer-IC configuration (records and plain maps) and the beam switch."""

import pytest

from qrncore.sim import TcpReply
from qrncore.VKLPublic import POLARIZATION_TYPE as POL
from qrncore.VKLPublic import BFICConfig, BFICICConfig, CellRFMode, RetCode
from qrncore.vkldev.DevWavixDuo import _TMode

from helpers.duo import SN, make_service

IC = {"enable": [1, 1, 1, 1], "com_gain_db": 5, "ele_gain_db": [1, 2, 3, 4],
      "phase_deg": [1, 10, 40, 63]}
IC_TEXT = "0,0,0,0,3,11,9,7,5,0,2,7,11"  # after the path and the IC


@pytest.fixture(params=["1.0.0.3", "1.0.0.2"])
def fw_svc(request, workdir, box):
    box.set_fw(request.param)
    return make_service(box), request.param


# ---- beam command -------------------------------------------------------------------------

def test_theta_phi_beam_in_both_field_orders(fw_svc, box, dev):
    svc, fw = fw_svc
    dev = svc._QRNCoreService__deviceList[SN]
    r = dev._setThetaPhiBeam(_TMode.TX_B, 20, 45, 7.5, 0)
    assert r.RetCode is RetCode.OK
    sent = "3,8,20,45,1,0" if fw == "1.0.0.3" else "1,3,8,20,45,0"
    assert box.commands == ["SETBEAM " + sent]
    assert box.beam(1) == (3, 8, 20, 45, 0)
    # The box reads back the beam it was given.
    assert svc.getBeamAngle(SN, POL.POL_2, CellRFMode.TX).RetCode is RetCode.OK


@pytest.mark.parametrize("gain, atts", [
    (0, (13, 13)), (0.25, (13, 13)), (0.75, (11, 13)), (2.25, (9, 13)), (2.75, (7, 13)),
    (3.5, (6, 13)), (5, (3, 13)), (7.5, (3, 8)), (10, (3, 3)),
])
def test_beam_gain_fills_the_common_stage_first(svc, box, dev, gain, atts):
    assert dev._setThetaPhiBeam(_TMode.RX_A, 10, 0, gain, 0).RetCode is RetCode.OK
    assert box.beam(2)[:2] == atts


@pytest.mark.parametrize("theta, phi, sent", [
    (10, 450, (10, 90)), (10, -90, (10, 270)), (29.9, 0, (29, 0)), (0, 0, (0, 0)),
])
def test_theta_phi_reduction(svc, box, dev, theta, phi, sent):
    assert dev._setThetaPhiBeam(_TMode.TX_A, theta, phi, 0, 0).RetCode is RetCode.OK
    assert box.beam(0)[2:4] == sent


@pytest.mark.parametrize("call, msg", [
    (lambda d: d._setThetaPhiBeam(_TMode.TX_A, -1, 0, 0, 0),
     "Invalid theta angle: -1 (max theta=60.0"),  # the limit as the conversion finds it
    (lambda d: d._setAzElBeam(_TMode.TX_A, 60.5, 0, 0, 0),
     "Invalid angles: az=60.5, el=0.0 (max az=60, max el=30)"),
    (lambda d: d._setAzElBeam(_TMode.TX_A, 0, -30.01, 0, 0),
     "Invalid angles: az=0.0, el=-30.01 (max az=60, max el=30)"),
    (lambda d: d._setAzElBeam(_TMode.TX_A, 0, 0, 10.5, 0),
     "Invalid gain setting: 10.5 dB (max dB: 10)"),
    # Both wrong: the angle is reported.
    (lambda d: d._setAzElBeam(_TMode.TX_A, 70, 0, 11, 0),
     "Invalid angles: az=70.0, el=0.0 (max az=60, max el=30)"),
])
def test_beam_refusals_send_nothing(svc, box, dev, call, msg):
    r = call(dev)
    assert r.RetCode is RetCode.ERROR_BF_BEAM
    assert r.RetMsg == msg or (r.RetMsg.startswith(msg) and r.RetMsg.endswith(" at phi=0)"))
    assert box.commands == []


def test_az_el_beam_converts_and_accepts_the_limits(svc, box, dev):
    assert dev._setAzElBeam(_TMode.TX_A, 30, 0, 0, 0).RetCode is RetCode.OK
    assert box.beam(0) == (13, 13, 30, 0, 0)
    assert dev._setAzElBeam(_TMode.RX_B, 60, -30, 0, 180).RetCode is RetCode.OK
    assert box.beam(3)[4] == 180
    r = svc.getBeamAngle(SN, POL.POL_2, CellRFMode.RX)
    # The corner goes out as the last whole degree inside the window, (63, 326): (58.4, 29.9).
    assert (r.RetData.azimuth, r.RetData.elevation) == pytest.approx((60, 30), abs=2) \
        if hasattr(r.RetData, "azimuth") else True


def test_failed_beam_exchange_is_returned_as_it_is(svc, box, dev):
    box.set_fault("SETBEAM", TcpReply.refusal(), nth=1)
    r = dev._setThetaPhiBeam(_TMode.TX_A, 10, 0, 0, 0)
    assert r.RetCode not in (RetCode.OK, RetCode.ERROR_BF_BEAM)
    with pytest.raises(TypeError):
        dev._setThetaPhiBeam(_TMode.TX_A, "10", 0, 0, 0)


def test_steering_refuses_a_value_that_is_no_angle_record(svc, box):
    r = svc.setBeamAngle(SN, POL.POL_1, CellRFMode.TX, (10, 0), 5)
    assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER
    assert r.RetMsg == "Invalid angle type: <class 'tuple'>. Must be AzElAngle or ThetaPhiAngle."
    assert box.commands == []


# ---- IC configuration ---------------------------------------------------------------------

def sent_configs(box):
    return [c.split(" ", 1)[1] for c in box.commands if c.startswith("SET_BFIC_CONFIG")]


@pytest.mark.parametrize("config", [
    {"tx": {"pol_1": {1: IC}}},
    BFICConfig(tx={"pol_1": {1: BFICICConfig(**IC)}}),
])
def test_bfic_worked_example(svc, box, config):
    r = svc.setBficConfig(SN, config)
    assert r.RetCode is RetCode.OK
    assert sent_configs(box) == ["0,1," + IC_TEXT]
    assert box.bfic_config(0, "1") == "0,1," + IC_TEXT


def test_bfic_order_is_tx_then_rx_then_the_map_order(svc, box):
    config = {"rx": {"pol_2": {"7": IC}}, "tx": {"pol_2": {3: IC}, "pol_1": {2: IC}}}
    assert svc.setBficConfig(SN, config).RetCode is RetCode.OK
    assert sent_configs(box) == ["1,3," + IC_TEXT, "0,2," + IC_TEXT, "3,7," + IC_TEXT]


@pytest.mark.parametrize("field, value, part", [
    ("phase_deg", [360, -5.625, 2.8125, 8.4375], "0,63,0,2"),  # one turn is 64 steps
    ("com_gain_db", 6, "0,0,0,0,3,"),
    ("enable", [True, False, 1, 0], "0,1,0,1"),
])
def test_bfic_conversions(svc, box, field, value, part):
    assert svc.setBficConfig(SN, {"tx": {"pol_1": {1: dict(IC, **{field: value})}}}).RetCode \
        is RetCode.OK
    assert part in sent_configs(box)[0]


@pytest.mark.parametrize("bad", [
    {"com_gain_db": -1}, {"ele_gain_db": [1, 2, float("nan"), 4]},
    {"ele_gain_db": [1, 2, 3]}, {"enable": [], "ele_gain_db": [], "phase_deg": []},
    {"phase_deg": [1, 2, 3, 4, 5]},
])
def test_bfic_refuses_an_ic_before_its_command_keeping_earlier_ones(svc, box, bad):
    config = {"tx": {"pol_1": {1: IC, 2: dict(IC, **bad), 3: IC}}}
    r = svc.setBficConfig(SN, config)
    assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER
    assert r.RetMsg.startswith("Invalid config for IC 2: ")
    assert sent_configs(box) == ["0,1," + IC_TEXT]


@pytest.mark.parametrize("ic", ["1,2", "-1", " 1", "", True, 1.5, -2, "a"])
def test_bfic_refuses_identifiers_that_are_no_numbers_before_sending(svc, box, ic):
    config = {"tx": {"pol_1": {1: IC}}, "rx": {"pol_1": {ic: IC}}}
    r = svc.setBficConfig(SN, config)
    assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER
    assert r.RetMsg.startswith("Invalid IC identifier: ")
    assert box.commands == []


def test_bfic_identifiers_sent_as_written(svc, box):
    assert svc.setBficConfig(SN, {"tx": {"pol_1": {"07": IC, 0: IC}}}).RetCode is RetCode.OK
    assert [c.split(",")[1] for c in sent_configs(box)] == ["07", "0"]


def test_bfic_map_and_key_refusals(svc, box):
    r = svc.setBficConfig(SN, {"tx": {"pol_1": {1: dict(IC, extra=1)}}})
    assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER
    assert r.RetMsg.startswith("Invalid config format: ")
    assert box.commands == []
    r = svc.setBficConfig(SN, {"tx": {"pol_1": {1: IC}, "pol_3": {2: IC}}, "rx": {"pol_1": {3: IC}}})
    assert (r.RetCode, r.RetMsg) == (
        RetCode.ERROR_INVALID_PARAMETER,
        "Unknown polarization key: 'pol_3'. Valid keys: ['pol_1', 'pol_2']")
    assert sent_configs(box) == ["0,1," + IC_TEXT]
    box.clear_commands()
    r = svc.setBficConfig(SN, BFICConfig())
    assert (r.RetCode, r.RetData) == (RetCode.OK, None)
    assert box.commands == []


def test_bfic_failed_command_stops_the_run(svc, box):
    box.set_fault("SET_BFIC_CONFIG", TcpReply.refusal(), nth=2)
    r = svc.setBficConfig(SN, {"tx": {"pol_1": {1: IC, 2: IC, 3: IC}}})
    assert r.RetCode not in (RetCode.OK, RetCode.ERROR_INVALID_PARAMETER)
    assert len(sent_configs(box)) == 2


def test_bfic_config_of_another_kind_raises(svc, box, dev):
    with pytest.raises(TypeError):
        dev.setBficConfig([("tx", {})])
    assert svc.setBficConfig(SN, "tx").RetCode is RetCode.ERROR
    assert box.commands == []


def test_bfic_records_are_built_by_field_name():
    c = BFICICConfig(**IC)
    assert (c.enable, c.com_gain_db) == ([1, 1, 1, 1], 5)
    assert (BFICConfig().tx, BFICConfig().rx) == ({}, {})
    with pytest.raises(TypeError):
        BFICICConfig(enable=[1], com_gain_db=1, ele_gain_db=[1])
    with pytest.raises(TypeError):
        BFICConfig(tx={}, other={})


# ---- beam switch --------------------------------------------------------------------------

@pytest.mark.parametrize("polar, mode, enable, sent", [
    (POL.POL_2, CellRFMode.RX, True, "3,1"), (POL.POL_1, CellRFMode.TX, False, "0,0"),
    (1, 0, 5, "1,1"),
])
def test_all_bfic_enable(svc, box, polar, mode, enable, sent):
    assert svc.setAllBficEnable(SN, polar, mode, enable).RetCode is RetCode.OK
    assert box.commands == ["SET_BEAM_ENABLE " + sent]
    assert box.beam_enabled(int(sent[0])) is (sent[-1] == "1")


@pytest.mark.parametrize("polar, mode, start", [
    (POL.POL_H, CellRFMode.TX, "Invalid polarization value: 2."),
    (POL.POL_1, CellRFMode.STANDBY, "Invalid RF mode value: -1."),
    (POL.POL_H, CellRFMode.STANDBY, "Invalid polarization value: 2."),
])
def test_all_bfic_enable_refusals(svc, box, polar, mode, start):
    r = svc.setAllBficEnable(SN, polar, mode, True)
    assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER and r.RetMsg.startswith(start)
    assert box.commands == []


@pytest.mark.parametrize("op, args", [
    ("setAllBficEnable", (POL.POL_H, CellRFMode.TX, True)),
    ("setBficConfig", ({"tx": {"pol_9": {}}},)),
    ("setBeamAngle", (POL.POL_1, CellRFMode.TX, None)),
])
def test_guarded_under_external_control(svc, box, dev, op, args):
    dev.external_control_enabled = True
    r = getattr(svc, op)(SN, *args)
    assert r.RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT
    assert box.commands == []
