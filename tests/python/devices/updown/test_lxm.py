"""The converter module driver through QRNCoreService: found by the real USB scanner over
the stand-in bridge library (loaded by the real loader), initialised by serial number, and
driven by frames the stand-in records."""

import copy
import logging
import math
import pickle

import pytest

from qrncore import _native, sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLCommService import _USBConn, _USBScanner
from qrncore.VKLPublic import LXM_SYS, UD_PLO, UD_REF, DevInterface, LXMState, RetCode
from qrncore.vkldev import DevLXM
from qrncore.vkldev.DevLXM import LXM, _ExtRef_Type, _IntRef_Type
from qrncore.vkldev.DevUpDown import UDConverter
from qrncore.vkldev.device import VKLDevType

from helpers.clock import Clock

SERIAL = "A1B2"
SN = "A1B2-0952"
READ_CODE = b"\x00\x2f"


@pytest.fixture(autouse=True)
def scanners(scanners):
    """The real USB scanner over the stand-in; the other interfaces stay doubles."""
    scanners["usb"] = _USBScanner()
    return scanners


@pytest.fixture
def bridge():
    standin = sim.UsbBridgeStandin()
    standin.reset()
    standin.add_device(SERIAL, "LXM-0952", 4113)
    standin.load_module(SERIAL)
    _native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
    yield standin
    _native._set_usb_bridge_library(None)
    standin.reset()


def written(bridge):
    """Frames written, without the read requests."""
    return [tx for tx, _ in bridge.transfers(SERIAL) if not tx.startswith(READ_CODE)]


@pytest.fixture
def svc(workdir, bridge):
    s = QRNCoreService()
    assert s.scanDevices(DevInterface.USB).RetCode is RetCode.OK
    assert s.getScanInfo().RetData == {SN: ("4113", VKLDevType.DEV_LXM_USB.value, False)}
    ret = s.initDev(SN)
    assert ret.RetCode is RetCode.OK, ret
    dev = s._QRNCoreService__deviceList[SN]
    dev.connection._set_pause_hook(lambda seconds: None)
    dev._set_wait_hooks(sleep=Clock().sleep)
    bridge.clear_transfers(SERIAL)
    yield s
    dev.connection.closeConnection()


def device(svc):
    return svc._QRNCoreService__deviceList[SN]


# ---- construction --------------------------------------------------------------------------

def test_scan_and_init_build_the_module(workdir, bridge, caplog):
    caplog.set_level(logging.DEBUG)
    s = QRNCoreService()
    s.scanDevices(DevInterface.USB)
    assert s.initDev(SN).RetCode is RetCode.OK
    dev = s._QRNCoreService__deviceList[SN]
    try:
        assert type(dev) is LXM and isinstance(dev, UDConverter)
        assert type(dev.connection) is _USBConn and dev._dev_interface is DevInterface.USB
        # Stored from the text queryFWVer answers, its zero fourth part dropped.
        assert dev._fw_ver == DevLXM.VER("3.1.0")
        # Versions, capability, range, then the state: each query writes its code alone.
        assert written(bridge) == [b"\x20\x10", b"\x10\x10", b"\x30\x10", b"\x31\x10",
                                   b"\x40\x10"]
        ranges = {"IFFreq": {"min": 1000000, "max": 10000000},
                  "UDFreq": {"min": 6000000, "max": 18000000},
                  "RFFreq": {"min": 6000000, "max": 18000000}}
        assert list(dev._ud_range_dict) == ["IFFreq", "UDFreq", "RFFreq"]
        assert dev._ud_range_dict == ranges
        assert dev._ud_limit_dict["UDFreq"] == {"min": 5000000, "max": 20000000}
        assert dev._ud_limit_dict["IFFreq"] == {"min": 1000000, "max": 10000000}
        own = [r.getMessage() for r in caplog.records if r.name == f"Device.{SN}"]
        assert own[:2] == ["DevUpDown init", "DevLXM init"]
        assert ("Current state: {'SYSTEM': <LXM_SYS.NORMAL: 0>, 'PLO_LOCK': <UD_PLO.LOCK: 0>, "
                "'REF_LOCK': <UD_REF.INTERNAL: 0>}") in own
    finally:
        dev.connection.closeConnection()


