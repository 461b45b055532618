"""The beam-set managers: full tables, id checks, live records, record errors as results,
and the map-form restores (id ranges kept, nothing stored on a refusal)."""

import logging

import pytest

from qrncore.VKLPublic import AzElAngle, RetCode, RFMode, ThetaPhiAngle
from qrncore.vkldev.BeamSetManager import BeamSetManager, WavixDuoBeamSetManager
from qrncore.vkldev.modules.pattern_models import (
    BeamMode, WavixDuoFBSPattern, WavixDuoTDBSPattern)


@pytest.fixture(scope="module")
def shared():
    return WavixDuoBeamSetManager()


@pytest.fixture
def mgr():
    return WavixDuoBeamSetManager()


def test_the_dual_box_manager_holds_every_entry_and_logs_its_tables(caplog):
    with caplog.at_level(logging.INFO, logger="BeamMgr"):
        m = WavixDuoBeamSetManager(is_web_mode=1)
    lines = [(r.name, r.getMessage()) for r in caplog.records if r.name.startswith("BeamMgr")]
    assert lines == [("BeamMgr.WavixDuo", "Initialized FBS beam table with WavixDuoFBSPattern"),
                     ("BeamMgr.WavixDuo", "Initialized TDBS beam table with WavixDuoTDBSPattern")]
    assert m._logger is logging.getLogger("BeamMgr.WavixDuo")
    assert (m._max_fbs_beam_cnt, m._max_tdbs_beam_cnt, m._is_web_mode) == (512, 64, True)
    assert m._MODE_LIST == [RFMode.TX, RFMode.RX]
    assert (m._fbs_pattern, m._tdbs_pattern) == (WavixDuoFBSPattern, WavixDuoTDBSPattern)
    table = m._fbs_beam_table
    assert sorted(table) == list(range(512))
    assert all(rec.config_id == i for i, rec in table.items())
    gains = m._tdbs_beam_table
    assert list(gains) == [RFMode.TX, RFMode.RX]
    assert all(sorted(t) == list(range(64)) for t in gains.values())
    assert table[5] is m.getFBSBeamPattern(5).RetData


@pytest.mark.parametrize("call, code, msg", [
    (lambda m: m.getFBSBeamPattern(511), RetCode.OK, None),
    (lambda m: m.getFBSBeamPattern(512), RetCode.ERROR_BF_BEAM, "Invalid FBS beam id: 512"),
    (lambda m: m.getFBSBeamPattern(-1), RetCode.ERROR_BF_BEAM, "Invalid FBS beam id: -1"),
    (lambda m: m.getTDBSBeamPattern(RFMode.RX, 63), RetCode.OK, None),
    (lambda m: m.getTDBSBeamPattern(RFMode.TX, 64), RetCode.ERROR_BF_GAIN,
     "Invalid TDBS beam id: 64"),
    (lambda m: m.serializeFBS(600), RetCode.ERROR_BF_BEAM, "Invalid FBS beam id: 600"),
    (lambda m: m.setFBSBeamPattern(512, freq=28000000), RetCode.ERROR_BF_BEAM,
     "Invalid FBS beam id: 512"),
    (lambda m: m.setTDBSBeamPattern(0, 2, com_gain_db=7), RetCode.ERROR_BF_GAIN,
     "Com gain must be 0-5, got 7.0"),
    (lambda m: m.setFBSBeamPattern(3, freq=28000000, theta_phi_deg=ThetaPhiAngle(66, 0)),
     RetCode.ERROR_BF_BEAM, "Theta must be 0 to 65, got 66"),
])
def test_ids_and_record_errors_as_results(shared, call, code, msg):
    r = call(shared)
    assert r.RetCode is code and r.RetMsg == msg
    if code is not RetCode.OK:
        assert r.RetData is None


