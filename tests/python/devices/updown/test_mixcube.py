"""The converter box driver through QRNCoreService, by serial number, against the simulated
box on loopback (and a recording web host in web mode): construction on the wire, the
firmware gates of the static address and the frequency, the state texts, the PLO wait and
the refused state requests. Sleeps are recorded through the box's wait seam, never slept."""

import logging
import pickle

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import ConverterBox
from qrncore.VKLPublic import UD_REF, RetCode, UDState
from qrncore.VKLUtils import RetType, _RspType
from qrncore.vkldev.DevMixcube import Mixcube
from qrncore.vkldev.device import VKLDevType

from helpers.fifo import planted_fifos

SN = "MXC-0001"
LOCKED = "1110001000"
ITEMS = {"PLO_LOCK": 1, "CH1": 1, "CH2": 1, "OUT_10M": 0, "OUT_100M": 0, "SOURCE_100M": 0,
         "LED_100M": 1, "PWR_5V": 0, "PWR_9V": 0}


@pytest.fixture
def sleeps():
    """Every sleep of the boxes built during the test, recorded instead of slept."""
    calls = []
    Mixcube._set_default_wait_hooks(calls.append)
    yield calls
    Mixcube._set_default_wait_hooks()


@pytest.fixture
def box():
    with ConverterBox(sn=SN) as b:
        yield b


@pytest.fixture
def svc(workdir, scanners, sleeps):
    return QRNCoreService()


def init(svc, scanners, box, fw=None):
    if fw:
        box.set_fw(fw)
    scanners["lan"].set([box.lan_record])
    svc.scanDevices()
    r = svc.initDev(SN)
    box.clear_commands()
    return r


def code_msg(r):
    return r.RetCode, r.RetMsg


def test_state_items_enumeration():
    assert [(m.name, m.value) for m in UDState] == [
        ("PLO_LOCK", 0), ("CH1", 1), ("CH2", 2), ("OUT_10M", 3), ("OUT_100M", 4),
        ("SOURCE_100M", 5), ("LED_100M", 6), ("PWR_5V", 7), ("PWR_9V", 8), ("NO_SET", 255)]


# ---- construction -------------------------------------------------------------------------

@pytest.mark.parametrize("devtype", [VKLDevType.DEV_UD_52K, VKLDevType.DEV_UD_52L])
def test_scan_and_init_refresh_the_link_then_query(svc, scanners, sleeps, devtype, workdir):
    with ConverterBox(sn=SN, devtype=devtype.value) as b:
        b.write_delta_csv(str(workdir / "files"), 1500)
        seen_at_pause = []
        Mixcube._set_default_wait_hooks(lambda s: seen_at_pause.append((s, b.commands)))
        scanners["lan"].set([b.lan_record])
        svc.scanDevices()
        assert svc.initDev(SN).RetCode is RetCode.OK
        dev = svc._QRNCoreService__deviceList[SN]
        assert type(dev) is Mixcube
        assert dev._getCurrentDevClassInfo() == ("qrncore.vkldev.DevMixcube", "Mixcube")
        # Paused with nothing sent yet, and reopened before the first command.
        assert seen_at_pause == [(0.005, [])]
        assert b.connections_accepted == 2
        assert b.commands == ["QUERYFWV?", "QUERYHWV?", "UDGETSTATE"]
        assert dev._cmd_ending == "\n" and dev._Mixcube__state == ITEMS
        assert dev._delta_mgt.getUDDeltaFreq().RetData == 1500


def test_a_delta_file_that_is_no_regular_file_does_not_hold_up_init(svc, scanners, workdir,
                                                                   caplog):
    (workdir / "files").mkdir(exist_ok=True)
    caplog.set_level(logging.ERROR, logger="UDDeltaTbl")
    with ConverterBox(sn=SN, devtype=VKLDevType.DEV_UD_52K.value) as b, \
            planted_fifos() as plant:
        fifo = plant(workdir / "files" / (SN + ".csv"))
        scanners["lan"].set([b.lan_record])
        svc.scanDevices()
        assert svc.initDev(SN).RetCode is RetCode.OK
    assert svc._QRNCoreService__deviceList[SN]._delta_mgt.getUDDeltaFreq().RetData == 0
    assert "OSError: not a regular file: '%s'" % fifo in caplog.text


