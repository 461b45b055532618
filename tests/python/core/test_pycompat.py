"""The core's text and number helpers agree with CPython on tables of inputs."""

import json
import math

import pytest

from qrncore import _native
from qrncore.VKLPublic import DevInterface, RetCode
from qrncore.VKLUtils import ScanMode

pc = _native._pycompat

FLOATS = [0.1, 1e16, 1e-05, 28.0, -0.0, 0.0, math.nan, math.inf, -math.inf, 1e22, 5e-324,
          123456789012345678.0, 0.0001, 80.84, 148.0, 1.7976931348623157e308, 1e15, 9999999999999998.0,
          -1.5e-7, 2.675, 1 / 3]

VALUES = [None, True, False, 0, -7, 2**63 - 1, 2**64, -(2**70), 1.5, "", "plain", "it's", 'say "hi"',
          "both ' and \"", "tab\tnew\nline\r\\", "\x00\x1f\x7f\x80\xa0\xad", "caf\u00e9 \u4e2d \U0001f600",
          b"", b"bytes'\x00\xff\n", [], [1, "a", None], (), (1,), (1, 2.5), {}, {"k": 1, 2: [3, (4,)]},
          [[[]]], {1: {2: {}}}, RetCode.ERROR_SCAN, DevInterface.LAN, DevInterface.LAN | DevInterface.USB,
          ScanMode.SCAN_FAST] + FLOATS


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_repr_and_str(value):
    assert pc.repr(value) == repr(value)
    assert pc.str(value) == str(value)
    assert pc.truthy(value) == bool(value)


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_values_cross_the_boundary_unchanged(value):
    back = pc.roundtrip(value)
    assert type(back) is type(value)
    assert repr(back) == repr(value)


@pytest.mark.parametrize("x", FLOATS, ids=repr)
def test_float_repr(x):
    assert pc.float_repr(x) == repr(x)


@pytest.mark.parametrize("x", [0.5, 1.5, 2.5, -0.5, -2.5, 3.4999, 1e15 + 0.5, -7.5, 0.49999999999999994])
def test_round_to_int(x):
    assert pc.round_int(x) == round(x)


def test_round_to_int_errors():
    with pytest.raises(OverflowError):
        pc.round_int(math.inf)
    with pytest.raises(ValueError):
        pc.round_int(math.nan)


@pytest.mark.parametrize("x, n", [(2.675, 2), (0.125, 2), (0.375, 2), (1.005, 2), (-2.5, 0), (148.0, 2),
                                  (80.835, 2), (1250.0, -2), (1350.0, -2), (1234.5678, -1), (49.0, -2),
                                  (51.0, -2), (1e300, 2), (5e-324, 5), (0.1, 20), (-0.0, 1), (7.45, 1)])
def test_round_with_digits(x, n):
    assert repr(pc.round(x, n)) == repr(round(x, n))


def _near_ties():
    # Every half of the second decimal in +-20 (phases and gains meet these), their next
    # floats either side, and the same scaled off the grid.
    out = []
    for k in range(-4000, 4000):
        x = k * 0.005
        out += [x, math.nextafter(x, math.inf), math.nextafter(x, -math.inf), x * 7.3, x + 1e-9]
    return out


@pytest.mark.parametrize("n", [1, 2, 3])
def test_round_near_ties(n):
    xs = _near_ties() + [x * 1e6 + 0.05 for x in range(-50, 50)] + [0.45, 2.675, 1.0000000000000002]
    assert [repr(pc.round(x, n)) for x in xs] == [repr(round(x, n)) for x in xs]


@pytest.mark.parametrize("a, b", [(7, 3), (-7, 3), (7, -3), (-7, -3), (0, 5), (360, 360), (-1, 360)])
def test_floor_mod_and_div(a, b):
    assert pc.floor_mod_int(a, b) == a % b
    assert pc.floor_div_int(a, b) == a // b
    assert repr(pc.floor_mod(float(a), float(b))) == repr(float(a) % float(b))


@pytest.mark.parametrize("a, b", [(-0.5, 360.0), (370.25, 360.0), (-0.0, 360.0), (5.5, -2.0), (1e-20, 360.0)])
def test_floor_mod_floats(a, b):
    assert repr(pc.floor_mod(a, b)) == repr(a % b)


def test_division_by_zero():
    with pytest.raises(ZeroDivisionError):
        pc.floor_mod_int(1, 0)
    with pytest.raises(ZeroDivisionError):
        pc.floor_mod(1.0, 0.0)


def _py_int(text):
    try:
        return int(text)
    except ValueError:
        return None


@pytest.mark.parametrize("text", [" 42 ", "+7", "-0", "007", "1_000", "1__0", "_1", "1_", "0x10", "",
                                  " ", "1.5", "12a", "-", "+-1", "\t\n9\r\n", "9223372036854775807"])
def test_int_of_text(text):
    assert pc.parse_int(text) == _py_int(text)


