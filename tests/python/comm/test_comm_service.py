"""VKLCommService and VKLWebCommService end to end against simulated devices."""

import logging

import pytest

import qrncore.VKLCommService as comm
from qrncore.sim import SerialDevice, TcpDevice, TcpReply
from qrncore.VKLCommService import DevScanner, VKLCommService, VKLWebCommService, _OWC_STAT
from qrncore.VKLPublic import DevInterface, RetCode
from qrncore.VKLUtils import RetType, ScanMode, _RspType

LAN, COMPORT, USB = DevInterface.LAN, DevInterface.COMPORT, DevInterface.USB


class FakeScanner(DevScanner):
    """A scanner double for the merge: the merge itself crosses no wire."""

    def __init__(self, result, name):
        super().__init__()
        self.result, self.name, self.modes = result, name, []

    def scan(self, scanMode=ScanMode.SCAN_NORMAL):
        self.modes.append(scanMode)
        return self.result


def records_of(ret):
    return list(ret.RetData)


@pytest.fixture
def service():
    return VKLCommService()


@pytest.fixture
def device():
    with TcpDevice() as dev:
        yield dev


def comm_lines(caplog, level=None):
    return [r.getMessage().split("\n")[0] for r in caplog.records
            if r.name == "Comm" and (level is None or r.levelno == level)]


def test_new_service(caplog):
    caplog.set_level(logging.INFO, logger="Comm")
    s = VKLCommService(disconnect_callback=object())
    assert comm_lines(caplog) == ["========= VKLCommService v1.1.5 ========="]
    ret = s.queryVer()
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, "1.1.5")
    ret = s.getDeviceConn("X")
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_GET_SN, "Fail to get SN from connection list")
    with pytest.raises(ValueError, match="^Fail to get device interface for SN: ABC$"):
        s.getDeviceInterface("ABC")
    with pytest.raises(TypeError, match="sn"):
        s.getDeviceInterface(42)
    for op in (s.getCommState, lambda sn: s.setConnParam(sn, 1), lambda sn: s.sendDevice(sn, "x"),
               s._getOWCStat, lambda sn: s._sendPD(sn, "x"), s._reInitPD):
        assert op("nobody").RetCode is RetCode.ERROR_GET_SN
    assert s.disConnDevice("nobody").RetCode is RetCode.OK


def test_lan_device_lifecycle(service, device, caplog):
    caplog.set_level(logging.INFO, logger="Comm")
    device.set_reply("IDN?", TcpReply.text("SIM,1.0"))
    assert service.connectDevice("SN1", device.address, LAN).RetCode is RetCode.OK
    first = service.getDeviceConn("SN1").RetData
    assert type(first).__name__ == "_TCPConn" and first.HOST == device.address and first.PORT == 5025
    assert service.getDeviceConn("SN1").RetData is first
    ret = service.sendDevice("SN1", "IDN?\r\n", _RspType.RSP_STRING)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, "SIM,1.0")
    assert service.getCommState("SN1").RetData is True
    assert service.setConnParam("SN1", 2).RetCode is RetCode.OK

    # Connecting again closes the first connection before opening the second.
    assert service.connectDevice("SN1", device.address, LAN).RetCode is RetCode.OK
    second = service.getDeviceConn("SN1").RetData
    assert second is not first and first.getConnAvailable() is False
    assert "Create new connection to replace current one" in comm_lines(caplog)

    # Closed, yet still registered and still reachable.
    assert service.disConnDevice("SN1").RetCode is RetCode.OK
    assert "Close connection for SN1" in comm_lines(caplog)
    assert service.getDeviceConn("SN1").RetData is second
    assert service.getCommState("SN1").RetData is False
    assert service.sendDevice("SN1", "IDN?\r\n", _RspType.RSP_STRING).RetData == "SIM,1.0"