def test_class_shape_and_enumerations():
    assert issubclass(LXM, UDConverter) and LXM.__module__ == "qrncore.vkldev.DevLXM"
    assert [(m.name, m.value) for m in _IntRef_Type] == [
        ("INTERNAL", 0), ("INTERNAL_OUT_10M", 1), ("INTERNAL_OUT_100M", 2)]
    assert [(m.name, m.value) for m in _ExtRef_Type] == [("EXTERNAL", 0)]
    with pytest.raises(TypeError):
        LXM(SN, "4113", VKLDevType.DEV_LXM_USB.value)
    with pytest.raises(TypeError):
        LXM(SN, "4113", VKLDevType.DEV_LXM_USB.value, None, DevInterface.USB)
    with pytest.raises(TypeError):
        LXM(SN, "4113", devtype=VKLDevType.DEV_LXM_USB.value, connection=None)


def test_failed_range_query_at_construction(workdir, bridge):
    bridge.inject(SERIAL, "ret_code", 2, code=0x1031)
    s = QRNCoreService()
    s.scanDevices(DevInterface.USB)
    assert s.initDev(SN).RetCode is RetCode.OK
    dev = s._QRNCoreService__deviceList[SN]
    try:
        assert list(dev._ud_range_dict) == ["IFFreq"]
        assert list(dev._ud_limit_dict) == ["IFFreq", "UDFreq", "RFFreq"]
        bridge.clear_transfers(SERIAL)
        for force in (True, False):
            ret = s.setUDFreq(SN, 7000000, 7000000, 0, forceSend=force)
            assert (ret.RetCode, ret.RetMsg) == (
                RetCode.ERROR, "CAN NOT get UDFreq in LXM available range")
        assert written(bridge) == []
        assert s.getUDFreqRange(SN).RetCode is RetCode.OK
        assert s.setUDFreq(SN, 7000000, forceSend=True).RetCode is RetCode.OK
    finally:
        dev.connection.closeConnection()


def test_failed_firmware_query_keeps_the_default_version(workdir, bridge):
    bridge.inject(SERIAL, "transfer_error", code=0x1020)
    s = QRNCoreService()
    s.scanDevices(DevInterface.USB)
    assert s.initDev(SN).RetCode is RetCode.OK
    dev = s._QRNCoreService__deviceList[SN]
    try:
        assert dev._fw_ver == DevLXM.VER("0.0.0")
        assert s.queryFWVer(SN).RetData == "v3.1.0"
    finally:
        dev.connection.closeConnection()


# ---- frames and identity ---------------------------------------------------------------------

@pytest.mark.parametrize("call, frame", [
    (lambda s: s._qSN(SN), b"\x01\x10"),
    (lambda s: s.setUDFreq(SN, 6000000.9, forceSend=True), b"\x00\x01\x80\x8d\x5b\x00"),
    (lambda s: s.setOutputReference(SN, True, 100000), b"\x00\x02\x00\x02"),
    (lambda s: s.setOutputReference(SN, True, 10000.0), b"\x00\x02\x00\x01"),
    (lambda s: s.setRefSource(SN, UD_REF.INTERNAL), b"\x00\x02\x00\x00"),
    (lambda s: s.setRefSource(SN, UD_REF.EXTERNAL, 10000), b"\x00\x02\x01\x00"),
    (lambda s: s._LXM__sendCMDBytes(SN, 0x0100, [0x40, 0x42, 0x0F, 0]),
     b"\x00\x01\x40\x42\x0f\x00"),
])
def test_frames_are_exact(svc, bridge, call, frame):
    ret = call(svc)
    assert ret.RetCode is RetCode.OK, ret
    assert written(bridge) == [frame]


def test_identity(svc):
    sn = svc.querySN(SN).RetData
    assert sn == SN + "\0" * 7 and len(sn) == 16
    assert svc.queryFWVer(SN).RetData == "v3.1.0"
    assert svc.queryHWVer(SN).RetData == "1.2"
    dtype = svc.queryDevType(SN).RetData
    assert dtype == 23 and type(dtype) is int


