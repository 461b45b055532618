"""The fast-beam records: field checks on every assignment, values kept in the form given,
the update and map forms, and the direction records they hold."""

import math
import pickle

import pytest

from qrncore.VKLPublic import AzElAngle, ThetaPhiAngle
from qrncore.vkldev.modules.pattern_models import (
    BasePattern, BeamMode, WavixDuoFBSPattern, WavixDuoTDBSPattern)


def fbs(**over):
    fields = dict(config_id=1, mode=BeamMode.THETA_PHI, freq=28000000.0,
                  theta_phi_deg=ThetaPhiAngle(0, 0))
    fields.update(over)
    return WavixDuoFBSPattern(**fields)


def same_kind_and_value(a, b):
    return type(a) is type(b) and a == b


def test_created_entries_and_their_map_forms():
    a = WavixDuoFBSPattern.create(0)
    assert (a.mode, a.freq, a.theta_phi_deg, a.az_el_deg) == (
        BeamMode.THETA_PHI, 28000000.0, ThetaPhiAngle(0, 0), None)
    assert list(a.serialize().items()) == [
        ("config_id", 0), ("freq", 28000000.0), ("theta", 0), ("phi", 0)]
    g = WavixDuoTDBSPattern.create(3)
    s = g.serialize()
    assert list(s.items()) == [
        ("config_id", 3), ("enable", False), ("ele_gain_db", 0), ("com_gain_db", 0.0)]
    assert type(s["com_gain_db"]) is float and type(s["ele_gain_db"]) is int
    assert WavixDuoFBSPattern.create(2.9).config_id == 2
    assert WavixDuoTDBSPattern.create(-1.5).config_id == -1
    with pytest.raises(TypeError):
        WavixDuoFBSPattern.create("3")


def test_the_enumerations_and_the_abstract_base():
    assert [(m.name, m.value) for m in BeamMode] == [
        ("THETA_PHI", "theta_phi_deg"), ("AZ_EL", "az_el_deg")]
    assert BeamMode.__doc__ == "FBS mode"
    assert issubclass(WavixDuoFBSPattern, BasePattern)
    with pytest.raises(TypeError):
        BasePattern()
    with pytest.raises(NotImplementedError):
        BasePattern.from_dict({})
    assert WavixDuoTDBSPattern.create(0).validate() is True


# field, value, message of the refusal (None: accepted). Limits are inclusive and values
# are shown as given: an int without ".0", a float with it.
FIELD_CASES = [
    (WavixDuoFBSPattern, "freq", 26000000, None),
    (WavixDuoFBSPattern, "freq", 29000000.0, None),
    (WavixDuoFBSPattern, "freq", 25999999, "Frequency must be 26000000-29000000 kHz, got 25999999"),
    (WavixDuoFBSPattern, "freq", 29000000.5,
     "Frequency must be 26000000-29000000 kHz, got 29000000.5"),
    (WavixDuoFBSPattern, "freq", math.nan, "Frequency must be 26000000-29000000 kHz, got nan"),
    (WavixDuoFBSPattern, "theta_phi_deg", ThetaPhiAngle(65, 360), None),
    (WavixDuoFBSPattern, "theta_phi_deg", ThetaPhiAngle(-1, 0), "Theta must be 0 to 65, got -1"),
    (WavixDuoFBSPattern, "theta_phi_deg", ThetaPhiAngle(0, -0.5), "Phi must be 0 to 360, got -0.5"),
    (WavixDuoFBSPattern, "theta_phi_deg", ThetaPhiAngle(70, -5), "Theta must be 0 to 65, got 70"),
    (WavixDuoFBSPattern, "az_el_deg", AzElAngle(-60, 30), None),
    (WavixDuoFBSPattern, "az_el_deg", AzElAngle(60.5, 0), "Azimuth must be -60 to 60, got 60.5"),
    (WavixDuoFBSPattern, "az_el_deg", AzElAngle(0, -31), "Elevation must be -30 to 30, got -31"),
    (WavixDuoFBSPattern, "az_el_deg", AzElAngle(99, 99), "Azimuth must be -60 to 60, got 99"),
    (WavixDuoFBSPattern, "az_el_deg", None, None),
    (WavixDuoTDBSPattern, "com_gain_db", 5, None),
    (WavixDuoTDBSPattern, "com_gain_db", 5.5, "Com gain must be 0-5, got 5.5"),
    (WavixDuoTDBSPattern, "com_gain_db", -1, "Com gain must be 0-5, got -1"),
    (WavixDuoTDBSPattern, "ele_gain_db", 0, None),
    (WavixDuoTDBSPattern, "ele_gain_db", 6, "Element gain must be 0-5, got 6"),
    (WavixDuoTDBSPattern, "ele_gain_db", math.nan, "Element gain must be 0-5, got nan"),
]


