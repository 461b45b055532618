"""A log handler on "Comm" that calls the same device while the device's exchange is under
way, over each real transport: the outer call keeps its own reply, the nested call is
refused at once and sends nothing, and nothing hangs. Each case runs in a fresh process
with a time-out, so a hang fails the case instead of stopping the suite."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import qrncore

HELPERS_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFUSED = ["ERROR_SEND_CMD", "Exchange already in progress on this thread, nothing sent", None]

# The set-up of each transport: the device, its serial number, address and type, the outer and the nested
# command (command, reply type, reply data) and what the device has received so far.
TRANSPORTS = {
    "tcp": """
        device = sim.TcpDevice()
        device.start()
        # An empty line comes first: the exchange logs between its write and its re-read.
        device.set_reply("IDN?", sim.TcpReply.text("SIM-TCP,1.0").with_empty_first(1))
        device.set_reply("STATUS?", sim.TcpReply.text("IDLE"))
        sn, address, devtype = "T1", device.address, LAN_TYPE
        outer = ("IDN?", _RspType.RSP_STRING, "SIM-TCP,1.0")
        nested = ("STATUS?", _RspType.RSP_STRING, "IDLE")
        received = lambda: [c.decode().strip() for c in device.commands]
        clear = device.clear_commands
        """,
    "serial": """
        device = sim.SerialDevice()
        device.start()
        device.set_reply('{"CmdId": 1}', '{"RetCode": 0, "RetData": [7]}')
        device.set_reply('{"CmdId": 2}', '{"RetCode": 0, "RetData": [9]}')
        sn, address, devtype = "P1", device.path, PD_TYPE
        outer = ('{"CmdId": 1}', _RspType.RSP_INT, 7)
        nested = ('{"CmdId": 2}', _RspType.RSP_INT, 9)
        received = lambda: list(device.commands)
        clear = device.clear_records
        """,
    "usb": """
        device = sim.UsbBridgeStandin()
        device.reset()
        device.add_device("A1B2", "LXM-0952", 4113)
        device.set_reply("A1B2", 0x1020, b"\\x12\\x34")
        device.set_reply("A1B2", 0x1030, b"\\x56\\x78")
        _native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
        sn, address, devtype = "A1B2-0952", "4113", USB_TYPE
        outer = (b"\\x20\\x10\\x00\\x00", _RspType.RSP_LIST, [0x12, 0x34])
        nested = (b"\\x30\\x10\\x00\\x00", _RspType.RSP_LIST, [0x56, 0x78])
        # Write frames only (a query writes its code alone), not the read requests.
        received = lambda: [tx.hex() for tx, _ in device.transfers("A1B2")
                            if not tx.startswith(b"\\x00\\x2f")]
        clear = lambda: device.clear_transfers("A1B2")
        """,
}

SCENARIO = """
import json, logging
import qrncore.QRNCoreService as facade
from qrncore import _native, sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLCommService import VKLCommService
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import _RspType
from helpers.service import (LAN_TYPE, PD_TYPE, USB_TYPE, FakeScanner, NoLogging,
                             SerialDriver, SimDriver, UsbDriver, registered)

facade.VKLLogging = NoLogging
facade.VKLCommService = lambda: VKLCommService._with_scanners(
    lan=FakeScanner(), comport=FakeScanner(), usb=FakeScanner())
{transport}

def record(ret):
    if isinstance(ret, bool):
        return ret
    return [ret.RetCode.name, ret.RetMsg, ret.RetData]

svc = QRNCoreService()
with registered({{LAN_TYPE: SimDriver, PD_TYPE: SerialDriver, USB_TYPE: UsbDriver}}):
    assert svc.initDev(sn, address, devtype).RetCode is RetCode.OK
    conn = svc._QRNCoreService__deviceList[sn].connection
    actions = {{
        "send": lambda: svc._sendCMD(sn, *nested[:2]),
        "close": conn.closeConnection,
        "open": conn.initConnection,
    }}
    calls = []
    depth = [0]

    class CallsTheDevice(logging.Handler):
        # Not guarded against its own nested lines: a refusal that logged would recurse.
        def emit(self, rec):
            if depth[0]:
                calls.append("nested line")
                return
            depth[0] += 1
            try:
                calls.append(record(actions["{action}"]()))
            finally:
                depth[0] -= 1

    comm = logging.getLogger("Comm")
    comm.setLevel(logging.DEBUG)
    handler = CallsTheDevice()
    clear()
    comm.addHandler(handler)
    ret = svc._sendCMD(sn, *outer[:2])
    comm.removeHandler(handler)
    during = received()
    clear()
    after = svc._sendCMD(sn, *nested[:2])
    print(json.dumps({{"outer": record(ret), "calls": calls, "during": during,
                      "after": record(after), "after_sent": received(),
                      "want": [outer[2], nested[2]]}}))
    conn.closeConnection()
    if hasattr(device, "stop"):
        device.stop()
"""


def run_case(transport, action, cwd):
    code = SCENARIO.format(transport=textwrap.dedent(TRANSPORTS[transport]), action=action)
    package_root = os.path.dirname(os.path.dirname(qrncore.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HELPERS_ROOT, package_root]))
    try:
        done = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env,
                              capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        done = None
    if done is None:
        pytest.fail(f"{transport}: a call from a Comm log handler hung the device")
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("transport", ["tcp", "serial", "usb"])
@pytest.mark.parametrize("action, refusal", [
    ("send", REFUSED),  # the same device again, through the service
    ("close", False),
    ("open", False),
])
def test_a_call_from_a_comm_log_handler_is_refused(tmp_path, transport, action, refusal):
    got = run_case(transport, action, tmp_path)
    own, other = got["want"]
    assert got["outer"] == ["OK", None, own]
    # Called on the outer exchange's lines, refused each time, never logging itself.
    assert got["calls"] and all(c == refusal for c in got["calls"])
    # The device got the outer command once and nothing of the refused calls.
    assert len(got["during"]) == 1
    # The connection is whole afterwards.
    assert got["after"] == ["OK", None, other] and len(got["after_sent"]) == 1