def test_failed_reconnection_keeps_the_closed_connection(service, device):
    assert service.connectDevice("SN1", device.address, LAN).RetCode is RetCode.OK
    first = service.getDeviceConn("SN1").RetData
    first.setConnTimeout(0.3)
    device.stop()
    ret = service.connectDevice("SN1", device.address, LAN)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_COMM_INIT, "Init connection failed")
    assert service.getDeviceConn("SN1").RetData is first
    assert first.getConnAvailable() is False


def test_first_failed_connection_registers_nothing(service, device):
    addr = device.address
    device.stop()
    assert service.connectDevice("SN1", addr, LAN).RetCode is RetCode.ERROR_COMM_INIT
    assert service.getDeviceConn("SN1").RetCode is RetCode.ERROR_GET_SN


@pytest.mark.parametrize("interface", [LAN | USB, 1, None])
def test_connect_with_an_interface_that_is_not_one_flag(service, device, interface):
    assert service.connectDevice("SN1", device.address, LAN).RetCode is RetCode.OK
    first = service.getDeviceConn("SN1").RetData
    ret = service.connectDevice("SN1", device.address, interface)
    assert ret.RetCode is RetCode.ERROR_COMM_INIT
    assert service.getDeviceConn("SN1").RetData is first and first.getConnAvailable() is True


def test_send_device_returns_the_connection_record_unchanged(service, device):
    device.set_default_reply(TcpReply.refusal())
    service.connectDevice("SN1", device.address, LAN)
    ret = service.sendDevice("SN1", "BAD\r\n", _RspType.RSP_INT)
    assert ret.RetCode is RetCode.ERROR_SEND_CMD
    assert ret.RetMsg == "Wrong response(0xFF), please check cmd:BAD is valid or not"


STATUS = "2,4,4,3,2,3,3,4,73,0,1784,8,14,1800,398,716"


def test_tile_status(service, device):
    device.set_reply("STAT:OPER?", TcpReply.text(STATUS + "\r\n"))
    service.connectDevice("CELL", device.address, LAN)
    ret = service._getOWCStat("CELL")
    assert ret.RetCode is RetCode.OK
    assert ret.RetData == {
        "pdet": {"horizon": [2, 4, 4, 3], "vertical": [2, 3, 3, 4]},
        "temperature": 80.84,
        "power": {"vddPa": {"V": 1784, "I": 8, "P": 14}, "vdd1v8": {"V": 1800, "I": 398, "P": 716}},
    }
    assert list(ret.RetData) == ["pdet", "temperature", "power"]
    assert device.commands[-1] == b"STAT:OPER?\r\n"


@pytest.mark.parametrize("reply, temperature", [("0", 148.0), ("200", -36.0)])
def test_tile_temperature(service, device, reply, temperature):
    fields = STATUS.split(",")
    fields[8] = reply
    device.set_reply("STAT:OPER?", TcpReply.text(",".join(fields)))
    service.connectDevice("CELL", device.address, LAN)
    assert service._getOWCStat("CELL").RetData["temperature"] == temperature


@pytest.mark.parametrize("reply", [",".join(["1"] * 15), ",".join(["1"] * 17), STATUS + ",", "1,x" + ",1" * 14])
def test_malformed_tile_status_is_a_state_error(service, device, reply, caplog):
    device.set_reply("STAT:OPER?", TcpReply.text(reply))
    service.connectDevice("CELL", device.address, LAN)
    ret = service._getOWCStat("CELL")
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_STATE, "FW returns the wrong numbers of operating status")
    assert "FW returns the wrong numbers of operating status" in comm_lines(caplog, logging.ERROR)


def test_side_commands(service, device):
    device.set_reply("PWR?", TcpReply.integer(300, 2))
    device.set_reply("NAME?", TcpReply.text("cell"))
    service.connectDevice("SN", device.address, LAN)
    assert service._sendPD("SN", "PWR?\r\n").RetData == 300
    assert service._sendOWCCmd("SN", "NAME?\r\n").RetData == "cell"
    ret = service._reInitPD("SN")
    assert ret.RetCode is RetCode.ERROR_NOT_SUPPORT


