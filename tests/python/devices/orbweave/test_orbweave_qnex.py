"""The slot tile through the service against the simulated tile on loopback: construction and
slot start-up, slot masks and per-slot modes, frequency and the built-in table, beams and
slot switches, fast parallel mode, reference clock and LO with the poll table under an
injected sleep and clock, attenuations, and pickling."""

import logging
import pickle

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import TcpReply
from qrncore.VKLPublic import POLARIZATION as POL
from qrncore.VKLPublic import UD_PLO, UD_REF, CellRFMode, RetCode
from qrncore.vkldev.DevOrbweaveCell import OrbweaveCell, OrbweaveCellQnex, Slots

from helpers.orbweave import QNEX_SN as SN
from helpers.orbweave import QNEX_TYPE as TYPE

TX, RX, STANDBY = CellRFMode.TX, CellRFMode.RX, CellRFMode.STANDBY


def build(qtile):
    s = QRNCoreService()
    return s, s.initDev(SN, qtile.address, TYPE)


def dev(svc):
    return svc._QRNCoreService__deviceList[SN]


class Clock:
    """The wait's sleep and monotonic clock: sleeping moves the clock, nothing waits; each
    reading may add `per_read` (a device whose polls take that long)."""

    def __init__(self, per_read=0.0):
        self.now = 100.0
        self.per_read = per_read
        self.sleeps = []

    def sleep(self, s):
        self.sleeps.append(s)
        self.now += s

    def clock(self):
        self.now += self.per_read
        return self.now


# ---- construction and start-up ------------------------------------------------------------------

def test_construction_and_start_up_on_the_wire(workdir, qtile):
    svc, r = build(qtile)
    assert r.RetCode is RetCode.OK, r.RetMsg
    assert qtile.commands == ["FW_VER?", "QUERY_TDD 15", "INIT 15", "TDD 0,0,15"]
    d = dev(svc)
    assert type(d) is OrbweaveCellQnex and isinstance(d, OrbweaveCell)
    assert svc.getInitStatus(SN).RetData == [1, 2, 3, 4]
    assert svc.getFrequencyList(SN).RetData == [26.5, 28, 29.5]
    assert svc.getOperatingFreq(SN).RetData == 28
    assert d._rf_mode_list == [] and d._rf_mode is STANDBY
    assert d._cali_tbl == {"theta_max": 60}
    assert qtile.slot_modes == [0, 0, 0, 0]
    assert svc.getDeviceConnection(SN).RetData._TCPConn__TIMEOUT == 20
    assert "INIT" in str(d._cmd_list["_initBFRed"]) and "INIT 0" in str(d._cmd_list["_initBF"])
    with pytest.raises(TypeError):
        OrbweaveCellQnex(SN, qtile.address, TYPE, connection=None)


@pytest.mark.parametrize("errors,slots,sent,data,tdd,warn", [
    (0, None, "INIT 15", [1, 2, 3, 4], "TDD 0,0,15", False),
    (5, None, "INIT 15", [2, 4], "TDD 0,0,10", True),
    (16 + 1, None, "INIT 15", [2, 3, 4], "TDD 0,0,14", True),   # a bit outside the request
    (4, [1, 2], "INIT 3", [1, 2], None, False),                  # the same slots came up
    (0, [3, 1], "INIT 5", [1, 3], None, False),
    (0, [], "INIT 0", [], None, False),
])
def test_slot_initialisation(qsvc, qtile, caplog, errors, slots, sent, data, tdd, warn):
    qtile.set_init_errors(errors)
    with caplog.at_level(logging.WARNING):
        r = qsvc._instanceInit(SN) if slots is None else qsvc._initBF(SN, slots)
    assert r.RetCode is RetCode.OK, r.RetMsg
    assert qtile.commands == [sent] + ([tdd] if tdd else [])
    assert qsvc.getInitStatus(SN).RetData == data
    warned = [rec.getMessage() for rec in caplog.records if "but only init slots" in rec.getMessage()]
    assert warned == ([f"Assign slots: [1, 2, 3, 4], but only init slots: {data}"] if warn else [])


