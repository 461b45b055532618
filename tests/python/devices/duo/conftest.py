"""Fixtures of the dual-polarisation box tests that go through the service: no process-wide
logging set-up, scanner doubles behind every communication service, a fresh working directory."""

import pytest

from qrncore.sim import DualBeamformerBox

from helpers.duo import SN, make_service


@pytest.fixture(autouse=True)
def no_logging_setup(no_logging_setup):
    return no_logging_setup


@pytest.fixture(autouse=True)
def scanners(scanners):
    return scanners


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
