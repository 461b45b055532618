"""Fast beam switching of the dual-polarisation box through the service, against the
simulated box over TCP: the full sync (324 commands, markers, Hz, attenuations), its
refusals and failing stores, and the import of a whole configuration (all or nothing in
memory)."""

import math

import pytest

from qrncore.sim import TcpReply
from qrncore.VKLPublic import AzElAngle, RetCode, RFMode

from helpers.duo import SN, make_service

ON, ERASE, OFF, APPLY = ("BEAM_PATTERN_STORE_EN 1", "BEAM_PATTERN_ERASE",
                         "BEAM_PATTERN_STORE_EN 0", "BEAM_PATTERN_APPLY_BFIC")
DEFAULT_BEAM = "28000000000,0,0"
DEFAULT_GAIN = "0,10,10"


@pytest.fixture
def fbs_svc(svc, box):
    """The service once the gate has asked the box's FPGA version (it is kept), so the box's
    log holds only what the operation under test sends."""
    assert svc.getFastBeamPattern(SN, 0).RetCode is RetCode.OK
    box.clear_commands()
    return svc


def stores(cmds, name):
    return [c.split(" ", 1)[1] for c in cmds if c.startswith(name + " ")]


def test_a_full_sync_of_the_default_tables(fbs_svc, box):
    svc = fbs_svc
    r = svc.syncFastBeamConfig(SN)
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    cmds = box.commands
    assert len(cmds) == 324
    assert cmds[:2] == [ON, ERASE] and cmds[-2:] == [OFF, APPLY]
    fbs = stores(cmds, "BEAM_PATTERN_STORE_FBS_BEAM")
    tdbs = stores(cmds, "BEAM_PATTERN_STORE_TDBS_BEAM")
    assert cmds[2:258] == ["BEAM_PATTERN_STORE_FBS_BEAM " + p for p in fbs]
    assert fbs == [f"0,{k},{1 if k == 0 else 2 if k == 255 else 0},{DEFAULT_BEAM},{DEFAULT_BEAM}"
                   for k in range(256)]
    assert tdbs == [f"0,{m},{k},{1 if k == 0 else 2 if k == 31 else 0},{DEFAULT_GAIN},{DEFAULT_GAIN}"
                    for m in (1, 2) for k in range(32)]
    assert box.applied == cmds[2:322] and not box.store_enabled


def test_edited_entries_are_sent_as_the_device_takes_them(fbs_svc, box, dev):
    svc = fbs_svc
    assert svc.setFastBeamPatternThetaPhi(SN, 0, 27000000.5, 10.9, 20.7).RetCode is RetCode.OK
    assert svc.setFastBeamPatternAzEl(SN, 1, 26000000, 30, -10).RetCode is RetCode.OK
    assert svc.setFastBeamGain(SN, RFMode.RX, 63, True, 1, 4).RetCode is RetCode.OK
    assert svc.syncFastBeamConfig(SN).RetCode is RetCode.OK
    # The direction (sin az cos el, sin el, cos az cos el): theta from boresight, phi from
    # the horizontal axis.
    az, el = math.radians(30), math.radians(-10)
    x, y, z = math.sin(az) * math.cos(el), math.sin(el), math.cos(az) * math.cos(el)
    theta, phi = math.degrees(math.acos(z)), math.degrees(math.atan2(y, x))
    fbs = stores(box.commands, "BEAM_PATTERN_STORE_FBS_BEAM")
    # phi goes out in 0..359, as a theta/phi steer sends it (-19 as 341).
    assert fbs[0] == f"0,0,1,27000000500,10,20,26000000000,{int(theta)},{int(phi) % 360}"
    tdbs = stores(box.commands, "BEAM_PATTERN_STORE_TDBS_BEAM")
    # RX pair 31: beam 62 as created, beam 63 enabled with 4 dB and 1 dB of attenuation.
    assert tdbs[-1] == f"0,2,31,2,{DEFAULT_GAIN},1,8,2"


@pytest.mark.parametrize("nth, name, stores_sent", [
    (3, "BEAM_PATTERN_STORE_FBS_BEAM", 3),
    (6, "BEAM_PATTERN_STORE_TDBS_BEAM", 256 + 6),
])
def test_a_failing_store_closes_and_applies_and_sends_nothing_after(fbs_svc, box, nth, name,
                                                                    stores_sent):
    svc = fbs_svc
    box.set_fault(name, TcpReply.refusal(), nth)
    r = svc.syncFastBeamConfig(SN)
    assert r.RetCode is RetCode.ERROR_SEND_CMD
    cmds = box.commands
    assert len(cmds) == 2 + stores_sent + 2
    assert cmds[-2:] == [OFF, APPLY] and cmds[-3].startswith(name)


def test_under_external_control_the_box_gets_nothing_at_all(fbs_svc, box):
    svc = fbs_svc
    assert svc.setFastParallelMode(SN, True).RetCode is RetCode.OK
    box.clear_commands()
    for call in (lambda: svc.syncFastBeamConfig(SN),
                 lambda: svc.setFastBeamConfig(SN, {"phase": {}, "tx_gain": {}, "rx_gain": {}})):
        r = call()
        assert (r.RetCode, r.RetMsg) == (
            RetCode.ERROR_METHOD_NOT_SUPPORT,
            "External control is enabled. Operation is not supported while external control "
            "is active.")
    assert box.commands == [] and box.erases == 0