def test_frame_builder_from_python(svc):
    dev = device(svc)
    assert dev._LXM__genCMD(0x1001, [0] * 16) == b"\x01\x10" + bytes(16)
    assert dev._LXM__genCMD(0x0050) == b"\x50\x00"
    with pytest.raises(TypeError):
        dev._LXM__genCMD(0x0100, (1, 2))
    with pytest.raises(OverflowError):
        dev._LXM__genCMD(0x10000)
    with pytest.raises(ValueError):
        dev._LXM__genCMD(0x0100, [256])
    # The module's frames replace the converter's text table.
    assert set(dev._cmd_list) == {
        "_reboot", "_queryDevType", "_qSN", "_qHWVer", "_qFWVer", "_getLOCapability",
        "_getLORange", "_getAllStatus", "_getSysStatus", "_getLOStatus", "_getRefStatus",
        "_queryFreq", "_getRefConfig"}


# ---- frequency -------------------------------------------------------------------------------

def test_tables_in_key_order(svc):
    for name in ("getUDFreqLimit", "getUDFreqRange"):
        data = getattr(svc, name)(SN).RetData
        assert list(data) == ["IFFreq", "UDFreq", "RFFreq"]
        assert data["IFFreq"] == {"min": 1000000, "max": 10000000}
        assert data["RFFreq"] == data["UDFreq"]
    assert svc.setUDFreq(SN, 17000000, forceSend=True).RetCode is RetCode.OK
    freq = svc.getUDFreq(SN).RetData
    assert list(freq.items()) == [("UDFreq", 17000000), ("RFFreq", 0), ("IFFreq", 0)]


@pytest.mark.parametrize("args, kwargs, code, msg", [
    ((6000000, 7000000, 1000000), {}, RetCode.OK, None),
    # Unforced, an IF of 0 is outside its range.
    ((6000000, 6000000, 0), {}, RetCode.ERROR_FREQ_RANGE,
     "Set freq failed due to IFFreq(0) not in available range"),
    ((18000000, 21000000, 3000000), {}, RetCode.ERROR_FREQ_RANGE,
     "Set freq failed due to RFFreq(21000000) not in available range"),
    ((5999999.5,), {"forceSend": True}, RetCode.ERROR_FREQ_RANGE,
     "Set freq failed due to UDFreq(5999999) not in available range"),
    ((7000000, 17000000, 10000000), {}, RetCode.OK, None),
    ((7000000, 17500000, 10500000), {}, RetCode.ERROR_FREQ_RANGE,
     "Set freq failed due to IFFreq(10500000) not in available range"),
    ((7000000, 1, 2), {}, RetCode.ERROR_FREQ_EQUATION, "Frequency equation error !"),
    # Past 64 bits: the module's own range check, as for any frequency outside it.
    ((10 ** 6,), {"forceSend": True}, RetCode.ERROR_FREQ_RANGE,
     "Set freq failed due to UDFreq(1000000) not in available range"),
    ((2 ** 63,), {"forceSend": True}, RetCode.ERROR_FREQ_RANGE,
     "Set freq failed due to UDFreq(9223372036854775808) not in available range"),
    ((-(2 ** 70), -(2 ** 70), 0), {}, RetCode.ERROR_FREQ_RANGE,
     "Set freq failed due to UDFreq(-1180591620717411303424) not in available range"),
])
def test_range_messages(svc, bridge, args, kwargs, code, msg):
    ret = svc.setUDFreq(SN, *args, **kwargs)
    assert (ret.RetCode, ret.RetMsg) == (code, msg)
    assert len(written(bridge)) == (1 if code is RetCode.OK else 0)


@pytest.mark.parametrize("freq", [2 ** 32, 4294967295.5, -1, -0.25, math.nan, math.inf, -math.inf])
def test_frequency_the_frame_cannot_carry(svc, bridge, freq):
    dev = device(svc)
    # Bounds wider than four bytes, as a caller may set them.
    ranges = copy.deepcopy(dev._ud_range_dict)
    ranges["UDFreq"] = {"min": -10, "max": 2 ** 40}
    dev._ud_range_dict = ranges
    ret = svc.setUDFreq(SN, freq, forceSend=True)
    assert ret.RetCode is RetCode.ERROR_FREQ_RANGE
    assert ret.RetMsg.startswith("Set freq failed due to UDFreq(")
    assert written(bridge) == []


def test_transport_failure_is_returned_unchanged(svc, bridge):
    bridge.inject(SERIAL, "ret_code", 1, code=0x1100)
    ret = svc.getUDFreq(SN)
    assert ret.RetCode is RetCode.ERROR and ret.RetMsg.startswith("FW return error: ")
    device(svc).connection.closeConnection()
    ret = svc.setUDFreq(SN, 7000000, forceSend=True)
    assert ret.RetCode is not RetCode.OK


