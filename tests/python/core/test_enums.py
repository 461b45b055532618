import enum
import pickle

import pytest

import qrncore.VKLUtils as utils
from qrncore.VKLPublic import POLARIZATION, DevInterface, RetCode
from qrncore.VKLUtils import ScanMode, _RspType


def test_real_python_enums():
    assert issubclass(RetCode, enum.Enum) and issubclass(DevInterface, enum.Flag)
    assert RetCode.OK.value == 0
    assert RetCode(RetCode.ERROR_SCAN.value) is RetCode.ERROR_SCAN
    with pytest.raises(ValueError):
        RetCode(-12345)


def test_return_codes_are_unique_and_cover_what_the_library_uses():
    values = [m.value for m in RetCode]
    assert len(values) == len(set(values))
    for name in ["ERROR_GET_SN", "ERROR_SEND_CMD_TIMEOUT", "ERROR_COMM_NOT_INIT", "WARNING_HARMONIC",
                 "ERROR_BF_CALI_INCOMPLTE", "ERROR_DB_FEEDBACK", "ERROR_PD_SOURCE"]:
        assert isinstance(RetCode[name], RetCode)


def test_interface_flags_combine():
    both = DevInterface.LAN | DevInterface.COMPORT
    assert DevInterface.LAN in both and DevInterface.USB not in both
    assert DevInterface(both.value) == both
    assert {DevInterface.LAN: 1}[DevInterface.LAN] == 1


def test_reply_types_and_scan_modes():
    assert [m.value for m in _RspType] == [0, 1, 2, 3, 4]
    assert _RspType(0) is _RspType.RSP_NONE and _RspType(4) is _RspType.RSP_LIST
    with pytest.raises(ValueError):
        _RspType(5)
    assert (ScanMode.SCAN_FAST.value, ScanMode.SCAN_COMM_SKIP.value) == (1, 2)
    assert ScanMode.__doc__.startswith("Device scanning parameters")


def test_module_surface():
    assert utils.__all__ == ["RetType", "ScanMode", "VER"]
    scope = {}
    exec("from qrncore.VKLUtils import *", scope)
    assert {"RetType", "ScanMode", "VER"} <= set(scope)
    assert not {"_RspType", "_Utils", "_RetTypeBase", "RetCode"} & set(scope)
    import qrncore.VKLPublic as public
    assert utils.RetCode is public.RetCode


@pytest.mark.parametrize("member", [RetCode.ERROR_USB, DevInterface.LAN | DevInterface.USB,
                                    _RspType.RSP_INT, ScanMode.SCAN_FAST])
def test_members_pickle_to_themselves(member):
    assert pickle.loads(pickle.dumps(member)) is member


@pytest.mark.parametrize("outer, inner, inside", [
    ("DUAL", "HORIZON", True),
    ("DUAL", "VERTICAL", True),
    ("DUAL", "DUAL", True),
    ("HORIZON", "HORIZON", True),
    ("HORIZON", "VERTICAL", False),
    ("VERTICAL", "DUAL", False),
])
def test_polarisations_nest(outer, inner, inside):
    assert (POLARIZATION[inner] in POLARIZATION[outer]) is inside


@pytest.mark.parametrize("other", [1, 3, "HORIZON", None, RetCode.OK])
def test_only_polarisations_are_inside_a_polarisation(other):
    assert other not in POLARIZATION.DUAL
