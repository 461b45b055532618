"""Fixtures of the surface tests: no process-wide logging set-up, scanner doubles behind
every communication service, a fresh working directory, the simulated controller on a
free loopback address and a service that initialises it by serial number."""

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import SurfaceController
from qrncore.VKLPublic import RetCode

from helpers.surface import CONTROLLER, SN


@pytest.fixture(autouse=True)
def no_logging_setup(no_logging_setup):
    return no_logging_setup


@pytest.fixture(autouse=True)
def scanners(scanners):
    return scanners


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