def test_never_locked_box_constructs_after_the_full_wait(svc, scanners, box, sleeps, caplog):
    box.set_plo_schedule(-1)
    caplog.set_level(logging.INFO)
    assert init(svc, scanners, box).RetCode is RetCode.OK
    assert sleeps == [0.005] + [0.3] * 11
    assert any(m.startswith("Current state: ") and "PLO unlock for 3.3s" in m
               for m in caplog.messages)


class ScriptedHost:
    """A web host that records every call and answers by command."""

    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    def __call__(self, sn, cmd, rsp):
        self.calls.append((sn, cmd, rsp))
        answer = self.answers.get(cmd.rstrip("\n"), RetType(data="0"))
        return answer() if callable(answer) else answer


def web_box(workdir, sleeps, **answers):
    host = ScriptedHost({"QUERYFWV?": RetType(data="3.0.2.2"), "QUERYHWV?": RetType(data="1.0"),
                         "UDGETSTATE": RetType(data=LOCKED), **answers})
    svc = QRNCoreService(host, "client-1")
    return svc, host, svc.initDev(SN, "10.1.2.3", VKLDevType.DEV_UD_52K.value)


def test_web_mode_sends_one_notice_and_no_reconnect(workdir, sleeps):
    svc, host, r = web_box(workdir, sleeps)
    assert r.RetCode is RetCode.OK
    assert host.calls == [(SN, "connect:10.1.2.3:1", _RspType.RSP_NONE),
                          (SN, "QUERYFWV?\n", _RspType.RSP_STRING),
                          (SN, "QUERYHWV?\n", _RspType.RSP_STRING),
                          (SN, "UDGETSTATE\n", _RspType.RSP_STRING)]
    assert sleeps == []


def test_web_box_pickles_with_its_state(workdir, sleeps):
    svc, host, _ = web_box(workdir, sleeps)
    dev = svc._QRNCoreService__deviceList[SN]
    sent = len(host.calls)
    back = pickle.loads(pickle.dumps(dev))
    assert type(back) is Mixcube and back.is_web_mode
    assert back._Mixcube__state == ITEMS and back._cmd_ending == "\n"
    assert back._delta_mgt.getUDDeltaFreq().RetData == 0
    assert len(host.calls) == sent


# A failure ends it at once; a reply that is no version is asked again, three asks in all.
@pytest.mark.parametrize("fault, asks", [(RetType(RetCode.ERROR_SEND_CMD, "no box"), 1),
                                         (RetType(data=None), 3),
                                         (RetType(data="ERR busy"), 3)])
def test_failed_firmware_query_fails_init(workdir, sleeps, caplog, fault, asks):
    svc, host, r = web_box(workdir, sleeps, **{"QUERYFWV?": fault})
    assert code_msg(r) == (RetCode.ERROR_INIT_OBJECT, "Dev init exception")
    assert [c[1] for c in host.calls] == ["connect:10.1.2.3:1"] + ["QUERYFWV?\n"] * asks
    failed = [rec for rec in caplog.records if rec.getMessage() == "Dev init exception"][-1]
    assert "Firmware version query failed" in logging.Formatter().format(failed)


def test_refused_reopen_is_logged_and_init_fails(svc, scanners, box, caplog):
    # The box stops taking connections while the driver pauses between close and reopen.
    Mixcube._set_default_wait_hooks(lambda s: box.set_accepting(False))
    scanners["lan"].set([box.lan_record])
    svc.scanDevices()
    assert code_msg(svc.initDev(SN)) == (RetCode.ERROR_INIT_OBJECT, "Dev init exception")
    assert "Reopening the connection to %s failed" % box.address in caplog.messages
    assert box.commands == []


