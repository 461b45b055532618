"""The antenna-kit manager through the Python API: files byte for byte, the refusals of the
reader, the editor and the deleter, and the web-mode callbacks."""
import logging
import os
import subprocess
import sys
import textwrap
import time

import pytest

import qrncore.sim as sim
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType
from qrncore.vkldev.VKLTableManager import AAKitTableManager

from helpers.kits import EXAMPLE, RECORD, Recorder, args

STAMP = "2024052114302567+0800"


def kit_file(files, name, text):
    (files / f"AAKIT_{name}.csv").write_bytes(text.encode() if isinstance(text, str) else text)


def mgr(**kw):
    kw.setdefault("support_dev", [12])
    return AAKitTableManager(12, 4, **kw)


def test_round_trip_is_byte_exact(files):
    kit_file(files, "ARRAY4_28", EXAMPLE)
    m = mgr()
    assert m.parse().RetCode is RetCode.OK
    info = m.getAAKitInfo("ARRAY4_28")
    assert info.RetData == RECORD
    assert [type(v) for v in info.RetData["SPACING"]] == [float, float]
    (files / "AAKIT_ARRAY4_28.csv").unlink()
    assert m.saveAAKitFile("ARRAY4_28").RetCode is RetCode.OK
    assert (files / "AAKIT_ARRAY4_28.csv").read_bytes() == EXAMPLE
    assert sorted(os.listdir(files)) == ["AAKIT_ARRAY4_28.csv"]


def test_context_save_writes_python_number_text(files):
    m = mgr()
    rec = dict(RECORD, SPACING=[1e16, 1e-05], STEERING_H=[2.5, -45.0])
    assert m.saveAAKitFile("a,b", None, False, rec).RetCode is RetCode.OK
    text = (files / "AAKIT_a,b.csv").read_bytes()
    assert text.startswith(b'AAKIT_NAME,"a,b"\r\nDEV_TYPE,12\r\nTYPE,0\r\nSPACING,1e+16,1e-05\r\n'
                           b"STEERING_H,2.5,-45.0\r\n")
    assert m.getAAKitList().RetData == ["a,b"]


@pytest.mark.parametrize("rows,level,message", [
    ("DEV_TYPE,9\r\nAAKIT_NAME,K\r\n", "WARNING", "Skip {path}, due to dev type(9) not match"),
    ("AAKIT_NAME,K\r\nTYPE,2\r\n", "ERROR", "Unknown custom type: 2"),
    ("DEV_TYPE,99999999999999999999999\r\nAAKIT_NAME,K\r\n", "WARNING",
     "Skip {path}, due to dev type(99999999999999999999999) not match"),
    ("AAKIT_NAME,K\r\nTYPE,+99999999999999999999999\r\n", "ERROR",
     "Unknown custom type: 99999999999999999999999"),
    ("AAKIT_NAME,K\r\nOFFSET_TX,1,2,3\r\n", "ERROR", "OFFSET_TX: number of channel:3 not equal to 4"),
    ("AAKIT_NAME,K\r\nOFFSET_TX,180.0,0,0,0\r\n", "ERROR", "exception"),
    ("DEV_TYPE,12\r\n", "ERROR", "Skip {path} due to unknown file"),
    ("AAKIT_NAME,../K\r\n", "ERROR", "Skip {path} due to invalid AAKit name '../K'"),
])
def test_reader_refusals(files, caplog, rows, level, message):
    kit_file(files, "K", rows)
    caplog.set_level(logging.DEBUG, logger="AAKitTbl")
    r = mgr().parse()
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_NO_AAKIT, "No available AAKit table here")
    path = str(files / "AAKIT_K.csv")
    lines = [(x.name, x.levelname, x.getMessage().split("\n")[0]) for x in caplog.records]
    assert ("AAKitTbl", level, message.format(path=path)) in lines
    if message == "exception":
        assert "invalid literal for int() with base 10: '180.0'" in caplog.text


