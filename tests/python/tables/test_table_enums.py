"""The table module's enumerations, public names and test callbacks."""
import pickle

import pytest

import qrncore.vkldev.VKLTableManager as tm
from qrncore.VKLPublic import POLARIZATION, BeamType, RFMode
from qrncore.vkldev.VKLTableManager import (
    AAKitField, BTBeamField, BTField, BTModeFilter, BTSetOption, RetCode, RetType)


def test_plain_enumerations():
    assert [m.name for m in AAKitField] == [
        "AAKIT_NAME", "DEV_TYPE", "TYPE", "SPACING", "STEERING_H", "STEERING_V",
        "OFFSET_TX", "OFFSET_RX"]
    assert [m.value for m in AAKitField] == list(range(8))
    assert [m.name for m in BTBeamField][-3:] == ["channel_", "sw", "deg"]
    assert BTBeamField.board_.value == 7 and BTBeamField.deg.value == 11
    assert BTField._version.value == "2.0.0"
    assert BTField.VERSION.value == 0
    assert [m.name for m in BTField] == [
        "_version", "VERSION", "SN", "DEV_TYPE", "FREQ", "AAKIT_NAME", "TX", "RX"]
    assert len({m.value for m in BTField}) == 8


def test_flag_sets():
    assert BTSetOption.UI_IMPORT is BTSetOption.VALIDATE
    assert BTSetOption.UI_IMPORT.name == "VALIDATE" and BTSetOption.UI_IMPORT.value == 1
    replace = BTSetOption.UI_SAVE_REPLACE
    assert replace.value == 13
    assert [o in replace for o in (BTSetOption.VALIDATE, BTSetOption.GET, BTSetOption.SAVE,
                                   BTSetOption.REPLACE_ALL)] == [True, False, True, True]
    assert BTSetOption.UI_EXPORT == BTSetOption.VALIDATE | BTSetOption.GET
    assert BTSetOption.UI_SAVE_UPSERT == BTSetOption.VALIDATE | BTSetOption.SAVE
    assert BTModeFilter.ALL.value == 3
    assert BTModeFilter.TX in BTModeFilter.ALL and BTModeFilter.RX in BTModeFilter.ALL
    assert BTSetOption(0).value == 0 and BTSetOption.GET not in BTSetOption(0)
    assert BTSetOption(6) == BTSetOption.GET | BTSetOption.SAVE


@pytest.mark.parametrize("cls,value", [(BTModeFilter, 4), (BTSetOption, 16)])
def test_undefined_bits_are_refused(cls, value):
    with pytest.raises(ValueError):
        cls(value)


@pytest.mark.parametrize("member", [AAKitField.OFFSET_RX, BTField._version, BTField.RX,
                                    BTSetOption.UI_IMPORT, BTSetOption.UI_SAVE_REPLACE,
                                    BTModeFilter.ALL, BTBeamField.sw, RFMode.RX, BeamType.BEAM,
                                    POLARIZATION.VERTICAL])
def test_members_pickle_as_themselves(member):
    assert type(member).__module__ in ("qrncore.vkldev.VKLTableManager", "qrncore.VKLPublic")
    assert pickle.loads(pickle.dumps(member)) is member


def test_public_names():
    namespace = {}
    exec("from qrncore.vkldev.VKLTableManager import *", namespace)
    for name in ("AAKitField", "BTField", "BTBeamField", "BTModeFilter", "BTSetOption",
                 "AAKitTableManager", "UDDeltaFreqTableManager", "fake_rf_layout",
                 "fake_check", "fake_ic_check", "RetType", "RetCode", "RFMode", "BeamType",
                 "POL"):
        assert name in namespace, name
    assert "_Utils" not in namespace
    assert tm.POL is POLARIZATION and [p.name for p in tm.POL] == ["HORIZON", "VERTICAL", "DUAL"]
    assert [m.name for m in tm.RFMode] == ["TX", "RX"]
    assert tm.BeamType.CHANNEL.value == 1
    assert tm.AAKitTableManager.__module__ == "qrncore.vkldev.VKLTableManager"


def test_fake_callbacks():
    assert tm.fake_rf_layout() == (4, 1, 4)
    assert tm.fake_rf_layout() == (4, 1, 4)
    data = [1, 2]
    r = tm.fake_check(1, data, 3, 4)
    assert isinstance(r, RetType) and r.RetCode is RetCode.OK and r.RetMsg is None
    assert r.RetData is data
    assert tm.fake_ic_check(1, 2, 3).RetData == 2
    with pytest.raises(TypeError):
        tm.fake_check(1, 2, 3)
    with pytest.raises(TypeError):
        tm.fake_ic_check(1, 2, 3, 4)
