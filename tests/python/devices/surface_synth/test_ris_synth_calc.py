"""calc on both paths against the NumPy and plain-Python peers, the known figures, and the
entry's argument binding and facility errors."""

import copy

import pytest

from helpers.synth_peers import numpy_peer, plain_peer
from qrncore.vkldev import RIS_pattern_synth as synth

pytest.importorskip("numpy")

GAPS_28 = [49.1, 50.5, 49.76, 49.84]


def config(freq_hz=28e9, spacing=(5.4, 5.4), size=(32, 32), mn=(1, 1), gaps=GAPS_28,
           inc=((0, 0), 1), ref=((30, 0), 1)):
    return {
        "freq_hz": freq_hz,
        "incident": {"distance": inc[1], "angle": inc[0]},
        "reflection": {"distance": ref[1], "angle": ref[0]},
        "element_spacing": list(spacing),
        "module_mn": list(mn),
        "antenna_size": list(size),
        "edge_gap_size": list(gaps),
    }


def ones(patterns):
    return sum(v for module in patterns for row in module for v in row)


def differing(a, b):
    return sum(x != y for ma, mb in zip(a, b) for ra, rb in zip(ma, mb) for x, y in zip(ra, rb))


GEOMETRIES = {
    "28 GHz, steered right": config(),
    "28 GHz 2x2, feed off-axis": config(mn=(2, 2), inc=((20, 45), 0.7), ref=((35, 200), 2.5)),
    "28 GHz 3x2, negative angles": config(mn=(3, 2), size=(8, 12), ref=((-40, -30), 1.2)),
    "3.5 GHz built-in row": config(freq_hz=3.5e9, spacing=(42, 42), size=(10, 10), mn=(2, 1),
                                   gaps=[63.8, 65.2, 64.39, 64.61], ref=((45, 90), 3)),
    "4.7 GHz built-in row": config(freq_hz=4.7e9, spacing=(27, 27), size=(16, 16), mn=(1, 2),
                                   gaps=[50.18, 51.82, 51.59, 50.41], ref=((15, 300), 2)),
    "integer inputs, tuples": {
        "freq_hz": 26000000000, "incident": {"distance": 2, "angle": (10, 0)},
        "reflection": {"distance": 1, "angle": (60, 135)}, "element_spacing": (6, 5),
        "module_mn": (2, 3), "antenna_size": (7, 9), "edge_gap_size": (50, 49, 48, 51)},
    "unequal pitch, near field": config(spacing=(5.37, 4.9), size=(20, 24), mn=(2, 2),
                                        inc=((5, 10), 0.25), ref=((50, 60), 0.3)),
    "one row of modules, wide": config(mn=(4, 1), size=(6, 32), ref=((60, 10), 4)),
}


@pytest.mark.parametrize("name", GEOMETRIES)
def test_both_paths_match_their_peers(name):
    cfg = GEOMETRIES[name]
    before = copy.deepcopy(cfg)
    array = synth.calc(cfg, True, False, False)
    plain = synth.calc(cfg, False, False, False)
    assert array == numpy_peer(cfg)
    assert plain == plain_peer(cfg)
    m, n = cfg["module_mn"]
    rows, cols = cfg["antenna_size"]
    assert len(array) == m * n and all(len(p) == rows and len(p[0]) == cols for p in array)
    assert all(type(v) is int for p in plain for r in p for v in r)
    assert cfg == before
    assert 0 < ones(array) < m * n * rows * cols


def test_known_figures_at_28_ghz():
    # 32 x 32 at 28 GHz steered to (30, 0): 504 elements in state 1 on both paths.
    cfg = config()
    assert ones(synth.calc_numpy(cfg)) == 504
    assert ones(synth.calc_math(cfg)) == 504
    assert synth.calc_numpy(cfg) == synth.calc_math(cfg)