def test_integers_of_any_size_are_stored(files):
    big = -99999999999999999999999
    text = (EXAMPLE.replace(b"TYPE,0", b"TYPE, %d " % big)
            .replace(b"OFFSET_TX,0,", b"OFFSET_TX,%d," % 2 ** 70))
    kit_file(files, "ARRAY4_28", text)
    m = mgr()
    assert m.parse().RetCode is RetCode.OK
    info = m.getAAKitInfo("ARRAY4_28").RetData
    assert info == dict(RECORD, TYPE=big, OFFSET_TX=[2 ** 70, 5, 15, 10])
    (files / "AAKIT_ARRAY4_28.csv").unlink()
    assert m.saveAAKitFile("ARRAY4_28").RetCode is RetCode.OK
    assert (files / "AAKIT_ARRAY4_28.csv").read_bytes() == text.replace(b"TYPE, %d " % big,
                                                                         b"TYPE,%d" % big)


BIG = 2 ** 70


@pytest.mark.parametrize("kw, name, value", [
    (dict(support_dev=[12, BIG]), "support_dev", BIG),
    (dict(support_dev=[-BIG]), "support_dev", -BIG),
    (dict(devtype=BIG), "devtype", BIG),
    (dict(total_ch=BIG), "total_ch", BIG),
    (dict(num_polar=-BIG), "num_polar", -BIG),
])
def test_numbers_past_64_bits_are_refused_by_name(kw, name, value):
    kw = dict(dict(devtype=12, total_ch=4), **kw)
    with pytest.raises(OverflowError, match=f"^{name} out of range: {value}$"):
        AAKitTableManager(kw.pop("devtype"), kw.pop("total_ch"), **kw)


def test_parse_without_files_keeps_the_table(files, caplog):
    m = mgr()
    r = m.parse()
    assert r.RetCode is RetCode.ERROR_BF_NO_AAKIT
    assert r.RetMsg == f"'{files}' does not exist any AAKit table"
    assert m.getAAKitList().RetData == []
    assert mgr(is_web_mode=True).parse().RetCode is RetCode.OK


def test_old_custom_kit_is_renamed_on_loading(files):
    kit_file(files, "foo", EXAMPLE.replace(b"ARRAY4_28", b"bar").replace(b"TYPE,0", b"TYPE,1"))
    m = mgr()
    assert m.parse().RetCode is RetCode.OK
    (name,) = m.getAAKitList().RetData
    assert name.startswith("bar_") and m._AAKitTableManager__checkAAKitTimeFormat(name[4:])
    assert os.listdir(files) == [f"AAKIT_{name}.csv"]


def test_selection_and_information(files):
    kit_file(files, "A", EXAMPLE)
    m = mgr()
    r = m.getAAKitInfo()
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_AAKIT,
                                     "Fail to getAAKitInfo, please call selectAAKit() first")
    r = m._selectAAKit("ARRAY4_28")
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_NO_AAKIT,
                                     "There is NOT matched AAKit name: ARRAY4_28")
    assert m.getAAKitList().RetData == ["ARRAY4_28"]
    assert m._selectAAKit("ARRAY4_28").RetCode is RetCode.OK
    assert m._aakit_name == "ARRAY4_28"
    assert m.getAAKitInfo().RetData == RECORD
    assert m.getAAKitInfo(local=True).RetData == {"ARRAY4_28": RECORD}
    r = m.getAAKitInfo("nope")
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.ERROR_BF_AAKIT, "getAAKitInfo exception", None)
    assert m._selectAAKit("").RetCode is RetCode.OK and m._aakit_name == ""


def test_kit_list_callback(files):
    m = mgr(support_dev=[12, 13], is_web_mode=True)
    table = {"K1": RECORD, "K2": dict(RECORD, TYPE=1)}
    cb = Recorder(RetType(data=table))
    assert m.getAAKitList(callback=cb).RetData == ["K1", "K2"]
    assert cb.calls == [((12, 4, [12, 13]), {})]
    failed = RetType(RetCode.ERROR_DB_SERVER, "down")
    assert m.getAAKitList(callback=Recorder(failed)) is failed
    assert m.getAAKitList().RetData == ["K1", "K2"]
    with pytest.raises(RuntimeError, match="boom"):
        m.getAAKitList(callback=Recorder(raises=RuntimeError("boom")))


