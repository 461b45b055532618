"""QRNCoreService end to end: construction, forwarding, scanning, initialisation on every
interface against simulated devices, the registry, directories and the web callback."""

import inspect
import logging
import operator
import os
import pathlib
import pydoc

import pytest

import qrncore.QRNCoreService as facade
from qrncore import sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLCommService import VKLCommService, VKLWebCommService, _webConn
from qrncore.VKLPublic import DevInterface, RetCode
from qrncore.VKLUtils import RetType, ScanMode, _RspType, _Utils
from qrncore.vkldev.device import DevInitState, VKLDevType

from helpers.service import (LAN_TYPE, PD_TYPE, USB_TYPE, BrokenDriver, SimDriver, WebHost, lines,
                             registered)

ScanFilter = facade.ScanFilter


def code_msg(ret):
    return ret.RetCode, ret.RetMsg


@pytest.fixture
def tcp():
    with sim.TcpDevice() as dev:
        dev.set_reply("IDN?", sim.TcpReply.text("SIM-TCP,1.0"))
        yield dev


@pytest.fixture
def svc(workdir):
    return QRNCoreService()


# ---- construction -------------------------------------------------------------------------

def test_default_construction(workdir, caplog):
    caplog.set_level(logging.INFO)
    s = QRNCoreService()
    root = str(workdir)
    assert s.running is True and s.version == "1.0.0" and s.web_client_id is None
    assert (workdir / "files").is_dir() and (workdir / "qrn_core_log").is_dir()
    assert s.getRootDirectory().RetData == {
        "root_directory": root, "files_dir": root + "/files", "log_dir": root + "/qrn_core_log"}
    assert str(_Utils._get_files_dir()) == root + "/files"
    assert str(_Utils._get_log_dir()) == root + "/qrn_core_log"
    assert type(s._QRNCoreService__comm) is VKLCommService
    assert s.getScanInfo().RetData == {} and s._QRNCoreService__deviceList == {}
    assert s._QRNCoreService__logger is logging.getLogger("QRNCoreService")
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("QRNCoreService", "========= QRNService v1.0.0 - local ========="),
        ("QRNCoreService", "Working Root directory: " + root),
        ("QRNCoreService", "Files        directory: " + root + "/files"),
        ("QRNCoreService", "Log file     directory: " + root + "/qrn_core_log"),
        ("QRNCoreService", "Init successfully"),
        ("Comm", "========= VKLCommService v1.1.5 ========="),
    ]
    assert caplog.records[1].args == (root,)
    assert facade.VKLLogging.calls == [None]


@pytest.mark.parametrize("given, expected", [
    (None, ""), ("", ""), (".", ""), ("x/./y/../z", "/x/y/../z"), (pathlib.Path("a//b/"), "/a/b"),
])
def test_working_root_is_made_absolute_lexically(workdir, given, expected):
    s = QRNCoreService(working_root=given)
    assert s._QRNCoreService__working_root == str(workdir) + expected
    assert os.path.isdir(s._QRNCoreService__files_dir)


@pytest.mark.parametrize("blocked", ["files", "qrn_core_log"])
def test_construction_stops_early_without_raising(workdir, capsys, caplog, blocked):
    (workdir / blocked).write_text("in the way")
    s = QRNCoreService()
    out = capsys.readouterr().out
    assert out == (f"Wrong permission to create {workdir}/{blocked}! please check your permission "
                   "-> init failed\n")
    assert s.running is False
    assert s._QRNCoreService__files_dir == f"{workdir}/files"
    if blocked == "files":
        assert not (workdir / "qrn_core_log").exists()  # never attempted
    # The missing fields are names the service lacks, so they are forwarded too; with no
    # logger the forwarding itself fails.
    for field in ("_QRNCoreService__logger", "_QRNCoreService__comm",
                  "_QRNCoreService__deviceList", "web_client_id"):
        with pytest.raises(AttributeError, match="_QRNCoreService__logger"):
            getattr(s, field)("SN")
    with pytest.raises(AttributeError):
        s.anything("SN")
    del s
    assert caplog.records == []