def test_slot_initialisation_failures(qsvc, qtile):
    qtile.set_init_errors(15)
    r = qsvc._instanceInit(SN)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_INIT_OBJECT, "all slots init failed")
    assert qtile.commands == ["INIT 15"]
    assert qsvc.getInitStatus(SN).RetData == []
    qtile.set_init_errors(0)
    assert qsvc._initBF(SN, [2]).RetData == [2]
    qtile.set_fault("INIT", TcpReply.refusal(), once=True)
    assert qsvc._initBF(SN).RetCode is not RetCode.OK
    assert qsvc.getInitStatus(SN).RetData == [2]
    qtile.clear_commands()
    assert qsvc._initBF(SN, (1, 2)).RetCode is RetCode.ERROR   # a tuple is no slot list
    assert qtile.commands == []


def test_a_start_up_without_slots_can_be_run_again(workdir, qtile):
    qtile.set_init_errors(15)
    svc, r = build(qtile)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_INIT_OBJECT, "all slots init failed")
    assert qtile.commands == ["FW_VER?", "QUERY_TDD 15", "INIT 15"]
    assert svc.getInitStatus(SN).RetData == []          # the device stays registered
    qtile.set_init_errors(0b0110)
    qtile.clear_commands()
    assert svc._instanceInit(SN).RetCode is RetCode.OK
    assert qtile.commands == ["INIT 15", "TDD 0,0,9"]
    assert qtile.slot_init == [1, 0, 0, 1] and qtile.slot_modes[0] == qtile.slot_modes[3] == 0
    svc.DeInitDev(SN)


# ---- slot masks and modes -------------------------------------------------------------------------

@pytest.mark.parametrize("slots,mask", [([1, 2, 3, 4], 15), ([3, 1], 5), ([], 0), ([1, 1], 1),
                                        (["2"], 2), ([0, 5, "x", "ALL"], 0),
                                        ([Slots.SLOT_1], 0)])
def test_slot_masks_or_the_bits(qsvc, slots, mask):
    assert dev(qsvc)._convertDictToList(slots) == mask


@pytest.mark.parametrize("args,sent", [((TX,), "TDD 1,1,15"), ((RX, [2, 4]), "TDD 2,2,10"),
                                       ((STANDBY, []), "TDD 0,0,0"), ((TX.value,), "TDD 1,1,15")])
def test_set_rf_mode_per_slot_group(qsvc, qtile, args, sent):
    assert qsvc.setRFMode(SN, *args).RetCode is RetCode.OK
    assert qtile.commands == [sent]
    assert dev(qsvc)._rf_mode is CellRFMode(args[0])


def test_set_rf_mode_refusals(qsvc, qtile):
    assert qsvc.setRFMode(SN, TX, (1, 2)).RetCode is RetCode.ERROR
    assert qtile.commands == []
    qtile.set_fault("TDD", TcpReply.status(3), once=True)
    r = qsvc.setRFMode(SN, RX)
    assert r.RetCode is RetCode.ERROR_BF_RFMODE and r.RetMsg.endswith("return error: 3")
    assert dev(qsvc)._rf_mode is STANDBY


@pytest.mark.parametrize("slots,reply,sent,data,modes,first", [
    (None, "1,1,2,0", "QUERY_TDD 15", {"1": 0, "2": 0, "3": 1, "4": -1}, [0, 0, 1, -1], TX),
    (None, "2,", "QUERY_TDD 15", {"1": 1, "2": 1, "3": 1, "4": 1}, [1], RX),
    ([3, 1], "2,1", "QUERY_TDD 5", {"3": 1, "1": 0}, [1, 0], RX),
])
def test_get_rf_mode_per_slot(qsvc, qtile, slots, reply, sent, data, modes, first):
    qtile.set_mode_reply(reply)
    r = qsvc.getRFMode(SN) if slots is None else qsvc.getRFMode(SN, slots)
    assert (r.RetCode, r.RetData) == (RetCode.OK, data)
    assert qtile.commands == [sent]
    d = dev(qsvc)
    assert d._rf_mode is first                       # the member, not its value
    assert d._rf_mode_list == modes


@pytest.mark.parametrize("reply,code", [(",", RetCode.ERROR_BF_STATE), ("3", RetCode.ERROR),
                                        ("x,1", RetCode.ERROR), ("9", RetCode.ERROR)])