def test_paths_part_where_a_phase_lies_near_the_window_edge():
    # At a pitch of 5.37 mm the plain path's metre coordinates lose a digit; over two
    # modules down two elements fall within that of 90 or 270 degrees. The peers confirm
    # each path's own choice; at 5.4 mm nothing is lost and the paths agree.
    cfg = config(spacing=(5.37, 5.37), mn=(1, 2))
    array, plain = synth.calc_numpy(cfg), synth.calc_math(cfg)
    assert differing(array, plain) == 2
    assert array == numpy_peer(cfg) and plain == plain_peer(cfg)


def test_other_keys_are_ignored_and_save_changes_nothing():
    cfg = config(mn=(2, 1), size=(6, 6))
    expected = synth.calc(cfg, True, False, False)
    noisy = dict(cfg, phase_shift_threshold=0, extra=object())
    noisy["incident"] = dict(cfg["incident"], note="x")
    assert synth.calc(noisy, True, True, False) == expected
    assert synth.calc(ptn_config=noisy, save=None, plot=0, using_numpy=1) == expected


@pytest.mark.parametrize("fn, args, kwargs, message", [
    ("calc", (), {}, "calc() missing 4 required positional arguments"),
    ("calc", ({},), {"using_numpy": True, "save": False},
     "calc() missing 1 required positional argument: 'plot'"),
    ("calc", ({}, True, False, False, 1), {},
     "calc() takes 4 positional arguments but 5 were given"),
    ("calc", ({}, True, False, False), {"verbose": 1},
     "calc() got an unexpected keyword argument 'verbose'"),
    ("calc", ({}, True, False), {"save": 1, "plot": 0},
     "calc() got multiple values for argument 'save'"),
    ("calc_numpy", ({}, 0, 0, 0), {},
     "calc_numpy() takes from 1 to 3 positional arguments but 4 were given"),
    ("calc_math", (), {"save": True}, "calc_math() missing 1 required positional argument"),
])
def test_entries_bind_arguments_like_python(fn, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        getattr(synth, fn)(*args, **kwargs)
    assert str(e.value).startswith(message)


def test_positional_and_keyword_binding_agree():
    cfg = config(size=(4, 4))
    assert synth.calc(cfg, using_numpy=True, save=False, plot=False) == synth.calc(cfg, True, 0, 0)
    assert synth.calc_numpy(ptn_config=cfg) == synth.calc(cfg, True, False, False)
    assert synth.calc_math(cfg, False) == synth.calc(cfg, False, False, False)


@pytest.mark.parametrize("change, error", [
    ({"freq_hz": 0}, ZeroDivisionError),
    ({"antenna_size": [32]}, ValueError),
    ({"module_mn": [1]}, IndexError),
    ({"antenna_size": [32.0, 32]}, TypeError),
    ({"module_mn": [0, 1]}, ValueError),
])
@pytest.mark.parametrize("using_numpy", [True, False])
def test_errors_pass_through_the_entries(change, error, using_numpy):
    with pytest.raises(error):
        synth.calc(dict(config(), **change), using_numpy, False, False)


def test_missing_key_is_a_key_error_naming_it():
    cfg = config()
    del cfg["edge_gap_size"]
    with pytest.raises(KeyError) as e:
        synth.calc_math(cfg)
    assert "edge_gap_size" in str(e.value)


def test_missing_array_facility_is_an_import_error_before_the_request_is_read(array_missing):
    with pytest.raises(ImportError):
        synth.calc({}, True, False, False)
    with pytest.raises(ImportError):
        synth.calc_numpy(config())
    assert ones(synth.calc(config(), False, False, False)) == 504


def test_plot_only_loads_the_plotting_module(fake_pyplot):
    assert ones(synth.calc_math(config(), plot=True)) == 504
    assert synth.calc(config(), None, False, True) == synth.calc_math(config())


def test_plot_without_plotting_is_an_import_error_on_both_paths(no_pyplot):
    for using_numpy in (True, False):
        with pytest.raises(ImportError):
            synth.calc({}, using_numpy, False, True)
