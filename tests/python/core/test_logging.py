import logging

import pytest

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


class _QuietLogger(logging.Logger):
    def isEnabledFor(self, level):
        return False


def _mute_by_level(lg):
    lg.setLevel(logging.WARNING)


def _mute_by_parent(lg):
    lg.setLevel(logging.NOTSET)
    logging.getLogger("qrnLogTest").setLevel(logging.WARNING)


def _mute_by_disable(lg):
    logging.disable(logging.INFO)


def _mute_by_flag(lg):
    lg.disabled = True  # logging clears no cache for this one


def _mute_by_class(lg):
    lg.__class__ = _QuietLogger


@pytest.mark.parametrize("mute", [_mute_by_level, _mute_by_parent, _mute_by_disable,
                                  _mute_by_flag, _mute_by_class])
def test_a_changed_answer_is_followed_at_once(mute):
    # The core reads logging's own per-level answers; each way of changing them counts
    # from the next line, after the old answer was read and kept by logging.
    name = "qrnLogTest.child"
    lg = logging.getLogger(name)
    lg.setLevel(logging.DEBUG)
    seen = []
    handler = logging.Handler()
    handler.emit = lambda record: seen.append(record.getMessage())
    lg.addHandler(handler)
    try:
        _native._core_log(name, logging.INFO, "before")
        assert lg.isEnabledFor(logging.INFO)  # logging now holds the answer
        mute(lg)
        _native._core_log(name, logging.INFO, "after")
        assert seen == ["before"]
    finally:
        logging.disable(logging.NOTSET)
        lg.removeHandler(handler)
        lg.__class__ = logging.Logger
        lg.disabled = False
        lg.setLevel(logging.NOTSET)
        logging.getLogger("qrnLogTest").setLevel(logging.NOTSET)