# ---- static address -----------------------------------------------------------------------

@pytest.mark.parametrize("fw,shown", [("3.0.1.5", "v3.0.1.5"), ("3.0.2", "v3.0.2")])
def test_static_address_refused_below_3022(svc, scanners, box, fw, shown):
    init(svc, scanners, box, fw)
    msg = ("This FW ver: " + shown +
           " not support query Static IP, please upgrade to v3.1.0 or later.")
    for r in (svc.queryStaticIP(SN), svc.resetStaticIP(SN), svc.resetStaticIP(SN, True)):
        assert code_msg(r) == (RetCode.ERROR_FW_NOT_SUPPORT, msg)
    assert box.commands == []


@pytest.mark.parametrize("fw", ["3.0.2.2", "3.1"])
def test_static_address(svc, scanners, box, fw):
    init(svc, scanners, box, fw)
    assert svc.queryStaticIP(SN).RetData == "192.168.100.111"
    assert svc.resetStaticIP(SN).RetCode is RetCode.OK
    assert box.commands == ["STATIC_IP?", "RESET_STATIC_IP", "REBOOT"]
    assert box.static_ip == "192.168.1.100" and box.reboots == 1
    box.clear_commands()
    assert svc.resetStaticIP(SN, reboot="yes").RetCode is RetCode.OK
    assert box.commands == ["RESET_STATIC_IP_REBOOT"] and box.reboots == 2
    box.set_fault("RESET_STATIC_IP_REBOOT", 0xFF)
    box.clear_commands()
    assert svc.resetStaticIP(SN, reboot=True).RetCode is not RetCode.OK
    assert box.commands == ["RESET_STATIC_IP_REBOOT"]


def test_failed_reset_is_not_followed_by_the_reboot(svc, scanners, box, workdir, sleeps):
    init(svc, scanners, box)
    box.set_fault("RESET_STATIC_IP", 0xFF)
    r = svc.resetStaticIP(SN)
    assert r.RetCode is not RetCode.OK and box.commands == ["RESET_STATIC_IP"]
    # Whatever a failed reset carries, here the 0 a web host answers with.
    failed = RetType(RetCode.ERROR_SEND_CMD, "refused", 0)
    web, host, _ = web_box(workdir, sleeps, RESET_STATIC_IP=failed)
    r = web.resetStaticIP(SN)
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.ERROR_SEND_CMD, "refused", 0)
    assert host.calls[-1][1] == "RESET_STATIC_IP\n"


# ---- frequency ----------------------------------------------------------------------------

@pytest.mark.parametrize("fw,query,sent", [
    ("2.1.3", [], "UDFREQ 25000000 RFFREQ 28000000 IFFREQ -3000000"),
    ("2.1.4", ["QUERYFREQ?"], "FREQ 25000000"),
    ("3.0.2.2", ["QUERYFREQ?"], "FREQ 25000000"),
])
def test_frequency_forms_by_firmware(svc, scanners, box, caplog, fw, query, sent):
    init(svc, scanners, box, fw)
    box.freq_khz = 24000000
    caplog.set_level(logging.WARNING)
    r = svc.getUDFreq(SN)
    assert r.RetCode is RetCode.OK and box.commands == query
    expected = 24000000 if query else 0
    assert r.RetData == {"UDFreq": expected, "RFFreq": 0, "IFFreq": 0}
    assert type(r.RetData["UDFreq"]) is int
    assert ("This FW ver not support query current frequency from UD" in caplog.messages) \
        is (not query)
    box.clear_commands()
    assert svc.setUDFreq(SN, 25000000.7, 28000000, -3000000.9, forceSend=True).RetCode \
        is RetCode.OK
    assert box.commands == [sent] and box.freq_khz == 25000000


