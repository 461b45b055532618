"""The power detector through QRNCoreService: scanned on a real pseudo-terminal, started,
read, calibrated and recovered after a lost link; in web mode through a recording host."""

import collections
import errno
import inspect
import json
import logging
import pickle
import threading
import time

import pytest

import qrncore.QRNCoreService as facade
from qrncore import _native, sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLCommService import DevScanner, VKLCommService, _ComPortScanner
from qrncore.VKLPublic import DevInterface, RetCode
from qrncore.VKLUtils import RetType, ScanMode, _RspType
from qrncore.vkldev.DevPowerProbe import PD, State
from qrncore.vkldev.device import VKLDevType, getDevClassInfo

SN = "PD-20250001"
CH340 = "USB VID:PID=1A86:7523 SER=5A3C LOCATION=1-1.2:1.0"
PD_TYPE = int(VKLDevType.DEV_PD_COMPORT)
REC = {"lowPower": -30.0, "lowVolt": 12, "highPower": 0.0, "highVolt": 950}


class NoScanner(DevScanner):
    def scan(self, scanMode=ScanMode.SCAN_NORMAL):
        return RetType(data=[])


class NoLogging:
    def applyLogger(self, config=None):
        return False


@pytest.fixture
def detector(tmp_path):
    # A stable path, so the detector can be unplugged and come back where it was.
    with sim.PowerDetector(sn=SN, link_path=str(tmp_path / "ttyPD")) as det:
        yield det


@pytest.fixture
def svc(tmp_path, monkeypatch, detector):
    _native._set_serial_ports([(detector.path, "USB Serial", CH340)])
    scanner = _ComPortScanner()
    scanner._set_read_timeout(0.2)
    monkeypatch.setattr(facade, "VKLLogging", NoLogging)
    monkeypatch.setattr(facade, "VKLCommService", lambda: VKLCommService._with_scanners(
        lan=NoScanner(), comport=scanner, usb=NoScanner()))
    s = QRNCoreService(working_root=str(tmp_path))
    yield s
    s.DeInitDev(SN)
    _native._set_serial_ports(None)


@pytest.fixture
def pd(svc, detector):
    assert svc.scanDevices(DevInterface.COMPORT).RetCode is RetCode.OK
    assert svc.getScanInfo(SN).RetData == {SN: (detector.path, PD_TYPE, False)}
    ret = svc.initDev(SN)
    assert ret.RetCode is RetCode.OK, ret
    dev = svc._QRNCoreService__deviceList[SN]
    detector.clear_counts()
    detector.device.clear_records()
    return dev


def sent(detector, cmd_id):
    head = '{"CmdId": %d,' % cmd_id
    return [c for c in detector.device.commands if c.startswith(head)]


def test_scan_init_and_read(svc, detector):
    assert svc.scanDevices(DevInterface.COMPORT).RetCode is RetCode.OK
    ret = svc.initDev(SN)
    assert ret.RetCode is RetCode.OK and ret.RetMsg is None and ret.RetData is None
    dev = svc._QRNCoreService__deviceList[SN]
    assert type(dev) is PD and dev._dev_state is State.ST_INIT_OK
    assert dev._dev_interface is DevInterface.COMPORT
    assert sent(detector, 0)[-1] == '{"CmdId": 0, "Data": [""]}'
    assert detector.started

    detector.set_voltage(28, 0.5)
    detector.set_voltage(29, 2)
    detector.set_power(28, -999.9)
    cases = [
        ("getVoltageValue", 28.0, RetCode.OK, 500.0),
        ("getVoltageValue", 29, RetCode.OK, 2000),
        ("getPowerValue", 28, RetCode.OK, -999.9),
    ]
    for name, freq, code, data in cases:
        r = getattr(svc, name)(SN, freq)
        assert (r.RetCode, r.RetData, type(r.RetData)) == (code, data, type(data)), name
    assert sent(detector, 4) == ['{"CmdId": 4, "Data": [28.0]}', '{"CmdId": 4, "Data": [29]}']

    detector.set_voltage(30, 0)
    detector.set_power(30, -1000)
    r = svc.getVoltageValue(SN, 30)
    assert (r.RetCode, r.RetMsg, r.RetData) == (
        RetCode.ERROR_PD_SOURCE, "Please connect the signal source", None)
    r = svc.getPowerValue(sn=SN, freq=30)
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.ERROR_PD_CALI, "Please calibrate PD", None)


