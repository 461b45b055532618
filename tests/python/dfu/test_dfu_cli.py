"""The command line: in-process runs of `main` against simulated devices found through
LAN discovery (pointed at loopback), and the exit status and output of every path."""

import logging
import os
import subprocess
import sys
import time

import pytest

from qrncore import VKLDFU as dfu_module
from qrncore.sim import DfuDevice, DfuFault, DfuState, LanResponder, TftpFault
from qrncore.VKLDFU import main

FRAME = "\r\n" + "*" * 71 + "\r\n"


def dfu_errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "DFU" and r.levelno >= logging.ERROR]


class Cli:
    def __init__(self, lan):
        self.lan = lan
        self.sleeps = []

    def sleep(self, seconds):
        # Time scaled down twenty times: the simulated device restarts and flashes for
        # real, so the waits must still let a little time pass.
        self.sleeps.append(seconds)
        time.sleep(min(seconds * 0.05, 0.3))

    def __call__(self, dev, *argv):
        self.lan(dev.discovery_address)
        return main(list(argv))


@pytest.fixture
def cli(key_prefix, firewall, devices, lan, caplog):
    caplog.set_level(logging.INFO)
    c = Cli(lan)
    dfu_module.set_sleeper(c.sleep)
    yield c
    dfu_module.set_sleeper(None)


def test_normal_device_updated(cli, devices, container, dfu_header, image_file, caplog, capsys):
    dev = devices(sn="CLI-0001", version="1.0.0")
    img = image_file("fw.tbin", container(dfu_header("1.5.0", update_time=2), DfuDevice.image("1.5.0", 4000)))
    assert cli(dev, "--dfu", img, "--sn", "CLI-0001") == 0
    assert dev.version == "1.5.0"
    out = capsys.readouterr().out
    assert f"SN:CLI-0001, info:('{dev.address}', 5, False)\nFound SN: CLI-0001\n" in out
    assert out.count("%\r") == 4  # the header's 2 s of progress
    msgs = caplog.messages
    assert FRAME + "DFU processing succeeded" + FRAME in msgs
    assert "[DFU] Done! FW version after upgraded: v1.0.0 -> v1.5.0" in msgs
    assert "[SCAN] DFU_STATUS  : False" in msgs
    assert dev.commands.count("IAPEnable 1 \n") == 1
    # The "\r" after the last query's line end is a command of its own, which the device may
    # still be recording when the run has already read the answer and returned.
    deadline = time.monotonic() + 5
    while dev.commands[-1:] != ["\r"] and time.monotonic() < deadline:
        time.sleep(0.01)
    assert dev.commands[-2:] == ["QUERY_FW_VERSION \n", "\r"]


def test_device_in_dfu_mode_updated_by_address(cli, devices, image_file, caplog, capsys):
    dev = devices(in_dfu=True, version="1.0.0")
    assert cli(dev, "--dfu", image_file("fw.bin", DfuDevice.image("4.0.0", 700)), "--ip", dev.address) == 0
    assert dev.version == "4.0.0"
    assert "Device already in DFU mode" in caplog.messages
    assert "[DFU] Done! FW version after upgraded:  -> v4.0.0" in caplog.messages
    assert f"Found IP: {dev.address}" in capsys.readouterr().out
    assert not [c for c in dev.commands if "IAPEnable" in c]


@pytest.mark.parametrize("case", [
    "no device", "wrong address", "no image", "bad header", "iap refused", "upload fails",
    "old version back", "never back"])
