"""The sequencer module: the storage-bracket wrapper for device operations written in
Python (against a simulated device over loopback), the mixin class, its enumerations and
the box's limits."""

import inspect

import pytest

from qrncore import sim
from qrncore.VKLCommService import _TCPConn
from qrncore.VKLPublic import FBSMode, RetCode
from qrncore.VKLUtils import RetType, _RspType
from qrncore.vkldev import constants
from qrncore.vkldev.device import Device
from qrncore.vkldev.FastBeamSequencer import (
    FastBeamSequencer, StartEndEnum, _require_beam_pattern_setup)

ON, ERASE, OFF, APPLY = (b"BEAM_PATTERN_STORE_EN 1\r\n", b"BEAM_PATTERN_ERASE\r\n",
                         b"BEAM_PATTERN_STORE_EN 0\r\n", b"BEAM_PATTERN_APPLY_BFIC\r\n")
STORE = b"BEAM_PATTERN_STORE_FBS_BEAM 0,0,1\r\n"


class Box(Device):
    """A device of our own with the store entries: the bracket needs nothing else."""

    @_require_beam_pattern_setup
    def store(self, pair, marker=1, *, fail=False, explode=False):
        """Stores one pair."""
        ret = self._setBeamPatternStoreFBS(f"0,{pair},{marker}")
        if explode:
            raise RuntimeError("cannot encode")
        return RetType(RetCode.ERROR_BF_BEAM, "refused") if fail else ret


@pytest.fixture
def box():
    with sim.TcpDevice() as dev:
        dev.set_default_reply(sim.TcpReply.text("OK"))
        conn = _TCPConn(dev.address)
        conn.setConnTimeout(0.5)
        assert conn.initConnection()
        d = Box("FBS-1", dev.address, 1, conn)
        for name, entry in (("_setBeamPatternEnable", "BEAM_PATTERN_STORE_EN"),
                            ("_eraseBeamPattern", "BEAM_PATTERN_ERASE"),
                            ("_setBeamPatternStoreFBS", "BEAM_PATTERN_STORE_FBS_BEAM"),
                            ("_applyBeamPatternToBFIC", "BEAM_PATTERN_APPLY_BFIC")):
            d._cmd_list[name] = (entry, _RspType.RSP_STRING)
        yield d, dev


def test_the_wrapper_keeps_the_operations_face():
    assert Box.store.__name__ == "store" and Box.store.__doc__ == "Stores one pair."
    assert list(inspect.signature(Box.store).parameters) == [
        "self", "pair", "marker", "fail", "explode"]


def test_the_work_runs_inside_the_bracket_with_its_arguments(box):
    d, dev = box
    r = d.store(0, marker=1)
    assert r.RetCode is RetCode.OK and r.RetData == "OK"
    assert dev.commands == [ON, ERASE, STORE, OFF, APPLY]


def test_a_failing_or_raising_work_still_closes_and_applies(box):
    d, dev = box
    r = d.store(0, fail=True)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_BF_BEAM, "refused")
    assert dev.commands == [ON, ERASE, STORE, OFF, APPLY]
    dev.clear_commands()
    with pytest.raises(RuntimeError, match="cannot encode"):
        d.store(0, explode=True)
    assert dev.commands == [ON, ERASE, STORE, OFF, APPLY]


@pytest.mark.parametrize("refused, sent", [
    ("BEAM_PATTERN_STORE_EN 1", [ON, OFF, APPLY]),
    ("BEAM_PATTERN_ERASE", [ON, ERASE, OFF, APPLY]),
])
def test_a_refused_opening_step_skips_the_work(box, refused, sent):
    d, dev = box
    dev.set_reply(refused, sim.TcpReply.refusal())
    r = d.store(0)
    assert r.RetCode is RetCode.ERROR_SEND_CMD and refused in r.RetMsg
    assert dev.commands == sent


def test_the_bracket_needs_a_device():
    class NotADevice:
        @_require_beam_pattern_setup
        def work(self):
            return RetType()

    with pytest.raises(TypeError):
        NotADevice().work()


def test_the_mixin_class_and_its_enumerations():
    with pytest.raises(TypeError):
        FastBeamSequencer()
    assert FastBeamSequencer.__doc__ == "Abstract base class for managing fast beam operations."
    assert [(m.name, int(m)) for m in StartEndEnum] == [
        ("OTHER", 0), ("START", 1), ("END", 2), ("START_END", 3)]
    assert StartEndEnum.START_END == 3
    assert isinstance(FBSMode.FULL_GAIN_PHASE, int)


def test_the_box_limits():
    assert (constants.WAVIXDUO_RF_FREQ_MIN_KHZ, constants.WAVIXDUO_RF_FREQ_MAX_KHZ) == (
        26000000, 29000000)
    assert (constants.WAVIXDUO_AZ_MAX_DEG, constants.WAVIXDUO_EL_MAX_DEG) == (60, 30)
    assert constants.WAVIXDUO_COM_GAIN_MIN_MAX_DB == constants.WAVIXDUO_ELE_GAIN_MIN_MAX_DB == (0, 5)
    assert constants.WAVIXDUO_RESTRICTED_COM_ELE_GAIN_MIN_MAX_DB == (0, 5)
    # The theta bound keeps the corner of the azimuth/elevation window.
    assert 64.3 < 65 == constants.WAVIXDUO_THETA_MAX_DEG
    assert constants.PHI_MAX_DEG == 360