def test_refused_registration_stops_construction(workdir, capsys, monkeypatch):
    class Refusing:
        @staticmethod
        def _initRoot(path, files_dir, log_dir):
            raise ValueError("Parameter 'path' is required and cannot be None or empty")

    monkeypatch.setattr(facade, "_Utils", Refusing)
    s = QRNCoreService()
    assert capsys.readouterr().out == (
        "Error setting root directories: Parameter 'path' is required and cannot be None or "
        "empty\n")
    assert s.running is False and facade.VKLLogging.calls == []


def test_transport_and_log_format_are_chosen_apart(workdir, caplog):
    caplog.set_level(logging.INFO)
    host = WebHost()
    web = QRNCoreService(host)
    assert type(web._QRNCoreService__comm) is VKLWebCommService
    assert web.web_client_id is None
    assert web._QRNCoreService__logger is logging.getLogger("QRNCoreService")
    assert "========= QRNService v1.0.0 - web =========" in lines(caplog)

    caplog.clear()
    client = QRNCoreService(web_client_id="user123")
    adapter = client._QRNCoreService__logger
    assert isinstance(adapter, logging.LoggerAdapter)
    assert adapter.logger is logging.getLogger("QRNCoreServiceJson")
    assert type(client._QRNCoreService__comm) is VKLCommService
    banner = [r for r in caplog.records if r.name == "QRNCoreServiceJson"][0]
    assert banner.getMessage() == "========= QRNService v1.0.0 - local =========" and \
        banner.user == "user123"

    empty = QRNCoreService(web_client_id="")
    assert empty._QRNCoreService__logger is logging.getLogger("QRNCoreService")
    assert empty.web_client_id == ""


def test_a_communication_service_that_cannot_be_made_leaves_the_constructor(workdir, caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(TypeError, match="web_client_id"):
        QRNCoreService(WebHost(), 42)
    assert lines(caplog, "QRNCoreServiceJson")[-1] == "Init successfully"


def test_small_operations(svc):
    ver = svc.queryQRNCoreVer()
    assert (ver.RetCode, ver.RetMsg, ver.RetData) == (RetCode.OK, None, "1.0.0")
    assert svc._testDoc("SN", ()) is DevInterface.LAN
    with pytest.raises(TypeError, match="args"):
        svc._testDoc("SN", [])
    with pytest.raises(TypeError, match="sn"):
        svc._testDoc(None, ())
    assert svc._createDirectory(svc._QRNCoreService__working_root + "/a/b") is True
    assert svc._createDirectory(svc._QRNCoreService__working_root + "/a/b") is True
    svc.__dealloc__()
    svc.__dealloc__()
    assert svc.running is False
    assert svc.getScanInfo().RetCode is RetCode.OK  # still working


# ---- forwarding -----------------------------------------------------------------------------

@pytest.fixture
def dev(svc, drivers, tcp):
    assert svc.initDev("S", tcp.address, LAN_TYPE).RetCode is RetCode.OK
    return svc._QRNCoreService__deviceList["S"]


def test_forwarding_passes_arguments_and_returns_the_result_itself(svc, dev, debug_logs):
    marker = object()
    assert svc.same("S", marker) is marker
    assert svc.echo("S", 1, 2) == ((1, 2), {})
    assert "Calling func: 'echo()' with ('S', 1, 2) and {}" in lines(debug_logs)
    assert svc.echo(sn="S", x=1) == ((), {"x": 1})
    kwargs = {"sn": "S", "y": 2}
    assert svc.echo("T", **kwargs) == ((), {"y": 2})
    assert kwargs == {"sn": "S", "y": 2}
    assert svc.echo(5, sn="S") == ((), {})
    # A caller that hands its own keyword dict over (a method caller does) keeps it whole.
    again = operator.methodcaller("echo", sn="S", y=3)
    assert again(svc) == ((), {"y": 3}) and again(svc) == ((), {"y": 3})
    ret = svc.ask("S", "IDN?\r\n")
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, "SIM-TCP,1.0")


