"""Fixtures of the tile tests: no process-wide logging set-up, scanner doubles behind every
communication service, a fresh working directory, the simulated tile and a service that
builds the one-IC tile for it."""

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import OrbweaveTile
from qrncore.VKLPublic import RetCode

from helpers.orbweave import QNEX_SN, QNEX_TYPE, SN, TILE_TYPE, OneIcTile
from helpers.service import FakeScanner, registered


@pytest.fixture(autouse=True)
def no_logging_setup(no_logging_setup):
    return no_logging_setup


@pytest.fixture(autouse=True)
def scanners(scanners):
    return scanners


@pytest.fixture
def tile():
    with OrbweaveTile(sn=SN) as t:
        yield t


@pytest.fixture
def svc(workdir, tile):
    """A service holding the started one-IC tile; the tile's log cleared."""
    with registered({TILE_TYPE: OneIcTile}):
        s = QRNCoreService()
        r = s.initDev(SN, tile.address, TILE_TYPE)
        assert r.RetCode is RetCode.OK, r.RetMsg
        tile.clear_commands()
        yield s
        s.DeInitDev(SN)


@pytest.fixture
def qtile():
    """The simulated slot tile."""
    with OrbweaveTile(sn=QNEX_SN, dev_type=QNEX_TYPE) as t:
        yield t


@pytest.fixture
def qsvc(workdir, qtile):
    """A service holding the started slot tile; the tile's log cleared."""
    s = QRNCoreService()
    r = s.initDev(QNEX_SN, qtile.address, QNEX_TYPE)
    assert r.RetCode is RetCode.OK, r.RetMsg
    qtile.clear_commands()
    yield s
    s.DeInitDev(QNEX_SN)
