"""Calibration tables from Python: the manager in its three modes, the built-in tile table,
the table-database adapter, its error and the client, against generated files and the
stand-in table database."""

import enum
import http.server
import importlib.util
import io
import json
import logging
import os
import pickle
import threading

import pytest

from qrncore import _native
from qrncore.db.VKLDBQueryer import DBQueryer
from qrncore.sim import TableDbServer, generate_cali_csv, write_cali_file
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType
from qrncore.vkldev.VKLTableManager import (
    POL,
    CalibrationTableManager,
    CellRFMode,
    RFMode,
    VKLTableDBError,
    _VKLTableDB,
    orbweave_cali,
)

SN = "D2230E013-28"
HERE = os.path.dirname(os.path.abspath(__file__))


def layout(boards=1):
    return lambda: (boards, 1, 4)


def peer_parser():
    """The straightforward Python parser of the benchmark, built on the csv module."""
    path = os.path.join(HERE, "..", "..", "..", "bench", "cali_parse_peer.py")
    found = importlib.util.spec_from_file_location("cali_parse_peer", path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod.parse


@pytest.fixture
def db(monkeypatch):
    with TableDbServer() as server:
        monkeypatch.setenv("MONGO_DB_API_URL", server.base_url)
        before = _native._get_db_timeout()
        _native._set_db_timeout(2.0)
        yield server
        _native._set_db_timeout(before)


# ---- built-in mode ------------------------------------------------------------------------


def test_built_in_table_is_one_object_with_its_values():
    m = CalibrationTableManager("ANY", 28, layout(), support_polar=True, is_web_mode=True)
    assert m._CaliTable is orbweave_cali
    assert CalibrationTableManager("B", 27, layout(), True)._CaliTable is orbweave_cali
    assert list(orbweave_cali) == ["VER", "SN", "FCENTER", "DR", "BOARD_1"]
    assert orbweave_cali["FCENTER"] == 28 and type(orbweave_cali["FCENTER"]) is int
    assert orbweave_cali["DR"]["RX"]["HORIZON"] == [-5.0, 10.0]
    assert orbweave_cali["BOARD_1"]["RX"]["VERTICAL"] == {
        "OFFSET": [0, 0, 0, 0],
        "COMDR": [-6.0, 1.5],
        "ELEDR": 5.5,
    }
    assert orbweave_cali["BOARD_1"]["TC"] == {
        "TEMPADC": 37,
        "HORIZON": [8, 3, 2, 11],
        "VERTICAL": [8, 3, 2, 11],
    }
    assert m.getFrequencyList(force_refresh=True).RetData == [26.5, 27.0, 27.5, 28.0, 28.5, 29.0, 29.5]
    assert m._getTC() == [[[[8, 3, 2, 11], [8, 3, 2, 11]]]]


@pytest.mark.parametrize("mode", [2 ** 64, -(2 ** 70)])
def test_a_mode_of_any_size_that_names_none_is_refused_with_its_number(mode):
    """As 10**6 in its place is: ValueError with the number given."""
    m = CalibrationTableManager("ANY", 28, layout(), support_polar=True)
    with pytest.raises(ValueError, match=f"^{mode} is not a valid CellRFMode$"):
        m.getDR(mode)
    with pytest.raises(ValueError, match=f"^{mode} is not a valid RFMode$"):
        m._getBoardCOMDR(mode, 0)


def test_a_member_valued_past_64_bits_is_known_by_its_name():
    class Mode(enum.IntEnum):
        TX = 2 ** 70
        RX = -(2 ** 70)

    m = CalibrationTableManager("ANY", 28, layout(), support_polar=True)
    assert m.getDR(Mode.RX).RetData == m.getDR(CellRFMode.RX).RetData
    with pytest.raises(IndexError, match="^no per-mode entry for TX$"):
        m._getBoardCOMDR(Mode.TX, 0)


def test_dynamic_ranges_take_any_mode_form(caplog):
    m = CalibrationTableManager("ANY", 28, layout(), support_polar=True)
    with caplog.at_level(logging.WARNING, logger="CaliTbl"):
        r = m.getDR(CellRFMode.STANDBY)
    assert r.RetCode is RetCode.OK and r.RetMsg == "DR not support for STANDBY mode"
    assert r.RetData is None
    assert ("CaliTbl", logging.WARNING, "DR not support for STANDBY mode") in caplog.record_tuples
    assert m.getDR(-1).RetMsg == "DR not support for STANDBY mode"
    assert m.getDR(RFMode.TX).RetData == {"HORIZON": [-9.5, 5.0], "VERTICAL": [-8.0, 7.0]}
    assert m.getDR(CellRFMode.RX).RetData == m.getDR(1).RetData
    assert m._getBoardELEDR(CellRFMode.TX, 0) == {"HORIZON": 7.0, "VERTICAL": 7.5}
    assert m._getBoardCOMDR(1, 0) == {"HORIZON": [-5.0, 2.5], "VERTICAL": [-6.0, 1.5]}
    with pytest.raises(AttributeError):
        m.getDR("TX")
    with pytest.raises(ValueError):
        m.getDR(5)
    with pytest.raises(KeyError):
        m._CalibrationTableManager__getXXXDR("COMSTEPDR")


# ---- local mode -----------------------------------------------------------------------------


def test_parse_matches_a_plain_python_parser_and_exports_its_json(files):
    path = write_cali_file(str(files), SN, "28", boards=2)
    m = CalibrationTableManager(SN, 28, layout(2))
    assert m._freq_list == [28.0]
    r = m.parse(28, exportToJson=True)
    assert r.RetCode is RetCode.OK, r
    table = m._CaliTable
    assert table is m._CaliTable
    assert table == peer_parser()(path, 2, 1, 4)
    assert m.path_cali == path
    exported = (files / (SN + "_28GHz.json")).read_bytes()
    assert exported == json.dumps(table, indent=4, ensure_ascii=False).encode("utf-8")

    # The export reads back as the same table and replaces the one in use.
    assert m.getCOMDR().RetCode is RetCode.OK
    assert m._CalibrationTableManager__allXXXDR is not None
    assert m.parseRawJson().RetCode is RetCode.OK
    assert m._CaliTable == table and m._CaliTable is not table
    assert m._CalibrationTableManager__allXXXDR is None
    assert m.queryCaliTableVer().RetData == "3.0.0"


def test_frequency_after_a_parse_is_the_one_asked_for(files):
    write_cali_file(str(files), SN, "28")
    write_cali_file(str(files), SN, "29", defect="no_end")
    m = CalibrationTableManager(SN, 28.0, layout())
    assert m.parse(28).RetCode is RetCode.OK
    table, path = m._CaliTable, m.path_cali
    r = m.parse(29)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_CALI_PARSE, "cali file is broken")
    assert m._CalibrationTableManager__freq == 29
    r = m.parse(30.5)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_CALI_PATH, "Can not find file for Cali table")
    freq = m._CalibrationTableManager__freq
    assert freq == 30.5 and type(freq) is float
    assert m._CaliTable is table and m.path_cali == path


