"""Fixtures of the service tests: no process-wide logging set-up, scanner doubles behind
every communication service, a fresh working directory and the test drivers registered."""

import logging

import pytest

from helpers.service import (LAN_TYPE, PD_TYPE, USB_TYPE, SerialDriver,
                             SimDriver, UsbDriver, registered)


@pytest.fixture(autouse=True)
def no_logging_setup(no_logging_setup):
    """The shared fixture, for every service test."""
    return no_logging_setup


@pytest.fixture(autouse=True)
def scanners(scanners):
    return scanners


@pytest.fixture
def drivers():
    SimDriver.script = []
    SimDriver.constructed = 0
    with registered({LAN_TYPE: SimDriver, PD_TYPE: SerialDriver, USB_TYPE: UsbDriver}):
        yield


@pytest.fixture
def debug_logs(caplog):
    for name in ("QRNCoreService", "QRNCoreServiceJson"):
        caplog.set_level(logging.DEBUG, logger=name)
    return caplog