@pytest.mark.parametrize("call, code, msg", [
    (lambda s: s.echo(), RetCode.ERROR_GET_SN,
     "Invalid parameter: parameters is empty, please input device sn or check this function "
     "exists or not"),
    (lambda s: s.echo(""), RetCode.ERROR_GET_SN,
     "Invalid parameter: parameters is empty, please input device sn or check this function "
     "exists or not"),
    (lambda s: s.echo(None, sn=None), RetCode.ERROR_GET_SN,
     "Invalid parameter: parameters is empty, please input device sn or check this function "
     "exists or not"),
    (lambda s: s.echo("U"), RetCode.ERROR_GET_SN, "Can not find sn: U"),
    (lambda s: s.nothing("S"), RetCode.ERROR_METHOD_NOT_FOUND, "Device not support func: 'nothing'"),
    (lambda s: s.boom("S"), RetCode.ERROR, "Exception from calling: boom"),
    (lambda s: s.plain_value("S"), RetCode.ERROR, "Exception from calling: plain_value"),
    (lambda s: s.same("S"), RetCode.ERROR, "Exception from calling: same"),
    (lambda s: s.echo(["S"]), RetCode.ERROR, "Exception from calling: echo"),
])
def test_forwarding_failures_become_results(svc, dev, caplog, call, code, msg):
    ret = call(svc)
    assert code_msg(ret) == (code, msg) and ret.RetData is None
    err = [r for r in caplog.records if r.levelno == logging.ERROR][-1]
    assert err.getMessage() == msg
    assert (err.exc_info is not None) == (code is RetCode.ERROR)
    assert svc.echo("S", 1) == ((1,), {})


def test_forwarding_logs_the_trace_of_an_operation_that_raised(svc, dev, caplog):
    assert svc.boom("S").RetMsg == "Exception from calling: boom"
    err = [r for r in caplog.records if r.levelno == logging.ERROR][-1]
    trace = logging.Formatter().formatException(err.exc_info)
    assert 'raise RuntimeError("operation exploded")' in trace and "in boom" in trace


def test_forwarding_looks_the_device_up_at_each_call(svc, drivers, tcp):
    echo = svc.echo
    assert echo("S").RetMsg == "Can not find sn: S"
    svc.initDev("S", tcp.address, LAN_TYPE)
    assert echo("S") == ((), {})
    svc.DeInitDev("S")
    assert echo("S").RetMsg == "Can not find sn: S"


def test_every_missing_name_is_forwarded(svc, dev):
    for name in ("setBeamAngle", "_sendCMD", "__deepcopy__", "_QRNCoreService__nothing"):
        assert hasattr(svc, name)
    assert svc._checkState("S", DevInitState.ST_INIT_OK) is True
    assert svc._QRNCoreService__nothing("S").RetMsg == (
        "Device not support func: '_QRNCoreService__nothing'")
    # The service's own fields and operations are found first.
    assert svc.getScanInfo().RetCode is RetCode.OK and svc.running is True


def test_forwarding_reaches_what_the_device_itself_would(svc, dev):
    state = DevInitState.ST_INIT_OK
    assert svc._checkState("S", state) is True  # the driver's own operation by name
    dev._checkState = lambda st: ("instance", st)
    try:
        assert svc._checkState("S", state) == ("instance", state)
    finally:
        del dev._checkState
    type(dev)._checkState = lambda self, st: ("class", st)
    try:
        assert svc._checkState("S", state) == ("class", state)
    finally:
        del type(dev)._checkState
    assert svc._checkState("S", state) is True