def test_power_detector_over_serial(service):
    with SerialDevice(boot_line="Ready") as dev:
        dev.set_reply('{"cmd": "power"}', RetType(data=[-12.5]))
        assert service.connectDevice("PD-00000001", dev.path, COMPORT).RetCode is RetCode.OK
        ret = service.sendDevice("PD-00000001", '{"cmd": "power"}', _RspType.RSP_STRING)
        assert (ret.RetCode, ret.RetData) == (RetCode.OK, -12.5)
        before = len(dev.dtr_assertions) if isinstance(dev.dtr_assertions, list) else dev.dtr_assertions
        # The port is open: it is closed first, then reopened with the reboot line.
        ret = service._reInitPD("PD-00000001")
        assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, None, None)
        after = len(dev.dtr_assertions) if isinstance(dev.dtr_assertions, list) else dev.dtr_assertions
        assert after > before
        assert service.getCommState("PD-00000001").RetData is True


def test_owc_stat_enum():
    assert [m.value for m in _OWC_STAT] == [0, 1, 2, 3, 4]
    assert [str(m) for m in _OWC_STAT] == ["product_id", "product_ver", "pdet", "temperature", "power"]


# ---- scan merge ---------------------------------------------------------------------------

def ok(*records, msg=None):
    return RetType(RetCode.OK, msg, list(records))


def fail(code, msg, *records):
    return RetType(code, msg, list(records) if records else None)


def merged(lan, com=None, usb=None, **kw):
    scanners = [FakeScanner(r, n) if r is not None else None for r, n in ((lan, "lan"), (com, "com"), (usb, "usb"))]
    s = VKLCommService._with_scanners(*scanners)
    return s.scanDevices(**kw), scanners


ALL = LAN | COMPORT | USB


@pytest.mark.parametrize("lan, com, usb, code, msg, data", [
    (ok("L1,1.2.3.4,1", "L1,1.2.3.4,1"), ok("C1,/dev/x,9"), ok("U1-0952,3,23"), RetCode.OK, None,
     ["C1,/dev/x,9", "U1-0952,3,23", "L1,1.2.3.4,1", "L1,1.2.3.4,1"]),
    (ok("L1,a,1"), fail(RetCode.ERROR_COMPORT, "ComPort exception"), ok(), RetCode.ERROR_COMPORT,
     "ComPort exception\r\n", ["L1,a,1"]),
    (ok("L1,a,1"), fail(RetCode.ERROR_COMPORT, "p"), fail(RetCode.ERROR_USB, "u"), RetCode.ERROR_USB,
     "p\r\nu\r\n", ["L1,a,1"]),
    (ok(), ok(), ok(), RetCode.ERROR_SCAN, "Can not found any device", []),
    (ok(msg="Down interfaces: ['10.0.0.1']"), ok(), ok(), RetCode.ERROR_SCAN,
     "Can not found any device -> Down interfaces: ['10.0.0.1']\r\n", []),
    (ok("L1,a,1", msg="note"), ok(), ok(), RetCode.OK, None, ["L1,a,1"]),
    # A failing scanner keeps what it found, and so does the merge.
    (ok("L1,a,1"), fail(RetCode.ERROR_COMPORT, "PermissionError: x", "PD-00000001,/dev/y,9"), ok(),
     RetCode.ERROR_COMPORT, "PermissionError: x\r\n", ["PD-00000001,/dev/y,9", "L1,a,1"]),
    (ok(), fail(RetCode.ERROR_COMPORT, None), ok(), RetCode.ERROR_SCAN,
     "Can not found any device -> COMPORT scan failed\r\n", []),
])
def test_merge(lan, com, usb, code, msg, data):
    ret, _ = merged(lan, com, usb, interface=ALL)
    assert (ret.RetCode, ret.RetMsg, records_of(ret)) == (code, msg, data)


