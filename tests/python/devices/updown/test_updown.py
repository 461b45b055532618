"""The converter base driver through Python, as the module and box drivers and the service
use it: positional construction over a TCP connection to the simulated converter on
loopback, the set-up derived drivers run, data attributes, the reference wait's poll table
with an injected sleep and clock, and forwarding by serial number."""

import copy
import logging
import pickle

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import TcpReply, UpDownConverter
from qrncore.VKLCommService import _TCPConn
from qrncore.VKLPublic import LXM_SYS, UD_PLO, UD_REF, DevInterface, LXMState, RetCode, UDFreq
from qrncore.vkldev import DevUpDown
from qrncore.vkldev.DevUpDown import UDConverter, _Ref_Type, _SideBand
from qrncore.vkldev.device import VKLDevType, getDevClassInfo
from qrncore.VKLUtils import VER
from helpers.clock import Clock
from helpers.service import registered

SN = "UDC-0001"
TYPE = VKLDevType.DEV_LXM_USB.value  # a converter type that is no converter box


@pytest.fixture
def udc():
    with UpDownConverter(sn=SN) as c:
        yield c


def connect(sim, cls=UDConverter, devtype=TYPE, *extra):
    conn = _TCPConn(sim.address, 5025)
    conn.setConnTimeout(0.5)
    assert conn.initConnection()
    return cls(SN, sim.address, devtype, conn, *extra)


@pytest.fixture
def dev(udc):
    d = connect(udc)
    d._initDevStruct()
    udc.clear_commands()
    return d


# ---- module, enumerations, construction ------------------------------------------------------

def test_enumerations():
    assert [(m.name, m.value) for m in _Ref_Type] == [
        ("INTERNAL", 0), ("INTERNAL_OUT_10M", 1), ("INTERNAL_OUT_100M", 2),
        ("EXTERNAL_IN_10M", 3), ("EXTERNAL_IN_100M", 4)]
    with pytest.raises(ValueError):
        _Ref_Type(5)
    assert (_SideBand.LOWER_SIDE_BAND.value, _SideBand.UPPER_SIDE_BAND.value) == (0, 1)
    assert [m.name for m in UDFreq] == ["UDFreq", "RFFreq", "IFFreq"]
    assert (UD_REF.INTERNAL.value, UD_REF.EXTERNAL.value) == (0, 1)
    assert (UD_PLO.LOCK.value, UD_PLO.UNLOCK.value) == (0, 1)
    assert LXM_SYS.NORMAL.value == 0
    both = LXMState.SYSTEM | LXMState.REF_LOCK
    assert LXMState(both.value) is both and LXMState.SYSTEM in both
    assert LXMState.PLO_LOCK not in both
    assert LXMState.SYSTEM | LXMState.PLO_LOCK | LXMState.REF_LOCK is LXMState.ALL
    assert DevUpDown.RetCode is RetCode and DevUpDown.UD_REF is UD_REF
    assert pickle.loads(pickle.dumps(LXMState.REF_LOCK)) is LXMState.REF_LOCK


def test_registry_names_the_converter_drivers():
    # The module and box drivers build on this base; their modules are what the types name.
    for t, (module, cls) in [(VKLDevType.DEV_LXM_USB, ("qrncore.vkldev.DevLXM", "LXM")),
                             (VKLDevType.DEV_UD_52K, ("qrncore.vkldev.DevMixcube", "Mixcube")),
                             (VKLDevType.DEV_UD_52L, ("qrncore.vkldev.DevMixcube", "Mixcube"))]:
        mod, name = getDevClassInfo(t.value)
        assert (mod.__name__, name) == (module, cls)


def test_construction_is_positional_and_sends_nothing(udc):
    d = connect(udc)
    assert udc.commands == []
    with pytest.raises(AttributeError):
        d._ud_limit_dict  # made by the set-up, not by the constructor
    usb = connect(udc, UDConverter, TYPE, DevInterface.USB)
    assert usb._dev_interface is DevInterface.USB
    conn = _TCPConn(udc.address, 5025)
    with pytest.raises(TypeError):
        UDConverter(sn=SN, address=udc.address, devtype=TYPE, connection=conn)
    with pytest.raises(TypeError):
        UDConverter(SN, udc.address, TYPE, conn, None, None)