def test_calibration_text_keeps_order_and_escapes(pd, detector):
    config = {"é28GHz": REC, "10GHz": {"lowVolt": 1.5}}
    r = pd.setCaliConfig(config)
    assert (r.RetCode, r.RetData) == (RetCode.OK, None)
    assert sent(detector, 6) == ['{"CmdId": 6, "Data": [' + json.dumps(config) + "]}"]
    assert "\\u00e9" in sent(detector, 6)[0]
    assert list(pd._PD__cali_cache) == ["é28GHz", "10GHz"]


def test_calibration_on_the_device_shows_its_signature_and_still_sends(pd, detector):
    sig = inspect.signature(pd.setCaliConfig)
    assert list(sig.parameters) == ["config"] and sig.return_annotation is RetType
    assert "lowVolt (mV)" in pd.setCaliConfig.__doc__
    assert pd.setCaliConfig(config={"20GHz": REC}).RetCode is RetCode.OK
    assert sent(detector, 6) == ['{"CmdId": 6, "Data": [' + json.dumps({"20GHz": REC}) + "]}"]


@pytest.mark.parametrize("config", [
    collections.OrderedDict(a=REC), type("Sub", (dict,), {})(a=REC), [("a", REC)], None])
def test_calibration_takes_only_a_dict(pd, detector, config):
    with pytest.raises(TypeError, match="config"):
        pd.setCaliConfig(config)
    with pytest.raises(TypeError, match="config"):
        pd.setCaliConfig(config=config)
    assert pd._PD__cali_cache == {} and detector.device.commands == []


def test_command_writer_refuses_what_strict_json_refuses(pd, detector):
    for bad in (float("nan"), float("inf"), -float("inf")):
        with pytest.raises(ValueError):
            pd.getPowerValue(bad)
        with pytest.raises(ValueError):
            pd.setCaliConfig({"28GHz": {"lowPower": bad}})
    assert detector.device.commands == []
    assert pd._PD__genCmd(5, 28.0) == '{"CmdId": 5, "Data": [28.0]}'
    assert pd._PD__genCmd(3) == '{"CmdId": 3, "Data": [""]}'


def test_a_reading_that_is_not_one_number_is_refused(pd, detector):
    for value in ("0.5", [1, 2], True, None):
        detector.set_voltage(28, value)
        r = pd.getVoltageValue(28)
        assert r.RetCode is RetCode.ERROR_SEND_CMD and repr(value) in r.RetMsg
        assert r.RetData is None


def test_lost_link_recovers_with_a_reboot_and_resends_the_cache(svc, pd, detector, caplog):
    for key, low in (("20GHz", -30), ("30GHz", -31), ("20GHz", -32)):
        assert svc.setCaliConfig(SN, {key: dict(REC, lowPower=low)}).RetCode is RetCode.OK
    assert list(pd._PD__cali_cache.items()) == [
        ("20GHz", dict(REC, lowPower=-32)), ("30GHz", dict(REC, lowPower=-31))]

    # Unplugged and back at the same path: the next exchange fails and leaves the link
    # closed; the reading after it restarts the detector and recalibrates it first.
    detector.stop()
    assert svc.getPowerValue(SN, 20).RetCode is RetCode.ERROR_SEND_CMD
    assert pd.connection.getConnAvailable() is False
    detector.start()
    detector.clear_counts()
    detector.device.clear_records()
    detector.set_require_calibration(True)
    caplog.set_level(logging.INFO)
    r = svc.getPowerValue(SN, 20)
    assert (r.RetCode, r.RetData) == (RetCode.OK, -20.5)
    assert detector.reboots == 1
    assert sent(detector, 6) == [
        '{"CmdId": 6, "Data": [{"20GHz": %s}]}' % json.dumps(dict(REC, lowPower=-32)),
        '{"CmdId": 6, "Data": [{"30GHz": %s}]}' % json.dumps(dict(REC, lowPower=-31)),
    ]
    assert "Detect PD not cennected, trying to reconnect and re-init & re-cali" in caplog.messages
    assert pd._dev_state is State.ST_INIT_OK