def test_a_get_hands_out_the_live_record(mgr):
    a = mgr.getTDBSBeamPattern(RFMode.RX, 7).RetData
    assert mgr.getTDBSBeamPattern(1, 7).RetData is a
    a.com_gain_db = 2.5
    assert mgr.serializeTDBS(RFMode.RX, 7).RetData["com_gain_db"] == 2.5
    assert mgr.setTDBSBeamPattern(RFMode.RX, 7, enable=True).RetData is None
    assert a.enable is True
    assert mgr.getTDBSBeamPattern(RFMode.TX, 7).RetData is not a
    r = mgr.setFBSBeamPattern(2, freq=27000000, az_el_deg=AzElAngle(10, -5))
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    assert mgr.getFBSBeamPattern(2).RetData.mode is BeamMode.AZ_EL


def test_refused_edits_leave_the_entry_serialisable(mgr):
    r = mgr.setFBSBeamPattern(4, freq=27000000, az_el_deg=AzElAngle(0, 45))
    assert r.RetCode is RetCode.ERROR_BF_BEAM
    assert mgr.serializeFBS(4).RetData == {"config_id": 4, "freq": 28000000.0, "theta": 0, "phi": 0}
    assert mgr.setFBSBeamPattern(4, freq=26000000).RetCode is RetCode.OK
    assert mgr.serializeFBS(4).RetData == {"config_id": 4, "freq": 26000000.0, "theta": 0, "phi": 0}


@pytest.mark.parametrize("call, error", [
    (lambda m: m.setFBSBeamPattern(1), TypeError),                      # no freq
    (lambda m: m.setFBSBeamPattern(1, freq=28000000, colour=1), TypeError),
    (lambda m: m.setTDBSBeamPattern(RFMode.TX, 1, enable=1), TypeError),
    (lambda m: m.getTDBSBeamPattern(5, 0), ValueError),
    (lambda m: m.getTDBSBeamPattern("TX", 0), TypeError),
    (lambda m: m.getFBSBeamPattern(1.0), TypeError),
    (lambda m: m.deserializeFBS(1, [("config_id", 1)]), TypeError),
])
def test_wrong_arguments_raise(shared, call, error):
    with pytest.raises(error):
        call(shared)


def test_a_base_manager_without_layouts():
    m = BeamSetManager(4, 2)
    for r in (m.getFBSBeamPattern(0), m.serializeFBS(3)):
        assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_BEAM,
                                         "FBS layout is not configured for this device")
    r = m.getTDBSBeamPattern(RFMode.TX, 0)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_BEAM,
                                     "TDBS layout is not configured for this device")
    assert m.deserializeFBS(0, {}).RetCode is RetCode.ERROR_BF_PHASE
    assert m.deserializeTDBS(RFMode.TX, 0, {}).RetCode is RetCode.ERROR_BF_GAIN
    with pytest.raises(TypeError):
        BeamSetManager(4, 2, fbs_pattern=dict)


def test_a_base_manager_makes_entries_on_demand(caplog):
    m = BeamSetManager(4, 2, WavixDuoFBSPattern, WavixDuoTDBSPattern)
    assert m._fbs_beam_table == {} and m._tdbs_beam_table == {}
    first = m.getFBSBeamPattern(3).RetData
    assert first.config_id == 3 and m.getFBSBeamPattern(3).RetData is first
    with caplog.at_level(logging.INFO, logger="BeamMgr"):
        m._initialize_beam_table([RFMode.TX])
        m._initialize_beam_table([])
    assert [r.getMessage() for r in caplog.records if r.name == "BeamMgr"] == [
        "Initialized FBS beam table with WavixDuoFBSPattern",
        "Initialized TDBS beam table with WavixDuoTDBSPattern",
        "Initialized FBS beam table with WavixDuoFBSPattern",
        "Initialized TDBS beam table with WavixDuoTDBSPattern"]
    m.getTDBSBeamPattern(RFMode.RX, 1)
    assert list(m._tdbs_beam_table[RFMode.RX]) == [1]
    assert sorted(m._tdbs_beam_table[RFMode.TX]) == [0, 1]
    # Only the entries asked for exist, however large the count.
    big = BeamSetManager(10**12, 2, WavixDuoFBSPattern)
    assert big.getFBSBeamPattern(10**11).RetData.config_id == 10**11
    assert list(big._fbs_beam_table) == [10**11]