def test_get_rf_mode_replies_without_a_mode_store_nothing(qsvc, qtile, reply, code):
    qsvc.setRFMode(SN, RX)
    qtile.set_mode_reply(reply)
    assert qsvc.getRFMode(SN).RetCode is code
    d = dev(qsvc)
    assert d._rf_mode is RX and d._rf_mode_list == []
    qtile.set_mode_reply(None)
    qtile.set_fault("QUERY_TDD", TcpReply.refusal(), once=True)
    assert qsvc.getRFMode(SN).RetCode is not RetCode.OK
    assert d._rf_mode is RX


# ---- frequency and table --------------------------------------------------------------------------

@pytest.mark.parametrize("freq", [28, 28.0, 26.5, 29.5])
def test_supported_frequencies_are_recorded(qsvc, qtile, freq):
    r = qsvc.setOperatingFreq(SN, freq)
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    got = qsvc.getOperatingFreq(SN).RetData
    assert got == freq and type(got) is type(freq)
    assert qtile.commands == []


@pytest.mark.parametrize("freq,shown", [(27, "27"), ("28", "28"), (26.0, "26.0")])
def test_unsupported_frequencies(qsvc, freq, shown):
    r = qsvc.setOperatingFreq(SN, freq)
    assert (r.RetCode, r.RetMsg) == (
        RetCode.ERROR_FREQ_RANGE,
        f"Freq: {shown} is invalid, available frequency range is [26.5, 28, 29.5]")
    assert qsvc.getOperatingFreq(SN).RetData == 28


def test_cali_table_accumulates_slots(qsvc, qtile):
    leaf = {"TX": {"HORIZON": [-8, 0], "VERTICAL": [-8, 0]},
            "RX": {"HORIZON": [-8, 0], "VERTICAL": [-8, 0]}}
    assert list(qsvc.getCaliTable(SN, [1]).RetData) == ["theta_max", "1"]
    table = qsvc.getCaliTable(SN, [2]).RetData
    assert list(table) == ["theta_max", "1", "2"] and table["2"] == leaf
    assert list(qsvc.getCaliTable(SN).RetData) == ["theta_max", "1", "2", "3", "4"]
    assert "7" in qsvc.getCaliTable(SN, [7]).RetData
    assert qsvc.getCaliTable(SN, (1,)).RetCode is RetCode.ERROR
    assert qsvc.getOperatingConfig(SN, TX).RetData is None and qtile.commands == []


# ---- beams and slot switches -------------------------------------------------------------------------

@pytest.mark.parametrize("call,args,kw,sent", [
    ("setBeamAngle", (3, 30, 90, TX, POL.VERTICAL, [1, 2]), {}, "SETBEAM 3,30,90,1,3"),
    ("setBeamAngle", (0, 0, 0, RX, POL.HORIZON), {}, "SETBEAM 0,0,0,2,15"),
    ("setBeamAngle", (1.5, 30.0, -4, RX, 1), {}, "SETBEAM 1.5,30.0,-4,2,15"),
    ("setFlexibleBeam", (2, 10, 45, RX, POL.VERTICAL), {}, "SETBEAM 2,10,45,3,0,0,15,15"),
    ("setFlexibleBeam", (2, 10, 45, RX, POL.VERTICAL), {"beam_range": [(1, 2), [5, 6]]},
     "SETBEAM 2,10,45,3,1,2,5,6"),
    ("_setBeamBase", (2, 10, 45, TX, POL.HORIZON, 9), {}, "SETBEAM 2,10,45,0,9"),
])
def test_beams_are_sent_as_given(qsvc, qtile, call, args, kw, sent):
    r = getattr(qsvc, call)(SN, *args, **kw)
    assert (r.RetCode, r.RetData) == (RetCode.OK, None), r.RetMsg
    assert qtile.commands == [sent]