def test_failure_paths_exit_255(cli, devices, container, dfu_header, image_file, caplog, case):
    dev = devices(sn="CLI-0002")
    good = image_file("fw.tbin", container(dfu_header("2.0.0", update_time=0), DfuDevice.image("2.0.0", 900)))
    argv = ["--dfu", good, "--sn", "CLI-0002"]
    expected_error = {
        "no device": "Can not find device to DFU",
        "wrong address": "Can not find device to DFU",
        "no image": "No image given: use --dfu with a path or URL",
        "bad header": "Invalid DFU header",
        "iap refused": "Entering DFU mode failed",
        "upload fails": "DFU transmission failed",
        "old version back": "Post DFU check failed",
        "never back": "Post DFU check failed",
    }[case]
    if case == "no device":
        argv[3] = "NOPE"
    elif case == "wrong address":
        argv += ["--ip", "127.0.0.1"]
    elif case == "no image":
        argv = ["--sn", "CLI-0002", "--ip", dev.address]
    elif case == "bad header":
        argv[1] = image_file("bad.tbin", container(dfu_header(dev_type=77), b"IMG"))
    elif case == "iap refused":
        dev.set_fault(DfuFault.IAP_REFUSED)
    elif case == "upload fails":
        dev.tftp.set_fault(TftpFault.ERROR_REPLY)
    elif case == "old version back":
        dev.set_fault(DfuFault.OLD_VERSION_BACK)
    elif case == "never back":
        dev.set_fault(DfuFault.NEVER_BACK)
    assert cli(dev, *argv) == 255
    errors = dfu_errors(caplog)
    assert any(e.startswith(expected_error) for e in errors), errors
    if case in ("no device", "wrong address", "no image", "bad header", "iap refused"):
        assert dev.tftp.uploads == []
    if case in ("no device", "wrong address", "no image", "bad header"):
        assert "SystemReboot \n" not in dev.commands


@pytest.mark.parametrize("extra, reason", [
    (["--sn", "NOPE"], "No device with SN NOPE"),
    (["--sn", "CLI-0003", "--ip", "127.0.0.1"], "Device CLI-0003 is at "),
    (["--ip", "127.0.0.2"], "No device at 127.0.0.2"),
])
def test_no_device_line_is_exact_and_the_reason_has_its_own(cli, devices, image_file, caplog, extra,
                                                            reason):
    dev = devices(sn="CLI-0003")
    assert cli(dev, "--dfu", image_file("fw.bin", DfuDevice.image("2.0.0", 100)), *extra) == 255
    errors = dfu_errors(caplog)
    assert errors[-1] == "Can not find device to DFU"
    assert errors[-2].startswith(reason), errors


# LAN discovery pointed at the device's discovery address (loopback), then the command line
# with the arguments given as bytes.
STRICT_RUN = """
import random, sys
from qrncore import _native
from qrncore.VKLDFU import main
address = sys.argv[1]
_native._set_lan_source_port_base(random.randrange(20000, 59000))
_native._set_lan_allow_loopback(True)
_native._set_lan_broadcast(address, 5025)
_native._set_lan_interfaces([("lo", True, [address])])
sys.exit(main(sys.argv[2:]))
"""


def test_the_reason_line_of_a_serial_number_that_is_not_utf8_reaches_a_strict_stdout(
        devices, image_file, key_prefix):
    dev = devices(sn="CLI-0004")
    img = image_file("fw.bin", DfuDevice.image("2.0.0", 100))
    env = dict(os.environ, PYTHONIOENCODING="utf-8:strict")
    r = subprocess.run([sys.executable, "-c", STRICT_RUN, dev.discovery_address, "--dfu", img,
                        "--sn", b"SN\xff"], env=env, capture_output=True, timeout=60)
    assert r.returncode == 255, r.stderr
    assert b"Logging error" not in r.stderr
    errors = [line.split(b" - DFU [ERROR] ", 1)[1] for line in r.stdout.splitlines()
              if b" - DFU [ERROR] " in line]
    assert errors == [b"No device with SN SN\\xff", b"Can not find device to DFU"], r.stdout


def test_even_word_count_prints_help(cli, devices, capsys):
    dev = devices()
    assert cli(dev, "--dfu=fw.bin", "--sn", "X") == 255
    assert "usage:" in capsys.readouterr().out
    assert cli.sleeps == [1]


def test_failed_scan_exits_255(key_prefix, sleeps, lan, caplog, image_file):
    caplog.set_level(logging.INFO)
    with LanResponder() as silent:
        silent.set_silent(True)
        lan(silent.address)
        assert main(["--dfu", image_file("fw.bin", b"IMG"), "--sn", "X"]) == 255
    assert "[DFU] failed due to scanned empty list, please check your device or network" in caplog.messages


def test_ambiguous_address_is_refused(cli, devices, lan, caplog, image_file):
    dev = devices(sn="CLI-A")
    with LanResponder() as two:
        two.set_replies([f"CLI-A,{dev.address},5", f"CLI-B,{dev.address},5"])
        lan(two.address)
        assert main(["--dfu", image_file("x.bin", b"IMG"), "--ip", dev.address]) == 255
    assert any("Several devices answer at" in e for e in dfu_errors(caplog))
    assert dev.commands == []