def test_set_up_queries_and_structure(udc):
    d = connect(udc)
    d._initDevStruct()
    assert udc.commands == ["FW_VER?", "HW_VER?", "GET_LO_CAPABILITY", "GET_LO_RANGE",
                            "GET_ALL_STATUS"]
    assert d._ud_type is VKLDevType.DEV_LXM_USB and d._fw_ver == VER("2.1.0")
    assert d._ud_limit_dict == {"IFFreq": {"min": 1000000, "max": 8000000},
                                "UDFreq": {"min": 6000000.0, "max": 30000000.0},
                                "RFFreq": {"min": 6000000.0, "max": 30000000.0}}
    assert list(d._ud_range_dict) == ["IFFreq", "UDFreq", "RFFreq"]
    assert d._ref == {"source": UD_REF.INTERNAL,
                      "INTERNAL": {"output": False, "supported_freq": [10000, 100000],
                                   "freq": 10000},
                      "EXTERNAL": {"supported_freq": [10000], "freq": 10000}}
    assert d._ref["source"] is UD_REF.INTERNAL
    assert d.getUDFreqRange().RetData is not None and len(udc.commands) == 6


def test_data_attributes_are_fresh_objects_and_the_reference_maps_one_object(dev):
    # A changed copy takes effect when assigned back.
    internal = copy.deepcopy(dev._ref_internal)
    internal["output"] = True
    assert dev._ref["INTERNAL"]["output"] is False
    dev._ref_internal = internal
    assert dev._ref["INTERNAL"]["output"] is True
    ref = copy.deepcopy(dev._ref)
    ref["EXTERNAL"]["freq"] = 123
    ref["source"] = UD_REF.EXTERNAL
    dev._ref = ref
    assert dev._ref_external["freq"] == 123 and dev._ref["source"] is UD_REF.EXTERNAL
    # The two IF maps stay distinct.
    rng = copy.deepcopy(dev._ud_range_dict)
    rng["IFFreq"]["max"] = 10000000
    dev._ud_range_dict = rng
    assert dev._ud_limit_dict["IFFreq"]["max"] == 8000000
    assert dev._ud_range_dict["IFFreq"]["max"] == 10000000
    with pytest.raises(TypeError):
        dev._ref_internal = [1]


def test_method_surface_binds_like_python(dev):
    assert dev.setUDFreq(26000000).RetCode is RetCode.ERROR_FREQ_EQUATION
    with pytest.raises(TypeError):
        dev.getRecommendLO(1, 2)
    assert dev.getRecommendLO(1, 2, 3).RetMsg == "getRecommendLO is deprecated"
    with pytest.raises(TypeError):
        dev.setUDFreq(25000000, nope=1)
    with pytest.raises(TypeError):
        dev.getHarmonic(24000000, 3000000)
    with pytest.raises(TypeError):
        dev.setUDFreq("25000000", 28000000, 3000000)
    assert dev.getUDState().RetData["SYSTEM"] is LXM_SYS.NORMAL  # default: ALL, members
    assert dev._convertToRefEnum(UD_REF.EXTERNAL, 100000) is _Ref_Type.EXTERNAL_IN_100M
    assert dev._transformFWState([1, 17, 16, 2]) == [1, -1, 0, 2]


# ---- frequency --------------------------------------------------------------------------------

HARM = "Harmonic warning <LO:24000000,IF:3000000> by IF range: (2880000.0, 3120000.0)"


