"""Steering by angle through the service against the simulated controller: the refusals
in their order with nothing sent, single modules and grids, rotations, the frequency grid,
and what the modules received."""

import logging

import pytest

from qrncore.VKLPublic import RetCode
from qrncore.vkldev.DevSurface import ris_cal

from helpers.surface import MODEL_3500, SN, fe_info, module

INC = {"angle": (0, 0), "distance": 1.0}
REF = {"angle": (30, 0), "distance": 1.0}


def rot90(p, n=1):
    for _ in range(n % 4):
        k = min(len(r) for r in p)
        p = [[row[k - 1 - i] for row in p] for i in range(k)]
    return p


@pytest.fixture
def dev(start, surface):
    """Four 28 GHz modules of 32 x 32 on ports 1..4; firmware 1.0.0."""
    surface.set_fe_info(fe_info(m1=module(sn="A"), m2=module(sn="B"), m3=module(sn="C"),
                                m4=module(sn="D")))
    return start()


def steer(svc, layout, freq=28000, rotate=None, inc=INC, ref=REF):
    req = {"central_freq_mhz": freq, "module": layout}
    if rotate is not None:
        req["module_rotate"] = rotate
    return svc.setRISAngle(SN, inc, ref, req)


def read(svc, port):
    return svc.getRISPattern(SN, port).RetData


