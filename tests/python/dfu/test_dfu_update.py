"""The update object against simulated devices over loopback: update mode, upload,
waiting and verification, with the commands, the request, the image, the banners and
the log lines each path leaves."""

import hashlib
import logging
import threading

import pytest

from qrncore import _native
from qrncore.sim import DfuDevice, DfuFault, DfuState, TftpFault
from qrncore.VKLCommService import VKLCommService
from qrncore.VKLDFU import CMD_LIST, VKLDFU
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import VER

SUCCESS = ("\r\n" + "*" * 71 + "\r\nTFTP transmission completed ! Waiting for device flashing "
           "and reboot...\r\n" + "*" * 71 + "\r\n")


def failure_banner(hint):
    frame = "\r\n" + "*" * 45 + "\r\n"
    return frame + "TFTP exception occurs! " + hint + "\r\nReboot device and retry again" + frame


def info(dev, in_dfu=False):
    return {"sn": "DFUSIM-0001", "address": dev.address, "dev_type": 5, "in_dfu": in_dfu}


def dfu_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "DFU"]


def test_normal_device_updated_through_the_calls(key_prefix, sleeps, firewall, devices, container,
                                                 dfu_header, image_file, caplog, capsys):
    caplog.set_level(logging.INFO)
    dev = devices(version="1.0.0")
    image = DfuDevice.image("2.1.0", 5000)
    u = VKLDFU(info(dev), VKLCommService())
    assert u.checkDFUHeader(image_file("fw.tbin", container(dfu_header("2.1.0"), image))).RetCode is RetCode.OK
    before = u.setToDFUMode(list(CMD_LIST))
    assert isinstance(before, VER) and str(before) == "v1.0.0"
    assert sleeps == [2]  # the header's reboot time
    assert dev.wait_for_state(DfuState.DFU)
    r = u.transmit()
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    assert dev.wait_for_state(DfuState.NORMAL)
    r = u.waitAndVerify(before)
    assert r.RetCode is RetCode.OK and isinstance(r.RetData, VER) and str(r.RetData) == "v2.1.0"
    # Three steps of progress per the header's 3 s, then a fresh connection.
    out = capsys.readouterr().out
    assert out.endswith("16%\r33%\r50%\r66%\r83%\r100%\r")
    assert sleeps[1:] == [0.5] * 6
    assert dev.tftp.wait_for_uploads(1)
    cmds = dev.commands
    assert cmds[:2] == ["QUERY_FW_VERSION \n", "\r"]
    assert cmds.count("SystemReboot \n") == 1
    assert cmds[-1] == "QUERY_FW_VERSION \r\n"
    up = dev.tftp.uploads[0]
    md5 = hashlib.md5(image).hexdigest()
    assert up["request"] == b"\x00\x02" + b"\x00".join(
        [b"hello.txt", b"octet", b"blksize", b"512", b"tsize", b"5000", b"md5", md5.encode(), b""])
    assert up["data"] == image and up["complete"]
    lines = dfu_lines(caplog)
    for expected in ("Device into DFU mode", "FW version before upgrade: v1.0.0",
                     "Update reboot time to 2s", "TFTP transmission start with timeout: 14.0s",
                     SUCCESS, "[DFU] Waiting 3s for device to flash and reboot...",
                     "\r\n" + "*" * 71 + "\r\n[DFU] Done! FW ver: v1.0.0 -> v2.1.0\r\n" + "*" * 71 + "\r\n"):
        assert expected in lines, expected
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


def test_device_in_dfu_mode_updated_without_commands(key_prefix, sleeps, firewall, devices, image_file,
                                                     caplog):
    caplog.set_level(logging.INFO)
    dev = devices(in_dfu=True, version="1.0.0")
    image = DfuDevice.image("3.0.0", 1024)
    u = VKLDFU(info(dev, True))
    r = u.processDFUInDFUMode(image_file("fw.bin", image))
    assert r.RetCode is RetCode.OK and str(r.RetData) == "v3.0.0"
    assert dev.version == "3.0.0"
    assert [c for c in dev.commands if "QUERY" not in c and c.strip()] == []
    assert "[DFU] Device already in DFU mode, transmitting image directly..." in dfu_lines(caplog)
    assert sleeps == [0.5] * 24 and "[DFU] Waiting 12s for device to flash and reboot..." in dfu_lines(caplog)