@pytest.mark.parametrize("args,status,code,msg,sent", [
    ((25000000, 28000000, 3000000), 0, RetCode.OK, None, "SET_LO_FREQ 25000000000"),
    ((24000000, 27000000, 3000000), 0, RetCode.WARNING_HARMONIC, HARM, "SET_LO_FREQ 24000000000"),
    ((24000000, 27000000, 3000000), 254, RetCode.ERROR_PLO_CRC, "PLO response CRC error",
     "SET_LO_FREQ 24000000000"),
    ((24000000.1, 27000000.2, 3000000.1), 0, RetCode.WARNING_HARMONIC,
     "Harmonic warning <LO:24000000,IF:3000000> by IF range: (2880000.0125, 3120000.0125)",
     "SET_LO_FREQ 24000000100"),
    ((25000000, 28000000, 3000000), 200, RetCode.ERROR_CMD, "exception",
     "SET_LO_FREQ 25000000000"),
    ((24000000, 27000000, 3000000), 255, RetCode.WARNING_HARMONIC, HARM,
     "SET_LO_FREQ 24000000000"),
    ((24000000, 27000000, 3000000), RetCode.WARNING.value, RetCode.WARNING_HARMONIC, HARM,
     "SET_LO_FREQ 24000000000"),
    ((25000000, 22000000, 3000000), RetCode.ERROR_UD_FREQ.value, RetCode.ERROR_UD_FREQ, None,
     "SET_LO_FREQ 25000000000"),
    ((24000000, 0, 0, 100000, True), 255, RetCode.OK, None, "SET_LO_FREQ 24000000000"),
    ((26000000,), 0, RetCode.ERROR_FREQ_EQUATION, "Frequency equation error !", None),
    # An int past 64 bits meets the equation check; sent, it is refused by name.
    ((2 ** 63,), 0, RetCode.ERROR_FREQ_EQUATION, "Frequency equation error !", None),
    ((2 ** 63, 0, 0, 100000, True), 0, RetCode.ERROR_INVALID_PARAMETER,
     "freq_ud out of range: 9223372036854775808", None),
    ((2 ** 70, 2 ** 70 + 3000000, 3000000), 0, RetCode.ERROR_INVALID_PARAMETER,
     "freq_ud out of range: 1180591620717411303424", None),
])
def test_frequency_setting(dev, udc, args, status, code, msg, sent):
    udc.set_freq_status(status)
    r = dev.setUDFreq(*args)
    assert (r.RetCode, r.RetMsg) == (code, msg)
    assert udc.commands == ([sent] if sent else [])
    if code is RetCode.WARNING_HARMONIC:
        assert r.RetData is True


def test_frequency_read_back(dev, udc):
    assert dev.setUDFreq(25000000, 28000000, 3000000).RetCode is RetCode.OK
    assert dev.getUDFreq().RetData == {"UDFreq": 25000000.0, "RFFreq": 0, "IFFreq": 0}
    udc.lo_freq_hz = None
    data = dev.getUDFreq().RetData
    assert data == {"UDFreq": 0, "RFFreq": 0, "IFFreq": 0} and type(data["UDFreq"]) is int
    assert dev.getInjectionLO(28000000, 2000000).RetData == {"LSI": 26000000.0, "HSI": 30000000.0}
    big = dev.getInjectionLO(2 ** 70, 1).RetData
    assert big == {"LSI": float(2 ** 70 - 1), "HSI": float(2 ** 70 + 1)}


# ---- reference ----------------------------------------------------------------------------

def test_reference_wait_gives_the_poll_table(dev, udc, caplog):
    clock = Clock()
    dev._set_wait_hooks(clock.sleep, clock.clock)
    udc.set_external_signal(False)  # the converter stays on its internal reference
    for timeout, reads, shown in [(0.5, 3, "0.6"), (1, 5, "1.2"), (2, 8, "2.1"),
                                  (3, 11, "3.0"), (10, 35, "10.2")]:
        udc.clear_commands()
        clock.sleeps.clear()
        r = dev.setRefSource(UD_REF.EXTERNAL, 10000, timeout)
        assert (r.RetCode, r.RetMsg) == (
            RetCode.ERROR_REF_CHANGE, "Reference source changing timeout for %ss" % shown)
        assert udc.commands == ["SET_REF_CONFIG 3"] + ["GET_REF_STATUS"] * reads
        assert clock.sleeps == [0.3] * (reads - 1)
    udc.set_external_signal(True)
    udc.set_lock_delay(1)
    caplog.set_level(logging.INFO)
    udc.clear_commands()
    assert dev.setRefSource(UD_REF.EXTERNAL, 10000.0, 3).RetCode is RetCode.OK
    assert udc.commands == ["SET_REF_CONFIG 3"] + ["GET_REF_STATUS"] * 3
    assert "Reference source changed to UD_REF.EXTERNAL successfully" in caplog.messages
    assert dev._ref_external["freq"] == 10000.0 and type(dev._ref_external["freq"]) is float