@pytest.mark.parametrize("call,args,code,msg", [
    ("setBeamAngle", (), RetCode.ERROR_BF_BEAM, "Not allow dual setting"),
    ("setBeamAngle", (0, 0, 0, STANDBY, POL.HORIZON), RetCode.ERROR_BF_RFMODE,
     "Invalid RFMode for setBeam: STANDBY"),
    ("setFlexibleBeam", (2, 10, 45, RX, POL.VERTICAL, []), RetCode.ERROR_INVALID_PARAMETER, None),
    ("setFlexibleBeam", (2, 10, 45, RX, POL.VERTICAL, [(0, 0), (1, 1), (2, 2)]),
     RetCode.ERROR_INVALID_PARAMETER, None),
    ("setFlexibleBeam", (2, 10, 45, RX, POL.VERTICAL, [(0, 0, 0), (1, 1)]),
     RetCode.ERROR_INVALID_PARAMETER, None),
    ("setFlexibleBeam", (2, 10, 45, RX, POL.VERTICAL, ((0, 0), (1, 1))), RetCode.ERROR, None),
    ("setFlexibleBeam", (2, 10, 45, RX, POL.VERTICAL, [(0, "0\nIAPEnable 1"), (1, 1)]),
     RetCode.ERROR, None),
    ("setBeamAngle", ("3\nIAPEnable 1", 0, 0, TX, POL.HORIZON), RetCode.ERROR, None),
    ("setBeamAngle", (3, 0, 0, TX, POL.HORIZON, (1,)), RetCode.ERROR, None),
    ("setBeamAngle", (3, 0, 0, TX, 7), RetCode.ERROR, None),
])
def test_beam_refusals_send_nothing(qsvc, qtile, call, args, code, msg):
    r = getattr(qsvc, call)(SN, *args)
    assert r.RetCode is code
    if msg:
        assert r.RetMsg == msg
    assert qtile.commands == []


def test_beam_reply_other_than_zero_fails(qsvc, qtile):
    qtile.set_fault("SETBEAM", TcpReply.status(5), once=True)
    r = qsvc.setBeamAngle(SN, 0, 0, 0, TX, POL.HORIZON)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_BEAM,
                                     f"[{SN}] Set Beam: TX to device and return error: 5")
    qtile.set_fault("SETBEAM", TcpReply.refusal(), once=True)
    r = qsvc.setBeamAngle(SN, 0, 0, 0, RX, POL.HORIZON)
    assert r.RetMsg.startswith(f"[{SN}] Set Beam: RX to device and return error code: ")


@pytest.mark.parametrize("args,sent", [((True, TX, POL.HORIZON, [1]), "DISable_SLOT True,0,1"),
                                       ((False, RX, POL.VERTICAL), "DISable_SLOT False,3,15"),
                                       ((1, TX, 2, [2, 3]), "DISable_SLOT True,1,6")])
def test_disable_slot(qsvc, qtile, args, sent):
    assert qsvc.disableSlot(SN, *args).RetCode is RetCode.OK
    assert qtile.commands == [sent]


@pytest.mark.parametrize("args,code,msg", [
    ((), RetCode.ERROR_BF_RFMODE, "Invalid RFMode for setBeam: STANDBY"),
    ((True, TX), RetCode.ERROR_BF_BEAM, "Not allow dual setting"),
    ((True, TX, POL.HORIZON, (1,)), RetCode.ERROR, None),
])
def test_disable_slot_refusals(qsvc, qtile, args, code, msg):
    r = qsvc.disableSlot(SN, *args)
    assert r.RetCode is code and (msg is None or r.RetMsg == msg)
    assert qtile.commands == []


@pytest.mark.parametrize("reply,msg", [(TcpReply.status(1), "Disable failed: device returned 1"),
                                       (TcpReply.refusal(), "Disable failed: ")])
def test_disable_slot_device_failures(qsvc, qtile, reply, msg):
    qtile.set_fault("DISable_SLOT", reply, once=True)
    r = qsvc.disableSlot(SN, True, TX, POL.HORIZON)
    assert r.RetCode is RetCode.ERROR_CMD and r.RetMsg.startswith(msg)


def test_fast_parallel_mode_switches_only_on_change(qsvc, qtile):
    r = qsvc.setFastParallelMode(SN, True)
    assert (r.RetCode, r.RetData) == (RetCode.OK, 0)
    assert qtile.commands == ["QUERY_TR_Rel_STatus?", "Rel_TR 1"] and qtile.fast_parallel
    qtile.clear_commands()
    r = qsvc.setFastParallelMode(SN, 1)
    assert (r.RetCode, r.RetData) == (RetCode.OK, None)
    assert qtile.commands == ["QUERY_TR_Rel_STatus?"]
    assert qsvc.getFastParallelMode(SN).RetData is True
    qtile.set_fault("QUERY_TR_Rel_STatus?", TcpReply.refusal(), once=True)
    qtile.clear_commands()
    assert qsvc.setFastParallelMode(SN, True).RetCode is RetCode.OK
    assert qtile.commands == ["QUERY_TR_Rel_STatus?", "Rel_TR 1"]
    qtile.set_fault("Rel_TR", TcpReply.status(3), once=True)
    r = qsvc.setFastParallelMode(SN, False)
    assert (r.RetCode, r.RetData) == (RetCode.OK, 3)      # the reply handed back as data


