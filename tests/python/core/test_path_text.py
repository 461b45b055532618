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
from qrncore.VKLUtils import RetType, _Utils

from helpers.wavix import KIT_TYPE, SN, Box, connect

USB_SERIAL, USB_SN = "A1B2", "A1B2-0952"
DFU_INFO = {"sn": "SN-1", "address": "127.0.0.1", "dev_type": 5, "in_dfu": False}


class Peers:
    """What the operations run against, each started the first time a case asks for it."""

    def __init__(self, tmp_path, files, stack):
        self.work, self.files, self._stack = tmp_path / "work", files, stack
        self.work.mkdir()
        self.image = tmp_path / "fw.bin"
        self.image.write_bytes(b"IMAGE")  # a pure image
        self._planted = set()

    def at(self, name):
        """The path text of `name` in the work folder."""
        return os.path.join(str(self.work), name)

    def planted(self, name, target):
        """The path text of `name` in the work folder, with a link to `target` where the
        system would look if the text were taken as bytes: cut at a NUL, a surrogate that
        stands for no byte as its three bytes."""
        link = core_bytes(name).split(b"\0")[0]
        os.symlink(target, os.fsencode(str(self.work)) + b"/" + link)
        self._planted.add(os.fsdecode(link))
        return self.at(name)

    def made(self):
        """What the call left in the work folder."""
        return sorted(set(os.listdir(self.work)) - self._planted)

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

def refusal(path):
    """The type and text of the error Python's own open() answers for `path`."""
    try:
        open(path).close()
    except ValueError as e:
        return type(e), str(e)
    raise AssertionError(f"Python opens {path!r}")


def core_bytes(text):
    """The bytes the core holds for `text`: a name from os.fsdecode as its bytes, a
    surrogate that stands for no byte as its own three bytes."""
    return b"".join(bytes([ord(c) - 0xDC00]) if "\udc80" <= c <= "\udcff"
                    else c.encode("utf-8", "surrogatepass") for c in text)


def from_core(text):
    """`text` as it comes back in a message of the core."""
    return os.fsdecode(core_bytes(text))


def answers(code, msg, also=lambda p: True):
    """The operation's own failure result (`msg` may be made from the peers and the odd
    text); nothing made."""
    def check(p, odd, outcome):
        assert isinstance(outcome, RetType), outcome
        assert (outcome.RetCode, outcome.RetMsg) == (code, msg(p, odd) if callable(msg) else msg)
        assert p.made() == []
        assert also(p)
    return check


def is_false(also=lambda p: True):
    def check(p, odd, outcome):
        assert outcome is False
        assert p.made() == []
        assert also(p)
    return check


def refused_as_python_refuses(path):
    """ValueError (of which Python's UnicodeEncodeError is one) with Python's own text for
    the folder (the file names in it leave the place of the refusal as it is)."""
    def check(p, odd, outcome):
        assert isinstance(outcome, ValueError), repr(outcome)
        assert str(outcome) == refusal(path(p, odd))[1]
        assert p.made() == []
    return check


def image(odd):
    return f"fw{odd}.bin"


# The odd piece each path is given: a NUL, which the system would end the name at; a
# surrogate that stands for no byte; a run of such surrogates after a name from os.fsdecode
# (the refusal names the run, and the name before it keeps its place).
ODD = [pytest.param("\0", id="nul"), pytest.param("\ud800", id="surrogate"),
       pytest.param("\udcff\ud800\udc00", id="surrogate-run")]

CASES = [
    pytest.param(lambda p, odd: p.dev.exportDevLog(p.at(f"a{odd}b")),
                 answers(RetCode.ERROR_EXPORT_LOG, "exception", also=lambda p: p.box.commands == []),
                 id="exportDevLog"),
    pytest.param(lambda p, odd: VKLDFU(DFU_INFO).checkDFUHeader(p.planted(image(odd), p.image)),
                 answers(RetCode.ERROR_DFU_HEADER,
                         lambda p, odd: f"DFU file: {from_core(p.at(image(odd)))}: "
                                        f"{refusal(p.at(image(odd)))[1]}"),
                 id="checkDFUHeader"),
    pytest.param(lambda p, odd: _ComPortConn(p.planted(f"port{odd}x", p.serial.path),
                                             timeout=0.1).initConnection(),
                 is_false(also=lambda p: p.serial.dtr_log == []),
                 id="ComPortConn.initConnection"),
    pytest.param(lambda p, odd: open_usb(p, p.planted(f"lib{odd}x.so", sim.USB_BRIDGE_STANDIN)),
                 is_false(also=lambda p: p.usb.counters(USB_SERIAL)["opens"] == 0),
                 id="usb-bridge-library"),
    pytest.param(lambda p, odd: restored(p, beam_state_in(p.at(f"t{odd}x"))),
                 refused_as_python_refuses(lambda p, odd: p.at(f"t{odd}x")),
                 id="beam-table-state"),
    pytest.param(lambda p, odd: restored(p, lambda s: s["cali_mgt"].update(default_dir=p.at(f"c{odd}x"))),
                 refused_as_python_refuses(lambda p, odd: p.at(f"c{odd}x")), id="calibration-state"),
    pytest.param(lambda p, odd: restored(p, kit_sources_in(p.at(f"k{odd}x"))),
                 refused_as_python_refuses(lambda p, odd: p.at(f"k{odd}x")), id="kit-state"),
]


@pytest.mark.parametrize("odd", ODD)
@pytest.mark.parametrize("call, check", CASES)
def test_path_text_reaches_the_file_system_as_python_takes_it(peers, call, check, odd):
    try:
        outcome = call(peers, odd)
    except Exception as e:  # the check decides whether raising is the answer
        outcome = e
    check(peers, odd, outcome)


@pytest.mark.parametrize("odd", ODD)
@pytest.mark.parametrize("which", [0, 1, 2], ids=["path", "files_dir", "log_dir"])
def test_a_root_directory_python_refuses_is_refused_as_it_stands(files, tmp_path, odd, which):
    # Assigned in order, as a conversion failure leaves them: the refused one and those
    # after it stay as they were.
    getters = [_Utils._get_root, _Utils._get_files_dir, _Utils._get_log_dir]
    before = [get() for get in getters]
    dirs = [str(tmp_path / "r"), str(tmp_path / "f"), str(tmp_path / "l")]
    dirs[which] += odd + "x"
    with pytest.raises(ValueError) as e:
        _Utils._initRoot(*dirs)
    assert str(e.value) == refusal(dirs[which])[1]
    assert [get() for get in getters[which:]] == before[which:]