def test_reference_wait_is_bounded_before_anything_is_sent(dev, udc):
    for bad in (float("nan"), float("inf"), 1e9):
        assert dev.setRefSource(1, 10000, bad).RetCode is RetCode.ERROR_INVALID_PARAMETER
    with pytest.raises(TypeError):
        dev.setRefSource(UD_REF.EXTERNAL, 10000, "3")
    with pytest.raises(ValueError):
        dev.setRefSource(2, 10000)
    assert udc.commands == []
    # A device whose every read takes a second (a connection time-out) ends by the clock
    # after one read, where the counted sleeps would allow eleven.
    clock = Clock()
    ticks = iter(range(0, 1000))
    dev._set_wait_hooks(clock.sleep, lambda: float(next(ticks)))
    udc.set_external_signal(False)
    r = dev.setRefSource(UD_REF.EXTERNAL, 10000, 3)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_REF_CHANGE,
                                     "Reference source changing timeout for 4.0s")
    assert udc.commands == ["SET_REF_CONFIG 3"] + ["GET_REF_STATUS"] * 4


def test_reference_indices(dev, udc):
    expected = {0: (UD_REF.INTERNAL, 0, False), 1: (UD_REF.INTERNAL, 10000, True),
                2: (UD_REF.INTERNAL, 100000, True), 3: (UD_REF.EXTERNAL, 10000, False)}
    for index, (source, freq, output) in expected.items():
        udc.ref_config = index
        assert dev._getRefConfigList().RetData == [source.value, index - 3 if index >= 3 else index]
        assert dev.getRefConfig().RetData == {"source": source, "freq": freq}
        assert dev.getFullRefSourceStatus().RetData == {"source": source, "output": output,
                                                        "freq": freq}
    for index in (4, 5):
        udc.ref_config = index
        r = dev.getRefConfig()
        assert r.RetCode is RetCode.ERROR_UD_STATE and str(index) in r.RetMsg
    assert dev.getRefFrequencyList(UD_REF.INTERNAL).RetData == [10000, 100000]
    assert dev.getRefFrequencyList(1).RetData == [10000]
    assert dev._UDConverter__checkSupportedRef("INTERNAL", 100000).RetData == 2
    assert dev._ref_internal["freq"] == 100000


def test_reference_output(dev, udc):
    assert dev.setOutputReference(True, 100000).RetCode is RetCode.OK
    assert udc.commands == ["SET_REF_CONFIG 2"]
    assert dev._ref_internal["output"] is True and dev._ref_internal["freq"] == 100000
    assert dev.getOutputReference().RetData is True
    udc.set_fault("SET_REF_CONFIG", 0xFF)
    assert dev.setOutputReference(False).RetCode is RetCode.ERROR_SEND_CMD
    assert dev._ref_internal["output"] is True  # the device did not take it
    udc.clear_faults()
    r = dev.setOutputReference(True)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_FREQ_RANGE,
                                     "INTERNAL reference source freq is not supported!")
    udc.ref_config = 3
    assert dev.getUDState(LXMState.REF_LOCK).RetData == {"REF_LOCK": UD_REF.EXTERNAL}
    udc.clear_commands()
    r = dev.setOutputReference(True, 10000)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_UD_STATE,
                                     "Not allow output from external reference source.")
    assert udc.commands == []


# ---- state --------------------------------------------------------------------------------

def test_state(dev, udc):
    udc.set_system(-1)
    assert dev.getUDState(LXMState.PLO_LOCK | LXMState.SYSTEM, True).RetData == {
        "SYSTEM": -1, "PLO_LOCK": 0}
    assert udc.commands == ["GET_SYS_STATUS", "GET_LO_STATUS"]
    udc.set_status_reply("GET_ALL_STATUS", "0,0")
    with pytest.raises(ValueError):
        dev.getUDState()