FORMATS = [
    ("%s", ("text",)), ("%s", ([1, "a"],)), ("%s", ({"k": None},)), ("%s", (None,)), ("%s", (0.1,)),
    ("%s", (True,)), ("%r", ("q'",)), ("%d", (42,)), ("%d", (-3.9,)), ("%d", (True,)), ("%i", (7,)),
    ("%f", (1.5,)), ("%f", (2,)), ("%.1f", (0.25,)), ("%.2f", (2.675,)), ("%.2f", (-0.001,)),
    ("%x", (255,)), ("%X", (255,)), ("%#x", (255,)), ("%02d", (7,)), ("%02d", (-7,)), ("%02d", (123,)),
    ("%-14s|", ("name",)), ("%14s|", ("name",)), ("%5.1f|", (3.14159,)), ("%+d", (5,)), ("% d", (5,)),
    ("%e", (12345.678,)), ("%g", (0.0001,)), ("%g", (1e20,)), ("%o", (8,)), ("%c", (65,)), ("%%", ()),
    ("[%s] Set freq %.3f GHz %s", ("SN1", 28.0, RetCode.OK)), ("%s", (RetCode.ERROR,)),
    ("%d", (RetCode.ERROR.value,)), ("%.1f", (math.nan,)), ("%f", (math.inf,)), ("%s|%s", ((1, 2), b"x")),
    ("%-5d|", (3,)), ("%05.1f", (-2.5,)), ("%x", (-255,)), ("%.3s", ("abcdef",)), ("%s", ("caf\u00e9",)),
]


@pytest.mark.parametrize("fmt, args", FORMATS, ids=repr)
def test_percent_format(fmt, args):
    assert pc.percent_format(fmt, args) == fmt % args


@pytest.mark.parametrize("fmt, args", [("%s %s", (1,)), ("%s", (1, 2)), ("%d", ("x",)), ("%x", (1.5,))])
def test_percent_format_errors(fmt, args):
    with pytest.raises(TypeError) as mine:
        pc.percent_format(fmt, args)
    with pytest.raises(TypeError) as theirs:
        fmt % args
    assert str(mine.value) == str(theirs.value)


JSON_VALUES = [
    None, True, 0, -1, 2**70, 1.5, 1e16, 1e-05, math.nan, math.inf, -math.inf, "", "a\"b\\c", "\n\t\x01\x7f",
    "caf\u00e9 \u4e2d \U0001f600", [], {}, [1, [2, [3]]], (1, "t"), {"b": 1, "a": [1, {"c": None}]},
    {1: "int key", 2.5: "float key", True: "bool key", None: "none key"}, {"empty": [], "e2": {}},
    [{"x": 1.0}, [], {}],
]


@pytest.mark.parametrize("value", JSON_VALUES, ids=repr)
@pytest.mark.parametrize("indent", [None, 2, 4])
@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_json_dumps_matches(value, indent, ensure_ascii):
    assert pc.json_dumps(value, indent=indent, ensure_ascii=ensure_ascii) == json.dumps(
        value, indent=indent, ensure_ascii=ensure_ascii)


def test_json_dumps_sorted_and_strict():
    value = {"b": 1, "a": 2}
    assert pc.json_dumps(value, sort_keys=True) == json.dumps(value, sort_keys=True)
    with pytest.raises(ValueError):
        pc.json_dumps([math.nan], allow_nan=False)


@pytest.mark.parametrize("value", [b"x", object(), RetCode.OK, {(1, 2): 3}])
def test_json_dumps_type_errors(value):
    with pytest.raises(TypeError):
        pc.json_dumps(value)


@pytest.mark.parametrize("text", ['{"a": 1, "b": [1.5, 2e3, -0, "x\\u00e9\\ud83d\\ude00"]}', "NaN",
                                  "[Infinity, -Infinity]", '{"a": 1, "a": 2, "b": 3}', " 123456789012345678901 ",
                                  '"\\n\\t\\"\\\\\\/"', "[]", "{}", "true", "null", "1E400", "-1.0e-3"])
def test_json_loads_matches(text):
    mine, theirs = pc.json_loads(text), json.loads(text)
    assert repr(mine) == repr(theirs)


@pytest.mark.parametrize("text", ["", "{", "{'a': 1}", "[1,]", "[1] x", '"abc', '"a\x01"', "01", "[1 2]",
                                  '{"a" 1}', "tru"])
def test_json_loads_errors(text):
    with pytest.raises(json.JSONDecodeError) as theirs:
        json.loads(text)
    with pytest.raises(ValueError) as mine:
        pc.json_loads(text)
    assert str(mine.value) == str(theirs.value)


@pytest.mark.parametrize("make", [
    lambda: (lambda l: (l.append(l), l)[1])([]),
    lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}),
    lambda: __import__("functools").reduce(lambda acc, _: [acc], range(100000), []),
])
def test_self_holding_or_absurdly_deep_containers_raise_instead_of_crashing(make):
    with pytest.raises(RecursionError):
        pc.repr(make())
