"""Python errors of host code the core calls (a web back end's callback, a connection
written in Python, the service's working-root set-up) reach a result's message as their
type and text only, and the log with their trace; back in Python they are the error raised."""

import logging
import traceback

import pytest

import qrncore.QRNCoreService as facade
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import DualBeamformerBox
from qrncore.VKLCommService import DevConnection, _TCPConn, _webConn
from qrncore.VKLPublic import RetCode
from qrncore.vkldev.DevMixcube import Mixcube
from qrncore.vkldev.DevWavixDuo import WavixDuo

SN = "DUO-HOST-1"
DUO_TYPE = 40


pytestmark = pytest.mark.usefixtures("no_logging_setup", "scanners")


class HostDown(Exception):
    pass


class Relay:
    """Host code that carries each command to the simulated box over loopback, and raises
    `error` once it is set."""

    def __init__(self, box):
        self.link = _TCPConn(box.address)
        assert self.link.initConnection()
        self.error = None

    def send(self, cmd, rsp):
        if self.error is not None:
            raise self.error
        return self.link.sendCmd(cmd, rsp)

    def web(self, sn, cmd, rsp):
        return self.send(cmd, rsp)


class PyConnection(DevConnection):
    """A connection written in Python."""

    def __init__(self, relay):
        super().__init__()
        self.relay = relay

    def initConnection(self):
        return True

    def getConnAvailable(self):
        return True

    def setConnTimeout(self, timeout=None):
        pass

    def sendCmd(self, cmd, rspType=None, user_delay=None):
        return self.relay.send(cmd, rspType)

    def closeConnection(self):
        return True


class DuckConnection:
    """A plain object that answers like a connection."""

    def __init__(self, relay):
        self.relay = relay

    def sendCmd(self, cmd, rspType, user_delay=None):
        return self.relay.send(cmd, rspType)


def through_service(relay, box):
    svc = QRNCoreService(relay.web, "client-1")
    assert svc.initDev(SN, box.address, DUO_TYPE).RetCode is RetCode.OK
    return lambda: svc.getRFFreq(SN)


def python_connection(relay, box):
    return WavixDuo(SN, box.address, DUO_TYPE, PyConnection(relay)).getRFFreq


def duck_connection(relay, box):
    return WavixDuo(SN, box.address, DUO_TYPE, DuckConnection(relay)).getRFFreq


@pytest.mark.parametrize("link", [through_service, python_connection, duck_connection])
@pytest.mark.parametrize("error, shown", [
    (RuntimeError("host down"), "RuntimeError: host down"),
    (HostDown("gone\nfor good"), f"{__name__}.HostDown: gone\nfor good"),
    (ConnectionResetError(), "ConnectionResetError"),
])
def test_a_failing_host_gives_its_error_type_and_text_and_logs_the_trace(workdir, caplog, link,
                                                                         error, shown):
    with DualBeamformerBox(sn=SN) as box:
        relay = Relay(box)
        operation = link(relay, box)
        assert operation().RetCode is RetCode.OK
        relay.error = error
        caplog.set_level(logging.ERROR)
        r = operation()
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_SEND_CMD, "Send cmd exception: " + shown)
    traced = [rec for rec in caplog.records if rec.exc_text and rec.getMessage().endswith(shown)]
    assert len(traced) == 1, [rec.getMessage() for rec in caplog.records]
    assert "raise self.error" in traced[0].exc_text and "in send" in traced[0].exc_text


def test_an_object_the_core_calls_by_name_fails_with_its_error_type_and_text(workdir, caplog):
    class Link:
        def closeConnection(self):
            raise HostDown("closing failed")

    caplog.set_level(logging.ERROR)
    with pytest.raises(RuntimeError) as raised:
        Mixcube("UD-HOST-1", "127.0.0.1", 20, Link())  # its first step closes the link
    assert str(raised.value) == f"{__name__}.HostDown: closing failed"
    assert any(rec.exc_text and "in closeConnection" in rec.exc_text for rec in caplog.records)


def test_the_error_goes_back_to_a_python_caller_as_raised():
    error = HostDown("down")

    def callback(sn, cmd, rsp):
        raise error

    with pytest.raises(HostDown) as raised:
        _webConn("SN", callback, "c").setConnTimeout(3)
    assert raised.value is error
    assert any("in callback" in line for line in traceback.format_tb(raised.tb))


def test_working_root_failure_names_the_error_without_its_trace(workdir, caplog, monkeypatch):
    svc = QRNCoreService()

    class Utils:
        @staticmethod
        def _initRoot(root, files, log):
            raise PermissionError("no access")

    monkeypatch.setattr(facade, "_Utils", Utils)
    caplog.set_level(logging.ERROR)
    r = svc.setRootDirectory(str(workdir / "new"))
    assert (r.RetCode, r.RetMsg) == (
        RetCode.ERROR, "Error setting working directories: PermissionError: no access")
    rec = [rec for rec in caplog.records if rec.getMessage() == r.RetMsg]
    assert len(rec) == 1 and "in _initRoot" in rec[0].exc_text
