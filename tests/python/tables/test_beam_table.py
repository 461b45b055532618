"""BeamPatternTableManager seen from Python: arguments, callbacks, checks and file bytes."""

import json
import logging

import pytest

import qrncore._native as native
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType
from qrncore.vkldev.VKLTableManager import BeamPatternTableManager, BTModeFilter, BTSetOption

RFMode = native.RFMode
BeamType = native.BeamType

DR = {"TX": [-10, 5], "RX": [-12, 6]}
COMDR = [[[-6.5, 10.0], [-5.0, 11.0], [-6.0, 10.0], [-5.0, 10.5]], [[-5.0, 10.0]] * 4]
ELEDR = [[3.5, 1.0, 3.5, 2.5], [3.5] * 4]


class Driver:
    """A beamformer driver's two checks, with the signatures and the rules it really has:
    theta within the kit's steering limit, gains within the calibrated ranges."""

    steering_limit = 60

    def __init__(self):
        self.layout_calls = 0
        self.beam_calls = []
        self.ic_calls = []

    def _getRFLayout(self):
        self.layout_calls += 1
        return (4, 1, 4)

    def _checkBeam(self, mode, gain_db, theta, phi, polar):
        self.beam_calls.append((mode, gain_db, theta, phi, polar))
        if abs(theta) > self.steering_limit:
            return RetType(RetCode.ERROR_BF_BEAM, "Set BeamAngle: Invalid theta: %d" % theta)
        low, high = DR[mode.name]
        if gain_db < low:
            return RetType(RetCode.ERROR_BF_GAIN, "%s: %s < min gain(%s)" % (mode.name, gain_db, low))
        if gain_db > high:
            return RetType(RetCode.ERROR_BF_GAIN, "%s: %s > max gain(%s)" % (mode.name, gain_db, high))
        return RetType(data=(gain_db, theta, phi % 360))

    def _checkIcChannelGain(self, mode, board_idx, gain, user_com_gain, polar=None):
        self.ic_calls.append((mode, board_idx, list(gain), user_com_gain))
        com_low, com_high = COMDR[mode.value][board_idx]
        limit = ELEDR[mode.value][board_idx]
        if user_com_gain is not None and not com_low <= user_com_gain <= com_high:
            return RetType(RetCode.ERROR_BF_GAIN, "common gain %s out of range" % user_com_gain)
        for g in gain:
            if g < 0:
                return RetType(RetCode.ERROR_BF_GAIN, "%s: %s < min gain(0)" % (mode.name, g))
            if g > limit:
                return RetType(RetCode.ERROR_BF_GAIN,
                               "%s: %s > max gain(%s)" % (mode.name, g, limit))
        return RetType()


class Recorder:
    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        assert not args
        self.calls.append(kwargs)
        return self.answer


@pytest.fixture
def files(files):
    """The shared files directory, not made yet: the manager makes its folders itself."""
    files.rmdir()
    return files


@pytest.fixture
def driver():
    return Driver()


def make(driver, web=False):
    m = BeamPatternTableManager("SN123", 7, 64, driver._getRFLayout,
                                [driver._checkBeam, driver._checkIcChannelGain], is_web_mode=web)
    m._updateFreq(28.0, DR, COMDR, ELEDR)
    return m


def table_file(files, name="Beam_Configuration_SN123_28GHz.json"):
    return files / "BeamTable" / name


def test_construction(files, driver):
    m = make(driver)
    assert driver.layout_calls == 1
    assert m._BeamPatternTableManager__totalCH == 16
    assert m._BeamPatternTableManager__defaultDir == files / "BeamTable"
    assert m._BeamPatternTableManager__path == ""
    assert m._BeamTable is None
    r = m.getBeamIdStorage()
    assert r.RetCode is RetCode.OK and r.RetData == 64
    triple = BeamPatternTableManager("S", 1, 8, (4, 1, 4), None)
    assert triple._BeamPatternTableManager__num_channel_per_ic == 4
    web = BeamPatternTableManager("S", 1, 8, (4, 1, 4), None, True)
    with pytest.raises(AttributeError):
        web._BeamPatternTableManager__defaultDir
    with pytest.raises(IndexError):
        BeamPatternTableManager("S", 1, 8, (4, 1, 4), [driver._checkBeam])
    for layout in [(4, 1), (4, 1, 4, 1), 5]:
        with pytest.raises((ValueError, TypeError)):
            BeamPatternTableManager("S", 1, 8, layout, None)
    assert not (files / "BeamTable").exists()