def test_save_callback_payload(files):
    m = mgr(is_web_mode=True)
    m.setAAKitInfo(**args("K"))
    cb = Recorder()
    r = m.saveAAKitFile("K", cb, True, {"ignored": 1})
    assert r.RetCode is RetCode.OK and r is not cb.result and r.RetData is None
    ((pos, kw),) = cb.calls
    assert pos == ()
    assert kw == {"func_name": "saveAAKitFile", "kitName": "K", "check": False,
                  "context": m.getAAKitInfo("K").RetData}
    failed = RetType(RetCode.ERROR_DB_FEEDBACK, "no")
    assert m.saveAAKitFile("K", Recorder(failed)) is failed
    r = m.saveAAKitFile("K", Recorder(raises=ValueError("bad")))
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_AAKIT, "exception")
    assert os.listdir(files) == []


def test_delete_callback_payload(files):
    m = mgr(is_web_mode=True)
    m.setAAKitInfo(**args("K"))
    failed = RetType(RetCode.ERROR_DB_FEEDBACK, "no")
    assert m.deleteAAKitInfo("K", Recorder(failed)) is failed
    assert "K" in m.getAAKitList().RetData
    r = m.deleteAAKitInfo("K", Recorder(raises=KeyError("x")))
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_AAKIT, "exception")
    assert "K" in m.getAAKitList().RetData
    cb = Recorder()
    assert m.deleteAAKitInfo(kitName="K", callback=cb) is cb.result
    assert cb.calls == [((), {"func_name": "deleteAAKitInfo", "kitName": "K", "check": False})]
    assert m.getAAKitList().RetData == []


def test_rename_through_callbacks_saves_then_deletes(files):
    m = mgr(is_web_mode=True)
    m.setAAKitInfo(**args("Old"))
    failed = RetType(RetCode.ERROR_DB_FEEDBACK, "full")
    cb = Recorder(failed)
    assert m.setAAKitInfo(**args("Old", tx=[1, 2, 3, 4], newKitName="New", callback=cb)) is failed
    assert [kw["func_name"] for _, kw in cb.calls] == ["saveAAKitFile"]
    assert "Old" in m.getAAKitList().RetData
    cb = Recorder()
    r = m.setAAKitInfo(**args("Old", tx=[4, 3, 2, 1], newKitName="New", callback=cb))
    assert r.RetCode is RetCode.OK and r.RetData.startswith("New_")
    (_, save), (_, delete) = cb.calls
    assert save == {"func_name": "saveAAKitFile", "kitName": r.RetData, "check": False,
                    "context": dict(m.getAAKitInfo(r.RetData).RetData)}
    assert save["context"]["OFFSET_TX"] == [4, 3, 2, 1]
    assert delete == {"func_name": "deleteAAKitInfo", "kitName": "Old", "check": False}
    assert m.getAAKitList().RetData[-1] == r.RetData and "Old" not in m.getAAKitList().RetData
    assert os.listdir(files) == []


@pytest.mark.parametrize("name", ["../K", "a/b", "a\\b", "a\x00b", "a\nb", ".."])
def test_names_that_leave_the_directory_are_refused(files, name):
    m = mgr()
    for r in (m.deleteAAKitInfo(name, None, False), m.saveAAKitFile(name, None, False, RECORD)):
        assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_AAKIT,
                                         f"Invalid AAKit name for a file: {name!r}")
    assert os.listdir(files) == []


@pytest.mark.parametrize("name,setup,message", [
    ("Nope", None, "Nope not exist in list"),
    ("ARRAY4_28", None, "ARRAY4_28 must be customized AAKit for deletion"),
    ("Mem", "memory", "exception"),
])
def test_deletion_refusals(files, name, setup, message):
    kit_file(files, "A", EXAMPLE)
    m = mgr()
    if setup == "memory":
        m.getAAKitList()
        m.setAAKitInfo(**args("Mem"))
    r = m.deleteAAKitInfo(name)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_AAKIT, message)
    assert (files / "AAKIT_A.csv").read_bytes() == EXAMPLE
    assert name not in ("Mem",) or "Mem" in m.getAAKitList().RetData