def test_parse_of_an_open_stream(files):
    m = CalibrationTableManager(SN, 28, layout(), fetchCsvFromFile=False)
    with pytest.raises(AttributeError):
        m.defaultDir
    stream = io.StringIO(generate_cali_csv(SN, "28"))
    assert m.parse(99, fileObject=stream).RetCode is RetCode.OK
    assert not stream.closed
    assert m._CalibrationTableManager__freq == 28
    assert m._CaliTable["SN"] == SN
    # A list of lines reads the same.
    lines = generate_cali_csv(SN, "28", defect="wrong_sn").splitlines()
    r = m.parse(28, lines)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_CALI_PARSE, "cali file is broken")
    assert m._CaliTable["SN"] == SN


def test_common_data_keeps_one_entry_per_channel(files, caplog):
    write_cali_file(str(files), SN, "28")
    m = CalibrationTableManager(SN, 28, layout())
    assert m.parse(28).RetCode is RetCode.OK
    coms = m._searchComStepDR(1, "TX", -12, -5)
    assert coms == ["COM_1"] and m._searchComStepDR(1, "TX", -12, -5, polar=POL.HORIZON) == coms
    with caplog.at_level(logging.ERROR, logger="CaliTbl"):
        data = m._getComData("TX", 1, 1, [1, 2, 3], [[-12.0] * 3], [[0, 7, 45]], [coms])
    entries = data[0]["COM_1"]
    assert len(entries) == 3 and entries[1] is None
    assert entries[0] == m._CaliTable["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_1"]["1_-120_0"]
    assert "[COM_1] Can not find the ComData from key: 2_-120_7" in caplog.messages
    with pytest.raises(TypeError, match="gain"):
        m._getComData("TX", 1, 1, [1], {"a": 1}, [[0]], [coms])


# ---- web mode and the table database ---------------------------------------------------------