@pytest.mark.parametrize("num_beam, layout, name, value", [
    (2 ** 70, (4, 1, 4), "num_beam", 2 ** 70),
    (8, (-(2 ** 70), 1, 4), "boards", -(2 ** 70)),
    (8, (4, 2 ** 64, 4), "ICs per board", 2 ** 64),
    (8, (4, 1, 2 ** 64), "channels per IC", 2 ** 64),
])
def test_counts_past_64_bits_are_refused_by_name(files, num_beam, layout, name, value):
    with pytest.raises(OverflowError, match=f"^{name} out of range: {value}$"):
        BeamPatternTableManager("S", 2 ** 70, num_beam, layout, None)
    assert not (files / "BeamTable").exists()


def test_new_file_is_python_indented_json(files, driver):
    m = make(driver)
    r = m._load(28.0, "Kät")
    assert r.RetCode is RetCode.OK
    path = table_file(files, "Beam_Configuration_SN123_28GHz_Kät.json")
    expected = {"VERSION": "v2.0.0", "SN": "SN123", "DEV_TYPE": 7, "FREQ": 28.0,
                "AAKIT_NAME": "Kät", "TX": {}, "RX": {}}
    assert r.RetData == expected
    assert path.read_bytes() == json.dumps(expected, indent=2, ensure_ascii=False).encode()

    assert m.setBeamPattern(RFMode.TX, 3, BeamType.BEAM, {"db": 2.5, "theta": 10, "phi": -30},
                            "Boresight ✓").RetCode is RetCode.OK
    assert m.setBeamPattern(1, 2, 1, {"board_1": {"common_db": 9}}).RetCode is RetCode.OK
    data = json.loads(path.read_text(encoding="utf-8"))
    assert path.read_bytes() == json.dumps(data, indent=2, ensure_ascii=False).encode()
    assert data["TX"]["3"] == {"beam_description": "Boresight ✓", "beam_type": 0,
                               "beam_config": {"db": 2.5, "theta": 10, "phi": 330}}
    assert data["RX"]["2"]["channel_config"]["board_1"]["common_db"] == 9
    assert isinstance(data["RX"]["2"]["channel_config"]["board_2"]["common_db"], float)


@pytest.mark.parametrize("freq, name, stored", [
    (28, "Beam_Configuration_SN123_28GHz.json", "28"),
    (28.0, "Beam_Configuration_SN123_28GHz.json", "28.0"),
    (26.25, "Beam_Configuration_SN123_26.25GHz.json", "26.25"),
])
def test_file_name_and_frequency(files, driver, freq, name, stored):
    m = make(driver)
    assert m._load(freq).RetCode is RetCode.OK
    assert '"FREQ": %s,' % stored in table_file(files, name).read_text()


def test_load_callback_gets_keywords_and_its_result_back(files, driver):
    m = make(driver)
    answer = object()
    cb = Recorder(answer)
    assert m._load(27.5, "KIT_A", cb) is answer
    assert cb.calls == [{"func_name": "_load", "freq": 27.5, "aakit": "KIT_A", "devtype": 7,
                         "num_beam": 64, "rf_layout": (4, 1, 4), "check_funcs": None}]
    assert m._BeamTable is None
    assert not (files / "BeamTable").exists()

    def boom(**kwargs):
        raise RuntimeError("back end down")

    with pytest.raises(RuntimeError, match="back end down"):
        m._load(28, "", boom)
    with pytest.raises(TypeError):
        m._load("28")


def test_load_logs_and_rewrites_older_layouts(files, driver, caplog):
    path = table_file(files)
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({"version": "v1.0.0", "TX_beam_list": [
        {"beamId": 1, "db": 4.0, "theta": 15, "phi": 90, "channel_switch": 0}],
        "RX_beam_list": []}), encoding="utf-8")
    m = make(driver)
    with caplog.at_level(logging.INFO, logger="BeamTbl"):
        r = m._load(28.0)
    assert r.RetCode is RetCode.OK
    assert r.RetData["TX"] == {"1": {"beam_description": "", "beam_type": 0,
                                     "beam_config": {"db": 4.0, "theta": 15, "phi": 90}}}
    assert [rec.getMessage() for rec in caplog.records if rec.name == "BeamTbl"] == [
        "Loading Beam Table by: 28.0GHz, AAKIT_NAME: ''",
        "Beam Table version: v1.0.0",
        "Loaded Beam Table from: %s" % path,
        "Upgrade Beam Table version to 2.0.0",
    ]
    assert json.loads(path.read_text(encoding="utf-8")) == r.RetData