def test_deletion_of_a_custom_kit_file(files):
    kit_file(files, "C", EXAMPLE.replace(b"ARRAY4_28", f"C_{STAMP}".encode()).replace(b"TYPE,0", b"TYPE,1"))
    m = mgr()
    r = m.deleteAAKitInfo(f"C_{STAMP}")
    assert r.RetCode is RetCode.OK and r.RetMsg is None
    assert os.listdir(files) == [] and m.getAAKitList().RetData == []


@pytest.mark.parametrize("kw,message", [
    (dict(spacing=[1, 2, 3], steeringH=[1]), "AAKit field checking failed: ['SPACING']"),
    (dict(steeringH=[1], steeringV=[1, 2, 3], offsetTx=[1] * 7),
     "AAKit field checking failed: ['STEERING_H', 'OFFSET_TX']"),
    (dict(offsetRx={"HORIZON": [1, 2, 3, 4]}), "AAKit field checking failed: ['OFFSET_RX']"),
    (dict(offsetTx=[1] * 3, dev_type=12), "AAKit field checking failed: ['OFFSET_TX']"),
    (dict(custom=2), "Invalid custom type: 2, 0 or 1 expected"),
    (dict(offsetTx=["abc", 1, 2, 3]), "exception"),
    (dict(offsetTx=(1, 2, 3, 4)), "exception"),
])
def test_editor_refusals(files, kw, message):
    m = mgr()
    r = m.setAAKitInfo(**dict(args("K"), **kw))
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_AAKIT, message)
    assert m.getAAKitInfo(local=True).RetData == {}


def test_editor_type_errors(files):
    m = mgr()
    with pytest.raises(TypeError):
        m.setAAKitInfo(**dict(args(), spacing=(5, 5)))
    with pytest.raises(TypeError):
        m.setAAKitInfo(**dict(args(), kitName=5))
    with pytest.raises(TypeError):
        m.setAAKitInfo("K", [5, 5], [1, 2], [1, 2], [0, 0, 0, 0])
    assert m.getAAKitInfo(local=True).RetData == {}


def test_official_kit_stays_official(files, caplog):
    m = AAKitTableManager(12, 4, num_polar=2, support_dev=[12])
    pol = {"HORIZON": [180, 0, 0, 180], "VERTICAL": [0, 0, 180, 180]}
    r = m.setAAKitInfo("Orbweave2x2", [5, 5], [-60, 60], [60, 60], pol, pol, custom=0)
    assert r.RetCode is RetCode.OK and r.RetData == "Orbweave2x2"
    assert m.getAAKitInfo("Orbweave2x2").RetData["OFFSET_TX"] == pol
    r = m.setAAKitInfo("Orbweave2x2", [5, 5], [-60, 60], [60, 60], pol, pol)
    assert (r.RetCode, r.RetMsg) == (
        RetCode.ERROR_BF_AAKIT, "Orbweave2x2 is an official AAKit and cannot become a custom one")
    assert m.getAAKitInfo("Orbweave2x2").RetData["TYPE"] == 0
    r = m.saveAAKitFile("Orbweave2x2")
    assert r.RetCode is RetCode.ERROR_BF_AAKIT
    assert r.RetMsg.startswith("Orbweave2x2 cannot be saved in a loadable form: ")


def test_rename_in_local_mode(files):
    old = f"A_{STAMP}"
    kit_file(files, "A", EXAMPLE.replace(b"ARRAY4_28", old.encode()).replace(b"TYPE,0", b"TYPE,1"))
    m = mgr()
    m.getAAKitList()
    m._selectAAKit(old)
    r = m.setAAKitInfo(**args(old, tx=[4, 3, 2, 1], newKitName="B"))
    assert r.RetCode is RetCode.OK and r.RetData.startswith("B_")
    assert os.listdir(files) == [f"AAKIT_{r.RetData}.csv"]
    assert b"OFFSET_TX,4,3,2,1\r\n" in (files / f"AAKIT_{r.RetData}.csv").read_bytes()
    assert m.getAAKitList().RetData == [r.RetData] and m._aakit_name == old