def in_thread(call):
    # The call runs while the test acts on the detector; bounded, so a hang is a failure.
    result = []
    worker = threading.Thread(target=lambda: result.append(call()), daemon=True)
    worker.start()

    def done():
        worker.join(timeout=60)
        assert not worker.is_alive()
        return result[0]
    return done


def wait_until(predicate):
    deadline = time.monotonic() + 30
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.005)


def power_cycle_while_a_reading_waits(svc, detector):
    detector.set_fault(5, "silence", times=1)
    done = in_thread(lambda: svc.getPowerValue(SN, 20))
    assert detector.device.wait_for_commands(1, 30)
    detector.power_cycle()
    return done()


def write_that_times_out(svc, detector):
    # A calibration too long for the port's buffers cannot go out while the detector does
    # not read; the link reopens (restarting it) and the retry goes out once it reads.
    detector.device.set_stalled(True)
    done = in_thread(lambda: svc.setCaliConfig(SN, {"28GHz": dict(REC, note="x" * 300000)}))
    wait_until(lambda: detector.reboots >= 1)
    detector.device.set_stalled(False)
    return done()


@pytest.mark.parametrize("trigger", [power_cycle_while_a_reading_waits, write_that_times_out])
def test_a_link_reopened_inside_an_exchange_is_recovered_before_the_next_reading(
        svc, pd, detector, caplog, trigger):
    assert svc.setCaliConfig(SN, {"20GHz": REC}).RetCode is RetCode.OK
    detector.clear_counts()
    detector.device.clear_records()
    trigger(svc, detector)
    assert pd.connection.getConnAvailable() is True
    assert detector.reboots >= 1 and not detector.started

    # The link never looked closed, yet the detector restarted: start-up and every kept
    # record go out again before the reading.
    detector.set_require_calibration(True)
    detector.clear_counts()
    detector.device.clear_records()
    caplog.set_level(logging.INFO)
    r = svc.getPowerValue(SN, 20)
    assert (r.RetCode, r.RetData) == (RetCode.OK, -20.5)
    assert detector.count(0) == 1 and detector.reboots == 0
    assert len(sent(detector, 6)) == len(pd._PD__cali_cache)
    assert list(detector.calibration) == list(pd._PD__cali_cache)
    assert "Detect PD link reopened, trying to re-init & re-cali" in caplog.messages
    # Once recovered, it stays so: the next reading goes straight out.
    assert svc.getPowerValue(SN, 20).RetCode is RetCode.OK
    assert detector.count(0) == 1


def test_a_refused_record_does_not_block_later_recoveries(svc, pd, detector):
    assert svc.setCaliConfig(SN, {"20GHz": REC}).RetCode is RetCode.OK
    detector.refuse_calibration("40GHz")
    r = svc.setCaliConfig(SN, {"40GHz": REC})
    assert (r.RetCode, r.RetData) == (RetCode.ERROR_PD_CALI, None)
    assert list(pd._PD__cali_cache) == ["20GHz"]
    for _ in range(2):
        assert svc._reboot(SN).RetCode is RetCode.OK
        assert svc.getVoltageValue(SN, 20).RetCode is RetCode.OK


