"""Fixtures of the service tests: no process-wide logging set-up, scanner doubles behind
every communication service, a fresh working directory and the test drivers registered."""

import logging

import pytest

import qrncore.QRNCoreService as facade
from qrncore.VKLCommService import VKLCommService

from helpers.service import (LAN_TYPE, PD_TYPE, USB_TYPE, FakeScanner, SerialDriver,
                             SimDriver, UsbDriver, registered)


@pytest.fixture(autouse=True)
def no_logging_setup(no_logging_setup):
    """The shared fixture, for every service test."""
    return no_logging_setup


@pytest.fixture(autouse=True)
def scanners(monkeypatch):
    """Scanner doubles behind every local communication service the service makes, so no
    test scans a real interface."""
    s = {"lan": FakeScanner(), "comport": FakeScanner(), "usb": FakeScanner()}
    monkeypatch.setattr(facade, "VKLCommService", lambda: VKLCommService._with_scanners(**s))
    return s


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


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
