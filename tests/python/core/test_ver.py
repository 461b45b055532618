import pickle

import pytest

from qrncore.VKLUtils import VER


@pytest.mark.parametrize(
    "text, numbers, shown",
    [
        ("v1.2.9", [1, 2, 9], "v1.2.9"),
        ("1.2.11", [1, 2, 11], "v1.2.11"),
        ("1.2.3.0", [1, 2, 3, 0], "v1.2.3"),
        ("1.2.3.4", [1, 2, 3, 4], "v1.2.3.4"),
        ("1.2.3.rc", [1, 2, 3, 0], "v1.2.3"),
        ("01.002.3", [1, 2, 3], "v01.002.3"),
        (".1.2", [0, 1, 2], "v1.2"),
        ("1..2", [1, 0, 2], "v1..2"),
        ("V1.2.3", [0, 2, 3], "vV1.2.3"),
        ("", [0], "v"),
        ("1.2.3.00", [1, 2, 3, 0], "v1.2.3"),
        ("1.2.3.x", [1, 2, 3, 0], "v1.2.3"),
        ("1.2.3.0.0", [1, 2, 3, 0, 0], "v1.2.3.0.0"),
        ("1.2.3\n", [1, 2, 3], "v1.2.3\n"),
        ("1.v2v.3", [1, 2, 3], "v1.2.3"),
        (" +1.-2.1_0", [1, -2, 10], "v +1.-2.1_0"),
        ("0x1.2.3", [0, 2, 3], "v0x1.2.3"),
        # Parts are the host's unbounded ints, up to its limit on digits in a text.
        ("99999999999999999999999.1.1", [99999999999999999999999, 1, 1],
         "v99999999999999999999999.1.1"),
        ("1.-18446744073709551617.0002_0000_0000_0000_0000_0000", [1, -18446744073709551617,
                                                                    2 * 10**20],
         "v1.-18446744073709551617.0002_0000_0000_0000_0000_0000"),
        ("1.2.3.00000000000000000000000000", [1, 2, 3, 0], "v1.2.3"),
        pytest.param("7." + "9" * 4300, [7, int("9" * 4300)], "v7." + "9" * 4300,
                     id="4300 digits"),
        pytest.param("7." + "9" * 4301, [7, 0], "v7." + "9" * 4301, id="4301 digits"),
    ],
)
def test_parsing_and_text_form(text, numbers, shown):
    v = VER(text)
    assert v.ver == numbers
    assert str(v) == shown


def test_construction_from_other_values():
    assert VER().ver == [0] and str(VER()) == "vNone"
    assert VER(5).ver == [5]
    copy = VER(VER("1.2.3.0"))
    assert copy.ver == [1, 2, 3]
    assert copy < VER("1.2.3.0")
    keep = VER("1.2.3.0", exclude_zero_patch=False)
    assert str(keep) == "v1.2.3.0" and keep == VER("1.2.3.0")
    with pytest.raises(TypeError):
        VER("1", True, 3)


@pytest.mark.parametrize(
    "a, op, b",
    [
        ("v1.2.9", "<", "1.2.11"),
        ("1.0.0.3", ">", "1.0.0"),
        ("1.0.0.3", "<", "1.0.1"),
        ("1.2.3.0", ">", "1.2.3"),
        ("1.2.3.0", "!=", "1.2.3"),
        ("v1.2.3", "==", "01.02.03"),
        ("1.x.3", "==", "1.0.3"),
        ("5", "<", "5.0"),
        ("5", ">", "4.99.99"),
        ("2.0", ">=", "2.0"),
        ("2.0", "<=", "2.0.0"),
        ("99999999999999999999999.1.1", ">", "1.0.0"),
        ("18446744073709551616", ">", "18446744073709551615"),
        ("9223372036854775808", ">", "9223372036854775807"),
        ("1.100000000000000000000", ">", "1.99999999999999999999"),
        ("1.-99999999999999999999", "<", "1.-1"),
        ("1.-100000000000000000000", "<", "1.-99999999999999999999"),
        ("1.000000000000000000000000000002", "==", "1.2"),
        ("3.18446744073709551616", "!=", "3.0"),
    ],
)
def test_comparisons(a, op, b):
    x, y = VER(a), VER(b)
    results = {"<": x < y, "<=": x <= y, "==": x == y, "!=": x != y, ">": x > y, ">=": x >= y}
    assert results[op]
    opposite = {"<": ">=", "<=": ">", "==": "!=", "!=": "==", ">": "<=", ">=": "<"}[op]
    assert not results[opposite]


@pytest.mark.parametrize("other", ["1.2.3", 1, None])
def test_comparing_with_a_non_version_raises(other):
    v = VER("1.2.3")
    with pytest.raises(AttributeError):
        v == other
    with pytest.raises(AttributeError):
        other == v
    with pytest.raises(AttributeError):
        v < other


def test_unhashable_and_picklable():
    with pytest.raises(TypeError):
        {VER("1.0")}
    v = pickle.loads(pickle.dumps(VER("1.2.3.0")))
    assert v.ver == [1, 2, 3, 0] and str(v) == "v1.2.3" and v == VER("1.2.3.0")
    big = pickle.loads(pickle.dumps(VER("1.99999999999999999999")))
    assert big.ver == [1, 99999999999999999999] and big > VER("1.99999999999999999998")