@pytest.mark.parametrize("fw, fpga", [("1.0.0.1", "0.2.4.4"), ("1.0.0.2", "0.2.4.3")])
def test_the_gate_refuses_the_upload_on_old_boxes(workdir, box, fw, fpga):
    box.set_fw(fw)
    box.set_fpga(fpga)
    svc = make_service(box)
    for op, args in (("syncFastBeamConfig", ()), ("setFastBeamConfig", ({},))):
        assert getattr(svc, op)(SN, *args).RetCode is RetCode.ERROR_FW_NOT_SUPPORT
    assert [c for c in box.commands if not c.startswith("FPGA_VER?")] == []


def test_an_entry_that_cannot_be_encoded_stops_the_sync_before_the_erase(fbs_svc, box, dev):
    svc = fbs_svc
    dev.beam_pattern_mgr.getFBSBeamPattern(300).RetData.theta_phi_deg = None
    r = svc.syncFastBeamConfig(SN)
    assert r.RetCode is RetCode.ERROR
    assert box.commands == [] and box.erases == 0


CONFIG = {
    "phase": {"0": {"rf_mhz": 28000, "theta": 10, "phi": 20},
              "1": {"rf_mhz": "27000.5", "az": 30, "el": -10}},
    "tx_gain": {0: {"enable": 1, "com": 1, "ele": 2}},
    "rx_gain": {"1": {"enable": 0, "com": 2.9, "ele": 4}},
}


def test_a_whole_configuration_is_set_then_synced(fbs_svc, box, dev):
    svc = fbs_svc
    r = svc.setFastBeamConfig(SN, CONFIG)
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    mgr = dev.beam_pattern_mgr
    a1 = mgr.getFBSBeamPattern(1).RetData
    assert (a1.freq, a1.az_el_deg) == (27000500.0, AzElAngle(30.0, -10.0))
    g = mgr.getTDBSBeamPattern(RFMode.RX, 1).RetData
    assert (g.enable, g.com_gain_db, g.ele_gain_db) == (False, 2.0, 4)
    assert len(box.commands) == 324 and box.erases == 1


@pytest.mark.parametrize("data, code, msg", [
    (dict(CONFIG, phase={"0": {"rf_mhz": 28000, "theta": 10, "phi": 20},
                         "1": {"rf_mhz": 30000, "az": 1, "el": 1}}),
     RetCode.ERROR, "Failed to set FBS config for beam_id 1: Frequency must be "
                    "26000000-29000000 kHz, got 30000000.0"),
    (dict(CONFIG, phase={"0": {"rf_mhz": 28000, "theta": 10, "phi": 20},
                         "512": {"rf_mhz": 28000, "theta": 1, "phi": 1}}),
     RetCode.ERROR, "Failed to set FBS config for beam_id 512: Invalid FBS beam id: 512"),
    (dict(CONFIG, rx_gain={64: {"enable": 1, "com": 1, "ele": 1}}),
     RetCode.ERROR_BF_GAIN, "Invalid TDBS beam id: 64"),
    (dict(CONFIG, tx_gain={0: {"enable": 1, "com": 1, "ele": 2}, 3: {"enable": 1, "com": 2}}),
     RetCode.ERROR_INVALID_PARAMETER,
     "Invalid TDBS config for rf_mode TX, beam_id 3: {'enable': 1, 'com': 2}. Must include "
     "'enable', 'com', and 'ele' keys."),
    ({"phase": {}, "tx_gain": {}}, RetCode.ERROR_INVALID_PARAMETER,
     "FBS config must contain rx_gain."),
])
def test_a_failing_entry_leaves_every_table_as_it_was(fbs_svc, box, dev, data, code, msg):
    svc = fbs_svc
    mgr = dev.beam_pattern_mgr
    before = ([mgr.serializeFBS(i).RetData for i in range(512)],
              [mgr.serializeTDBS(m, i).RetData for m in (RFMode.TX, RFMode.RX) for i in range(64)])
    r = svc.setFastBeamConfig(SN, data)
    assert (r.RetCode, r.RetMsg) == (code, msg)
    after = ([mgr.serializeFBS(i).RetData for i in range(512)],
             [mgr.serializeTDBS(m, i).RetData for m in (RFMode.TX, RFMode.RX) for i in range(64)])
    assert after == before
    assert box.commands == []


def test_a_raising_entry_is_undone_too(fbs_svc, box, dev):
    svc = fbs_svc
    entry = dev.beam_pattern_mgr.getFBSBeamPattern(0).RetData
    r = svc.setFastBeamConfig(SN, dict(CONFIG, rx_gain={"x": {"enable": 1, "com": 1, "ele": 1}}))
    assert r.RetCode is RetCode.ERROR  # the facade's answer to a raised error
    assert (entry.freq, entry.theta_phi_deg.theta) == (28000000.0, 0)
    assert box.commands == []