@pytest.mark.parametrize("cls, field, value, message", FIELD_CASES)
def test_every_assignment_is_checked_and_a_refusal_keeps_the_old_value(cls, field, value,
                                                                        message):
    rec = cls.create(7)
    old = getattr(rec, field)
    if message is None:
        setattr(rec, field, value)
        assert getattr(rec, field) is value or getattr(rec, field) == value
        return
    with pytest.raises(ValueError) as e:
        setattr(rec, field, value)
    assert str(e.value) == message
    assert same_kind_and_value(getattr(rec, field), old)
    # Construction checks the same way and makes no record.
    with pytest.raises(ValueError, match="must be"):
        if cls is WavixDuoFBSPattern:
            fbs(**{field: value})
        else:
            cls(7, **{field: value})


def test_construction_reports_the_first_bad_field_and_keeps_values_as_given():
    with pytest.raises(ValueError, match="^Frequency"):
        fbs(freq=1, theta_phi_deg=ThetaPhiAngle(-1, 0))
    with pytest.raises(ValueError, match="^Com gain"):
        WavixDuoTDBSPattern(0, com_gain_db=9, ele_gain_db=9)
    rec = fbs(config_id=-4, freq=28000000)
    assert rec.config_id == -4 and type(rec.freq) is int
    # A record may hold no angle at all; it just has no map form.
    empty = fbs(mode=BeamMode.AZ_EL, theta_phi_deg=None)
    with pytest.raises(TypeError):
        empty.serialize()
    with pytest.raises(TypeError):
        fbs(mode="theta_phi_deg")


def test_angle_update_checks_everything_before_it_changes_anything():
    rec = WavixDuoFBSPattern.create(1)
    with pytest.raises(ValueError, match="^Elevation must be -30 to 30, got 45$"):
        rec.update_element(27000000, az_el_deg=AzElAngle(0, 45))
    assert (rec.freq, rec.mode, rec.theta_phi_deg) == (28000000.0, BeamMode.THETA_PHI,
                                                       ThetaPhiAngle(0, 0))
    with pytest.raises(ValueError, match="^Frequency must be 26000000-29000000 kHz, got 25000000.0$"):
        rec.update_element(25000000, theta_phi_deg=ThetaPhiAngle(1, 1))
    assert rec.theta_phi_deg == ThetaPhiAngle(0, 0)


def test_angle_update_sets_one_direction_and_a_frequency_alone_keeps_it():
    rec = WavixDuoFBSPattern.create(1)
    rec.update_element(27000000, az_el_deg=AzElAngle(-10, 5))
    assert (rec.mode, rec.theta_phi_deg, rec.az_el_deg) == (BeamMode.AZ_EL, None, AzElAngle(-10, 5))
    assert type(rec.freq) is float
    rec.update_element(freq=26500000)
    assert (rec.freq, rec.mode, rec.az_el_deg) == (26500000.0, BeamMode.AZ_EL, AzElAngle(-10, 5))
    assert list(rec.serialize()) == ["config_id", "freq", "az", "el"]
    # Both given: theta/phi wins and the azimuth is not even looked at.
    rec.update_element(27000000, theta_phi_deg=ThetaPhiAngle(3, 4), az_el_deg=AzElAngle(99, 0))
    assert (rec.mode, rec.theta_phi_deg, rec.az_el_deg) == (
        BeamMode.THETA_PHI, ThetaPhiAngle(3, 4), None)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("28000000",), {}),
    ((28000000,), {"theta_phi_deg": (0, 0)}),
    ((28000000,), {"az_el_deg": ThetaPhiAngle(0, 0)}),
    ((28000000,), {"speed": 1}),
])
def test_angle_update_refuses_wrong_arguments(args, kwargs):
    rec = WavixDuoFBSPattern.create(1)
    with pytest.raises(TypeError):
        rec.update_element(*args, **kwargs)
    assert rec.serialize() == WavixDuoFBSPattern.create(1).serialize()


def test_gain_update_converts_then_checks_then_assigns():
    rec = WavixDuoTDBSPattern.create(0)
    rec.update_element(ele_gain_db=2.7, com_gain_db=1)
    assert same_kind_and_value(rec.ele_gain_db, 2) and same_kind_and_value(rec.com_gain_db, 1.0)
    rec.update_element(ele_gain_db=-0.5)
    assert same_kind_and_value(rec.ele_gain_db, 0)
    # A refused gain leaves enable as it was too.
    with pytest.raises(ValueError, match="^Com gain must be 0-5, got 9.0$"):
        rec.update_element(enable=True, com_gain_db=9)
    assert rec.enable is False
    rec.update_element()
    assert rec.serialize() == {"config_id": 0, "enable": False, "ele_gain_db": 0,
                               "com_gain_db": 1.0}