def test_scan_defaults_run_only_lan_in_normal_mode(caplog):
    caplog.set_level(logging.INFO, logger="Comm")
    ret, (lan, com, usb) = merged(ok("L1,a,1"), ok("C1,b,9"), ok("U1,c,23"))
    assert records_of(ret) == ["L1,a,1"]
    assert lan.modes == [ScanMode.SCAN_NORMAL] and com.modes == [] and usb.modes == []
    assert "Scan device via: DevInterface.LAN" in comm_lines(caplog)
    ret, (lan, *_ ) = merged(ok("L1,a,1"), scanMode=ScanMode.SCAN_FAST, interface=LAN | USB)
    assert lan.modes == [ScanMode.SCAN_FAST]


def test_scan_with_no_flags():
    ret, scanners = merged(ok("L1,a,1"), ok(), ok(), interface=0)
    assert (ret.RetCode, ret.RetMsg, records_of(ret)) == (RetCode.ERROR_SCAN, "Can not found any device", [])


@pytest.mark.parametrize("big, small", [
    (2 ** 70, 0), (-(2 ** 70), 0), (2 ** 70 | LAN.value, LAN.value),
    (2 ** 64 | (LAN | USB).value, (LAN | USB).value),
])
def test_scan_flags_past_64_bits_scan_what_their_low_bits_name(caplog, big, small):
    """As Python's & sees an int of any size: the same scanners as the same low bits."""
    caplog.set_level(logging.INFO, logger="Comm")
    ret, scanners = merged(ok("L1,a,1"), ok("C1,b,9"), ok("U1,c,23"), interface=big)
    ref, ref_scanners = merged(ok("L1,a,1"), ok("C1,b,9"), ok("U1,c,23"), interface=small)
    assert (ret.RetCode, ret.RetMsg, records_of(ret)) == (ref.RetCode, ref.RetMsg, records_of(ref))
    assert [s.modes for s in scanners] == [s.modes for s in ref_scanners]
    via = [line for line in comm_lines(caplog) if line.startswith("Scan device via")]
    assert len(via) == 2 and via[0] == via[1]


# ---- web mode -----------------------------------------------------------------------------

def test_web_service_makes_a_new_connection_each_time():
    calls = []
    old_cb = lambda sn, cmd, rsp: calls.append(("old", sn, cmd)) or RetType()
    new_cb = lambda sn, cmd, rsp: calls.append(("new", sn, cmd)) or RetType()
    svc = VKLWebCommService(old_cb, "client")
    first = svc.initDeviceConn("SN")
    first.sendCmd("A", _RspType.RSP_NONE, False)
    second = svc.initDeviceConn("SN")
    assert second is not first and first._batch_cmd_list == ["A"]
    svc.set_web_callback(new_cb)
    third = svc.initDeviceConn("SN")
    first.sendCmd("B")
    third.sendCmd("C")
    assert calls == [("old", "SN", ["A", "B"]), ("new", "SN", "C")]
    with pytest.raises(TypeError):
        VKLWebCommService(old_cb, 7)
    with pytest.raises(TypeError):
        svc.initDeviceConn(b"SN")


def test_module_surface():
    scope = {}
    exec("from qrncore.VKLCommService import *", scope)
    assert sorted(k for k in scope if not k.startswith("__")) == ["DevConnection", "DevScanner", "VKLCommService"]
    assert comm.RspType is _RspType and comm.RetCode is RetCode and comm.DevInterface is DevInterface
    assert comm.root.endswith("site-packages") or comm.root
    assert VKLCommService.__doc__ == "VKL Communication with Device Service."
    assert VKLWebCommService.__doc__ == "VKL Web Service for communication."
    with pytest.raises(TypeError):
        DevScanner()
