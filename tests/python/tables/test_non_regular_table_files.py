"""A FIFO where a table file is expected: every reader of a file a user can place refuses it
at once and answers as for any file it cannot read, instead of waiting for a writer."""

import logging

import pytest

from qrncore.VKLPublic import RetCode
from qrncore.vkldev.VKLTableManager import (
    AAKitTableManager,
    BeamPatternTableManager,
    CalibrationTableManager,
    UDDeltaFreqTableManager,
)

from helpers.fifo import planted_fifos

SN = "D2230E013-28"


def code_msg(r):
    return r.RetCode, r.RetMsg


def delta(files, plant):
    plant(files / "SN-1.csv")
    return code_msg(UDDeltaFreqTableManager("SN-1").parse())


def kit(files, plant):
    plant(files / "AAKIT_K.csv")
    return code_msg(AAKitTableManager(12, 4, support_dev=[12]).parse())


def beam_table(files, plant):
    (files / "BeamTable").mkdir()
    plant(files / "BeamTable" / "Beam_Configuration_SN123_28GHz.json")
    m = BeamPatternTableManager("SN123", 7, 64, (4, 1, 4), None)
    return code_msg(m._load(28.0))


def calibration_csv(files, plant):
    plant(files / (SN + "_28GHz.csv"))
    return code_msg(CalibrationTableManager(SN, 28, lambda: (1, 1, 4)).parse(28))


def calibration_json(files, plant):
    plant(files / (SN + "_28GHz.json"))
    m = CalibrationTableManager(SN, 28, lambda: (1, 1, 4))
    with pytest.raises(OSError) as err:
        m.parseRawJson()
    return str(err.value)


@pytest.mark.parametrize("read,answer", [
    (delta, (RetCode.ERROR, "Exception while delta csv parsing")),
    (kit, (RetCode.ERROR_BF_NO_AAKIT, "No available AAKit table here")),
    (beam_table, (RetCode.ERROR_BF_BEAM, "BeamTable loading exception")),
    (calibration_csv, (RetCode.ERROR_BF_CALI_PARSE, "parse exception")),
    (calibration_json, "not a regular file: '{path}'"),
])
def test_a_fifo_is_refused_as_an_unreadable_file(files, caplog, read, answer):
    caplog.set_level(logging.DEBUG)
    with planted_fifos() as plant:
        got = read(files, plant)
    fifo = next(p for p in files.rglob("*") if p.is_fifo())
    if isinstance(answer, str):
        assert got == answer.format(path=fifo)
    else:
        assert got == answer
        assert "OSError: not a regular file: '%s'" % fifo in caplog.text