@pytest.mark.parametrize("fault, refuse, message", [
    (DfuFault.NONE, True, "Device connect failed"),
    (DfuFault.BAD_VERSION_REPLY, False, "Entering DFU mode failed at QUERY_FW_VERSION"),
    (DfuFault.IAP_REFUSED, False, "Entering DFU mode failed at IAPEnable 1: refused: ERROR"),
])
def test_update_mode_failures_end_with_none(sleeps, devices, caplog, fault, refuse, message):
    caplog.set_level(logging.INFO)
    dev = devices()
    dev.set_fault(fault)
    if refuse:
        dev.stop()
    u = VKLDFU(info(dev))
    assert u.setToDFUMode(list(CMD_LIST)) is None
    assert sleeps == []
    assert "SystemReboot \n" not in dev.commands
    assert any(m.startswith(message) for m in dfu_lines(caplog)), dfu_lines(caplog)
    # The service it made for itself stays for the next call.
    assert isinstance(u._VKLDFU__comm_serv, VKLCommService)


def test_silent_reboot_is_sent_once_and_is_no_failure(sleeps, devices):
    dev = devices()
    dev.set_fault(DfuFault.SILENT_REBOOT)
    u = VKLDFU(info(dev))
    assert str(u.setToDFUMode(list(CMD_LIST), 0)) == "v1.0.0"
    assert dev.commands.count("SystemReboot \n") == 1
    assert dev.wait_for_state(DfuState.DFU)


def test_update_mode_arguments(devices):
    dev = devices()
    u = VKLDFU(info(dev))
    for args, error in [((tuple(CMD_LIST),), TypeError), ((CMD_LIST, -1), ValueError),
                        ((CMD_LIST, float("inf")), ValueError), ((CMD_LIST, "8"), TypeError)]:
        with pytest.raises(error):
            u.setToDFUMode(*args)
    assert dev.commands == []
    for kwargs, error in [({"wait_s": -0.5}, ValueError), ({"wait_s": float("nan")}, ValueError),
                          ({"wait_s": "12"}, TypeError)]:
        with pytest.raises(error):
            u.waitAndVerify(**kwargs)


def test_empty_list_and_list_without_query(sleeps, devices):
    dev = devices()
    u = VKLDFU(info(dev))
    assert u.setToDFUMode([], 1) == ""
    assert u.setToDFUMode(["IAPEnable 1 \n\r"], 1) == ""
    assert sleeps == [1, 1]


@pytest.mark.parametrize("fault, block", [
    (TftpFault.ACK0, 1), (TftpFault.LOSE_ACK, 2), (TftpFault.DUPLICATE_ACK, 1),
    (TftpFault.FOREIGN_TID, 3),
])
def test_upload_survives_server_quirks(sleeps, firewall, devices, image_file, fault, block):
    dev = devices(in_dfu=True)
    dev.tftp.set_fault(fault, block)
    image = DfuDevice.image("2.0.0", 3000)
    u = VKLDFU(info(dev, True))
    assert u.checkDFUHeader(image_file("fw.bin", image)).RetCode is RetCode.OK
    assert u.transmit(True, 2).RetCode is RetCode.OK
    assert dev.tftp.wait_for_uploads(1)
    up = dev.tftp.uploads[0]
    assert up["data"] == image and up["complete"]
    if fault == TftpFault.FOREIGN_TID:
        assert up["foreign_errors"] == 1


def probe(os_name, output=None, status=0, fails=False):
    def run(argv, limit):
        if fails:
            return None
        return (status, output)
    return {"os_name": lambda: os_name, "os_release": lambda: 'ID=ubuntu\nPRETTY_NAME="Ubuntu 24.04"\n',
            "run": run}


@pytest.mark.parametrize("seams, check, hint", [
    (None, False, "Please check your firewall or network"),
    (probe("Plan9"), True, "Please check your firewall or network. "),
    (probe("Windows", "Public Profile Settings:\nState                                 ON\n"), True,
     "Please check your firewall or network. Detected firewall activated, "),
    (probe("Linux", "Status: active\nTo Action From\n22/tcp ALLOW Anywhere\n"), True,
     "Please check your firewall or network. Detected firewall activated, "),
    # A probe that cannot tell: a warning, the upload still goes, the hint as unprobed.
    (probe("Linux", fails=True), True, "Please check your firewall or network"),
    (probe("Darwin", "", status=1), True, "Please check your firewall or network"),
])
def test_failed_upload_banner_and_firewall_hint(sleeps, devices, image_file, caplog, seams, check, hint):
    caplog.set_level(logging.INFO)
    dev = devices(in_dfu=True)
    dev.tftp.set_fault(TftpFault.SILENT)
    _native._dfu_set_firewall_seams(**(seams or {"os_name": lambda: "Plan9"}))
    try:
        u = VKLDFU(info(dev, True))
        u.checkDFUHeader(image_file("fw.bin", b"abc" * 100))
        r = u.transmit(check, 0.3)
    finally:
        _native._dfu_set_firewall_seams()
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_DFU_TRANSMIT, failure_banner(hint))
    assert failure_banner(hint) in dfu_lines(caplog)
    # The request went out even when the probe failed, and was resent 4 times.
    assert len(dev.tftp.uploads) == 5
    if seams and (seams["run"]([], 0) is None or seams["run"]([], 0)[0]):
        assert any(r.levelno == logging.WARNING and r.getMessage().startswith("Firewall state unknown")
                   for r in caplog.records)