def test_reading_beams(files, driver):
    m = make(driver)
    assert m.getBeamPattern(5, 1).RetMsg == "BeamTable is not ready"
    m._load(28.0)
    with pytest.raises(ValueError):
        m.getBeamPattern(5, 1)
    assert m.getBeamPattern(RFMode.TX, 0).RetMsg == "Invaid beam id: 0"
    beam = m.getBeamPattern(0, 1).RetData
    assert beam["beam_type"] == 1 and list(beam["channel_config"]) == [
        "board_1", "board_2", "board_3", "board_4"]
    beam["beam_type"] = 0
    assert m.getBeamPattern(RFMode.TX, 1).RetData["beam_type"] == 1


def test_setting_beams_calls_the_driver_checks(files, driver):
    m = make(driver)
    m._load(28.0)
    with pytest.raises(TypeError):
        m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, [1, 2, 3])
    with pytest.raises(TypeError):
        m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, None, 5)
    r = m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, {"db": 1.0, "theta": 70, "phi": 0})
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_BEAM, "Set BeamAngle: Invalid theta: 70")
    assert driver.beam_calls == [(RFMode.TX, 1.0, 70, 0, None)]
    assert m.setBeamPattern(7, 1, 1).RetMsg == "SetBeamPattern exception"

    before = table_file(files).read_bytes()
    r = m.setBeamPattern(RFMode.RX, 4, BeamType.CHANNEL,
                         {"board_1": {"channel_2": {"sw": 3, "db": 1.0, "deg": 0}}})
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_BEAM, "Invalid channel config")
    r = m.setBeamPattern(RFMode.RX, 4, BeamType.CHANNEL, {"board_2": {"common_db": 10.5}})
    assert r.RetMsg == "BeamID_4: Checking channel config failed: Checking board_2 gain list failed"
    assert driver.ic_calls[-1] == (RFMode.RX, 1, [3.5] * 4, 10.5)
    r = m.setBeamPattern(RFMode.RX, 4, BeamType.BEAM, {"db": 7, "theta": 0, "phi": 0})
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_GAIN, "RX: 7 > max gain(6)")
    assert table_file(files).read_bytes() == before
    assert "4" not in m._BeamTable["RX"]


def test_web_mode_keeps_no_file(files, driver):
    m = make(driver, web=True)
    m._BeamTable = {"TX": {}, "RX": {}}
    assert m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM,
                            {"db": 1, "theta": 0, "phi": 0}).RetCode is RetCode.OK
    assert m._saveToBeamTableFile().RetCode is RetCode.ERROR_BF_BEAM_FILE
    assert m._load(28.0).RetMsg == "BeamTable loading exception"
    assert not files.exists()

    answer = RetType(RetCode.ERROR_DB_SERVER, "down")
    cb = Recorder(answer)
    table = {"TX": {}}
    assert m._saveToBeamTableFile(cb) is answer
    assert m._saveToBeamTableFile(cb, table) is answer
    assert cb.calls[0] == {"func_name": "_saveToBeamTableFile"}
    assert cb.calls[1]["new_table"] is table


def test_batch_read_reloads_through_callback(files, driver):
    m = make(driver)
    m._load(28.0)
    m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, {"db": 1, "theta": 0, "phi": 0})
    assert list(m._getBatchBeamPattern().RetData) == ["TX", "RX"]
    assert list(m._getBatchBeamPattern(BTModeFilter.RX).RetData) == ["RX"]
    assert list(m._getBatchBeamPattern(2).RetData) == ["RX"]
    with pytest.raises(ValueError):
        m._getBatchBeamPattern(4)

    cb = Recorder(RetType(data={"TX": {"5": steering()}, "RX": {}}))
    assert m._getBatchBeamPattern(BTModeFilter.TX, cb).RetData == {"TX": {"5": steering()}}
    assert cb.calls[0]["freq"] == 28.0
    # The back end's table is checked as a file's: a beam setBeamPattern would refuse
    # leaves no table.
    cb = Recorder(RetType(data={"TX": {"5": {"x": 1}}, "RX": {}}))
    r = m._getBatchBeamPattern(BTModeFilter.TX, cb)
    assert r.RetCode is RetCode.ERROR_BF_BEAM_FILE
    assert r.RetMsg == "Invalid beam table: TX beam '5': beam_description must be a text"
    assert m._BeamTable is None
    failed = RetType(RetCode.ERROR_DB_FEEDBACK, "no table")
    assert m._getBatchBeamPattern(callback=Recorder(failed)) is failed
    assert m.getBeamPattern(RFMode.TX, 1).RetMsg == "BeamTable is not ready"


