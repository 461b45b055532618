"""QRNCoreService lifecycle: release, serialisation and restoring in a fresh process, the
module load, and the default logging set-up (process-wide, so in fresh processes)."""

import gc
import json
import logging
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import qrncore
from qrncore import sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType

import helpers
from helpers.service import LAN_TYPE, SimDriver, WebHost, lines

# Where a fresh process finds the test drivers.
HELPERS_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(helpers.__file__)))


def run_python(code, cwd, timeout=60):
    """Runs code in a fresh interpreter that can import the test drivers."""
    # The same qrncore as this process, wherever it is installed.
    package_root = os.path.dirname(os.path.dirname(qrncore.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HELPERS_ROOT, package_root]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


class RaisingDevice(SimDriver):
    @property
    def is_web_mode(self):
        raise RuntimeError("cannot tell")


# ---- release ------------------------------------------------------------------------------

def test_release_with_an_empty_registry(workdir, debug_logs):
    gc.collect()  # services of earlier tests left in cycles log their release here, not below
    s = QRNCoreService()
    debug_logs.clear()
    del s
    gc.collect()
    assert [(r.levelno, r.getMessage()) for r in debug_logs.records] == [
        (logging.DEBUG, "DeInit QRNCore Service")]


def test_release_deinitialises_in_order_until_an_error(workdir, drivers, debug_logs):
    host = WebHost()
    s = QRNCoreService(host, "user123")
    for sn in ("A", "B", "C"):
        s.initDev(sn, "x", LAN_TYPE)
    s._QRNCoreService__deviceList["B"] = RaisingDevice("B", "x", LAN_TYPE, None)
    host.calls.clear()
    debug_logs.clear()
    del s
    gc.collect()
    assert [c[:2] for c in host.calls] == [("A", "disconnect")]
    msgs = lines(debug_logs, "QRNCoreServiceJson")
    assert msgs == ["DeInit QRNCore Service", "DeInit for A", "Error in DeInitDev: cannot tell"]
    assert debug_logs.records[-1].exc_info is not None


def test_a_derived_service_is_released_once(workdir, debug_logs):
    class Derived(QRNCoreService):
        pass

    s = Derived()
    debug_logs.clear()
    del s
    gc.collect()
    assert lines(debug_logs) == ["DeInit QRNCore Service"]


# ---- serialisation ------------------------------------------------------------------------------

STATE_KEYS = ["running", "version", "_QRNCoreService__working_root", "_QRNCoreService__files_dir",
              "_QRNCoreService__log_dir", "_QRNCoreService__logger", "web_client_id",
              "_QRNCoreService__scan_info", "_QRNCoreService__deviceList",
              "_QRNCoreService__failed_start"]


def test_capturing_the_state_leaves_the_live_service_alone(workdir, drivers):
    host = WebHost()
    s = QRNCoreService(host, "user123")
    s.initDev("A", "x", LAN_TYPE)
    s.initDev("B", "x", LAN_TYPE)
    cls, args, state = s.__reduce__()
    assert (cls, args) == (QRNCoreService, ())
    assert list(state) == STATE_KEYS
    assert state["_QRNCoreService__deviceList"] is s._QRNCoreService__deviceList
    devices = list(s._QRNCoreService__deviceList.values())
    assert all(d.connection.web_callback is host for d in devices)
    blob = pickle.dumps(s)
    assert all(d.connection.web_callback is host for d in devices)
    host.calls.clear()
    del s, devices, state
    gc.collect()
    assert [c[:2] for c in host.calls] == [("A", "disconnect"), ("B", "disconnect")]
    assert blob


def test_a_failed_start_up_is_still_retried_after_restoring(workdir, drivers):
    s = QRNCoreService(WebHost(), "user123")
    s.scanDevices(callback=lambda mode, interface: RetType(data=[f"A,x,{LAN_TYPE}"]))
    SimDriver.script = ["fail"]
    assert s.initDev("A").RetCode is RetCode.ERROR_DEV_NOT_INIT
    back = pickle.loads(pickle.dumps(s))
    back._setWebCallback(WebHost())
    ret = back.initDev("A")
    assert ret.RetCode is RetCode.OK and ret.RetMsg is None
    assert back.initDev("A").RetMsg == "There is device with the same SN(A), skip this init"


class DerivedService(QRNCoreService):
    pass


def test_a_derived_service_comes_back_as_its_own_class(workdir):
    back = pickle.loads(pickle.dumps(DerivedService(WebHost(), "user123")))
    assert type(back) is DerivedService and back.web_client_id == "user123"


def test_a_local_connection_cannot_be_serialised(workdir, drivers):
    with sim.TcpDevice() as tcp:
        tcp.set_reply("IDN?", sim.TcpReply.text("X"))
        s = QRNCoreService()
        assert s.initDev("A", tcp.address, LAN_TYPE).RetCode is RetCode.OK
        with pytest.raises(TypeError, match="pickle"):
            pickle.dumps(s)
        assert s.echo("A") == ((), {})


@pytest.mark.parametrize("state, error", [
    ([], TypeError),
    ({"unknown": 1}, ValueError),
    ({"_QRNCoreService__comm": None}, ValueError),
    ({"running": 1}, TypeError),
    ({"_QRNCoreService__logger": "QRNCoreService"}, TypeError),
    ({"_QRNCoreService__working_root": "/a"}, ValueError),
    ({"_QRNCoreService__scan_info": {"A": ("P", "9", False)}}, TypeError),
    ({"_QRNCoreService__deviceList": {"A": object()}}, TypeError),
    ({"_QRNCoreService__failed_start": ["A", 1]}, TypeError),
])
def test_restoring_takes_only_the_services_own_fields(workdir, state, error):
    s = QRNCoreService()
    with pytest.raises(error):
        s.__setstate__(state)
    assert s.running is True and s.getScanInfo().RetCode is RetCode.OK


def test_round_trip_in_a_fresh_process(tmp_path, monkeypatch, drivers):
    saved, other = tmp_path / "saved", tmp_path / "other"
    saved.mkdir()
    other.mkdir()
    monkeypatch.chdir(saved)
    host = WebHost()
    s = QRNCoreService(host, "user123")
    s.scanDevices(callback=lambda mode, interface: RetType(data=["A,x,20", "B,y,20,DFU"]))
    for sn in ("A", "B"):
        assert s.initDev(sn, "x", LAN_TYPE).RetCode is RetCode.OK
    s._QRNCoreService__deviceList["A"].note = {"kept": [1, 2]}
    (tmp_path / "service.pickle").write_bytes(pickle.dumps(s))

    result = run_python(f"""
        import json, pickle
        from qrncore.VKLUtils import RetType, _Utils
        import helpers.service as d

        s = pickle.loads(open({str(tmp_path / "service.pickle")!r}, "rb").read())
        devs = s._QRNCoreService__deviceList
        out = {{
            "type": type(s).__name__,
            "dirs": s.getRootDirectory().RetData,
            "process_files_dir": str(_Utils._get_files_dir()),
            "version": s.version, "client": s.web_client_id, "running": s.running,
            "scan": {{k: list(v) for k, v in s.getScanInfo().RetData.items()}},
            "devices": [[type(v).__name__, v.sn, v.address, v.devtype, v.started,
                         v._dev_state.name, type(v.connection).__name__,
                         v.connection.web_callback is None] for v in devs.values()],
            "note": devs["A"].note, "constructed": d.SimDriver.constructed,
        }}
        # Without a communication service its field is a name the service lacks.
        before = type(s._QRNCoreService__comm).__name__
        calls = []
        s._setWebCallback(lambda sn, cmd, rsp: calls.append((sn, cmd)) or RetType(data="late"))
        out["comm"] = [before, type(s._QRNCoreService__comm).__name__]
        out["ask"] = s.ask("B", "Q").RetData
        out["calls"] = calls
        print(json.dumps(out))
    """, cwd=other)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout.splitlines()[-1])
    root = str(saved)
    assert out["type"] == "QRNCoreService"
    assert out["dirs"] == {"root_directory": root, "files_dir": root + "/files",
                           "log_dir": root + "/qrn_core_log"}
    # The restored service works in its saved directories, process-wide too.
    assert out["process_files_dir"] == root + "/files"
    # The default construction that restoring runs first made its directories here.
    assert (other / "files").is_dir() and (other / "qrn_core_log").is_dir()
    assert (out["version"], out["client"], out["running"]) == ("1.0.0", "user123", True)
    assert out["scan"] == {"A": ["x", 20, False], "B": ["y", 20, True]}
    assert out["devices"] == [
        ["SimDriver", "A", "x", LAN_TYPE, [False], "ST_INIT_OK", "_webConn", True],
        ["SimDriver", "B", "x", LAN_TYPE, [False], "ST_INIT_OK", "_webConn", True]]
    assert out["note"] == {"kept": [1, 2]}
    assert out["constructed"] == 0  # restoring constructs no driver and starts nothing
    assert out["comm"] == ["builtin_function_or_method", "VKLWebCommService"]
    assert out["ask"] == "late" and out["calls"] == [["B", "Q"]]