def test_a_forwarder_is_named_and_reusable(svc, dev):
    fwd = svc._checkState
    assert fwd.__name__ == "_checkState" and callable(fwd)
    assert fwd("S", DevInitState.ST_INIT_OK) is True
    # Wrong arguments to the device's operation: a failed result, as for any other error.
    ret = fwd("S", 1, 2, 3)
    assert code_msg(ret) == (RetCode.ERROR, "Exception from calling: _checkState")
    # Kept and called again, it still reaches the device.
    assert fwd("S", DevInitState.ST_INIT_OK) is True


@pytest.mark.parametrize("name", ["ask", "setBeamAngle", "_checkState"])
def test_a_forwarder_says_what_it_calls(svc, dev, name):
    fwd = getattr(svc, name)
    assert fwd.__name__ == name
    assert str(inspect.signature(fwd)) == "(sn, *args, **kwargs)"
    text = pydoc.plain(pydoc.render_doc(fwd))
    assert f"{name}(sn, *args, **kwargs)" in text
    assert f"Calls {name} on the device registered under sn" in text
    assert f"help() on {name} of the device object" in text
    assert "builtins.tuple" not in text and "instance" not in text


# ---- registry and de-initialisation ------------------------------------------------------------

def test_local_deinit_sends_nothing_and_keeps_the_connection(svc, dev, tcp, debug_logs):
    conn = svc.getDeviceConnection("S").RetData
    assert conn is dev.connection and type(conn).__name__ == "_TCPConn"
    tcp.clear_commands()
    ret = svc.DeInitDev("S")
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, None, None)
    assert "DeInit for S" in lines(debug_logs)
    assert tcp.commands == [] and conn.getConnAvailable() is True
    assert code_msg(svc.DeInitDev("S")) == (RetCode.ERROR_GET_SN, "[DeInit] Can not find sn: S")
    assert code_msg(svc.getDeviceConnection("S")) == (RetCode.ERROR_GET_SN, "Can not find sn: S")
    assert lines(debug_logs, level=logging.ERROR)[-2:] == ["[DeInit] Can not find sn: S",
                                                           "Can not find sn: S"]


# ---- initialisation ----------------------------------------------------------------------------

@pytest.fixture
def serial_device():
    with sim.SerialDevice() as dev:
        dev.set_reply('{"CmdId": 1}', '{"RetCode": 0, "RetData": [7]}')
        yield dev


@pytest.fixture
def usb_bridge():
    standin = sim.UsbBridgeStandin()
    standin.reset()
    standin.add_device("A1B2", "LXM-0952", 4113)
    standin.set_reply("A1B2", 0x1020, b"\x12\x34")
    from qrncore import _native
    _native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
    yield standin
    _native._set_usb_bridge_library(None)
    standin.reset()


def test_init_on_each_interface_after_a_scan(svc, drivers, scanners, tcp, serial_device,
                                             usb_bridge):
    scanners["lan"].set([f"T1,{tcp.address},{LAN_TYPE}"])
    scanners["comport"].set([f"P1,{serial_device.path},{PD_TYPE}"])
    scanners["usb"].set([f"A1B2-0952,4113,{USB_TYPE}"])
    ret = svc.scanDevices(DevInterface.LAN | DevInterface.COMPORT | DevInterface.USB)
    assert ret.RetCode is RetCode.OK

    lan = svc.initDev("T1")
    assert (lan.RetCode, lan.RetData) == (RetCode.OK, "SIM-TCP,1.0")
    assert tcp.commands == [b"IDN?\r\n"]
    pd = svc.initDev("P1", is_custom_calibration=True)
    assert (pd.RetCode, pd.RetData) == (RetCode.OK, 7)
    assert '{"CmdId": 1}' in serial_device.commands
    usb = svc.initDev("A1B2-0952")
    assert (usb.RetCode, usb.RetData) == (RetCode.OK, [0x12, 0x34])

    devices = svc._QRNCoreService__deviceList
    assert list(devices) == ["T1", "P1", "A1B2-0952"]
    assert [type(d.connection).__name__ for d in devices.values()] == [
        "_TCPConn", "_ComPortConn", "_USBConn"]
    assert [d.started for d in devices.values()] == [[False], [True], [False]]
    t1 = devices["T1"]
    assert (t1.sn, t1.address, t1.devtype, t1.is_web_mode) == ("T1", tcp.address, LAN_TYPE, False)
    comm = svc._QRNCoreService__comm
    assert comm.getDeviceConn("P1").RetData is devices["P1"].connection
    assert svc.getScanInfo().RetData == {
        "T1": (tcp.address, LAN_TYPE, False), "P1": (serial_device.path, PD_TYPE, False),
        "A1B2-0952": ("4113", USB_TYPE, False)}
    for sn in list(devices):
        devices[sn].connection.closeConnection()


