"""Driver classes and doubles for the service tests (their fixtures are in
service/conftest.py).

The drivers are registered in the device-class registry for the tests that need them, in
place of the real drivers; they talk to simulated devices through the connection the
service gives them. They live in a module of their own so that a fresh process can import
them when it restores a serialised service."""

import contextlib

from qrncore.VKLCommService import DevScanner
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType, ScanMode, _RspType
from qrncore.vkldev.device import Device, DevInitState, VKLDevType, registerDevClass
from qrncore.vkldev.device import unregisterDevClass

LAN_TYPE = VKLDevType.DEV_UD_52K.value  # any type served over LAN
PD_TYPE = VKLDevType.DEV_PD_COMPORT.value
USB_TYPE = VKLDevType.DEV_LXM_USB.value


class SimDriver(Device):
    """Start-up asks the device who it is over the connection; `script` decides the
    start-up outcome per attempt ("ok", "fail", "raise")."""

    startup_command = "IDN?\r\n"
    startup_rsp = _RspType.RSP_STRING
    script = []
    constructed = 0

    def __init__(self, sn, address, devtype, connection):
        super().__init__(sn, address, devtype, connection)
        type(self).constructed += 1
        self.started = []

    def _instanceInit(self, is_custom_calibration=False):
        self.started.append(is_custom_calibration)
        outcome = type(self).script.pop(0) if type(self).script else "ok"
        if outcome == "raise":
            raise RuntimeError("start-up exploded")
        reply = self.connection.sendCmd(self.startup_command, self.startup_rsp)
        if outcome == "fail":
            return RetType(RetCode.ERROR_DEV_NOT_INIT, "start-up failed")
        if reply.RetCode is RetCode.OK:
            self._dev_state = DevInitState.ST_INIT_OK
        return reply

    def ask(self, cmd, rsp=_RspType.RSP_STRING):
        return self.connection.sendCmd(cmd, rsp)

    def echo(self, *args, **kwargs):
        return args, kwargs

    def same(self, value):
        return value

    def boom(self):
        raise RuntimeError("operation exploded")

    plain_value = 5


class SerialDriver(SimDriver):
    startup_command = '{"CmdId": 1}'
    startup_rsp = _RspType.RSP_INT


class UsbDriver(SimDriver):
    startup_command = b"\x20\x10\x00\x00"
    startup_rsp = _RspType.RSP_LIST


class BrokenDriver(Device):
    def __init__(self, *args):
        raise RuntimeError("constructor exploded")


class FakeScanner(DevScanner):
    """A scanner double: the facade's handling of records is under test, not discovery."""

    def __init__(self, records=(), code=RetCode.OK, msg=None):
        super().__init__()
        self.set(records, code, msg)

    def set(self, records=(), code=RetCode.OK, msg=None):
        self.result = RetType(code, msg, list(records))

    def scan(self, scanMode=ScanMode.SCAN_NORMAL):
        return self.result


class NoLogging:
    """Stands in for VKLLogging in-process: its set-up is process-wide and applied once,
    so it is tested in fresh processes."""

    calls = []

    def applyLogger(self, config=None):
        NoLogging.calls.append(config)
        return False




@contextlib.contextmanager
def registered(entries):
    """Driver classes by device type for the duration, the previous entries restored."""
    old = {t: registerDevClass(t, cls) for t, cls in entries.items()}
    try:
        yield
    finally:
        for t, entry in old.items():
            if entry is None:
                unregisterDevClass(t)
            else:
                registerDevClass(t, *entry)




class WebHost:
    """The web back end's transport callback: records every command, answers OK."""

    def __init__(self):
        self.calls = []

    def __call__(self, sn, cmd, rsp):
        self.calls.append((sn, cmd, rsp))
        return RetType(data="web-reply")


def lines(caplog, logger="QRNCoreService", level=None):
    return [r.getMessage().split("\n")[0] for r in caplog.records
            if r.name == logger and (level is None or r.levelno == level)]