def steering(db=2.0):
    return {"beam_description": "s", "beam_type": 0,
            "beam_config": {"db": db, "theta": 10, "phi": 20}}


def test_batch_set_options(files, driver):
    m = make(driver)
    m._load(28.0)
    batch = {"VERSION": "x", "TX": {"1": steering()}, "RX": {}}
    with pytest.raises(TypeError):
        m._setBatchBeamPattern([batch], BTSetOption.VALIDATE, None)
    with pytest.raises(ValueError):
        m._setBatchBeamPattern(batch, 16, None)
    r = m._setBatchBeamPattern(batch, BTSetOption.UI_EXPORT, None)
    assert r.RetCode is RetCode.OK and r.RetData is batch
    assert m._setBatchBeamPattern(batch, BTSetOption.UI_IMPORT, None).RetData is None

    answer = RetType()
    cb = Recorder(answer)
    r = m._setBatchBeamPattern(batch, BTSetOption.UI_SAVE_UPSERT, cb)
    assert r is not answer and r.RetCode is RetCode.OK
    assert r.RetData["TX"]["1"]["beam_config"] == {"db": 2.0, "theta": 10, "phi": 20}
    assert cb.calls == [{"func_name": "_saveToBeamTableFile", "new_table": r.RetData}]
    refused = RetType(RetCode.ERROR, "not saved")
    assert m._setBatchBeamPattern(batch, 5, Recorder(refused)) is refused


def test_refused_batches_change_nothing(files, driver):
    m = make(driver)
    m._load(28.0)
    m._setBatchBeamPattern({"TX": {"1": steering()}}, BTSetOption.UI_SAVE_UPSERT, None)
    before_file = table_file(files).read_bytes()
    before = m._BeamTable
    for batch, option in [
        ({"TX": {"2": steering(), "3": dict(steering(), beam_config={"db": 1, "theta": 99,
                                                                    "phi": 0})}}, 5),
        ({"TX": {"2": steering()}}, BTSetOption.UI_SAVE_REPLACE),
        ({"TX": {"2": steering()}, "RX": {"1": {"beam_type": 1, "beam_description": "",
                                               "channel_config": {"board_1": {}}}}}, 13),
        ({"TX": {"2": {"beam_type": 0}}}, 5),
    ]:
        r = m._setBatchBeamPattern(batch, option, None)
        assert r.RetCode is not RetCode.OK
        assert m._BeamTable == before
        assert table_file(files).read_bytes() == before_file


def test_public_names_of_the_table_module():
    import pickle

    import qrncore.VKLPublic as public
    import qrncore.vkldev.VKLTableManager as tables

    assert tables.RFMode is public.RFMode is RFMode
    assert tables.BeamType is public.BeamType is BeamType
    assert pickle.loads(pickle.dumps(tables.RFMode.RX)) is RFMode.RX
    assert BeamPatternTableManager.__module__ == "qrncore.vkldev.VKLTableManager"


def test_written_bytes_match_json_dumps_and_read_back_unchanged(files, driver):
    m = make(driver)
    m._load(27.5, "Kit ✓")
    own = m._BeamTable
    table = {"VERSION": "v2.0.0", "SN": "SN123", "FREQ": 27.5, "AAKIT_NAME": "Kit ✓",
             "TX": {"1": {"beam_description": "tab\there \"quoted\" \x01 é 😀",
                          "beam_type": 0,
                          "beam_config": {"db": 1e16, "theta": -0.0, "phi": 1e-05}}},
             "RX": {}, "extra": [[], {}, None, True, 2 ** 70, 1.5e300, float("inf")]}
    assert m._saveToBeamTableFile(new_table=table).RetCode is RetCode.OK
    path = table_file(files, "Beam_Configuration_SN123_27.5GHz_Kit ✓.json")
    text = json.dumps(table, indent=2, ensure_ascii=False)
    assert path.read_bytes() == text.encode("utf-8")
    assert m._BeamTable == own  # writing another table does not adopt it

    # A file already in the writer's layout is read as it is and not written again.
    inode = path.stat().st_ino
    r = m._load(27.5, "Kit ✓")
    assert r.RetCode is RetCode.OK
    assert json.dumps(r.RetData, indent=2, ensure_ascii=False) == text
    assert path.stat().st_ino == inode