# ---- module load and logging set-up ------------------------------------------------------------

def test_a_missing_module_fails_the_import_only(tmp_path):
    result = run_python("""
        import atexit, sys
        atexit.register(lambda: print("exit handlers ran"))
        sys.modules["qrncore.VKLCommService"] = None
        try:
            import qrncore.QRNCoreService
        except ImportError as e:
            print("caught", type(e).__name__)
        print("still running")
    """, cwd=tmp_path)
    assert result.returncode == 0
    out = result.stdout.splitlines()
    assert out[0].startswith("[QRNCoreService] lib exist but some packages loading failed, "
                             "please check ")
    assert "requirements.txt" in out[0]
    assert out[1:] == ["caught ImportError", "still running", "exit handlers ran"]
    assert "ModuleNotFoundError" in result.stderr and "Traceback" in result.stderr


def test_default_logging_is_a_file_in_the_log_directory_applied_once(tmp_path):
    result = run_python("""
        from qrncore.QRNCoreService import QRNCoreService
        from qrncore.VKLLogging import VKLLogging
        web = QRNCoreService(web_client_id="user123", working_root="first")
        local = QRNCoreService(working_root="second")
        print(VKLLogging().applyLogger())
    """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"
    log = (tmp_path / "first" / "qrn_core_log" / "qrncore.log").read_text()
    assert "[QRNCoreServiceJson] user=user123 ========= QRNService v1.0.0 - local" in log
    assert "[QRNCoreService] ========= QRNService v1.0.0 - local" in log
    assert "[Comm] ========= VKLCommService" in log
    assert not (tmp_path / "second" / "qrn_core_log" / "qrncore.log").exists()
