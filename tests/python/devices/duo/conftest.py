"""Fixtures of the dual-polarisation box tests that go through the service: no process-wide
logging set-up, scanner doubles behind every communication service, a fresh working directory."""

import pytest

import qrncore.QRNCoreService as facade
from qrncore.sim import DualBeamformerBox
from qrncore.VKLCommService import VKLCommService

from helpers.duo import SN, make_service
from helpers.service import FakeScanner


@pytest.fixture(autouse=True)
def no_logging_setup(no_logging_setup):
    return no_logging_setup


@pytest.fixture(autouse=True)
def scanners(monkeypatch):
    """So no test here scans a real interface."""
    s = {"lan": FakeScanner(), "comport": FakeScanner(), "usb": FakeScanner()}
    monkeypatch.setattr(facade, "VKLCommService", lambda: VKLCommService._with_scanners(**s))
    return s


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def box():
    with DualBeamformerBox(sn=SN) as b:
        yield b


@pytest.fixture
def svc(workdir, box):
    return make_service(box)


@pytest.fixture
def dev(svc):
    return svc._QRNCoreService__deviceList[SN]