def test_direct_init_replaces_and_scanned_init_skips(svc, drivers, scanners, tcp, debug_logs):
    first = svc.initDev("S", tcp.address, LAN_TYPE)
    assert first.RetCode is RetCode.OK
    assert (f"Directly init device: S with address: {tcp.address}, dev_type: {LAN_TYPE}"
            in lines(debug_logs, level=logging.INFO))
    old = svc._QRNCoreService__deviceList["S"]
    svc.initDev("S", tcp.address, VKLDevType.DEV_UD_52K)  # an integer enumeration member
    new = svc._QRNCoreService__deviceList["S"]
    assert new is not old and new.devtype == LAN_TYPE and type(new.devtype) is int

    scanners["lan"].set([f"S,{tcp.address},{LAN_TYPE}"])
    svc.scanDevices()  # de-initialises S
    assert svc.initDev("S").RetCode is RetCode.OK
    kept = svc._QRNCoreService__deviceList["S"]
    ret = svc.initDev("S")
    assert code_msg(ret) == (RetCode.OK, "There is device with the same SN(S), skip this init")
    assert lines(debug_logs, level=logging.WARNING)[-1] == ret.RetMsg
    assert svc._QRNCoreService__deviceList["S"] is kept and kept.started == [False]


@pytest.mark.parametrize("dev_type", [-1, 0, 999, 2 ** 64, -(2 ** 70)])
def test_direct_init_with_no_valid_type_is_a_failed_result(svc, drivers, tcp, dev_type):
    ret = svc.initDev("S", tcp.address, dev_type)
    assert code_msg(ret) == (RetCode.ERROR_INIT_OBJECT,
                             f"Unknown device type for direct init: {dev_type}")
    assert svc._QRNCoreService__deviceList == {} and tcp.connections_accepted == 0


@pytest.mark.parametrize("args, name", [
    ((5,), "sn"), (("S", None), "address"), (("S", "a", "5"), "dev_type"),
    (("S", "a", 5.0), "dev_type"),
])
def test_init_arguments_of_the_wrong_kind_raise(svc, args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        svc.initDev(*args)


def test_init_failures_before_registration(svc, drivers, scanners, tcp, caplog):
    ret = svc.initDev("NOPE")
    assert code_msg(ret) == (RetCode.ERROR_SCAN, "CAN NOT find key:'NOPE' from scan result")

    with sim.TcpDevice() as stopped:
        gone = stopped.address
    broken = VKLDevType.DEV_UD_52L.value
    with registered({77: SimDriver, broken: BrokenDriver}):
        scanners["lan"].set([f"U,{tcp.address},77", f"D,{gone},{LAN_TYPE}", f"E,,{LAN_TYPE}",
                             f"X,{tcp.address},79", f"B,{tcp.address},{broken}"])
        svc.scanDevices()
        cases = {
            "U": (RetCode.ERROR_INIT_OBJECT, "Unknown device type for direct init: 77"),
            "D": (RetCode.ERROR_DISCONNECT, "Fail to connect device: D"),
            "E": (RetCode.ERROR_INIT_OBJECT, "Dev init exception"),  # no scanner saw E
            "X": (RetCode.ERROR_INIT_OBJECT, "Dev init exception"),  # no driver for 79
            "B": (RetCode.ERROR_INIT_OBJECT, "Dev init exception"),  # constructor raises
        }
        for sn, expected in cases.items():
            assert code_msg(svc.initDev(sn)) == expected, sn
    assert svc._QRNCoreService__deviceList == {}
    assert svc._QRNCoreService__comm.getDeviceConn("U").RetData is None  # never connected
    traced = [r for r in caplog.records if r.getMessage() == "Dev init exception"]
    assert len(traced) == 3 and all(r.exc_info for r in traced)


def test_failed_start_up_stays_registered_and_runs_again(svc, drivers, scanners, tcp):
    scanners["lan"].set([f"S,{tcp.address},{LAN_TYPE}"])
    svc.scanDevices()
    SimDriver.script = ["fail", "raise", "ok"]
    assert code_msg(svc.initDev("S")) == (RetCode.ERROR_DEV_NOT_INIT, "start-up failed")
    first = svc._QRNCoreService__deviceList["S"]
    assert svc.echo("S", 1) == ((1,), {})  # reachable while registered

    assert code_msg(svc.initDev("S")) == (RetCode.ERROR_INIT_OBJECT, "Dev init exception")
    second = svc._QRNCoreService__deviceList["S"]
    assert second is not first

    assert svc.initDev("S").RetCode is RetCode.OK
    third = svc._QRNCoreService__deviceList["S"]
    assert third is not second and third.started == [False]
    assert svc.initDev("S").RetMsg == "There is device with the same SN(S), skip this init"
    assert SimDriver.constructed == 3

    SimDriver.script = ["fail"]
    svc.initDev("S", tcp.address, LAN_TYPE)
    assert svc.DeInitDev("S").RetCode is RetCode.OK


def test_web_mode_init_and_deinit(workdir, drivers):
    host = WebHost()
    s = QRNCoreService(host, "user123")
    ret = s.initDev("W", "anything", LAN_TYPE)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, "web-reply")
    dev = s._QRNCoreService__deviceList["W"]
    assert type(dev.connection) is _webConn and dev.is_web_mode is True
    assert host.calls == [("W", "IDN?\r\n", _RspType.RSP_STRING)]
    first_conn = dev.connection

    assert s.DeInitDev("W").RetCode is RetCode.OK
    assert [c[1] for c in host.calls] == ["IDN?\r\n", "disconnect"]
    assert s.initDev("W", "anything", LAN_TYPE).RetCode is RetCode.OK
    assert s._QRNCoreService__deviceList["W"].connection is not first_conn

    callback_only = QRNCoreService(host)
    assert code_msg(callback_only.initDev("W", "anything", LAN_TYPE)) == (
        RetCode.ERROR_INIT_OBJECT, "Dev init exception")


# ---- scanning -------------------------------------------------------------------------------

def test_scan_records_are_normalised_in_place(svc, scanners):
    scanners["lan"].set(["A,P1,9", "B , P2 , 9 , DFU ", "C,P3,9,dfu", "D,P4", "E,P5,9,DFU,x",
                         "F,P6,09", "A,P7,5", "no-comma"])
    ret = svc.scanDevices()
    assert ret.RetCode is RetCode.OK
    data = ret.RetData
    assert data == ["A,P1,9", "B,P2,9,DFU", "C,P3,9", "D,P4,0", "E,P5,0", "F,P6,9", "A,P7,5"]
    assert ret.RetData is data
    table = svc.getScanInfo().RetData
    assert table == {"A": ("P7", 5, False), "B": ("P2", 9, True), "C": ("P3", 9, False),
                     "D": ("P4", 0, False), "E": ("P5", 0, False), "F": ("P6", 9, False)}
    assert list(svc.getScanInfo(filter=ScanFilter.DFU).RetData) == ["B"]
    assert "B" not in svc.getScanInfo(filter=ScanFilter.NORMAL).RetData
    assert svc.getScanInfo(filter=ScanFilter.NONE).RetData == {}
    assert svc.getScanInfo("B", ScanFilter.NORMAL).RetData == {}
    assert svc.getScanInfo("B").RetData == {"B": ("P2", 9, True)}
    missing = svc.getScanInfo("Z", ScanFilter.NONE)
    assert code_msg(missing) == (RetCode.ERROR_SCAN, "CAN NOT find key:'Z' from scan result")
    table.clear()
    assert len(svc.getScanInfo().RetData) == 6


def test_parse_scaned_result_rewrites_the_given_list(svc, debug_logs):
    records = [" A , P1 , 09 , DFU", "B,P2"]
    table = svc._parseScanedResult(records)
    assert records == ["A,P1,9,DFU", "B,P2,0"]
    assert table == {"A": ("P1", 9, True), "B": ("P2", 0, False)}
    # Only the parse's lines: an earlier test's service may be collected meanwhile and log.
    parsed = [l for l in lines(debug_logs, level=logging.DEBUG) if l.startswith("[_parseScaned")]
    assert parsed[-4:] == [
        "[_parseScanedResult] SN          : B", "[_parseScanedResult] ADDRESS     : P2",
        "[_parseScanedResult] DEVICE_TYPE : 0", "[_parseScanedResult] DFU_STATUS  : False"]
    assert svc.getScanInfo().RetData == {}  # the service's table is not touched


def test_partial_and_total_scan_failures(svc, drivers, scanners, tcp, caplog):
    scanners["lan"].set([f"S,{tcp.address},{LAN_TYPE}"])
    scanners["usb"].set([], RetCode.ERROR_USB, "USB is unavailable")
    ret = svc.scanDevices(DevInterface.LAN | DevInterface.USB)
    assert ret.RetCode is not RetCode.OK and ret.RetData == [f"S,{tcp.address},{LAN_TYPE}"]
    assert ("There is some errors while scanning but still found devices in another interface"
            in lines(caplog, level=logging.WARNING))
    svc.initDev("S")

    scanners["lan"].set([], RetCode.ERROR_SCAN, "nothing")
    failed = svc.scanDevices()
    assert failed.RetCode is RetCode.ERROR_SCAN and failed.RetData == []
    assert "S" in svc.getScanInfo().RetData  # the table stays
    assert svc._QRNCoreService__deviceList == {}  # the registry does not


def test_web_scan_with_kept_devices(workdir, drivers):
    host = WebHost()
    s = QRNCoreService(host, "user123")
    for sn in ("A", "B"):
        s.initDev(sn, "x", LAN_TYPE)
    seen = []

    def scan(mode, interface):
        seen.append((mode, interface))
        return RetType(RetCode.OK, None, [f"P,/dev/ttyX,{PD_TYPE},DFU", f"L,{PD_TYPE}.0.0.1,5,DFU",
                                          f"M,10.0.0.1,{PD_TYPE}1,DFU"])

    s.scanDevices(3, scan, ["A"])
    assert seen == [(ScanMode.SCAN_NORMAL, DevInterface.LAN | DevInterface.COMPORT)]
    assert list(s._QRNCoreService__deviceList) == ["A"]
    assert [c[:2] for c in host.calls[-1:]] == [("B", "disconnect")]
    table = s.getScanInfo().RetData
    # The power detector never shows the update state; others that merely contain its
    # digits keep theirs.
    assert table == {"P": ("/dev/ttyX", PD_TYPE, False), "L": (f"{PD_TYPE}.0.0.1", 5, True),
                     "M": ("10.0.0.1", PD_TYPE * 10 + 1, True)}

    local = QRNCoreService()
    for sn in ("A", "B"):
        local._QRNCoreService__deviceList[sn] = SimDriver(sn, "", LAN_TYPE, None)
    with pytest.raises(TypeError, match="keepDevs"):
        local.scanDevices(keepDevs=("A",))
    assert len(local._QRNCoreService__deviceList) == 2
    local.scanDevices(DevInterface.LAN, None, ["A"])
    assert local._QRNCoreService__deviceList == {}