# ---- reference and state ---------------------------------------------------------------------

def test_reference_switch_polls_the_lock_state(svc, bridge):
    dev = device(svc)
    clock = Clock()
    dev._set_wait_hooks(sleep=clock.sleep, clock=clock.clock)
    for lock in (b"\x00", b"\x01", b"\x00", b"\x01", b"\x01"):
        bridge.queue_reply(SERIAL, 0x1043, lock)
    ret = svc.setRefSource(SN, UD_REF.EXTERNAL, 10000, 3)
    assert ret.RetCode is RetCode.OK
    assert written(bridge) == [b"\x00\x02\x01\x00"] + [b"\x43\x10"] * 5
    assert clock.sleeps == [0.3] * 4
    assert svc.getRefConfig(SN).RetData == {"source": UD_REF.EXTERNAL, "freq": 10000}
    # Output from an external reference is refused before anything is sent.
    bridge.set_module_status(SERIAL, ref_lock=1)
    bridge.clear_transfers(SERIAL)
    svc.getUDState(SN)
    ret = svc.setOutputReference(SN, True, 10000)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_UD_STATE,
                                         "Not allow output from external reference source.")
    assert written(bridge) == [b"\x40\x10"]


def test_reference_configuration_reads_back(svc):
    assert svc.setOutputReference(SN, True, 100000).RetCode is RetCode.OK
    assert svc.getRefConfig(SN, True).RetData == {"source": 0, "freq": 100000}
    assert svc.getFullRefSourceStatus(SN).RetData == {
        "source": UD_REF.INTERNAL, "output": True, "freq": 100000}
    assert svc.setOutputReference(SN, False).RetCode is RetCode.OK
    assert svc.getOutputReference(SN).RetData is False


@pytest.mark.parametrize("status, items, expected", [
    ((0, 0, 0), LXMState.ALL,
     {"SYSTEM": LXM_SYS.NORMAL, "PLO_LOCK": UD_PLO.LOCK, "REF_LOCK": UD_REF.INTERNAL}),
    ((-1, 1, 1), LXMState.ALL,
     {"SYSTEM": LXM_SYS.ERROR, "PLO_LOCK": UD_PLO.UNLOCK, "REF_LOCK": UD_REF.EXTERNAL}),
    ((-1, 0, 0), LXMState.SYSTEM, {"SYSTEM": LXM_SYS.ERROR}),
    ((0, 1, 1), LXMState.PLO_LOCK | LXMState.REF_LOCK,
     {"PLO_LOCK": UD_PLO.UNLOCK, "REF_LOCK": UD_REF.EXTERNAL}),
])
def test_state_transforms(svc, bridge, status, items, expected):
    bridge.set_module_status(SERIAL, *status)
    ret = svc.getUDState(SN, items)
    assert ret.RetCode is RetCode.OK and ret.RetData == expected
    assert list(ret.RetData) == list(expected)


@pytest.mark.parametrize("state, value", [
    ([17], -1), ([16], 0), ([3], 3), ([1, 0, 17], [1, 0, -1]), ([], [])])
def test_convert_state(svc, state, value):
    assert device(svc)._convertUDState(state) == value


@pytest.mark.parametrize("source, freq, option", [
    (UD_REF.INTERNAL, 0, _IntRef_Type.INTERNAL),
    (UD_REF.INTERNAL, 10000.0, _IntRef_Type.INTERNAL_OUT_10M),
    (UD_REF.INTERNAL, 100000, _IntRef_Type.INTERNAL_OUT_100M),
    (UD_REF.INTERNAL, 50000, None),
    (UD_REF.EXTERNAL, 100000, _ExtRef_Type.EXTERNAL),
])
def test_reference_option(svc, source, freq, option):
    assert device(svc)._convertToRefEnum(source, freq) is option


def test_pickled_module_keeps_its_tables_without_talking(svc, bridge):
    dev = device(svc)
    conn = dev.connection
    dev.connection = None  # a local connection does not pickle
    try:
        copy = pickle.loads(pickle.dumps(dev))
    finally:
        dev.connection = conn
    assert type(copy) is LXM and copy.sn == SN
    assert copy._dev_interface is DevInterface.USB and copy._endian == "little"
    assert copy._ud_range_dict == dev._ud_range_dict
    assert copy._fw_ver == dev._fw_ver
    assert bridge.transfers(SERIAL) == []
