"""Fast beam switching on the dual-polarisation box through the service: the support gate
(firmware, then the FPGA asked once and kept), the lazily made manager, and the in-memory
editing of the angle and gain tables, which never talks to the box."""

import pickle

import pytest

from qrncore.VKLPublic import RetCode, RFMode
from qrncore.VKLCommService import _webConn
from qrncore.VKLUtils import RetType
from qrncore.vkldev.DevWavixDuo import BeamMode, WavixDuo

from helpers.duo import DUO_TYPE, SN, make_service

EDITS = [
    ("getFastBeamPattern", (7,)),
    ("getFastBeamGain", (RFMode.TX, 7)),
    ("setFastBeamGain", (RFMode.TX, 7, True, 1, 2)),
    ("setFastBeamPatternThetaPhi", (7, 28000000, 10, 0)),
    ("setFastBeamPatternAzEl", (7, 28000000, 10, 5)),
]


@pytest.mark.parametrize("op, args", EDITS)
@pytest.mark.parametrize("fw, fpga, sent", [
    ("1.0.0.1", "0.2.4.4", []),                # the firmware decides first
    ("1.0.0.2", "0.2.4.3", ["FPGA_VER?"]),
])
def test_gate_refuses_old_boxes_without_making_the_manager(workdir, box, op, args, fw, fpga,
                                                           sent):
    box.set_fw(fw)
    box.set_fpga(fpga)
    svc = make_service(box)
    dev = svc._QRNCoreService__deviceList[SN]
    r = getattr(svc, op)(SN, *args)
    assert r.RetCode is RetCode.ERROR_FW_NOT_SUPPORT
    assert ("FPGA" if sent else "FW") in r.RetMsg
    assert getattr(svc, op)(SN, *args).RetCode is RetCode.ERROR_FW_NOT_SUPPORT
    assert box.commands == sent  # the FPGA version is asked once and kept
    assert dev._beam_pattern_mgr is None


def test_gate_wrapper_of_the_class(workdir, box):
    box.set_fpga("0.2.4.3")
    svc = make_service(box)
    dev = svc._QRNCoreService__deviceList[SN]

    def edit(self, value):
        """Edits."""
        return RetType(data=value)

    wrapped = WavixDuo._check_FBS_support(edit)
    assert (wrapped.__name__, wrapped.__doc__) == ("edit", "Edits.")
    assert wrapped(dev, 3).RetCode is RetCode.ERROR_FW_NOT_SUPPORT
    box.set_fpga("0.2.4.4")
    svc.DeInitDev(SN)
    assert svc.initDev(SN, box.address, DUO_TYPE).RetCode is RetCode.OK
    assert wrapped(svc._QRNCoreService__deviceList[SN], 3).RetData == 3


def test_gate_passes_at_the_minimum_versions(svc, box, dev):
    assert svc.getFastBeamPattern(SN, 511).RetCode is RetCode.OK
    assert svc.getFastBeamPattern(SN, 0).RetCode is RetCode.OK
    assert box.commands == ["FPGA_VER?"]


def test_manager_is_made_on_first_use_and_kept(svc, box, dev):
    assert dev._beam_pattern_mgr is None
    assert svc.getFastParallelMode(SN).RetData is False
    assert svc.eraseFastBeamConfig(SN).RetCode is RetCode.OK
    assert dev._beam_pattern_mgr is None
    first = svc.getFastBeamPattern(SN, 3).RetData
    mgr = dev.beam_pattern_mgr
    assert type(mgr).__name__ == "WavixDuoBeamSetManager" and dev.beam_pattern_mgr is mgr
    assert svc.getFastBeamPattern(SN, 3).RetData is first  # the stored record itself
    assert dev._create_beam_pattern_mgr() is not mgr and dev.beam_pattern_mgr is mgr


