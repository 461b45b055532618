"""Text that is not UTF-8, or that holds a NUL, given to the service: a path behaves as
Python's own file functions treat it (a name from os.fsdecode reaches the disk as the bytes
it came from and comes back as the same str; a NUL is refused before anything is made),
other text never makes the service raise, and a log line carrying such text reaches the
log with the odd bytes escaped. Text the library gives back is such text again, whole: an
odd name answers as an unknown one would, and a kit named so reads back from its files."""

import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLPublic import RetCode
from qrncore.sim import BeamformerBox

TYPE = 5  # DEV_WAVIX_LITE_28A
SN = "WAVIX-0001"


def odd(base, name):
    """base/name as os.fsdecode gives it for bytes that are not UTF-8."""
    return os.fsdecode(os.fsencode(str(base)) + b"/" + name)


def is_dir(path):
    return os.path.isdir(os.fsencode(path))


def tree(base):
    return sorted(os.fsencode(os.path.join(d, n)) for d, ds, fs in os.walk(os.fsencode(str(base)))
                  for n in ds + fs)


@pytest.fixture
def box():
    b = BeamformerBox.preset(TYPE, sn=SN)
    b.start()
    yield b
    b.stop()


@pytest.fixture
def svc(box, workdir):
    s = QRNCoreService(working_root=str(workdir))
    box.write_tables(s.getRootDirectory().RetData["files_dir"], ["28"], TYPE)
    assert s.initDev(SN, box.address, TYPE).RetCode is RetCode.OK
    yield s
    s.DeInitDev(SN)


@pytest.fixture
def base(tmp_path):
    d = tmp_path / "base"
    d.mkdir()
    return d


def set_root(svc, box, p):
    r = svc.setRootDirectory(p)
    assert r.RetCode is RetCode.OK, r
    assert r.RetData["root_directory"] == p
    assert svc.getRootDirectory().RetData == r.RetData
    return os.path.join(p, "files")


def construct(svc, box, p):
    s = QRNCoreService(working_root=p)
    assert s.getRootDirectory().RetData["root_directory"] == p
    return os.path.join(p, "files")


def create(svc, box, p):
    assert svc._createDirectory(p) is True
    return p


def export_into_existing(svc, box, p):
    os.mkdir(os.fsencode(p))
    box.set_log(b"kept")
    assert svc.exportDevLog(SN, p).RetCode is RetCode.OK
    [name] = os.listdir(os.fsencode(p))
    assert name.startswith(b"DevLog_")
    return p


def tables_under_root(svc, box, p):
    files = set_root(svc, box, p)
    box.write_tables(files, ["28"], TYPE)
    assert svc.DeInitDev(SN).RetCode is RetCode.OK
    assert svc.initDev(SN, box.address, TYPE).RetCode is RetCode.OK
    assert svc.setOperatingFreq(SN, 28).RetCode is RetCode.OK  # its table was found there
    return files


def image_inside(svc, box, p):
    from qrncore.VKLDFU import VKLDFU

    os.mkdir(os.fsencode(p))
    image = p + "/fw\udcff.bin"
    with open(image, "wb") as f:  # Python's own open: the bytes "fw\xff.bin"
        f.write(b"\x01\x02" * 300)
    info = {"sn": "SN-1", "address": "127.0.0.1", "dev_type": TYPE, "in_dfu": False}
    assert VKLDFU(info).checkDFUHeader(image).RetCode is RetCode.OK
    return p


@pytest.mark.parametrize("use", [set_root, construct, create, export_into_existing,
                                 tables_under_root, image_inside], ids=lambda f: f.__name__)
def test_a_name_from_fsdecode_reaches_the_disk_as_its_bytes(svc, box, base, use):
    p = odd(base, b"ro\xffot")
    made = use(svc, box, p)
    assert is_dir(made)
    # One folder, named by the very bytes: nothing was written under another name.
    assert os.listdir(os.fsencode(str(base))) == [b"ro\xffot"]


# What Python's file functions refuse: a NUL, and a surrogate that stands for no byte (which
# reaches the core as its own three bytes, and comes back in a message as the name
# os.fsdecode gives those bytes).
REFUSED = [pytest.param("\x00", id="nul"), pytest.param("\ud800", id="surrogate")]


def from_core(text):
    return os.fsdecode(text.encode("utf-8", "surrogatepass"))


@pytest.mark.parametrize("bad", REFUSED)
def test_root_python_refuses_is_refused_with_nothing_changed(svc, base, bad):
    before = svc.getRootDirectory().RetData
    p = str(base) + f"/r{bad}oot"
    r = svc.setRootDirectory(p)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR, "Failed to create files directory: " +
                                     from_core(p) + "/files")
    assert svc.getRootDirectory().RetData == before
    assert tree(base) == []


