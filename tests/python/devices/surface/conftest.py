"""Fixtures of the surface tests: no process-wide logging set-up, scanner doubles behind
every communication service, a fresh working directory, the simulated controller on a
free loopback address and a service that initialises it by serial number."""

import json

import pytest

import qrncore.QRNCoreService as facade
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import SurfaceController
from qrncore.VKLCommService import VKLCommService
from qrncore.VKLPublic import RetCode

from helpers.service import FakeScanner

SN = "RIS-0001"
CONTROLLER, RDTOOL = 60, 61


def module(freq=28000, sn="M", hw="1.0", fpga="1.0.0.0", spacing=(5400, 5400),
           antenna=(32, 32), driver=(32, 32), gaps=(49100, 50500, 49760, 49840)):
    """One module record as a controller reports it."""
    return {"module_sn": sn, "freq": freq, "hw_ver": hw, "fpga_ver": fpga,
            "element_spacing": list(spacing), "antenna_size": list(antenna),
            "driver_size": list(driver), "edge_gap_size": list(gaps)}


def fe_info(**modules):
    """A GET_FE_INFO reply in JSON: fe_info(m1=module(), m3=module(3500)) names ports 1, 3."""
    return json.dumps({k[1:]: v for k, v in modules.items()})


MODEL_4700 = dict(freq=4700, spacing=(27000, 27000), antenna=(16, 16), driver=(16, 32))
MODEL_3500 = dict(freq=3500, spacing=(42000, 42000), antenna=(10, 10), driver=(10, 20))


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
def surface():
    with SurfaceController(sn=SN) as s:
        yield s


@pytest.fixture
def svc(workdir):
    s = QRNCoreService(working_root=str(workdir))
    yield s
    s.DeInitDev(SN)


@pytest.fixture
def start(svc, surface):
    """Initialises the simulated controller through the service (after the test has set it
    up) and answers the device object; the start-up's commands are cleared."""

    def run(devtype=CONTROLLER, clear=True):
        ret = svc.initDev(SN, surface.address, devtype)
        assert ret.RetCode is RetCode.OK, ret
        dev = svc._QRNCoreService__deviceList[SN]
        dev.connection.setConnTimeout(0.5)
        if clear:
            surface.clear_commands()
        return dev

    return run