def test_module_runs_as_a_program():
    r = subprocess.run([sys.executable, "-m", "qrncore.VKLDFU", "--help"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0
    for option in ("--dfu", "--sn", "--ip"):
        assert option in r.stdout


def test_import_configures_logging_in_a_fresh_process():
    code = ("import logging, sys; n = len(sys.path); import qrncore.VKLDFU as m; "
            "logging.getLogger('DFU').info('hello'); print(len(sys.path) == n)")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].endswith(" - DFU [INFO] hello") and lines[-1] == "True"


def test_failed_import_raises_import_error():
    code = ("import sys, qrncore.VKLCommService as c; sys.modules['qrncore.VKLCommService'] = None\n"
            "try:\n    import qrncore.VKLDFU\nexcept ImportError:\n    print('ImportError')\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.strip() == "ImportError", r.stderr


@pytest.mark.parametrize("case, expected", [
    ("no arguments", "No image given: use --dfu with a path or URL"),
    ("missing image", "DFU file: {tmp}/missing.bin does not exist"),
    ("not an image name", "DFU file: {tmp}/fw.txt is not a valid image file"),
    ("cut container", "DFU file: {tmp}/cut.tbin cannot be read as an image: "),
    ("container of another key", "Header hash mismatch"),
    ("no host", "DFU file: http:///fw.bin is not a well-formed URL: no host after the scheme"),
    ("other scheme", "DFU file: ftp://127.0.0.1/fw.bin is not a well-formed URL: only http"),
    ("bad port", "DFU file: http://127.0.0.1:99999/fw.bin is not a well-formed URL: the port"),
    ("blank in URL", "DFU file: http://127.0.0.1/f w.bin is not a well-formed URL: blanks"),
    ("download 404", "DFU file: {url}: Download failed: "),
])
def test_arguments_checked_before_any_scan(key_prefix, sleeps, lan, caplog, tmp_path, container,
                                           dfu_header, http, case, expected):
    """Each argument fault ends with one error line and 255 before a discovery query is
    sent; a failed download names its real cause only."""
    caplog.set_level(logging.INFO)
    (tmp_path / "fw.txt").write_bytes(b"IMG")
    (tmp_path / "cut.tbin").write_bytes(container(dfu_header(), b"IMG")[:60])
    (tmp_path / "other.tbin").write_bytes(container(dfu_header(), b"IMG", prefix="27182818"))
    url = http.url("/missing.bin")
    image = {
        "no arguments": None, "missing image": "missing.bin", "not an image name": "fw.txt",
        "cut container": "cut.tbin", "container of another key": "other.tbin",
        "no host": "http:///fw.bin", "other scheme": "ftp://127.0.0.1/fw.bin",
        "bad port": "http://127.0.0.1:99999/fw.bin", "blank in URL": "http://127.0.0.1/f w.bin",
        "download 404": url}[case]
    argv = [] if image is None else ["--dfu", image if "/" in image else str(tmp_path / image),
                                     "--sn", "X"]
    with LanResponder() as responder:
        lan(responder.address)
        assert main(argv) == 255
        assert responder.query_count == 0
    errors = dfu_errors(caplog)
    assert len(errors) == 1, errors
    assert errors[0].startswith(expected.format(tmp=tmp_path, url=url)), errors
    if case == "download 404":
        assert "404" in errors[0] and http.requests == ["/missing.bin"]


@pytest.mark.parametrize("argv", [["--dfu"], ["--dfu", "fw.bin", "--port", "1"]])
def test_argparse_errors_exit_2_without_a_scan(lan, argv, capsys):
    with LanResponder() as responder:
        lan(responder.address)
        with pytest.raises(SystemExit) as e:
            main(argv)
        assert responder.query_count == 0
    assert e.value.code == 2
    assert "usage:" in capsys.readouterr().err


def test_url_image_without_an_image_ending_is_downloaded_once(cli, devices, http, caplog):
    dev = devices(sn="CLI-URL", in_dfu=True)
    http.serve("/fw/download", DfuDevice.image("3.1.0", 1500))
    assert cli(dev, "--dfu", http.url("/fw/download?id=7"), "--sn", "CLI-URL") == 0
    assert dev.version == "3.1.0"
    assert http.requests == ["/fw/download?id=7"]
    assert caplog.messages.count("Downloading file from website") == 1
