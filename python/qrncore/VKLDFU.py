"""Firmware update of LAN devices: the update object, the firewall probe and the command
line (``python -m qrncore.VKLDFU`` or ``qrncore-dfu``).

The 8-digit key prefix of ".tbin" containers comes from the environment variable
``QRNCORE_DFU_KEY_PREFIX``; ``set_key_prefix`` overrides it for the process."""

import argparse
import enum
import logging
import sys

from . import _native
from ._native import VKLDFU, _TCPConn
from .VKLCommService import VKLCommService
from .VKLLogging import _Formatter
from .VKLPublic import DevInterface, RetCode
from .VKLUtils import VER, RetType
from .VKLUtils import _RspType as RspType

__all__ = ["VKLDFU", "getCurrentFirewall"]

KEY_PREFIX_ENV = "QRNCORE_DFU_KEY_PREFIX"
LOG_FORMAT = "%(asctime)s - %(name)s [%(levelname)s] %(message)s"

# Applies only to a process that configured no logging of its own. Its lines reach a strict
# standard output too: text that was not UTF-8 is written escaped.
_console = logging.StreamHandler(sys.stdout)
_console.setFormatter(_Formatter(LOG_FORMAT))
logging.basicConfig(level=logging.INFO, handlers=[_console])
logger = logging.getLogger("DFU")

CMD_LIST = ["QUERY_FW_VERSION \n\r", "IAPEnable 1 \n\r", "SystemReboot \n\r"]
SUCCESS_FRAME = "\r\n" + "*" * 71 + "\r\n"


class _DFU_TYPE(enum.Enum):
    """Transfer method of an image."""

    STM_TFTP = 0
    ARDUINO = 1

    def __str__(self):
        return self.name


class _DFU_HEADER(enum.Enum):
    """Keys of a container's JSON header; the text form is the key."""

    VER = 0
    DEV_TYPE = 1
    FW_VER = 2
    DFU_TYPE = 3
    HW_VER_MIN = 4
    HW_VER_MAX = 5
    LOADER_VER_MIN = 6
    LOADER_VER_MAX = 7
    REBOOT_TIME = 8
    UPDATE_TIME = 9
    TRANSMIT_TIMEOUT = 10

    def __str__(self):
        return self.name.lower()


_DFUH = _DFU_HEADER


def set_key_prefix(prefix):
    """Overrides the key prefix of the environment for this process (None: the
    environment decides). The value is never logged."""
    if prefix is not None and not isinstance(prefix, str):
        raise TypeError("the key prefix must be a str or None")
    _native._dfu_set_key_prefix(prefix)


def set_sleeper(fn):
    """Every wait of the update calls fn(seconds) instead of sleeping (None: sleep)."""
    _native._dfu_set_sleeper(fn)


def set_tftp_port(port):
    """The devices' TFTP port (69)."""
    _native._dfu_set_tftp_port(port)


def getCurrentFirewall(address="127.0.0.1"):
    """{"firewall": bool} ({"private", "public"} on Windows) for the local host. Raises
    OSError when the query cannot be run or fails."""
    return _native._dfu_getCurrentFirewall(address)


def __parseScanedResult(dev_list):
    """Normalises the records of `dev_list` in place; returns {sn: (address, type, in_dfu)}."""
    entries = _native._dfu_parse_scan(dev_list)
    return {sn: (addr, t, dfu) for sn, addr, t, dfu, _ in entries}


def __findTargetDevice(target_sn, target_ip):
    """Scans the LAN and chooses one device: the device record, or None (logged)."""
    ret = VKLCommService().scanDevices()
    records = list(ret.RetData or [])
    if ret.RetCode is not RetCode.OK:
        if records:
            logger.warning("There is some errors while scanning but still found devices in another interface")
        else:
            logger.info("[DFU] failed due to scanned empty list, please check your device or network")
        raise _ScanFailed()
    entries = _native._dfu_parse_scan(records)
    logger.info("Start DFU scan/checking")
    for sn, addr, t, dfu, _ in entries:
        print(f"SN:{sn}, info:({addr!r}, {t}, {dfu})")
    chosen, why = _native._dfu_choose_target(entries, target_sn, target_ip)
    if chosen is None:
        # The reason on a line of its own: the line after it is matched as it stands.
        logger.error("%s", why)
        logger.error("Can not find device to DFU")
        return None
    sn, addr, t, dfu, how = chosen
    print(f"Found SN: {sn}" if how == "sn" else f"Found IP: {addr}")
    return {"sn": sn, "address": addr, "dev_type": t, "in_dfu": bool(dfu)}


class _ScanFailed(Exception):
    pass


def __postDFUCheck(target_ip, ver, wait_s=10, expected=None):
    """Waits, then asks the device for its version: True when it answers with a version
    (equal to `expected` when given)."""
    return _native._dfu_post_check(target_ip, ver, wait_s, expected)


_findTargetDevice = __findTargetDevice
_postDFUCheck = __postDFUCheck
_parseScanedResult = __parseScanedResult


def _parser():
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--dfu", help="DFU mode: image path or url")
    parser = argparse.ArgumentParser(prog="qrncore-dfu", parents=[parent],
                                     description="Update the firmware of a LAN device.")
    parser.add_argument("--sn", help="The SN to DFU")
    parser.add_argument("--ip", help="The IP Address to DFU")
    return parser


def _flush_logs():
    for h in logging.getLogger().handlers:
        try:
            h.flush()
        except Exception:  # a broken handler must not change the exit status
            pass


def main(argv=None):
    """Runs the command line; returns the exit status: 0, 255 for every failure, and
    argparse's own (2) for an argument it refuses."""
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return _run(parser, argv, args)
    finally:
        _flush_logs()


def _run(parser, argv, args):
    # An option and its value are two words: an even count means one was joined or lost.
    if (len(argv) + 1) % 2 == 0:
        parser.print_help(sys.stdout)
        _pause(1)
        return 255
    # What can be checked without the device is checked before the LAN is scanned; a
    # failure is logged in one line. A URL image is downloaded here, once.
    if not args.dfu:
        logger.error("No image given: use --dfu with a path or URL")
        return 255
    checked, body = _native._dfu_precheck_image(args.dfu)
    if checked.RetCode is not RetCode.OK:
        return 255
    try:
        info = __findTargetDevice(args.sn, args.ip)
    except _ScanFailed:
        return 255
    if info is None:
        return 255
    instance = VKLDFU(info)
    if body is None:
        checked = instance.checkDFUHeader(args.dfu)
    else:
        checked = instance._checkDFUHeaderFetched(args.dfu, body)
    if checked.RetCode is not RetCode.OK:
        logger.error("Invalid DFU header")
        return 255
    ori_ver = ""
    if info["in_dfu"]:
        logger.info("Device already in DFU mode")
    else:
        ori_ver = instance.setToDFUMode(CMD_LIST)
        if ori_ver is None:
            logger.error("Entering DFU mode failed")
            return 255
    if instance.transmit().RetCode is not RetCode.OK:
        logger.error("DFU transmission failed")
        return 255
    header = instance._dfu_struct.get("header")
    wait = 10
    if header and header.get("update_time") is not None:
        wait = int(header["update_time"])
    if not __postDFUCheck(info["address"], ori_ver, wait, instance._expected_version):
        logger.error("Post DFU check failed")
        return 255
    logger.info(SUCCESS_FRAME + "DFU processing succeeded" + SUCCESS_FRAME)
    return 0


def _pause(seconds):
    _native._dfu_pause(seconds)


if __name__ == "__main__":
    sys.exit(main())
