"""Path texts a caller hands to the library reach the file system as Python's own file
functions take them. A NUL is refused before anything is made or opened: the system would
end the name there and act on another file. Each operation answers its own failure for an
unusable path."""

import contextlib
import functools
import os

import pytest

from qrncore import _native, sim
from qrncore.sim import BeamformerBox
from qrncore.VKLCommService import _ComPortConn, _USBConn
from qrncore.VKLDFU import VKLDFU
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType

from helpers.wavix import KIT_TYPE, SN, Box, connect

PREPARED = ["fw"]  # what the work folder holds before each call
USB_SERIAL, USB_SN = "A1B2", "A1B2-0952"
DFU_INFO = {"sn": "SN-1", "address": "127.0.0.1", "dev_type": 5, "in_dfu": False}


class Peers:
    """What the operations run against, each started the first time a case asks for it."""

    def __init__(self, tmp_path, files, stack):
        self.work, self.files, self._stack = tmp_path / "work", files, stack
        self.work.mkdir()
        # A pure image that "fw\0.bin" would reach if the name were cut at the NUL.
        (self.work / "fw").write_bytes(b"IMAGE")

    def at(self, name):
        """The path text of `name` in the work folder."""
        return os.path.join(str(self.work), name)

    def made(self):
        """What the call left in the work folder."""
        return sorted(set(os.listdir(self.work)) - set(PREPARED))

    @functools.cached_property
    def box(self):
        return self._stack.enter_context(BeamformerBox(sn=SN))

    @functools.cached_property
    def dev(self):
        return connect(self.box)

    @functools.cached_property
    def state(self):
        """The state of a started box at 28 GHz with its kit: every table manager in it."""
        self.box.write_tables(str(self.files), ["28"], KIT_TYPE.value)
        dev = connect(self.box)
        assert dev._instanceInit().RetCode is RetCode.OK
        dev.getAAKitList()
        assert dev.selectAAKit("ARRAY4_28").RetCode is RetCode.OK
        assert dev.setOperatingFreq(28).RetCode is RetCode.OK
        dev.connection = None  # a local connection does not pickle
        return dev.__getstate__()

    @functools.cached_property
    def serial(self):
        return self._stack.enter_context(sim.SerialDevice())

    @functools.cached_property
    def usb(self):
        standin = sim.UsbBridgeStandin()
        standin.reset()
        standin.add_device(USB_SERIAL, "LXM-0952", 4113)
        self._stack.callback(standin.reset)
        self._stack.callback(_native._set_usb_bridge_library, None)
        return standin


@pytest.fixture
def peers(tmp_path, files):
    with contextlib.ExitStack() as stack:
        yield Peers(tmp_path, files, stack)


# ---- the operations -----------------------------------------------------------------------------

def restored(p, change):
    """A box restored from the started box's state after `change(driver state)`."""
    base, attrs = p.state
    change(base["driver"])
    dev = Box.__new__(Box)
    dev.__setstate__((base, attrs))
    return dev


def beam_state_in(folder):
    def change(s):
        beam = s["beam_mgt"]
        beam["path"] = os.path.join(folder, os.path.basename(beam["path"]))
        beam["default_dir"] = folder
    return change


def kit_sources_in(folder):
    def change(s):
        sources = s["aakit_mgt"]["sources"]
        assert sources
        for name, path in sources.items():
            sources[name] = os.path.join(folder, os.path.basename(path))
    return change


def open_usb(p, library):
    p.usb  # the stand-in's device, and the seam restored afterwards
    _native._set_usb_bridge_library(library)
    return _USBConn(USB_SN).initConnection()


# ---- how each answers -----------------------------------------------------------------------

def answers(code, msg, also=lambda p: True):
    """The operation's own failure result (`msg` may be made from the peers); nothing made."""
    def check(p, outcome):
        assert isinstance(outcome, RetType), outcome
        assert (outcome.RetCode, outcome.RetMsg) == (code, msg(p) if callable(msg) else msg)
        assert p.made() == []
        assert also(p)
    return check


def is_false(also=lambda p: True):
    def check(p, outcome):
        assert outcome is False
        assert p.made() == []
        assert also(p)
    return check


def raises(kind, text):
    def check(p, outcome):
        assert type(outcome) is kind and str(outcome) == text, repr(outcome)
        assert p.made() == []
    return check


NUL = "embedded null byte"
IMAGE_NUL = "fw\0.bin"

CASES = [
    pytest.param(lambda p: p.dev.exportDevLog(p.at("a\0b")),
                 answers(RetCode.ERROR_EXPORT_LOG, "exception", also=lambda p: p.box.commands == []),
                 id="exportDevLog-nul"),
    pytest.param(lambda p: VKLDFU(DFU_INFO).checkDFUHeader(p.at(IMAGE_NUL)),
                 answers(RetCode.ERROR_DFU_HEADER, lambda p: f"DFU file: {p.at(IMAGE_NUL)}: {NUL}"),
                 id="checkDFUHeader-nul"),
    pytest.param(lambda p: _ComPortConn(p.serial.path + "\0x", timeout=0.1).initConnection(),
                 is_false(also=lambda p: p.serial.dtr_log == []),
                 id="ComPortConn.initConnection-nul"),
    pytest.param(lambda p: open_usb(p, sim.USB_BRIDGE_STANDIN + "\0x"),
                 is_false(also=lambda p: p.usb.counters(USB_SERIAL)["opens"] == 0),
                 id="usb-bridge-library-nul"),
    pytest.param(lambda p: restored(p, beam_state_in(p.at("t\0x"))), raises(ValueError, NUL),
                 id="beam-table-state-nul"),
    pytest.param(lambda p: restored(p, lambda s: s["cali_mgt"].update(default_dir=p.at("c\0x"))),
                 raises(ValueError, NUL), id="calibration-state-nul"),
    pytest.param(lambda p: restored(p, kit_sources_in(p.at("k\0x"))), raises(ValueError, NUL),
                 id="kit-state-nul"),
]


@pytest.mark.parametrize("call, check", CASES)
def test_path_text_reaches_the_file_system_as_python_takes_it(peers, call, check):
    try:
        outcome = call(peers)
    except Exception as e:  # the check decides whether raising is the answer
        outcome = e
    check(peers, outcome)