# ---- directories and web callback ---------------------------------------------------------------

def test_set_root_directory(svc, workdir, caplog):
    caplog.set_level(logging.INFO)
    root = str(workdir)
    ret = svc.setRootDirectory("data/", "my_files", "my_logs")
    assert ret.RetCode is RetCode.OK and ret.RetMsg is None
    assert ret.RetData == {"root_directory": root + "/data", "files_dir": root + "/data/my_files",
                           "log_dir": root + "/data/my_logs"}
    assert svc.getRootDirectory().RetData == ret.RetData
    assert (workdir / "data" / "my_logs").is_dir()
    assert str(_Utils._get_files_dir()) == root + "/data/my_files"
    assert lines(caplog)[-4:] == [
        "Directories updated:", f"  Root directory: {root} -> {root}/data",
        f"  Files dir: {root}/files -> {root}/data/my_files",
        f"  Log dir: {root}/qrn_core_log -> {root}/data/my_logs"]
    assert svc.setRootDirectory(pathlib.Path("data"), "/tmp").RetData["files_dir"] == "/tmp"
    assert svc.setRootDirectory().RetData["files_dir"] == root + "/files"


@pytest.mark.parametrize("blocked, message", [
    ("b/files", "Failed to create files directory: {}/b/files"),
    ("b/qrn_core_log", "Failed to create log directory: {}/b/qrn_core_log"),
])
def test_set_root_directory_failures_leave_the_fields(svc, workdir, capsys, caplog, blocked,
                                                      message):
    (workdir / "b").mkdir()
    (workdir / blocked).write_text("x")
    before = svc.getRootDirectory().RetData
    ret = svc.setRootDirectory("b")
    assert code_msg(ret) == (RetCode.ERROR, message.format(workdir))
    assert svc.getRootDirectory().RetData == before
    assert capsys.readouterr().out.startswith(f"Wrong permission to create {workdir}/{blocked}!")
    assert lines(caplog, level=logging.ERROR)[-1].startswith(
        f"Error creating directory '{workdir}/{blocked}': [Errno")


def test_set_root_directory_with_a_base_that_is_no_path(svc):
    ret = svc.setRootDirectory(42)
    assert ret.RetCode is RetCode.ERROR
    assert ret.RetMsg.startswith("Error setting working directories: ")


def test_set_web_callback(workdir, drivers, caplog):
    caplog.set_level(logging.INFO)
    local = QRNCoreService(WebHost())
    comm = local._QRNCoreService__comm
    local._setWebCallback(WebHost())
    assert local._QRNCoreService__comm is comm

    s = QRNCoreService(web_client_id="user123")  # local transport, web log format
    assert type(s._QRNCoreService__comm) is VKLCommService
    s._setWebCallback(None)
    assert type(s._QRNCoreService__comm) is VKLWebCommService
    assert lines(caplog, "QRNCoreServiceJson")[-1] == "Clear web callback"

    host = WebHost()
    s._setWebCallback(host)
    for sn in ("A", "B"):
        s.initDev(sn, "x", LAN_TYPE)
    before = {sn: d.connection for sn, d in s._QRNCoreService__deviceList.items()}
    fresh = WebHost()
    s._setWebCallback(fresh)
    assert lines(caplog, "QRNCoreServiceJson")[-1] == "Set web callback"
    for sn, d in s._QRNCoreService__deviceList.items():
        assert d.connection is not before[sn] and d.connection.web_callback is fresh
    assert s.ask("A", "Q").RetData == "web-reply" and fresh.calls[-1][:2] == ("A", "Q")