def test_channel_validation_logs_each_board(files, driver, caplog):
    m = make(driver)
    m._load(28.0)
    # Only the check's lines: loading logs too wherever an earlier test left INFO on.
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="BeamTbl"):
        r = m.setBeamPattern(RFMode.RX, 4, BeamType.CHANNEL,
                             {"board_1": {"common_db": 2},
                              "board_2": {"channel_3": {"sw": 0, "db": 4, "deg": 0}}})
    assert r.RetMsg == "BeamID_4: Checking channel config failed: Checking board_2 gain list failed"
    lines = [(rec.levelname, rec.getMessage()) for rec in caplog.records if rec.name == "BeamTbl"]
    assert lines == [
        ("DEBUG", "Checking board_1 gain list: [3.5, 3.5, 3.5, 3.5] with common gain: 2"),
        ("DEBUG", "Checked  board_1 gain list: [3.5, 3.5, 3.5, 3.5]"),
        ("DEBUG", "Checking board_2 gain list: [3.5, 3.5, 4, 3.5] with common gain: 10.0"),
        ("ERROR", "Checking board_2 gain list failed"),
        ("ERROR", r.RetMsg),
    ]
    assert "4" not in m._BeamTable["RX"]


def test_web_mode_round_trip_through_callbacks(files, driver, caplog):
    m = make(driver, web=True)
    loaded = {"VERSION": "v2.0.0", "SN": "SN123", "TX": {}, "RX": {"9": steering()}}
    r = m._getBatchBeamPattern(callback=Recorder(RetType(data=loaded)))
    assert r.RetData == {"TX": {}, "RX": {"9": steering()}}
    with caplog.at_level(logging.DEBUG, logger="BeamTbl"):
        assert m.setBeamPattern(RFMode.TX, 2, BeamType.BEAM,
                                {"db": 1, "theta": 0, "phi": 0}).RetCode is RetCode.OK
    # The back end keeps the table: no file is attempted, so no save failure is logged.
    assert not [rec for rec in caplog.records if rec.levelno >= logging.ERROR]
    cb = Recorder(RetType())
    r = m._setBatchBeamPattern(m._BeamTable, BTSetOption.UI_SAVE_UPSERT, cb)
    assert r.RetCode is RetCode.OK
    assert set(r.RetData["TX"]) == {"2"} and set(r.RetData["RX"]) == {"9"}
    assert cb.calls == [{"func_name": "_saveToBeamTableFile", "new_table": r.RetData}]
    assert not files.exists()

    def boom(**kwargs):
        raise RuntimeError("back end down")

    with pytest.raises(RuntimeError):
        m._saveToBeamTableFile(boom)


def test_validation_reads_only_the_mode_entries_of_a_whole_table(files, driver):
    m = make(driver)
    m._load(28.0)
    m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, {"db": 1, "theta": 0, "phi": 0})
    m.setBeamPattern(RFMode.RX, 2, BeamType.CHANNEL, {"board_1": {"common_db": 1}})
    whole = m._BeamTable
    driver.beam_calls.clear()
    driver.ic_calls.clear()
    r = m._setBatchBeamPattern(whole, BTSetOption.UI_IMPORT, None)
    assert (r.RetCode, r.RetData) == (RetCode.OK, None)
    assert len(driver.beam_calls) == 1 and len(driver.ic_calls) == 4


def test_replacing_save_stores_both_modes_and_writes_the_file(files, driver):
    m = make(driver)
    m._load(28.0)
    m.setBeamPattern(RFMode.TX, 7, BeamType.BEAM, {"db": 1, "theta": 0, "phi": 0})
    channel = m.getBeamPattern(RFMode.RX, 1).RetData
    batch = {"SN": "other", "TX": {"2": steering()}, "RX": {"64": channel}}
    r = m._setBatchBeamPattern(batch, BTSetOption.UI_SAVE_REPLACE, None)
    assert r.RetCode is RetCode.OK
    assert r.RetData["SN"] == "SN123"  # only the mode entries are taken
    assert (r.RetData["TX"], r.RetData["RX"]) == (batch["TX"], batch["RX"])
    assert m.getBeamPattern(RFMode.TX, 7).RetData["beam_type"] == 1  # replaced, not merged
    text = table_file(files).read_text(encoding="utf-8")
    assert text == json.dumps(r.RetData, indent=2, ensure_ascii=False)