@pytest.mark.parametrize("bad", REFUSED)
@pytest.mark.parametrize("use", [
    lambda svc, p: svc._createDirectory(p) is False,
    lambda svc, p: QRNCoreService(working_root=p).running is False,  # construction stops early
    lambda svc, p: svc.exportDevLog(SN, p).RetCode is RetCode.ERROR_EXPORT_LOG,
], ids=["_createDirectory", "working_root", "exportDevLog"])
def test_other_directories_python_refuses_make_nothing(svc, base, use, bad):
    assert use(svc, str(base) + f"/a{bad}b")
    assert tree(base) == []


@pytest.mark.parametrize("call", ["initDev", "DeInitDev", "getDeviceConnection", "getScanInfo",
                                  "queryFWVer"])
def test_a_serial_number_that_is_not_utf8_is_an_unknown_one(svc, call):
    odd_sn = "SN\udcff"
    got = getattr(svc, call)(odd_sn)
    plain = getattr(svc, call)("SN-NONE")
    assert plain.RetCode is not RetCode.OK
    assert (got.RetCode, got.RetMsg) == (plain.RetCode, plain.RetMsg.replace("SN-NONE", odd_sn))


def test_the_export_line_of_an_odd_folder_reaches_the_log_escaped(svc, box, base, caplog):
    caplog.set_level(logging.INFO)
    box.set_log(b"kept")
    assert svc.exportDevLog(SN, odd(base, b"lat\xff")).RetCode is RetCode.OK
    lines = [m for m in caplog.messages if m.startswith("Export log: ")]
    assert len(lines) == 1 and lines[0].startswith(f"Export log: {base}/lat\\xff/DevLog_")
    assert " completed, takes " in lines[0]


# ---- text given back ----------------------------------------------------------------------------

ODD_NAMES = ["x\udcff", "a\x00b"]  # a name from os.fsdecode; a NUL inside


def error_of(call):
    with pytest.raises(Exception) as e:
        call()
    return type(e.value), e.value.args


@pytest.mark.parametrize("name", ODD_NAMES, ids=repr)
def test_an_odd_name_is_an_unknown_one(svc, name):
    dev = svc._QRNCoreService__deviceList[SN]
    assert hasattr(dev, name) is False
    assert error_of(lambda: getattr(dev, name)) == (
        AttributeError, (f"'{type(dev).__name__}' object has no attribute '{name}'",))
    assert error_of(lambda: getattr(dev.queryFWVer, name)) == (
        AttributeError, (f"'_DeviceOperation' object has no attribute '{name}'",))
    r = getattr(svc, name)(SN)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_METHOD_NOT_FOUND,
                                     f"Device not support func: '{name}'")


@pytest.mark.parametrize("name", ODD_NAMES, ids=repr)
def test_an_odd_key_of_the_command_list_is_a_missing_one(svc, name):
    cmds = svc._QRNCoreService__deviceList[SN]._cmd_list
    plain = {}
    for use in (lambda d: d[name], lambda d: d.__delitem__(name)):
        assert error_of(lambda: use(cmds)) == error_of(lambda: use(plain)) == (KeyError, (name,))


@pytest.mark.parametrize("name", ODD_NAMES, ids=repr)
def test_an_odd_serial_number_has_no_interface(name):
    from qrncore.VKLCommService import VKLCommService

    sn = "SN" + name
    assert error_of(lambda: VKLCommService().getDeviceInterface(sn)) == (
        ValueError, (f"Fail to get device interface for SN: {sn}",))


@pytest.mark.parametrize("name", ODD_NAMES, ids=repr)
def test_an_odd_keyword_is_an_unexpected_one(name):
    from qrncore.vkldev.DevPowerProbe import PD

    assert error_of(lambda: PD("SN", "/dev/null", 7, None, **{name: 1})) == (
        TypeError, (f"PD.__init__() got an unexpected keyword argument '{name}'",))


STAMP = "2024052114302567+0800"
KIT = os.fsdecode(b"KIT\xff_") + STAMP  # a custom kit name of the current form
KIT_ARGS = dict(spacing=[5, 5], steeringH=[-60, 60], steeringV=[-60, 60],
                offsetTx=[0, 1, 2, 3], offsetRx=[3, 2, 1, 0])


def files_of(svc):
    return svc.getRootDirectory().RetData["files_dir"]


def kit_files(svc):
    return sorted(n for n in os.listdir(os.fsencode(files_of(svc))) if n.startswith(b"AAKIT_"))


def restarted(svc, box):
    assert svc.DeInitDev(SN).RetCode is RetCode.OK
    assert svc.initDev(SN, box.address, TYPE).RetCode is RetCode.OK
    return svc


def saved_kit(svc, name):
    assert svc.setAAKitInfo(SN, kitName=name, **KIT_ARGS).RetCode is RetCode.OK
    assert svc.saveAAKitFile(SN, name).RetCode is RetCode.OK
    return svc.getAAKitInfo(SN, name).RetData


def test_a_kit_with_an_odd_name_reads_back(svc, box):
    record = saved_kit(svc, KIT)
    assert kit_files(svc) == [b"AAKIT_ARRAY4_28.csv", b"AAKIT_KIT\xff_" + STAMP.encode() + b".csv"]
    restarted(svc, box)
    assert svc.getAAKitList(SN).RetData == ["ARRAY4_28", KIT]
    assert svc.getAAKitInfo(SN, KIT).RetData == record


