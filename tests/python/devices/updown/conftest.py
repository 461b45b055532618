"""Fixtures of the converter tests that go through the service: no process-wide logging
set-up, scanner doubles behind every communication service, a fresh working directory."""

import pytest


@pytest.fixture(autouse=True)
def no_logging_setup(no_logging_setup):
    return no_logging_setup


@pytest.fixture(autouse=True)
def scanners(scanners):
    return scanners