def test_serialise_then_restore_round_trips_an_entry(mgr):
    mgr.setFBSBeamPattern(3, freq=27000000, az_el_deg=AzElAngle(30, -10))
    old = mgr.getFBSBeamPattern(3).RetData
    saved = mgr.serializeFBS(3).RetData
    assert saved == {"config_id": 3, "freq": 27000000.0, "az": 30, "el": -10}
    r = mgr.deserializeFBS(3, saved)
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    new = mgr.getFBSBeamPattern(3).RetData
    assert new is not old and new == old
    assert mgr.serializeFBS(3).RetData == saved
    # A restored config_id is kept as given.
    mgr.deserializeFBS(5, dict(saved, config_id=7))
    assert mgr.getFBSBeamPattern(5).RetData.config_id == 7
    g = mgr.serializeTDBS(1, 4).RetData
    assert g == mgr.serializeTDBS(RFMode.RX, 4).RetData
    assert mgr.deserializeTDBS(1, 4, dict(g, com_gain_db=3.5)).RetCode is RetCode.OK
    assert mgr.getTDBSBeamPattern(RFMode.RX, 4).RetData.com_gain_db == 3.5


@pytest.mark.parametrize("call, code, msg", [
    (lambda m: m.deserializeFBS(600, {"config_id": 1, "freq": 28000000.0, "theta": 1, "phi": 1}),
     RetCode.ERROR_BF_PHASE, "Invalid FBS beam id: 600"),
    (lambda m: m.deserializeFBS(5, {"freq": 28000000.0, "theta": 1, "phi": 1}),
     RetCode.ERROR_BF_PHASE, "Failed to deserialize beam: 'config_id'"),
    (lambda m: m.deserializeFBS(5, {"config_id": 5, "freq": 28000000.0}),
     RetCode.ERROR_BF_PHASE, "Failed to deserialize beam: An FBS beam needs an angle pair: "
                             "'theta' and 'phi', or 'az' and 'el'"),
    (lambda m: m.deserializeFBS(5, {"config_id": 5, "freq": 1, "az": 1, "el": 1}),
     RetCode.ERROR_BF_PHASE,
     "Failed to deserialize beam: Frequency must be 26000000-29000000 kHz, got 1"),
    (lambda m: m.deserializeTDBS(RFMode.TX, 64, {"config_id": 1}),
     RetCode.ERROR_BF_GAIN, "Invalid TDBS beam id: 64"),
    (lambda m: m.deserializeTDBS(RFMode.TX, 5, {"enable": True}),
     RetCode.ERROR_BF_GAIN, "Failed to deserialize beam: 'config_id'"),
    (lambda m: m.deserializeTDBS(RFMode.TX, 5, {"config_id": 5, "ele_gain_db": 8}),
     RetCode.ERROR_BF_GAIN, "Failed to deserialize beam: Element gain must be 0-5, got 8"),
])
def test_refused_restores_store_nothing(mgr, call, code, msg):
    before_fbs = mgr._fbs_beam_table
    before_tdbs = {k: dict(v) for k, v in mgr._tdbs_beam_table.items()}
    r = call(mgr)
    assert (r.RetCode, r.RetMsg, r.RetData) == (code, msg, None)
    after = mgr._fbs_beam_table
    assert after.keys() == before_fbs.keys() and all(after[k] is before_fbs[k] for k in after)
    assert {k: dict(v) for k, v in mgr._tdbs_beam_table.items()} == before_tdbs
    with pytest.raises(ValueError):
        mgr.deserializeTDBS(9, 0, {"config_id": 0})