def test_full_name_follows_the_local_zone(files, monkeypatch):
    m = mgr()
    for tz, suffix in (("UTC0", "+0000"), ("CST-8", "+0800"), ("EST5", "-0500")):
        monkeypatch.setenv("TZ", tz)
        time.tzset()
        name = m.computeAAKitFullName("Kit1")
        assert name.startswith("Kit1_") and name.endswith(suffix) and len(name) == 5 + 21
        assert name[5:19] == time.strftime("%Y%m%d%H%M%S")[:12] + name[17:19]
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("text,ok", [(STAMP, True), ("2024052114302567-0500", True),
                                     ("2024052114302599+0800", True), ("2024052114302567", False),
                                     ("2024133114302567+0800", False), ("", False)])
def test_time_suffix(text, ok):
    assert AAKitTableManager._AAKitTableManager__checkAAKitTimeFormat(text) is ok


def test_simulator_kit_files_load(files):
    paths = sim.generate_kit_files(str(files), 12, 4)
    assert [os.path.basename(p) for p in paths] == ["AAKIT_ARRAY4_28.csv"]
    assert (files / "AAKIT_ARRAY4_28.csv").read_bytes() == EXAMPLE
    sim.write_kit_file(str(files), "Custom", 12, 1, [5, 5], [-30, 30], [0, 0], [1, 2, 3, 4],
                       [4, 3, 2, 1])
    m = mgr()
    assert m.parse().RetCode is RetCode.OK
    assert m.getAAKitList().RetData[0] == "ARRAY4_28"


SELFTEST = textwrap.dedent("""
    import sys
    import runpy
    import qrncore.vkldev.VKLTableManager as tm
    from qrncore.VKLUtils import RetType
    from qrncore.VKLPublic import RetCode

    class Fake:
        def __init__(self, sn, freq, rf_layout, is_web_mode=False):
            print("made", sn, freq, rf_layout(), is_web_mode)
        def getFrequencyList(self):
            return RetType(RetCode[sys.argv[1]], data=[28.0])
        def parse(self, freq):
            print("parse", freq)
        def _getBoardsOffset(self, boards, mode, chip):
            return ("offset", boards, mode, chip)
        def getDR(self): return "DR"
        def getCOMDR(self): return "COMDR"
        def getELEDR(self): return "ELEDR"
        def _searchComStepDR(self, board, mode, lo, hi):
            return ["step", board, lo, hi]
        def _getComData(self, mode, board, chip, channels, gain, phase, com):
            return [("b1", mode, board, chip, channels, gain), ("b2", phase, com)]

    tm.CalibrationTableManager = Fake
    # As "python -m qrncore.vkldev.VKLTableManager" runs it.
    runpy.run_module("qrncore.vkldev.VKLTableManager", run_name="__main__")
    """)


@pytest.mark.parametrize("code,status", [("OK", 0), ("ERROR_DB_SERVER", 255)])
def test_self_test_exit_status(tmp_path, code, status):
    p = subprocess.run([sys.executable, "-c", SELFTEST, code], cwd=tmp_path, capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == status, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "made D2230E013-28 28 (4, 1, 4) True"
    if status:
        assert lines[1:] == ["RetCode.ERROR_DB_SERVER"]
        return
    assert lines[1:] == [
        "parse 28", "('offset', [1, 2, 3, 4], 'TX', 1)", "DR", "COMDR", "ELEDR",
        "['step', 1, 3, 3]", "['step', 2, 11, 11]",
        "Board-1:", "('b1', 'TX', 2, 1, [1, 2, 3, 4], [[3.0, 3.0, 3.0, 3.0], [11.0, 11.0, 11.0, 11.0]])",
        "Board-2:", "('b2', [[0, 0, 0, 0], [0, 0, 0, 0]], [['step', 1, 3, 3], ['step', 2, 11, 11]])",
    ]
