"""The converter box's delta-frequency table."""
import logging

import pytest

from qrncore.VKLPublic import RetCode
from qrncore.vkldev.VKLTableManager import UDDeltaFreqTableManager


@pytest.mark.parametrize("text,code,msg,value", [
    ("\n#1\nSN-1,5\n", RetCode.WARNING, "No delta freq info, skip it", 0),
    ("#c\r\nSN-1\r\n1500\r\n", RetCode.OK, None, 1500),
    ("250,x,y\n100\n", RetCode.OK, None, 250),
    (" 42 \nabc\n", RetCode.OK, None, 42),
    ("12.5\n", RetCode.ERROR, "Exception while delta csv parsing", 0),
    ("sn-1\n", RetCode.ERROR, "Exception while delta csv parsing", 0),
])
def test_table_files(files, text, code, msg, value):
    (files / "SN-1.csv").write_text(text)
    m = UDDeltaFreqTableManager("SN-1")
    r = m.parse()
    assert r.RetCode is code and r.RetMsg == msg
    d = m.getUDDeltaFreq()
    assert d.RetCode is RetCode.OK and d.RetData == value and type(d.RetData) is int


def test_logging_and_kept_value(files, caplog):
    caplog.set_level(logging.DEBUG, logger="UDDeltaTbl")
    m = UDDeltaFreqTableManager("SN-1")
    r = m.parse()
    assert (r.RetCode, r.RetMsg) == (RetCode.WARNING, "Delta csv not exist, skip it")
    (files / "SN-1.csv").write_text("1500\n")
    assert m.parse().RetCode is RetCode.OK
    (files / "SN-1.csv").write_text("x\n")
    assert m.parse().RetCode is RetCode.ERROR
    assert m.getUDDeltaFreq().RetData == 1500
    records = [(r.name, r.levelname, r.getMessage().split("\n")[0]) for r in caplog.records]
    assert records == [
        ("UDDeltaTbl", "WARNING", "Delta csv not exist, skip it"),
        ("UDDeltaTbl", "INFO", f"Delta csv path: {files / 'SN-1.csv'}"),
        ("UDDeltaTbl", "INFO", "Update delta freq to 1500"),
        ("UDDeltaTbl", "INFO", f"Delta csv path: {files / 'SN-1.csv'}"),
        ("UDDeltaTbl", "ERROR", "Exception while delta csv parsing"),
    ]
    assert caplog.records[-1].exc_info  # the trace, outside the message
    assert ("ValueError: invalid literal for int() with base 10: 'x'"
            in logging.Formatter().format(caplog.records[-1]))


def test_serial_number_cannot_leave_the_files_directory(files):
    (files.parent / "evil.csv").write_text("77\n")
    m = UDDeltaFreqTableManager("../evil")
    r = m.parse()
    assert r.RetCode is RetCode.ERROR
    assert r.RetMsg == "Invalid serial number for a delta csv: '../evil'"
    assert m.getUDDeltaFreq().RetData == 0
