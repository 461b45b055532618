"""NaN and infinity never reach a tile's beam command: the slot tile's and the Elite's
steering refuse them with ERROR_INVALID_PARAMETER before anything is sent (for the Elite,
before even its RF-mode query), against the simulated tiles through the service."""

import math

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import OrbweaveTile
from qrncore.VKLPublic import POLARIZATION as POL
from qrncore.VKLPublic import CellRFMode, RetCode

from helpers.orbweave import QNEX_SN

NAN, INF = math.nan, math.inf
ELITE_SN, ELITE = "ELITE-0001", 51
TX = CellRFMode.TX


@pytest.fixture
def esvc(workdir):
    with OrbweaveTile(sn=ELITE_SN, dev_type=ELITE) as t:
        s = QRNCoreService()
        assert s.initDev(ELITE_SN, t.address, ELITE).RetCode is RetCode.OK
        t.mode = 1  # transmitting: a finite steer would be sent
        t.clear_commands()
        yield s, t
        s.DeInitDev(ELITE_SN)


@pytest.mark.parametrize("op, args, kwargs, name", [
    ("setBeamAngle", (3, NAN, 0, TX, POL.HORIZON), {}, "theta"),
    ("setBeamAngle", (3, 10, -INF, TX, POL.HORIZON), {}, "phi"),
    ("setBeamAngle", (INF, 10, 0, TX, POL.HORIZON), {}, "gain_att_step"),
    ("setFlexibleBeam", (2, 10, NAN, TX, POL.VERTICAL), {}, "phi"),
    ("setFlexibleBeam", (2, 10, 45, TX, POL.VERTICAL),
     {"beam_range": [[NAN, NAN], [INF, INF]]}, "beam_range"),
    ("setFlexibleBeam", (2, 10, 45, TX, POL.VERTICAL),
     {"beam_range": [(0, 0), (15, 1e309)]}, "beam_range"),
    ("_setBeamBase", (2, 10, 45, TX, POL.VERTICAL, [[0, 0], [NAN, 15]]), {}, "beam_range"),
])
def test_slot_tile_refuses_non_finite_values(qsvc, qtile, op, args, kwargs, name):
    r = getattr(qsvc, op)(QNEX_SN, *args, **kwargs)
    assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER
    assert r.RetMsg.startswith(f"Invalid {name}: ")
    assert qtile.commands == []


@pytest.mark.parametrize("args, name", [
    ((3, NAN, 30, POL.HORIZON), "theta"),
    ((3, 15, INF, POL.HORIZON), "phi"),
    ((3, 15, -INF, POL.VERTICAL), "phi"),
    ((NAN, 15, 30, POL.HORIZON), "gain_db"),
])
def test_elite_refuses_non_finite_values_before_its_mode_query(esvc, args, name):
    svc, tile = esvc
    r = svc.setBeamAngle(ELITE_SN, *args)
    assert r.RetCode is RetCode.ERROR_INVALID_PARAMETER
    assert r.RetMsg.startswith(f"Invalid {name}: ")
    assert tile.commands == []
    # The same steer with finite values goes out.
    assert svc.setBeamAngle(ELITE_SN, 3, 15, 30, POL.HORIZON).RetCode is RetCode.OK
    assert tile.commands == ["QUERY_TDD", "SETBEAM 3,15,210,0"]