@pytest.mark.parametrize("kw, msg", [
    (dict(inc={"angle": (60.5, 0)}), "Invalid incident theta: 60.5"),
    (dict(ref={"angle": (61, 0)}), "Invalid reflection theta: 61"),
    (dict(inc={"angle": (-1, 0)}, ref={"angle": (61, 0)}), "Invalid incident theta: -1"),
    (dict(layout=[[1, 2], [3, 5]], freq=1), "Module on port 5 not available! "
                                           "Please check module connected"),
    (dict(layout=[[1, 2], [3]]), "Given array is NOT a quadrilateral!, Please check mxn of array"),
    (dict(layout=[[1, 2]], rotate={2: "90"}), "Invalid rotate degree: 90, please use number"),
    (dict(layout=[[1, 2]], rotate={2: 45.9}), "Invalid rotate degree: 45, must be multiple of 90"),
    (dict(layout=[[1, 2]], rotate={2: True}), "Invalid rotate degree: 1, must be multiple of 90"),
    (dict(layout=[[1, 2]], rotate={2: 2 ** 70}),
     "Invalid rotate degree: 1180591620717411303424, must be multiple of 90"),
    (dict(layout=[[1, 2]], rotate={2: -1e20}),
     "Invalid rotate degree: -100000000000000000000, must be multiple of 90"),
    (dict(inc={"angle": (2 ** 70, 0)}), "Invalid incident theta: 1180591620717411303424"),
    (dict(layout=[[1, 2]], freq=28050.0), "Given freq: 28050.0 MHz is not allowed!"),
    (dict(layout=[[1, 2]], freq=30100), "Given freq: 30100 MHz is not allowed!"),
    (dict(layout=[[1, 1]]), None),
    (dict(layout=[1, [2]]), None),
    (dict(layout=[]), None),
])
def test_refusals_send_nothing(dev, surface, svc, caplog, kw, msg):
    layout = kw.pop("layout", 1)
    ret = steer(svc, layout, **kw)
    assert ret.RetCode is RetCode.ERROR_CMD_PARAM
    if msg:
        assert ret.RetMsg == msg
    assert ret.RetMsg in [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert surface.commands == []


def test_frequency_of_a_grid_must_match(start, surface, svc):
    surface.set_fe_info(fe_info(m1=module(), m2=module(), m3=module(**MODEL_3500),
                                m4=module()))
    start()
    ret = steer(svc, [[1, 2], [3, 4]])
    assert (ret.RetCode, ret.RetMsg) == (
        RetCode.ERROR_CMD_PARAM, "Given freq of array is NOT equal !, Please check freq of array")
    assert surface.commands == []


@pytest.mark.parametrize("theta", [0, 60])
def test_theta_bounds_pass_and_phi_is_not_tested(dev, svc, theta):
    assert steer(svc, 1, inc={"angle": (theta, 400), "distance": 1.0},
                 ref={"angle": (theta, 0), "distance": 1.0}).RetCode is RetCode.OK


def test_grid_order_and_size(dev, surface, svc, caplog):
    caplog.set_level(logging.INFO)
    assert steer(svc, [[1, 2], [3, 4]]).RetCode is RetCode.OK
    channels = [c for c in surface.commands if c.startswith("SET_RIS_CHANNEL")]
    assert channels == [f"SET_RIS_CHANNEL {k}" for k in (1, 2, 3, 4)]
    conf = [r.getMessage() for r in caplog.records if r.getMessage().startswith("ptn_conf: ")]
    assert "'module_mn': (2, 2)" in conf[0] and "'freq_hz': 28000000000.0" in conf[0]
    grid = [r.getMessage() for r in caplog.records if "modules with freq:" in r.getMessage()]
    assert grid == ["2x2 modules with freq:28.0 GHz\nn1: 1 2 \nn2: 3 4"]
    patterns = [read(svc, k) for k in (1, 2, 3, 4)]
    assert all(len(p) == 32 and len(p[0]) == 32 for p in patterns)
    assert patterns[0] != patterns[3]  # each module its own part of the surface


@pytest.mark.parametrize("flat, rows", [([1, 2, 3], [[1, 2, 3]]), ([[1], [2]], [[1], [2]])])
def test_flat_layout_is_one_row(dev, surface, svc, caplog, flat, rows):
    caplog.set_level(logging.INFO)
    assert steer(svc, flat).RetCode is RetCode.OK
    first = [read(svc, k) for k in (1, 2, 3) if k <= sum(map(len, rows))]
    surface.clear_commands()
    assert steer(svc, rows).RetCode is RetCode.OK
    assert [read(svc, k) for k in range(1, len(first) + 1)] == first
    mn = f"'module_mn': ({len(rows[0])}, {len(rows)})"
    assert all(mn in r.getMessage() for r in caplog.records
               if r.getMessage().startswith("ptn_conf: "))


@pytest.mark.parametrize("layout", [2, [2], [[2]]])
def test_single_module(dev, surface, svc, layout):
    assert steer(svc, layout).RetCode is RetCode.OK
    assert surface.commands[0] == "SET_RIS_CHANNEL 2" and len(surface.commands) == 2
    surface.clear_commands()
    steer(svc, 1)
    assert read(svc, 1) == read(svc, 2)


@pytest.mark.parametrize("degrees, turns", [(90, 1), (-90, 3), (180, 2), (360, 0), (450, 1),
                                            (90.7, 1), (False, 0), (90 * (2 ** 70 + 1), 1),
                                            (-90 * (2 ** 70 + 1), 3)])
def test_rotations(dev, svc, caplog, degrees, turns):
    steer(svc, [[1, 2]])
    plain = [read(svc, 1), read(svc, 2)]
    caplog.set_level(logging.DEBUG)
    assert steer(svc, [[1, 2]], rotate={"2": degrees}).RetCode is RetCode.OK
    assert read(svc, 1) == plain[0]
    assert read(svc, 2) == rot90(plain[1], turns)
    lines = [r.getMessage() for r in caplog.records]
    assert f"Module rotating deg90 times info: {{2: {turns}}}" in lines
    assert f"Rotating(counter-clockwise) pattern of module: 2 for {turns} times" in lines


def test_requested_frequency_goes_to_the_synthesis_only(dev, svc, caplog):
    caplog.set_level(logging.INFO)
    assert steer(svc, 1, freq=26000).RetCode is RetCode.OK
    conf = [r.getMessage() for r in caplog.records if r.getMessage().startswith("ptn_conf: ")]
    assert "'freq_hz': 26000000000.0" in conf[0]
    assert dev._RISController__freq_config["1"]["freq_hz"] == 28000000000.0


def test_missing_keys_raise(dev, surface, svc):
    assert svc.setRISAngle(SN, INC, REF, {"module": 1}).RetCode is RetCode.ERROR
    assert svc.setRISAngle(SN, {"distance": 1}, REF, {"module": 1}).RetCode is RetCode.ERROR
    assert surface.commands == []


def synthesis_request(dev, first, m, n, freq=28000):
    ptn = dict(dev._RISController__freq_config[str(first)])
    ptn.update(freq_hz=freq * 1000000.0, module_mn=(m, n), incident=INC, reflection=REF)
    return ptn


def test_grid_gets_the_synthesis_patterns_in_grid_order(dev, svc):
    assert steer(svc, [[3, 1], [4, 2]]).RetCode is RetCode.OK
    expect = ris_cal.calc_numpy(synthesis_request(dev, 3, 2, 2))
    assert [read(svc, k) for k in (3, 1, 4, 2)] == expect


def test_without_the_array_facility_the_plain_path_serves(dev, svc, caplog):
    caplog.set_level(logging.INFO)
    steer(svc, 1)
    array = read(svc, 1)
    assert array == ris_cal.calc_numpy(synthesis_request(dev, 1, 1, 1))[0]
    ris_cal._set_array_facility(False)
    try:
        with pytest.raises(ImportError):
            ris_cal.calc_numpy(synthesis_request(dev, 1, 1, 1))
        caplog.clear()
        assert steer(svc, 1).RetCode is RetCode.OK
    finally:
        ris_cal._set_array_facility(True)
    assert read(svc, 1) == array == ris_cal.calc_math(synthesis_request(dev, 1, 1, 1))[0]
    assert any("plain mode" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("key", [2 ** 70, str(2 ** 70)])
def test_rotation_key_past_64_bits_turns_no_module(dev, svc, caplog, key):
    steer(svc, [[1, 2]])
    plain = [read(svc, 1), read(svc, 2)]
    caplog.set_level(logging.INFO)
    assert steer(svc, [[1, 2]], rotate={key: 90}).RetCode is RetCode.OK
    assert [read(svc, 1), read(svc, 2)] == plain
    assert f"Module rotating deg90 times info: {{{2 ** 70}: 1}}" in caplog.messages