@pytest.mark.parametrize("kwargs, error", [
    ({"enable": 1}, TypeError),
    ({"enable": True, "com_gain_db": "1"}, TypeError),
    ({"enable": True, "com_gain_db": [1]}, TypeError),
    ({"enable": True, "ele_gain_db": math.nan}, ValueError),
    ({"enable": True, "ele_gain_db": math.inf}, OverflowError),
])
def test_gain_update_refusals_change_nothing(kwargs, error):
    rec = WavixDuoTDBSPattern.create(0)
    before = rec.serialize()
    with pytest.raises(error):
        rec.update_element(**kwargs)
    assert rec.serialize() == before


@pytest.mark.parametrize("rec", [
    WavixDuoFBSPattern(5, BeamMode.THETA_PHI, 27000000.5, ThetaPhiAngle(10.5, 359)),
    WavixDuoFBSPattern(6, BeamMode.AZ_EL, 26000000, az_el_deg=AzElAngle(-60, 12.25)),
    WavixDuoTDBSPattern(7, 2.5, False, 4),
])
def test_the_map_form_rebuilds_the_same_entry(rec):
    back = type(rec).from_dict(rec.serialize())
    assert back == rec and back.serialize() == rec.serialize()
    assert pickle.loads(pickle.dumps(rec)) == rec


def test_angle_maps_named_after_the_fields_are_read_too():
    rec = WavixDuoFBSPattern.from_dict(
        {"config_id": 2, "freq": 27000000.0, "az_el_deg": AzElAngle(1, 2)})
    assert (rec.mode, rec.az_el_deg, rec.theta_phi_deg) == (BeamMode.AZ_EL, AzElAngle(1, 2), None)
    rec = WavixDuoFBSPattern.from_dict(
        {"config_id": 2, "freq": 27000000.0, "theta_phi_deg": ThetaPhiAngle(1, 2), "az": 1, "el": 2})
    assert rec.mode is BeamMode.THETA_PHI


@pytest.mark.parametrize("data, error, text", [
    ({"freq": 28000000.0, "theta": 0, "phi": 0}, KeyError, "'config_id'"),
    ({"config_id": 1, "freq": 28000000.0}, ValueError, "angle pair"),
    ({"config_id": 1, "freq": 28000000.0, "theta": 0, "el": 1}, ValueError, "angle pair"),
    ({"config_id": 1, "theta": 0, "phi": 0}, ValueError,
     "Frequency must be 26000000-29000000 kHz, got 0.0"),
    ({"config_id": 1, "freq": 28000000.0, "theta": "0", "phi": 0}, TypeError, "theta"),
    ([("config_id", 1)], TypeError, "dict"),
])
def test_angle_maps_that_make_no_entry(data, error, text):
    with pytest.raises(error) as e:
        WavixDuoFBSPattern.from_dict(data)
    assert text in str(e.value)


def test_gain_maps_fill_their_own_defaults_and_keep_values_as_given():
    rec = WavixDuoTDBSPattern.from_dict({"config_id": 9})
    assert (rec.enable, rec.ele_gain_db, rec.com_gain_db) == (True, 5, 0.0)
    rec = WavixDuoTDBSPattern.from_dict({"config_id": 9, "enable": 1, "ele_gain_db": 2.5})
    assert same_kind_and_value(rec.enable, 1) and same_kind_and_value(rec.ele_gain_db, 2.5)
    with pytest.raises(ValueError, match="^Com gain"):
        WavixDuoTDBSPattern.from_dict({"config_id": 9, "com_gain_db": 6, "ele_gain_db": 6})


def test_direction_records_are_fixed_pairs_of_numbers():
    a = AzElAngle(azimuth=-12, elevation=3.5)
    assert (a.azimuth, a.elevation) == (-12, 3.5) and tuple(a) == (-12, 3.5)
    assert repr(a) == "AzElAngle(azimuth=-12, elevation=3.5)"
    assert ThetaPhiAngle(1, 2) == ThetaPhiAngle(1.0, 2.0) != AzElAngle(1, 2)
    with pytest.raises(AttributeError):
        a.azimuth = 0
    with pytest.raises(TypeError):
        ThetaPhiAngle("1", 2)
    assert pickle.loads(pickle.dumps(a)) == a