@pytest.mark.parametrize("reply,result", [
    (" 24000000 ", (RetCode.OK, None)),
    ("24000000.5", (RetCode.ERROR_CMD, "Exception")),
    ("word", (RetCode.ERROR_CMD, "Exception")),
])
def test_frequency_query_replies(svc, scanners, box, reply, result):
    init(svc, scanners, box)
    box.set_fault("QUERYFREQ?", reply)
    assert code_msg(svc.getUDFreq(SN)) == result
    box.clear_faults()
    box.freq_khz = None  # the box answers with empty lines
    assert svc.getUDFreq(SN).RetData == {"UDFreq": 0, "RFFreq": 0, "IFFreq": 0}
    box.set_fault("QUERYFREQ?", 0xFF)
    assert svc.getUDFreq(SN).RetCode is RetCode.ERROR_SEND_CMD


@pytest.mark.parametrize("status,code,msg", [
    (0, RetCode.OK, None), (255, RetCode.OK, None),
    (254, RetCode.ERROR_PLO_CRC, "PLO response CRC error"),
    (RetCode.ERROR_UD_FREQ.value, RetCode.ERROR_UD_FREQ, None),
    (200, RetCode.ERROR_CMD, "exception"),
])
def test_frequency_set_status(svc, scanners, box, status, code, msg):
    init(svc, scanners, box)
    box.set_freq_status(status)
    assert code_msg(svc.setUDFreq(SN, 25000000, 28000000, 3000000)) == (code, msg)
    assert box.commands == ["FREQ 25000000"]


@pytest.mark.parametrize("fw,args,name,value", [
    (None, (2 ** 63,), "freq_ud", 2 ** 63),
    (None, (-(2 ** 70),), "freq_ud", -(2 ** 70)),
    ("2.1.3", (25000000, 2 ** 70, 3000000), "freq_rf", 2 ** 70),
])
def test_frequency_past_64_bits_is_refused_by_name(svc, scanners, box, fw, args, name, value):
    init(svc, scanners, box, fw)
    r = svc.setUDFreq(SN, *args, forceSend=True)
    assert code_msg(r) == (RetCode.ERROR_INVALID_PARAMETER, f"{name} out of range: {value}")
    assert box.commands == []


# ---- state --------------------------------------------------------------------------------

@pytest.mark.parametrize("reply,code,msg", [
    ("1110001000", RetCode.OK, None),
    ("111000100 00", RetCode.OK, None),
    ("111000100000", RetCode.OK, None),
    ("111000100", RetCode.ERROR_UD_STATE, "Invalid state: 111000100"),
    ("1110001000000", RetCode.ERROR_UD_STATE, "Invalid state: 1110001000000"),
    ("", RetCode.ERROR_UD_STATE, "Invalid state: "),
    ("11100010010", RetCode.ERROR_UD_STATE, "Unknown UD state:111000100(10)"),
    ("1110001007", RetCode.ERROR_UD_STATE, "UD state checking exception"),  # 7 names no code
    ("111000100999", RetCode.ERROR_UD_STATE, "UD state checking exception"),
    ("1x10001000", RetCode.ERROR_UD_STATE, "UD state checking exception"),
])
def test_state_texts(svc, scanners, box, reply, code, msg):
    init(svc, scanners, box)
    box.set_state_reply(reply)
    r = svc.getUDState(SN)
    assert code_msg(r) == (code, msg)
    if code is RetCode.OK:
        assert r.RetData == ITEMS and list(r.RetData) == list(ITEMS)
        assert svc.getUDState(SN, UDState.CH2).RetData == 1
        assert svc.getUDState(SN, item=6).RetData == 1


def test_never_locked_box_takes_twelve_queries(svc, scanners, box, sleeps, caplog):
    init(svc, scanners, box)
    box.set_plo_schedule(-1)
    sleeps.clear()
    caplog.set_level(logging.ERROR)
    r = svc.getUDState(SN)
    assert code_msg(r) == (RetCode.ERROR_PLO_UNLOCK, "PLO unlock for 3.3s")
    assert box.commands == ["UDGETSTATE"] * 12 and sleeps == [0.3] * 11
    assert "PLO unlock for 3.3s" in caplog.messages
    # A box that locks on the last poll is locked.
    box.clear_commands()
    box.set_plo_schedule(11)
    assert svc.getUDState(SN).RetData == ITEMS and len(box.commands) == 12


