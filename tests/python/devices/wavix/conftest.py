"""The simulated beamformer box on loopback and drivers connected to it."""

import pytest

from qrncore.sim import BeamformerBox, LanResponder
from qrncore.VKLPublic import RetCode

from helpers.service import registered
from helpers.wavix import KIT_TYPE, SN, Box, connect


@pytest.fixture
def box():
    with BeamformerBox(sn=SN) as b:
        yield b


@pytest.fixture
def dev(box):
    return connect(box)


@pytest.fixture
def ready(box, files):
    """Started, with calibration tables of 26.5 and 28 GHz and the kits in the files."""
    box.write_tables(str(files), ["26.5", "28"], KIT_TYPE.value)
    d = connect(box)
    assert d._instanceInit().RetCode is RetCode.OK
    box.clear_commands()
    return d


@pytest.fixture
def served_box(box, loopback_discovery, no_logging_setup):
    """The box found by a LAN scan on loopback, driven by Box for its device type, for a
    service made in the test."""
    loopback_discovery.set_replies([LanResponder.record(SN, box.address, KIT_TYPE.value)])
    with registered({KIT_TYPE.value: Box}):
        yield box