# ---- reference clock and LO ----------------------------------------------------------------------

@pytest.fixture
def clock(qsvc):
    c = Clock()
    dev(qsvc)._set_wait_hooks(c.sleep, c.clock)
    return c


def test_reference_without_a_wait(qsvc, qtile, caplog, clock):
    with caplog.at_level(logging.INFO):
        r = qsvc.setRefSource(SN, UD_REF.EXTERNAL, 10000)
    assert (r.RetCode, r.RetData) == (RetCode.OK, 0)
    assert qtile.commands == [f"SET_REF_CONFIG {UD_REF.EXTERNAL.value}"]
    assert any(rec.getMessage() == f"Setting reference source to {UD_REF.EXTERNAL}: 10000kHz"
               for rec in caplog.records)
    assert qsvc.getRefConfig(SN).RetData is UD_REF.EXTERNAL
    assert qsvc.getRefConfig(SN, True).RetData == UD_REF.EXTERNAL.value
    assert clock.sleeps == []


@pytest.mark.parametrize("script,timeout,polls,code,msg", [
    (("after", 0), 1, 2, RetCode.OK, None),
    (("after", 3), 3, 5, RetCode.OK, None),
    (("alternating", 0), 1, 5, RetCode.ERROR_REF_CHANGE, "1.2"),
    (("never", 0), 0.9, 5, RetCode.ERROR_REF_CHANGE, "1.2"),
    (("never", 0), 3, 11, RetCode.ERROR_REF_CHANGE, "3.0"),
    (("never", 0), -1, 1, RetCode.ERROR_REF_CHANGE, "0.0"),
])
def test_reference_wait_poll_table(qsvc, qtile, caplog, clock, script, timeout, polls, code, msg):
    qtile.set_lock_script(*script)
    with caplog.at_level(logging.INFO):
        r = qsvc.setRefSource(SN, UD_REF.INTERNAL, timeout=timeout)
    assert r.RetCode is code
    assert qtile.lo_status_polls == polls
    assert clock.sleeps == [0.3] * (polls - 1)
    assert qtile.commands == ["SET_REF_CONFIG 0"] + ["GET_LO_STATUS"] * polls
    if msg:
        assert r.RetMsg == f"Reference source changing timeout for {msg}s"
    else:
        assert r.RetData is None
        assert any(rec.getMessage() == f"Reference source changed to {UD_REF.INTERNAL} successfully"
                   for rec in caplog.records)


def test_reference_wait_is_bounded_by_the_clock(qsvc, qtile):
    slow = Clock(per_read=20.0)       # every poll costs the connection's 20 s time-out
    dev(qsvc)._set_wait_hooks(slow.sleep, slow.clock)
    qtile.set_lock_script("never")
    r = qsvc.setRefSource(SN, UD_REF.INTERNAL, timeout=3)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_REF_CHANGE,
                                     "Reference source changing timeout for 20.0s")
    assert qtile.lo_status_polls == 1


@pytest.mark.parametrize("timeout,code", [(float("nan"), RetCode.ERROR_INVALID_PARAMETER),
                                          (float("inf"), RetCode.ERROR_INVALID_PARAMETER),
                                          (1e6, RetCode.ERROR_INVALID_PARAMETER),
                                          ("3", RetCode.ERROR), (None, RetCode.ERROR)])
def test_reference_timeout_checked_before_anything_is_sent(qsvc, qtile, clock, timeout, code):
    assert qsvc.setRefSource(SN, UD_REF.EXTERNAL, timeout=timeout).RetCode is code
    assert qtile.commands == []


def test_reference_and_lo_failures(qsvc, qtile, clock):
    qtile.set_fault("SET_REF_CONFIG", TcpReply.refusal(), once=True)
    assert qsvc.setRefSource(SN, 1, timeout=1).RetCode is not RetCode.OK
    assert qtile.commands == ["SET_REF_CONFIG 1"]
    assert qsvc.setRefSource(SN, 5).RetCode is RetCode.ERROR
    qtile.ref_config = 7
    assert qsvc.getRefConfig(SN).RetCode is RetCode.ERROR
    qtile.set_lock_script("after", 0)
    r = qsvc.getUDState(SN)
    assert (r.RetCode, r.RetData) == (RetCode.OK, UD_PLO.LOCK)
    assert qsvc.getUDState(SN, returnIntState=True).RetData == UD_PLO.LOCK.value


@pytest.mark.parametrize("reply,code,tail", [(None, RetCode.OK, None),
                                             (TcpReply.status(3), RetCode.ERROR_UD_FREQ,
                                              " to device and return error: 3")])
def test_lo_frequency(qsvc, qtile, reply, code, tail):
    if reply is not None:
        qtile.set_fault("PLO_FREQ_CTRL", reply, once=True)
    r = qsvc.setLOFreq(SN, 24000000.9)
    assert qtile.commands == ["PLO_FREQ_CTRL 24000000"]
    assert r.RetCode is code
    if tail:
        assert r.RetMsg == f"[{SN}] Set LO: 24000000" + tail
    else:
        assert qtile.lo_khz == 24000000 and r.RetData is None


# ---- attenuations ----------------------------------------------------------------------------------

@pytest.mark.parametrize("call,args,kw,sent", [
    ("setAmpAttenuation", (TX,), {}, "AMP_IC_CTRL 15,1" + ",15" * 10),
    ("setAmpAttenuation", (RX, POL.HORIZON, 3, 7, [1, 3]), {}, "AMP_IC_CTRL 5,2,7,7,7,7,3,0,0,0,0,0"),
    ("setAmpAttenuation", (TX, POL.VERTICAL, 3, 7), {}, "AMP_IC_CTRL 15,1,0,0,0,0,0,7,7,7,7,3"),
    ("setUdAttenuation", (TX,), {"ud_att_step": (4, 6), "slots": [2]}, "TX_USER_ATT 2,4,6"),
    ("setUdAttenuation", (RX, POL.HORIZON, 9), {}, "RX_USER_ATT 15,9"),
    ("setUdAttenuation", (RX, POL.DUAL, 9, []), {}, "RX_USER_ATT 0,9"),
    # Whole numbers given as floats go out as the integers they are.
    ("setAmpAttenuation", (TX, POL.HORIZON, 3.0, -0.0), {}, "AMP_IC_CTRL 15,1,0,0,0,0,3,0,0,0,0,0"),
    ("setUdAttenuation", (TX, POL.DUAL, [4.0, 6]), {}, "TX_USER_ATT 15,4,6"),
])
def test_attenuations_on_the_wire(qsvc, qtile, call, args, kw, sent):
    r = getattr(qsvc, call)(SN, *args, **kw)
    assert (r.RetCode, r.RetData) == (RetCode.OK, None), r.RetMsg
    assert qtile.commands == [sent]


@pytest.mark.parametrize("call,args,code", [
    ("setUdAttenuation", (TX,), RetCode.ERROR),               # TX needs a pair
    ("setUdAttenuation", (RX, POL.DUAL, (4, 6)), RetCode.ERROR),
    ("setUdAttenuation", (STANDBY, POL.DUAL, 9, []), RetCode.ERROR_BF_RFMODE),
    ("setAmpAttenuation", (STANDBY,), RetCode.ERROR_BF_RFMODE),
    ("setAmpAttenuation", (TX, POL.DUAL, 15, 15, (1,)), RetCode.ERROR),
    ("setAmpAttenuation", (TX, 9), RetCode.ERROR),
])
def test_attenuation_refusals_send_nothing(qsvc, qtile, call, args, code):
    assert getattr(qsvc, call)(SN, *args).RetCode is code
    assert qtile.commands == []


BIG = 2 ** 70


# No check bounds these values: an int past 64 bits is refused by name, nothing is sent.
@pytest.mark.parametrize("call,args,name,value", [
    ("setBeamAngle", (BIG, 0, 0, TX, POL.HORIZON), "gain_att_step", BIG),
    ("setBeamAngle", (-BIG, 0, 0, TX, POL.HORIZON), "gain_att_step", -BIG),
    ("setBeamAngle", (2 ** 63, 0, 0, TX, POL.HORIZON), "gain_att_step", 2 ** 63),
    ("setBeamAngle", (0, BIG, 0, RX, POL.VERTICAL), "theta", BIG),
    ("setFlexibleBeam", (0, 0, 0, TX, POL.HORIZON, [(0, BIG), (1, 1)]), "a beam_range corner",
     BIG),
    ("_setBeamBase", (0, 0, 0, TX, POL.HORIZON, BIG), "beam_range", BIG),
    ("setUdAttenuation", (RX, POL.DUAL, BIG), "ud_att_step", BIG),
    ("setUdAttenuation", (TX, POL.DUAL, (4, -BIG)), "ud_att_step", -BIG),
    ("setAmpAttenuation", (TX, POL.HORIZON, BIG, 1), "att_com", BIG),
    ("setAmpAttenuation", (TX, POL.HORIZON, 1, 1e19), "att_ele", 1e19),
])
def test_numbers_past_64_bits_are_refused_as_out_of_range(qsvc, qtile, caplog, call, args, name,
                                                          value):
    r = getattr(qsvc, call)(SN, *args)
    msg = f"{name} out of range: {value}"
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_INVALID_PARAMETER, msg)
    assert msg in [x.getMessage() for x in caplog.records if x.levelno == logging.ERROR]
    assert qtile.commands == []


# The device takes whole steps only: a fraction is refused before anything is sent, never cut.
@pytest.mark.parametrize("call,args,name,shown", [
    ("setAmpAttenuation", (TX, POL.HORIZON, 3.5, 7), "att_com", "3.5"),
    ("setAmpAttenuation", (RX, POL.DUAL, 15, -0.5, [1]), "att_ele", "-0.5"),
    ("setAmpAttenuation", (TX, POL.VERTICAL, 2.0**40, 1e-300), "att_ele", "1e-300"),
    ("setUdAttenuation", (TX, POL.DUAL, (4.5, 6)), "ud_att_step", "4.5"),
    ("setUdAttenuation", (TX, POL.DUAL, [4, 6.25], [2]), "ud_att_step", "6.25"),
])
def test_fractional_steps_are_refused_on_both_paths(qsvc, qtile, call, args, name, shown):
    with pytest.raises(ValueError) as raised:
        getattr(dev(qsvc), call)(*args)
    assert str(raised.value) == f"{name} must be a whole number of steps, not {shown}"
    r = getattr(qsvc, call)(SN, *args)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR, f"Exception from calling: {call}")
    assert qtile.commands == []


@pytest.mark.parametrize("call,args,prefix,what", [
    ("setAmpAttenuation", (TX,), "AMP_IC_CTRL", "Amp"),
    ("setUdAttenuation", (RX,), "RX_USER_ATT", "UDIC"),
])
def test_attenuation_device_failures(qsvc, qtile, call, args, prefix, what):
    qtile.set_fault(prefix, TcpReply.status(1), once=True)
    r = getattr(qsvc, call)(SN, *args)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_CMD,
                                     f"Set {what} att to device and return error: 1")
    qtile.set_fault(prefix, TcpReply.refusal(), once=True)
    r = getattr(qsvc, call)(SN, *args)
    assert r.RetCode is RetCode.ERROR_CMD
    assert r.RetMsg.startswith(f"Set {what} att to device and return error code: ")


# ---- device state ---------------------------------------------------------------------------------

def test_slot_tile_pickles_its_own_state(qsvc, qtile):
    qsvc.getCaliTable(SN, [2])
    qtile.set_mode_reply("2,1")
    qsvc.getRFMode(SN, [1, 2])
    d = dev(qsvc)
    d.connection = None  # a local connection does not pickle
    copy = pickle.loads(pickle.dumps(d))
    assert type(copy) is OrbweaveCellQnex
    assert copy.getInitStatus().RetData == [1, 2, 3, 4]
    assert copy._rf_mode_list == [1, 0] and copy._rf_mode is RX
    assert list(copy._cali_tbl) == ["theta_max", "2"]
    assert copy._supported_freq == [26.5, 28, 29.5]