def test_unknown_item_raises(svc, scanners, box):
    init(svc, scanners, box)
    dev = svc._QRNCoreService__deviceList[SN]
    with pytest.raises(ValueError):
        dev.getUDState(42)
    assert svc.getUDState(SN, 42).RetMsg.startswith("Exception from calling: ")
    assert box.commands == []


def test_set_state(svc, scanners, box):
    init(svc, scanners, box)
    r = svc.setUDState(SN, 0, UDState.CH1)
    assert r.RetCode is RetCode.OK and r.RetData == dict(ITEMS, CH1=0)
    assert svc.setUDState(SN, UD_REF.EXTERNAL, UDState.SOURCE_100M).RetData["SOURCE_100M"] == 1
    full = dict(svc.getUDState(SN).RetData, PWR_5V=True, PWR_9V=1, CH2=UD_REF.INTERNAL.value)
    assert svc.setUDState(SN, full).RetCode is RetCode.OK
    with pytest.raises(TypeError):
        svc._QRNCoreService__deviceList[SN]._Mixcube__state["CH1"] = 5  # a copy
    assert box.commands == ["UDSETSTATE 101000100", "UDSETSTATE 101001100", "UDGETSTATE",
                            "UDSETSTATE 100001111"]


@pytest.mark.parametrize("value,item,detail", [
    (12, UDState.CH1, "CH1 must be an integer 0..9, not 12"),
    ("1\nRESET_STATIC_IP_REBOOT", UDState.CH1, "CH1 must be an integer 0..9"),
    (1.0, UDState.PWR_5V, "PWR_5V must be an integer 0..9, not 1.0"),
    (-1, UDState.PLO_LOCK, "PLO_LOCK must be an integer 0..9, not -1"),
    (UD_REF.EXTERNAL, UDState.CH2, "CH2 must be an integer 0..9"),
    (2, UDState.SOURCE_100M, "2 is not a valid UD_REF"),
    (dict(ITEMS, SOURCE_100M=3), UDState.NO_SET, "3 is not a valid UD_REF"),
    (1, 99, "99 is not a valid UDState"),
    (dict(ITEMS, LED_100M=10), UDState.NO_SET, "LED_100M must be an integer 0..9, not 10"),
    ({"CH1": 1}, UDState.NO_SET, "'PLO_LOCK'"),
    ([1] * 9, UDState.NO_SET, "mapping of the nine items"),
])
def test_refused_state_requests_send_nothing(svc, scanners, box, caplog, value, item, detail):
    init(svc, scanners, box)
    caplog.set_level(logging.ERROR)
    assert code_msg(svc.setUDState(SN, value, item)) == (RetCode.ERROR_UD_STATE,
                                                          "SetUDState exception")
    assert box.commands == []
    failure = [rec for rec in caplog.records if rec.getMessage() == "SetUDState exception"][0]
    assert detail in logging.Formatter().format(failure)


def test_single_item_set_needs_a_known_state(svc, scanners, box):
    box.set_state_reply("bad")  # construction reads nothing it can keep
    init(svc, scanners, box)
    assert svc._QRNCoreService__deviceList[SN]._Mixcube__state == {}
    assert code_msg(svc.setUDState(SN, 1, UDState.CH1)) == (RetCode.ERROR_UD_STATE,
                                                             "SetUDState exception")
    assert box.commands == []


def test_dropped_link_reconnects(svc, scanners, box):
    init(svc, scanners, box)
    box.drop_connections()
    assert svc.getUDState(SN).RetData == ITEMS
    assert box.connections_accepted == 3