def test_web_manager_reads_the_database(db, files, capsys):
    db.add_csv(SN, 28, generate_cali_csv(SN, "28"))
    m = CalibrationTableManager(SN, 28, layout(), is_web_mode=True)
    assert capsys.readouterr().out == (
        "qrncore.db.VKLDBQueryer - URL: " + db.base_url + "/calibration/table/\n"
    )
    with pytest.raises(AttributeError):
        m._CaliTable
    adapter = m._CalibrationTableManager__db
    assert isinstance(adapter, _VKLTableDB)
    assert adapter._VKLTableDB__template == {"sn": SN, "frequency": 28}
    assert m.getFrequencyList().RetData == [28.0]
    assert m.getDR(RFMode.RX).RetData == [-8.0, 11.0]
    assert m._getTC() == [[[8, 6, 2, 11]]]
    assert m._getBoardsOffset([1], "RX") == m._getBoardsOffset([1, 2], "RX")
    # One board, one channel, one step: a single path whose answer is kept under its step.
    data = m._getComData("TX", 1, 1, [1], [[-12.0]], [[0]], [["COM_1"]])
    assert len(data) == 1 and len(data[0]["COM_1"]) == 1
    assert isinstance(data[0]["COM_1"][0], list)
    bodies = [json.loads(r["body"]) for r in db.requests if r["command"] == "getData"]
    assert bodies[-1] == {
        "sn": SN,
        "frequency": 28,
        "category": "BOARD_1",
        "query": ["TX.DATA_CHIP_1.COM_1.1_-120_0"],
    }


def test_database_errors(db, caplog):
    db.add_csv(SN, 28, generate_cali_csv(SN, "28"))
    m = CalibrationTableManager(SN, 28, layout(), is_web_mode=True)
    db.set_fault("refuse")
    with caplog.at_level(logging.ERROR, logger="CaliTbl"):
        r = m.getCOMDR()
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_DB_SERVER, "DB server connection error")
    assert "Exception: [RetType] ERROR_DB_SERVER, DB server connection error" in caplog.messages
    with pytest.raises(VKLTableDBError) as err:
        m._getTC()
    assert err.value.ret.RetCode is RetCode.ERROR_DB_SERVER
    assert str(err.value) == "DB server connection error"

    db.set_fault("none")
    db.set_error_reply(3, "no table")
    db.set_fault("error_code", 1)
    with pytest.raises(VKLTableDBError) as err:
        m._CalibrationTableManager__db.query("VER")
    assert (err.value.ret.RetCode, err.value.ret.RetMsg) == (RetCode.ERROR_DB_FEEDBACK, "no table")
    assert m.queryCaliTableVer().RetData == "3.0.0"


def test_table_db_error_carries_its_result():
    e = VKLTableDBError(RetCode.ERROR_DB_FEEDBACK, "bad")
    assert isinstance(e, Exception) and str(e) == "bad"
    assert isinstance(e.ret, RetType)
    assert (e.ret.RetCode, e.ret.RetMsg, e.ret.RetData) == (RetCode.ERROR_DB_FEEDBACK, "bad", None)
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is VKLTableDBError and back.ret.RetMsg == "bad"
    assert VKLTableDBError.__module__ == "qrncore.vkldev.VKLTableManager"


def test_adapter_holds_back_and_sends_together(db):
    db.add_csv(SN, 28, generate_cali_csv(SN, "28", boards=2), boards=2)
    a = _VKLTableDB("calibration", {"sn": SN, "frequency": 28})
    assert a.query(["TX", "TC"], "BOARD_1", False).RetData is None
    assert a._VKLTableDB__query_unsend["query-0"]["query"] == ["TX.TC"]
    db.set_fault("reorder_keys")
    r = a.query([["RX", "TC"], ["TX", "TC"]], "BOARD_2")
    assert r.RetData == [{"TX.TC": ["8", "6"]}, {"RX.TC": ["3", "12"], "TX.TC": ["9", "7"]}]
    assert a._VKLTableDB__query_unsend == {}
    a.query("VER", applySetting=False)
    a.cleanQueryCache()
    assert a._VKLTableDB__query_unsend == {}
    assert a.setFreq(39).RetCode is RetCode.OK
    assert a.getTableList("Freq").RetData == [28.0]
    assert json.loads(db.requests[-1]["body"]) == {"sn": SN, "frequency": 39}


# ---- the client ----------------------------------------------------------------------------


def test_client_returns_the_reply_or_the_failure_text(db, monkeypatch, capsys):
    q = DBQueryer("calibration")
    assert capsys.readouterr().out.endswith("/calibration/table/\n")
    assert q._DBQueryer__url == db.base_url + "/calibration/table/"
    assert q.queryDB({"x": 1}, queryCmd="nothing") == {
        "code": 404,
        "message": "unknown command nothing",
    }
    db.set_fault("not_json")
    assert isinstance(q.queryDB({}), str)
    db.set_fault("json_text")
    assert q.queryDB({}) == "service unavailable"
    db.set_fault("refuse")
    assert isinstance(q.queryDB({}), str)
    with pytest.raises(OSError):
        q.uploadDB({})
    monkeypatch.delenv("MONGO_DB_API_URL")
    assert DBQueryer("t")._DBQueryer__url.startswith("http://")