HUGE = "99999999999999999999999"


# A number past 64 bits in a reply is refused by name wherever the driver reads one.
@pytest.mark.parametrize("command,reply,call", [
    ("GET_LO_CAPABILITY", HUGE + ",20000000", lambda d: d.getUDFreqLimit()),
    ("GET_LO_RANGE", "6000000," + HUGE, lambda d: d.getUDFreqRange()),
    ("GET_ALL_STATUS", "0,0," + HUGE, lambda d: d.getUDState()),
    ("GET_SYS_STATUS", "-" + HUGE, lambda d: d.getUDState(LXMState.SYSTEM)),
    ("GET_REF_CONFIG", " +" + HUGE, lambda d: d.getRefConfig()),
    ("SET_LO_FREQ", "25000000," + HUGE, lambda d: d.setUDFreq(25000000, 28000000, 3000000)),
])
def test_reply_numbers_past_64_bits_are_refused_by_name(dev, udc, command, reply, call):
    udc.set_fault(command, reply)
    with pytest.raises(ValueError, match=r"^number out of range: '[ +-]*%s'$" % HUGE):
        call(dev)


def test_a_frequency_past_64_bits_fails_the_query_by_name(dev, udc, caplog):
    udc.set_fault("GET_LO_FREQ", HUGE)
    r = dev.getUDFreq()
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_CMD, "Exception")
    assert "number out of range: '%s'" % HUGE in caplog.text
    assert "invalid literal" not in caplog.text


def test_converter_box_types_answer_not_supported(udc):
    box = connect(udc, UDConverter, VKLDevType.DEV_UD_52L.value)
    box._initDevStruct()
    assert udc.commands == ["FW_VER?", "HW_VER?"]
    with pytest.raises(AttributeError):
        box._ref
    for name, args in [("getRefConfig", ()), ("getUDFreqLimit", ()), ("getUDState", ()),
                       ("setOutputReference", (True, 10000))]:
        r = getattr(box, name)(*args)
        assert r.RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT and "DEV_UD_52L" in r.RetMsg


def test_pickles_with_its_structure():
    dev = UDConverter(SN, "127.0.0.1", TYPE, None)  # no connection: every query fails
    dev._initDevStruct()
    dev._ref_internal = {"output": True, "supported_freq": [10000, 100000], "freq": 100000}
    back = pickle.loads(pickle.dumps(dev))
    assert back._ref == dev._ref and back._ud_limit_dict == dev._ud_limit_dict
    assert back._ud_type is VKLDevType.DEV_LXM_USB


# ---- through the service ------------------------------------------------------------------

class Converter(UDConverter):
    """A converter driver as the module and box drivers build theirs: the base constructor,
    then the structure set-up."""

    def __init__(self, *args):
        super().__init__(*args)
        self._initDevStruct()


LAN_STANDIN = VKLDevType.DEV_WAVIX_ONE_28A.value  # reached over LAN, no converter box


def test_service_forwards_to_the_converter(workdir, udc):
    with registered({LAN_STANDIN: Converter}):
        svc = QRNCoreService()
        assert svc.initDev(SN, udc.address, LAN_STANDIN).RetCode is RetCode.OK
        assert udc.commands[-5:] == ["FW_VER?", "HW_VER?", "GET_LO_CAPABILITY", "GET_LO_RANGE",
                                     "GET_ALL_STATUS"]
        assert svc.setUDFreq(SN, 25000000, 28000000, 3000000).RetCode is RetCode.OK
        assert svc.getUDFreq(SN).RetData["UDFreq"] == 25000000.0
        assert svc.getUDState(SN, item=LXMState.REF_LOCK).RetData == {"REF_LOCK": UD_REF.INTERNAL}
        assert svc.setRefSource(SN, UD_REF.EXTERNAL, 10000).RetCode is RetCode.OK
        assert udc.ref_config == 3
        assert svc.getFullRefSourceStatus(SN).RetData == {
            "source": UD_REF.EXTERNAL, "output": False, "freq": 10000}
        r = svc.setRefSource(SN, UD_REF.EXTERNAL, 10000, float("nan"))
        assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER
