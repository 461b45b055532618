import json
import pickle

import pytest

from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType, _RetTypeBase


def test_default_record():
    r = RetType()
    assert r.RetCode is RetCode.OK
    assert r.RetMsg is None and r.RetData is None
    assert (r.name, r.value) == ("OK", 0)
    assert str(r) == "[RetType] OK"
    assert r.toJson() == '{"RetCode": 0}'


@pytest.mark.parametrize(
    "record, text",
    [
        (RetType(data=0), "0"),
        (RetType(data=False), "False"),
        (RetType(data=[]), "[]"),
        (RetType(data=(1, "a")), "(1, 'a')"),
        (RetType(data={"k": [1.5, None]}), "{'k': [1.5, None]}"),
        (RetType(data="text"), "text"),
        (RetType(data=148.0), "148.0"),
        (RetType(RetCode.ERROR_SEND_CMD), "[RetType] ERROR_SEND_CMD, None"),
        (RetType(RetCode.ERROR_SEND_CMD, "timed out", 5), "[RetType] ERROR_SEND_CMD, timed out"),
        (RetType(RetCode.WARNING, ""), "[RetType] WARNING, "),
    ],
)
def test_text_form(record, text):
    assert str(record) == text


def test_text_form_uses_subclass_name():
    class Result(RetType):
        pass

    assert str(Result()) == "[Result] OK"


@pytest.mark.parametrize(
    "record, text",
    [
        (RetType(), "RetType(RetCode=<RetCode.OK: 0>, RetMsg=None, RetData=None)"),
        (RetType(data=[1, 2]), "RetType(RetCode=<RetCode.OK: 0>, RetMsg=None, RetData=[1, 2])"),
        (RetType(RetCode.ERROR_SEND_CMD, "it's 'late'", b"\x00"),
         "RetType(RetCode=<RetCode.ERROR_SEND_CMD: %d>, RetMsg=\"it's 'late'\", RetData=b'\\x00')"
         % RetCode.ERROR_SEND_CMD.value),
        (RetType(data=""), "RetType(RetCode=<RetCode.OK: 0>, RetMsg=None, RetData='')"),
    ],
)
def test_repr_shows_code_message_and_data(record, text):
    assert repr(record) == text
    assert str(record) != text  # the text form stays as it is


def test_repr_of_a_record_inside_its_own_data_and_of_a_subclass():
    class Result(RetType):
        pass

    r = Result(RetCode.ERROR, "m")
    r.RetData = [r]
    assert repr(r) == "Result(RetCode=<RetCode.ERROR: %d>, RetMsg='m', RetData=[Result(...)])" % (
        RetCode.ERROR.value)
    assert repr([RetType(data=1)]) == "[RetType(RetCode=<RetCode.OK: 0>, RetMsg=None, RetData=1)]"


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"msg": ""},
        {"ret": RetCode.ERROR, "msg": "bad \u00e9 \"q\"", "data": [1, 2.5, True, None]},
        {"data": {1: "a", "b": (1, 2)}},
        {"data": float("nan")},
        {"data": [float("inf"), -float("inf")]},
        {"data": 2**70},
        {"data": {"nested": {"x": [{"y": 1e-05}]}}},
    ],
)
def test_json_form_matches_json_dumps(kwargs):
    r = RetType(**kwargs)
    expected = {"RetCode": r.RetCode.value}
    if r.RetMsg is not None:
        expected["RetMsg"] = r.RetMsg
    if r.RetData is not None:
        expected["RetData"] = r.RetData
    assert r.toJson() == json.dumps(expected)
    assert r.toJson() == r.toJson()


@pytest.mark.parametrize("data", [b"raw", object(), RetCode.OK])
def test_json_form_refuses_data_without_json_form(data):
    r = RetType(data=data)
    with pytest.raises(TypeError):
        r.toJson()
    assert r.RetData == data


def test_record_shares_its_data_with_the_caller():
    data = [1, 2]
    r = RetType(data=data)
    assert r.RetData is data
    data.append(3)
    assert str(r) == "[1, 2, 3]"
    assert r.toJson() == '{"RetCode": 0, "RetData": [1, 2, 3]}'


def test_reload_round_trip():
    src = RetType(RetCode.ERROR_SEND_CMD, "msg", {"a": (1, 2), 3: None})
    dst = RetType()
    dst.reload(src.toJson())
    assert dst.RetCode is RetCode.ERROR_SEND_CMD
    assert dst.RetMsg == "msg"
    assert dst.RetData == {"a": [1, 2], "3": None}
    assert (dst.name, dst.value) == ("OK", 0)


def test_reload_keeps_message_and_data_when_absent_or_null():
    r = RetType(RetCode.ERROR, "old", [1])
    r.reload('{"RetCode": 0, "RetMsg": null}')
    assert r.RetCode is RetCode.OK and r.RetMsg == "old" and r.RetData == [1]
    r.reload(b'{"RetCode": 0, "RetMsg": ""}')
    assert r.RetMsg == ""


@pytest.mark.parametrize(
    "value, error",
    [
        ({"RetCode": 0}, TypeError),
        (42, TypeError),
        ("{not json", ValueError),
        ("[1, 2]", TypeError),
        ('"text"', TypeError),
        ("7", TypeError),
        ('{"RetMsg": "x"}', KeyError),
        ('{"RetCode": 99999}', ValueError),
        ('{"RetCode": null}', ValueError),
        ('{"RetCode": "0"}', ValueError),
    ],
)
def test_reload_failures_leave_the_record_unchanged(value, error):
    r = RetType(RetCode.ERROR, "kept", [1])
    with pytest.raises(error):
        r.reload(value)
    assert str(r) == "[RetType] ERROR, kept"
    assert r.RetData == [1]


def test_reload_bad_json_is_json_decode_error():
    with pytest.raises(ValueError, match="Expecting"):
        RetType().reload("{not json")


def test_construction_needs_a_member():
    with pytest.raises(AttributeError):
        RetType(5)
    with pytest.raises(AttributeError):
        _RetTypeBase(5)
    base = _RetTypeBase(RetCode.ERROR_SCAN)
    assert (base.name, base.value) == ("ERROR_SCAN", RetCode.ERROR_SCAN.value)


def test_record_made_in_core_carries_the_member_itself():
    r = RetType()
    r.reload('{"RetCode": %d}' % RetCode.ERROR_USB.value)
    assert r.RetCode is RetCode.ERROR_USB


def test_no_equality_but_identity():
    a, b = RetType(), RetType()
    assert a != b and a == a


def test_pickle_round_trip():
    r = RetType(RetCode.ERROR_GET_SN, "no device", {"sn": "X1", "list": [1, (2, 3)]})
    c = pickle.loads(pickle.dumps(r))
    assert type(c) is RetType
    assert c.RetCode is RetCode.ERROR_GET_SN
    assert (c.RetMsg, c.RetData) == ("no device", {"sn": "X1", "list": [1, (2, 3)]})
    assert str(c) == str(r)


def test_fields_are_assignable():
    r = RetType()
    r.RetCode = RetCode.ERROR_BF_AAKIT
    r.RetMsg = "exception"
    r.RetData = {"x": 1}
    assert str(r) == "[RetType] ERROR_BF_AAKIT, exception"


def test_type_level_defaults():
    assert RetType.RetCode is RetCode.OK
    assert RetType.RetMsg is None and RetType.RetData is None