@pytest.mark.parametrize("fault", [TftpFault.ERROR_REPLY, TftpFault.ERROR_AFTER, TftpFault.STOP_AFTER])
def test_server_errors_fail_the_upload(sleeps, firewall, devices, image_file, fault):
    dev = devices(in_dfu=True)
    dev.tftp.set_fault(fault, 2)
    u = VKLDFU(info(dev, True))
    u.checkDFUHeader(image_file("fw.bin", b"abc" * 1000))
    r = u.transmit(False, 0.5)
    assert r.RetCode is RetCode.ERROR_DFU_TRANSMIT and r.RetMsg.startswith("\r\n" + "*" * 45)


def test_transfer_method_and_header_timeout(key_prefix, sleeps, firewall, devices, container, dfu_header,
                                            image_file, caplog):
    caplog.set_level(logging.INFO)
    dev = devices(in_dfu=True)
    u = VKLDFU(info(dev, True))
    u.checkDFUHeader(image_file("a.tbin", container(dfu_header(dfu_type="ARDUINO"), b"IMG")))
    r = u.transmit()
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_DFU_TYPE, "DFU type not support: ARDUINO")
    assert dev.tftp.uploads == []
    u.checkDFUHeader(image_file("b.tbin", container(dfu_header(dfu_type=0, transmit_timeout=20), b"IMG")))
    assert u.transmit(True, 5).RetCode is RetCode.OK
    lines = dfu_lines(caplog)
    assert lines.index("Update transmission timeout to 20s") < lines.index(
        "TFTP transmission start with timeout: 20.0s")
    with pytest.raises(TypeError):
        u.transmit(True, "14")
    with pytest.raises(ValueError):
        u.transmit(True, float("nan"))


@pytest.mark.parametrize("fault, expect", [
    (DfuFault.OLD_VERSION_BACK,
     "[DFU] Post DFU verification failed: the device reports v1.0.0, the image carries v2.0.0"),
    (DfuFault.NEVER_BACK, "[DFU] Post DFU verification failed, could not reconnect to device"),
])
def test_verification_failures(key_prefix, sleeps, firewall, devices, container, dfu_header,
                               image_file, fault, expect):
    dev = devices(in_dfu=True)
    dev.set_fault(fault)
    u = VKLDFU(info(dev, True))
    img = image_file("fw.tbin", container(dfu_header("2.0.0"), DfuDevice.image("2.0.0", 600)))
    r = u.processDFUInDFUMode(img, "v1.0.0")
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.ERROR, expect, None)
    if fault == DfuFault.NEVER_BACK:
        assert sleeps[-3:] == [2, 2, 2]


def test_process_in_dfu_mode_refusals(key_prefix, sleeps, devices, container, dfu_header, image_file):
    dev = devices()
    r = VKLDFU(info(dev, False)).processDFUInDFUMode("/nonexistent.bin")
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR, "[DFU] Device is not in DFU mode")
    bad = image_file("fw.tbin", container(dfu_header(dev_type=9), b"IMG"))
    r = VKLDFU(info(dev, True)).processDFUInDFUMode(bad)
    assert r.RetCode is RetCode.ERROR_DFU_HEADER
    assert dev.tftp.uploads == []


def test_transmit_releases_the_interpreter(sleeps, firewall, devices, image_file):
    dev = devices(in_dfu=True)
    dev.tftp.set_fault(TftpFault.SILENT)
    u = VKLDFU(info(dev, True))
    u.checkDFUHeader(image_file("fw.bin", b"x" * 10))
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        assert u.transmit(False, 0.5).RetCode is RetCode.ERROR_DFU_TRANSMIT
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 5