def test_renaming_a_kit_to_an_odd_name_keeps_it(svc, box):
    record = saved_kit(svc, "OLD_" + STAMP)
    r = svc.setAAKitInfo(SN, kitName="OLD_" + STAMP, newKitName=os.fsdecode(b"N\xff"), **KIT_ARGS)
    assert r.RetCode is RetCode.OK and r.RetData.startswith("N\udcff_")
    new = r.RetData
    restarted(svc, box)
    assert svc.getAAKitList(SN).RetData == ["ARRAY4_28", new]
    assert svc.getAAKitInfo(SN, new).RetData == record
    assert kit_files(svc) == [b"AAKIT_ARRAY4_28.csv", b"AAKIT_" + os.fsencode(new) + b".csv"]


# A kit name, the bytes it is kept as, and the name Python's JSON reader gives for them.
ODD_KITS = {
    "from-fsdecode": (KIT, b"KIT\xff_", KIT),
    "surrogate": ("KIT\ud800_" + STAMP, b"KIT\xed\xa0\x80_", "KIT\ud800_" + STAMP),
    "surrogate-bytes-from-fsdecode": (os.fsdecode(b"KIT\xed\xa0\x80_") + STAMP,
                                      b"KIT\xed\xa0\x80_", "KIT\ud800_" + STAMP),
}


@pytest.mark.parametrize("name, kept, in_json", ODD_KITS.values(), ids=ODD_KITS)
def test_the_beam_table_of_an_odd_kit_reads_back(svc, box, name, kept, in_json):
    saved_kit(svc, name)
    listed = os.fsdecode(kept + STAMP.encode())
    for again in (False, True):
        if again:
            assert listed in restarted(svc, box).getAAKitList(SN).RetData
        assert svc.selectAAKit(SN, listed).RetCode is RetCode.OK
        r = svc.setOperatingFreq(SN, 28)
        assert r.RetCode is RetCode.OK, r
        # The table file just made is loaded again, as after a restart.
        assert svc.setOperatingFreq(SN, 28).RetCode is RetCode.OK
    [table] = os.listdir(os.fsencode(files_of(svc) + "/BeamTable"))
    assert table == (b"Beam_Configuration_" + SN.encode() + b"_28GHz_" + kept + STAMP.encode() +
                     b".json")
    # Python's own reader takes the file.
    with open(os.path.join(os.fsencode(files_of(svc)), b"BeamTable", table), encoding="utf-8") as f:
        assert json.load(f)["AAKIT_NAME"] == in_json


def test_the_bridge_library_line_keeps_its_whole_reason(tmp_path, caplog):
    from qrncore import _native
    from qrncore.VKLCommService import _USBConn

    library = str(tmp_path) + "/lib\x00x.so"
    caplog.set_level(logging.INFO, logger="Comm")
    _native._set_usb_bridge_library(library)
    try:
        assert _USBConn("A1B2-0952").initConnection() is False
    finally:
        _native._set_usb_bridge_library(None)
    [reason] = [r.exc_text for r in caplog.records if r.exc_text]
    assert reason == f"cannot load USB bridge library {library}: embedded null byte"


# The default logging set-up is process-wide: it runs in a fresh process. Each part of a
# record holds such text once: the device logger's name, the web "user" field, and an
# application's own line on a library logger (its message and its argument).
DEFAULT_LOG_RUN = """
import logging, os
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import BeamformerBox
sn = os.fsdecode(b"W\\xff")
box = BeamformerBox.preset(%d, sn=sn)
box.start()
try:
    svc = QRNCoreService(working_root="root")
    assert svc.initDev(sn, box.address, %d).RetCode.name == "OK"
    QRNCoreService(web_callback=lambda *a: None, web_client_id=os.fsdecode(b"c\\xff"),
                   working_root="root")
    logging.getLogger("Comm").warning("m\\ud800 %%s", os.fsdecode(b"a\\xfe") + "\\udc00")
    svc.DeInitDev(sn)
finally:
    box.stop()
""" % (TYPE, TYPE)


@pytest.fixture(scope="module")
def default_log(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("default_log")
    r = subprocess.run([sys.executable, "-c", DEFAULT_LOG_RUN], cwd=cwd, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    # Strict UTF-8: the file holds only text any reader takes.
    return r.stderr, (cwd / "root" / "qrn_core_log" / "qrncore.log").read_bytes().decode("utf-8")


@pytest.mark.parametrize("line", [
    "INFO     [Device.W\\xff] Device W\\xff init done",
    "INFO     [QRNCoreServiceJson] user=c\\xff Init successfully",
    "WARNING  [Comm] m\\ud800 a\\xfe\\udc00",
], ids=["logger-name", "user-field", "message-and-argument"])
def test_the_default_log_file_gets_every_line_with_such_text_escaped(default_log, line):
    stderr, log = default_log
    assert "--- Logging error ---" not in stderr
    assert any(entry.endswith(" " + line) for entry in log.splitlines()), log