def test_client_upload_refused_by_status_and_credentials_hidden(db, monkeypatch, capsys):
    q = DBQueryer("calibration")
    db.set_fault("status_500")
    with pytest.raises(OSError, match="500"):
        q.uploadDB({"sn": "X"})
    # A query still hands back the decoded body whatever the status.
    assert isinstance(q.queryDB({}), dict)
    capsys.readouterr()
    base = db.base_url.replace("http://", "http://user:secret@")
    monkeypatch.setenv("MONGO_DB_API_URL", base)
    q = DBQueryer("calibration")
    assert capsys.readouterr().out == (
        "qrncore.db.VKLDBQueryer - URL: http://***@" + db.base_url[len("http://"):]
        + "/calibration/table/\n")
    assert q._DBQueryer__url == base + "/calibration/table/"


# Each of these would leave its path segment: another path, a query, a fragment, an escape,
# a cut at the NUL, a folded dot segment, or no segment at all.
NOT_ONE_SEGMENT = ["../../admin", "../../../etc", "a/b", "cal?x=1#", "cal#x", "cal%2e%2e",
                   "cal\x00ibration", "cali bration", "calibraci\u00f3n", "cal\\x", "",
                   ".", "..", "a..b", "cal\r\nHost: x"]


@pytest.mark.parametrize("name", NOT_ONE_SEGMENT)
def test_client_refuses_names_that_are_not_one_path_segment(db, capsys, name):
    with pytest.raises(ValueError, match="^table_name must be a plain name .*, not "):
        DBQueryer(name)
    with pytest.raises(ValueError):
        _VKLTableDB(name, {"sn": SN})
    assert capsys.readouterr().out == ""
    q = DBQueryer("calibration")
    r = q.queryDB({"x": 1}, queryCmd=name)
    assert r == "queryCmd must be a plain name (letters, digits, '_', '-', '.'), not " + repr(name)
    assert db.requests == []


def _self_holding_list():
    items = []
    items.append(items)
    return items


@pytest.mark.parametrize("payload, cmd, text", [
    ({}, 5, "queryCmd must be str, not int"),
    ({}, None, "queryCmd must be str, not NoneType"),
    ({}, b"getData", "queryCmd must be str, not bytes"),
    ({}, "get\ud800", "'utf-8' codec can't encode character '\\ud800' in position 3"),
    (_self_holding_list(), "getData", "maximum recursion depth exceeded"),
    ({1, 2}, "getData", "Object of type set is not JSON serializable"),
])
def test_client_query_answers_a_request_it_cannot_build_with_its_text(db, capsys, payload, cmd,
                                                                      text):
    r = DBQueryer("calibration").queryDB(payload, cmd)
    assert isinstance(r, str) and r.startswith(text), r
    assert db.requests == []


def test_client_sends_plain_names_as_written(db):
    assert DBQueryer("Cal_2-x.v1").queryDB({})["message"] == "unknown table or path"
    assert DBQueryer("calibration").queryDB({}, "get.Data_2-x")["message"] == (
        "unknown command get.Data_2-x")
    assert [r["path"] for r in db.requests] == [
        "/api/db/Cal_2-x.v1/table/getData", "/api/db/calibration/table/get.Data_2-x"]


def test_client_lets_python_threads_run_while_it_waits(monkeypatch):
    # A Python HTTP server in this process can only answer if the client releases the GIL.
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            reply = json.dumps({"code": 0, "data": json.loads(body)}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
    thread.start()
    try:
        monkeypatch.setenv("MONGO_DB_API_URL", "http://127.0.0.1:%d/api/db" % server.server_port)
        assert DBQueryer("calibration").queryDB({"k": [1, 2.5]}) == {
            "code": 0,
            "data": {"k": [1, 2.5]},
        }
    finally:
        server.shutdown()
        thread.join(5)
        server.server_close()


def test_a_stream_that_cannot_be_read_fails_the_parse(caplog):
    m = CalibrationTableManager(SN, 28, layout(), fetchCsvFromFile=False)
    with caplog.at_level(logging.ERROR, logger="CaliTbl"):
        r = m.parse(28, io.BytesIO(generate_cali_csv(SN, "28").encode()))
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_CALI_PARSE, "parse exception")
    assert caplog.messages[-1] == "parse exception" and caplog.records[-1].exc_info
    assert logging.Formatter().format(caplog.records[-1]).startswith("parse exception\nTypeError")
    assert m._CaliTable == {}