def test_editing_changes_the_stored_entries_and_sends_nothing(svc, box, dev):
    r = svc.setFastBeamPatternAzEl(SN, 5, 27000000, 30, -10)
    assert r.RetCode is RetCode.OK
    entry = svc.getFastBeamPattern(SN, 5).RetData
    assert r.RetData is entry
    assert (entry.mode, entry.freq, entry.theta_phi_deg) == (BeamMode.AZ_EL, 27000000.0, None)
    assert tuple(entry.az_el_deg) == (30.0, -10.0)
    r = svc.setFastBeamPatternThetaPhi(SN, 5, 26000000, 20, 90)
    assert r.RetCode is RetCode.OK and entry.az_el_deg is None
    assert (entry.mode, tuple(entry.theta_phi_deg)) == (BeamMode.THETA_PHI, (20.0, 90.0))
    r = svc.setFastBeamGain(SN, 1, 63, "on", 2.7, 3)  # RFMode by value, enable by truth
    assert r.RetCode is RetCode.OK
    gain = svc.getFastBeamGain(SN, RFMode.RX, 63).RetData
    assert r.RetData is gain
    assert (gain.enable, gain.com_gain_db, gain.ele_gain_db) == (True, 2.0, 3)
    assert box.commands == ["FPGA_VER?"]


@pytest.mark.parametrize("op, args, code, msg", [
    ("getFastBeamPattern", (512,), RetCode.ERROR_BF_BEAM, "Invalid FBS beam id: 512"),
    ("getFastBeamPattern", (-1,), RetCode.ERROR_BF_BEAM, "Invalid FBS beam id: -1"),
    ("getFastBeamGain", (RFMode.RX, 64), RetCode.ERROR_BF_GAIN, "Invalid TDBS beam id: 64"),
    ("setFastBeamPatternThetaPhi", (0, 29000001, 0, 0), RetCode.ERROR_BF_BEAM,
     "Invalid RF frequency: 29000001.0 kHz (valid range: 26000000-29000000 kHz)"),
    ("setFastBeamPatternThetaPhi", (0, 28000000, -0.5, 0), RetCode.ERROR_BF_BEAM,
     "Invalid theta angle: -0.5 (max theta="),
    ("setFastBeamPatternAzEl", (0, 29000001, 0, 0), RetCode.ERROR_BF_BEAM, "Frequency must be "),
    ("setFastBeamPatternAzEl", (0, 28000000, 61, 0), RetCode.ERROR_BF_BEAM,
     "Azimuth must be -60 to 60, got 61.0"),
    ("setFastBeamGain", (RFMode.TX, 0, True, 7), RetCode.ERROR_BF_GAIN,
     "Com gain must be 0-5, got 7.0"),
])
def test_editing_refusals_keep_the_entry(svc, dev, op, args, code, msg):
    before = [repr(svc.getFastBeamPattern(SN, 0).RetData),
              repr(svc.getFastBeamGain(SN, RFMode.TX, 0).RetData)]
    r = getattr(svc, op)(SN, *args)
    assert r.RetCode is code and r.RetMsg.startswith(msg)
    assert [repr(svc.getFastBeamPattern(SN, 0).RetData),
            repr(svc.getFastBeamGain(SN, RFMode.TX, 0).RetData)] == before


def test_editing_argument_kinds(dev):
    with pytest.raises(TypeError):
        dev.setFastBeamGain(RFMode.TX, "1", True)
    with pytest.raises(TypeError):
        dev.setFastBeamPatternAzEl(1, "28000000", 0, 0)
    with pytest.raises(ValueError):
        dev.getFastBeamGain(5, 0)
    assert dev.getFastBeamPattern(2.7).RetData.config_id == 2


def test_external_control_stops_the_setters_but_not_the_getters(svc, box, dev):
    assert svc.setFastParallelMode(SN, True).RetCode is RetCode.OK
    for op, args in EDITS[2:]:
        r = getattr(svc, op)(SN, *args)
        assert r.RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT
    assert svc.getFastBeamPattern(SN, 7).RetCode is RetCode.OK
    assert svc.getFastBeamGain(SN, RFMode.TX, 7).RetData.enable is False


def test_a_new_object_on_an_externally_controlled_box_learns_it(workdir, box):
    box.set_ext_ctrl(True)
    svc = make_service(box)
    assert svc.getFastParallelMode(SN).RetData is True
    r = svc.setFastBeamGain(SN, RFMode.TX, 0, True)
    assert r.RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT


def test_web_mode_reads_serialised_entries():
    replies = {"FW_VER?": "1.0.0.2", "FPGA_VER?": "0.2.4.4"}

    def host(sn, cmd, rsp):
        return RetType(data=replies[cmd.strip()])

    d = WavixDuo(SN, "", DUO_TYPE, _webConn(SN, host, "client"))
    assert d.getFastBeamPattern(7).RetData == {"config_id": 7, "freq": 28000000.0,
                                               "theta": 0, "phi": 0}
    assert d.getFastBeamGain(RFMode.TX, 7).RetData == {"config_id": 7, "enable": False,
                                                       "ele_gain_db": 0, "com_gain_db": 0.0}
    assert d.setFastBeamPatternAzEl(5, 27000000, 30, -10).RetCode is RetCode.OK
    assert d.getFastBeamPattern(5).RetData == {"config_id": 5, "freq": 27000000.0,
                                               "az": 30.0, "el": -10.0}


def test_pickles_with_the_manager_entries(svc, box, dev):
    assert svc.setFastBeamPatternAzEl(SN, 5, 27000000, 30, -10).RetCode is RetCode.OK
    dev.connection = None  # a local connection does not pickle
    box.clear_commands()
    c = pickle.loads(pickle.dumps(dev))
    assert box.commands == []
    assert tuple(c.beam_pattern_mgr.getFBSBeamPattern(5).RetData.az_el_deg) == (30.0, -10.0)
    assert c.beam_pattern_mgr is not dev.beam_pattern_mgr


# ---- pattern store and fast parallel mode on the wire ---------------------------------------

BRACKET = ["BEAM_PATTERN_STORE_EN 1", "BEAM_PATTERN_ERASE", "BEAM_PATTERN_STORE_EN 0",
           "BEAM_PATTERN_APPLY_BFIC"]


@pytest.mark.parametrize("fault, code, sent", [
    (None, RetCode.OK, BRACKET),
    # A failing opening step: no erase, but the store is still closed and applied.
    ("BEAM_PATTERN_STORE_EN", None, [BRACKET[0]] + BRACKET[2:]),
    ("BEAM_PATTERN_ERASE", None, BRACKET),
])
def test_erase_runs_the_storage_bracket(svc, box, fault, code, sent):
    from qrncore.sim import TcpReply
    if fault:
        box.set_fault(fault, TcpReply.refusal(), nth=1)
    r = svc.eraseFastBeamConfig(SN)
    assert r.RetCode is code if code else r.RetCode is not RetCode.OK
    assert box.commands == sent
    assert box.store_enabled is False and box.applies == 1


def test_fast_parallel_mode_on_the_wire(svc, box, dev):
    assert svc.setFastParallelMode(SN, 5).RetCode is RetCode.OK
    assert box.commands == ["ExtCtrl_EN 1,0"] and box.ext_ctrl and dev.external_control_enabled
    assert svc.getFastParallelMode(SN).RetData is True
    assert svc.setFastParallelMode(SN, False).RetCode is RetCode.OK
    assert not box.ext_ctrl and not dev.external_control_enabled


def test_simulated_store_keeps_pairs_only_while_storage_is_on(dev, box):
    pair = "0,0,1,28000000000,0,0,28000000000,10,90"
    assert dev._setBeamPatternStoreFBS(pair).RetCode is not RetCode.OK  # storage off
    assert dev._setBeamPatternEnable("1").RetCode is RetCode.OK
    assert dev._setBeamPatternStoreFBS(pair).RetCode is RetCode.OK
    assert dev._setBeamPatternStoreFBS("0,256,2,1,0,0,1,0,0").RetCode is not RetCode.OK
    assert dev._setBeamPatternStoreTDBS("0,2,31,2,1,3,13,0,13,13").RetCode is RetCode.OK
    assert dev._setBeamPatternStoreTDBS("0,3,0,1,1,3,13,0,13,13").RetCode is not RetCode.OK
    assert dev._applyBeamPatternToBFIC().RetCode is RetCode.OK
    assert box.applied == ["BEAM_PATTERN_STORE_FBS_BEAM " + pair,
                           "BEAM_PATTERN_STORE_TDBS_BEAM 0,2,31,2,1,3,13,0,13,13"]
    assert dev._eraseBeamPattern().RetCode is RetCode.OK
    assert box.stored == [] and box.erases == 1 and len(box.applied) == 2
