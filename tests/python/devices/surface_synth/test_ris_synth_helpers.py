"""The synthesis helpers: quarter turns, clip, wavelength and the light-speed constant."""

import math

import pytest

from qrncore.vkldev import RIS_pattern_synth as synth

P23 = [[1, 2, 3], [4, 5, 6]]


@pytest.mark.parametrize("pattern, n, expected", [
    (P23, 1, [[3, 6], [2, 5], [1, 4]]),
    (P23, 2, [[6, 5, 4], [3, 2, 1]]),
    (P23, 3, [[4, 1], [5, 2], [6, 3]]),
    (P23, 4, P23),
    (P23, 5, [[3, 6], [2, 5], [1, 4]]),
    (P23, 10**30 + 1, [[3, 6], [2, 5], [1, 4]]),
    (P23, True, [[3, 6], [2, 5], [1, 4]]),
    ([[1, 2, 3], [4, 5]], 1, [[2, 5], [1, 4]]),
    ([["p", "q", "r"]], 1, [["r"], ["q"], ["p"]]),
    ([(1, 2), "ab"], 1, [[2, "b"], [1, "a"]]),
    ([], 1, []),
    ([[], []], 2, []),
])
def test_quarter_turns(pattern, n, expected):
    before = [list(r) if isinstance(r, list) else r for r in pattern]
    out = synth.rotate_pattern_90(pattern, n)
    assert out == expected
    assert all(type(r) is list for r in out)
    assert pattern == before


def test_turns_build_new_lists_and_none_returns_the_argument():
    pattern = [[0, 1], [1, 1]]
    for n in (0, -3, False):
        assert synth.rotate_pattern_90(pattern, n) is pattern
    full = synth.rotate_pattern_90(pattern, 4)
    assert full == pattern and full is not pattern
    assert all(a is not b for a, b in zip(full, pattern))
    assert synth.rotate_pattern_90(pattern) == synth.rotate_pattern_90(pattern, 1)
    # The element objects themselves move, unconverted.
    marker = object()
    assert synth.rotate_pattern_90([[marker]])[0][0] is marker


@pytest.mark.parametrize("pattern, n", [((("a",),), 1), ([[1]], 1.0), ([[1]], "1")])
def test_turns_refuse_wrong_types(pattern, n):
    with pytest.raises(TypeError):
        synth.rotate_pattern_90(pattern, n)


NAN = float("nan")


@pytest.mark.parametrize("n, minn, maxn, expected", [
    (5, 0, 3, 3), (-1, 0, 3, 0), (2, 0, 3, 2), (3, 0, 3, 3), (0, 0, 3, 0),
    (1, 4, 2, 4), (5, 4, 2, 4),       # crossed bounds: the lower bound wins
    (NAN, 0, 3, 3),                   # NaN value with ordered bounds: maxn
    (2.5, 0, 3, 2.5), (True, 0, 3, True),
])
def test_clip(n, minn, maxn, expected):
    out = synth.clip(n, minn, maxn)
    assert out == expected and type(out) is type(expected)


def test_clip_nan_bounds_and_identity():
    assert math.isnan(synth.clip(1, 0, NAN))
    assert synth.clip(7, NAN, 3) == 3
    big = 10**40
    assert synth.clip(big, 0, 10**50) is big
    with pytest.raises(TypeError):
        synth.clip("a", 0, 3)


def test_wave_length_and_light_speed():
    assert synth.light_speed == 300000000.0 and type(synth.light_speed) is float
    assert synth.get_wave_len(28 * 10**9) == 0.010714285714285714
    assert synth.get_wave_len(3.5e9) == 0.08571428571428572
    assert synth.get_wave_len(-3e8) == -1.0
    assert type(synth.get_wave_len(300000000)) is float
    for zero in (0, 0.0, -0.0, False):
        with pytest.raises(ZeroDivisionError):
            synth.get_wave_len(zero)
    with pytest.raises(TypeError):
        synth.get_wave_len("28e9")
