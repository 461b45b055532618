import logging

from qrncore import _native


def test_core_lines_reach_python_logging(caplog):
    caplog.set_level(logging.DEBUG, logger="Comm")
    _native._core_log("Comm", logging.INFO, "[SN1] 100% sent")
    _native._core_log("Comm", logging.DEBUG, "debug line")
    records = [r for r in caplog.records if r.name == "Comm"]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.INFO, "[SN1] 100% sent"), (logging.DEBUG, "debug line")]


def test_disabled_levels_are_not_emitted(caplog):
    caplog.set_level(logging.WARNING, logger="CaliTbl")
    _native._core_log("CaliTbl", logging.INFO, "hidden")
    _native._core_log("CaliTbl", logging.ERROR, "shown")
    assert [r.getMessage() for r in caplog.records if r.name == "CaliTbl"] == ["shown"]