def test_reboot_paths_and_a_refused_reopen(svc, pd, detector):
    r = svc._reboot(SN)
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    assert detector.reboots == 1 and detector.device.dtr_log[-1] is True

    detector.device.set_open_error(errno.EACCES)
    r = svc._reboot(SN)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR, "Reboot failed")
    assert pd._dev_state is State.ST_COMM
    r = svc.getVoltageValue(SN, 20)
    assert (r.RetCode, r.RetMsg) == (
        RetCode.ERROR_COMM_INIT, "ComPort connection init failed, please check ComPort status")
    assert pd._dev_state is State.ST_COMM

    detector.device.set_open_error(0)
    detector.set_fault(0, "code", times=1, code=RetCode.ERROR_INIT_OBJECT)
    r = svc.getVoltageValue(SN, 20)
    assert r.RetCode is RetCode.ERROR_INIT_OBJECT
    assert pd._dev_state is State.ST_DEV_INIT
    assert sent(detector, 4) == []
    # The link is up again, so the next reading goes out to a detector that was not
    # started and answers so itself; a reboot mends it.
    assert svc.getVoltageValue(SN, 20).RetCode is RetCode.ERROR_DEV_NOT_INIT
    assert svc._reboot(SN).RetCode is RetCode.OK
    assert svc.getVoltageValue(SN, 20).RetCode is RetCode.OK


def test_construction_takes_exactly_four_positional_values(detector):
    msg = "PD init requires 4 parameters: sn, address, devtype, connection"
    for args in ((SN, detector.path, PD_TYPE), (SN, detector.path, PD_TYPE, None, None)):
        with pytest.raises(ValueError, match=msg):
            PD(*args)
    with pytest.raises(TypeError, match="unexpected keyword argument 'sn'"):
        PD(sn=SN, address=detector.path, devtype=PD_TYPE, connection=None)
    dev = PD(SN, detector.path, PD_TYPE, None)
    assert dict(dev._cmd_list) == {
        "initPdDev": ('{"CmdId": 0, "Data": [""]}', _RspType.RSP_INT),
        "_querySN": ('{"CmdId": 3, "Data": [""]}', _RspType.RSP_STRING),
        "_qHWVer": ('{"CmdId": 1, "Data": [""]}', _RspType.RSP_STRING),
        "_qFWVer": ('{"CmdId": 2, "Data": [""]}', _RspType.RSP_STRING),
    }
    r = dev._instanceInit()
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_INIT_OBJECT, "Current state can't process init")
    module, name = getDevClassInfo(VKLDevType.DEV_PD_COMPORT)
    assert getattr(module, name) is PD
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'freq'"):
        dev.getPowerValue()
    with pytest.raises(TypeError, match="unexpected keyword argument 'frequency'"):
        dev.getVoltageValue(frequency=28)
    with pytest.raises(TypeError):
        dev._reboot(1)


class DetectorHost:
    """A web back end that answers the detector's commands and records them."""

    def __init__(self):
        self.calls = []
        self.volts = 0.25

    def __call__(self, sn, cmd, rsp):
        self.calls.append(cmd)
        cmd_id = json.loads(cmd)["CmdId"]
        return RetType(data=self.volts if cmd_id == 4 else 0)


def test_web_mode_reads_without_link_checks_and_refuses_reboot(tmp_path, monkeypatch):
    monkeypatch.setattr(facade, "VKLLogging", NoLogging)
    host = DetectorHost()
    svc = QRNCoreService(host, "client-1", working_root=str(tmp_path))
    assert svc.initDev(SN, "web", PD_TYPE).RetCode is RetCode.OK
    dev = svc._QRNCoreService__deviceList[SN]
    assert dev.is_web_mode and dev._dev_state is State.ST_INIT_OK
    r = svc.getVoltageValue(SN, 28)
    assert (r.RetCode, r.RetData) == (RetCode.OK, 250.0)
    assert svc.setCaliConfig(SN, {"28GHz": REC}).RetCode is RetCode.OK

    calls = list(host.calls)
    r = svc._reboot(SN)
    assert r.RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT
    assert dev._dev_state is State.ST_INIT_OK and host.calls == calls

    # The kept calibration travels with the device's state.
    copy = pickle.loads(pickle.dumps(dev))
    assert type(copy) is PD and copy._PD__cali_cache == {"28GHz": REC}
    assert copy._dev_state is State.ST_INIT_OK
