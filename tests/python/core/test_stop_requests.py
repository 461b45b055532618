"""A request to stop (KeyboardInterrupt, SystemExit: no Exception) raised by Python code that
the library runs reaches the caller of the library's operation as itself, the same object with
its trace, never as a result, another error or a log line; the library is left as its failure
path there leaves it, and the next call works. An Exception raised at the same place still
gives the result or error it gave before.

Each site runs in a child program of its own: a KeyboardInterrupt that went astray would end
the test run itself."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers.child_link import LINK

PREAMBLE = '''
import json, logging, os, sys, threading, time, traceback
from qrncore import sim
from qrncore.VKLCommService import _TCPConn
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType

armed = []

def fire():
    """Raises the armed error once: the host code of each site calls it."""
    if armed:
        raise armed.pop()

class Failure(RuntimeError):
    pass

class Capture(logging.Handler):
    """Every line logged anywhere, with the error it carries."""
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []
    def emit(self, record):
        self.lines.append(" ".join(str(part) for part in (
            record.getMessage(), record.exc_text or "",
            record.exc_info[1] if record.exc_info else "")))

capture = Capture()
logging.getLogger().addHandler(capture)
logging.getLogger().setLevel(logging.DEBUG)

def box_link(box):
    """A connection written in Python to `box` whose every call first runs fire()."""
    link = Link(box)
    link.before = fire
    assert link.initConnection()
    return link

state = lambda: None
''' + LINK

RUN = '''
again = globals().get("again", operation)

def code(r):
    return r.RetCode.name if isinstance(r, RetType) else type(r).__name__

again()  # each case starts where a call that went well leaves things
outcomes = []
for error in (KeyboardInterrupt("stop"), SystemExit(3), Failure("control")):
    capture.lines.clear()
    armed.append(error)
    try:
        out = {"kind": "result", "code": code(operation())}
    except BaseException as raised:
        out = {"kind": "raised", "type": type(raised).__name__, "same": raised is error,
               "traced": "in fire" in "".join(traceback.format_tb(raised.__traceback__))}
    out["fired"] = not armed
    armed.clear()
    out["logged"] = [line for line in capture.lines if type(error).__name__ in line]
    out["state"] = repr(state())
    out["next"] = code(again())
    outcomes.append(out)
print(json.dumps(outcomes))
'''

# Set-ups that more than one site shares.
CONVERTER = '''
from qrncore.vkldev.DevMixcube import Mixcube
box = sim.ConverterBox(sn="MXC-0001"); box.start()
Mixcube._set_default_wait_hooks(lambda s: None)
link = box_link(box)
link.before = None
def raising(*args):
    fire()
    return getattr(link.inner, "{method}")(*args)
link.{method} = raising
operation = lambda: Mixcube(box.sn, box.address, 20, link).queryFWVer()
'''

KITS = '''
from qrncore.VKLUtils import _Utils
from qrncore.vkldev.VKLTableManager import AAKitTableManager
os.makedirs("files"); _Utils._initRoot(".", "files", "log")
kits = AAKitTableManager(12, 4, support_dev=[12], is_web_mode=True)
KIT = dict(spacing=[5, 5], steeringH=[-60, 60], steeringV=[-60, 60], offsetTx=[0, 1, 2, 3],
           offsetRx=[0, 0, 0, 0])
assert kits.setAAKitInfo(kitName="K", **KIT).RetCode is RetCode.OK
def callback(**kw):
    fire()
    return RetType()
state = lambda: (kits.getAAKitList().RetData, kits.getAAKitInfo("K").RetData, os.listdir("files"))
'''

BEAMS = '''
from qrncore import _native
from qrncore.VKLUtils import _Utils
from qrncore.vkldev.VKLTableManager import BeamPatternTableManager
os.makedirs("files"); _Utils._initRoot(".", "files", "log")
RANGES = ({"TX": [-10, 5], "RX": [-12, 6]}, [[[-6.5, 10.0]] * 4, [[-5.0, 10.0]] * 4],
          [[3.5] * 4, [3.5] * 4])
def check_beam(mode, gain_db, theta, phi, polar):
    fire()
    return RetType(data=(gain_db, theta, phi % 360))
beams = BeamPatternTableManager("SN123", 7, 64, lambda: (4, 1, 4),
                                [check_beam, lambda *a: RetType()])
beams._updateFreq(28.0, *RANGES)
beams._load(28.0)
'''

SITES = {
    # The web callback, through the service in web mode.
    "web-callback": ("result", '''
from qrncore.QRNCoreService import QRNCoreService
box = sim.DualBeamformerBox(sn="DUO-0001"); box.start()
link = _TCPConn(box.address); assert link.initConnection()
def web(sn, cmd, rsp):
    fire()
    return link.sendCmd(cmd, rsp)
svc = QRNCoreService(web, "client-1", working_root=".")
assert svc.initDev("DUO-0001", box.address, 40).RetCode is RetCode.OK
operation = lambda: svc.getRFFreq("DUO-0001")
'''),
    # A DevConnection subclass written in Python.
    "python-connection": ("result", '''
from qrncore.vkldev.DevWavixDuo import WavixDuo
box = sim.DualBeamformerBox(sn="DUO-0001"); box.start()
operation = WavixDuo(box.sn, box.address, 40, box_link(box)).getRFFreq
'''),
    # An object with no base class that has sendCmd.
    "duck-connection": ("result", '''
from qrncore.vkldev.DevWavixDuo import WavixDuo
box = sim.DualBeamformerBox(sn="DUO-0001"); box.start()
class Duck:
    def __init__(self):
        self.inner = _TCPConn(box.address); assert self.inner.initConnection()
    def sendCmd(self, cmd, rspType, user_delay=None):
        fire()
        return self.inner.sendCmd(cmd, rspType)
operation = WavixDuo(box.sn, box.address, 40, Duck()).getRFFreq
'''),
    # The connection methods a converter driver calls by name: its construction closes and
    # reopens the link.
    "converter-close": ("raised", CONVERTER.format(method="closeConnection")),
    "converter-init": ("raised", CONVERTER.format(method="initConnection")),
    # A driver's method that a Python subclass overrides.
    "driver-override": ("result", '''
from qrncore.VKLPublic import RFMode
from helpers.wavix import Box
box = sim.BeamformerBox(sn="WAVIX-0001"); box.start()
class SlotBox(Box):
    def _convertDictToList(self, slots):
        fire()
        return sum(1 << (s - 1) for s in slots)
conn = _TCPConn(box.address, 5025); assert conn.initConnection()
dev = SlotBox(box.sn, box.address, 5, conn)
state = lambda: dev.getRFMode().RetData
operation = lambda: dev.setRFMode(RFMode.RX, [1, 3])
'''),
    # An operation that changes the caller's lists in place: they come back as a failure of
    # the store leaves them, with the phases corrected so far.
    "in-out-list": ("result", '''
import copy
from qrncore.VKLUtils import _Utils
from qrncore.vkldev.DevWavix import _ICMode
from helpers.wavix import KIT_TYPE as KIT, Box
os.makedirs("files"); _Utils._initRoot(".", "files", "log")
box = sim.BeamformerBox(sn="WAVIX-0001"); box.start()
box.write_tables("files", ["28"], KIT.value)
class StoreLink(Link):
    def sendCmd(self, cmd, rsp_type=None, user_delay=0.01):
        if "BEAM_PATTERN_STORE_TDBS" in str(cmd):
            fire()
        return self.inner.sendCmd(cmd, rsp_type, user_delay)
link = StoreLink(box); assert link.initConnection()
dev = Box(box.sn, box.address, KIT.value, link)
assert dev._instanceInit().RetCode is RetCode.OK
dev.getAAKitList()
assert dev.selectAAKit("ARRAY4_28").RetCode is RetCode.OK
assert dev.setOperatingFreq(28).RetCode is RetCode.OK
given = []
def operation():
    cfg = copy.deepcopy(dev._ui_config["TX"])
    cfg["PHASE"][0][0] = [200 + 10 * h + 2.5 for h in range(4)]
    given[:] = [cfg]
    return dev._setDeviceControl(_ICMode.TX, 3, given)
state = lambda: given[0]["PHASE"][0][0]
'''),
    # The text of a reply's data, read while the core logs the exchange.
    "reply-text": ("raised", '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
box = sim.BeamformerBox.preset(5, sn="WAVIX-0001"); box.start()
class Odd:
    def __repr__(self):
        fire()
        return "odd"
link = box_link(box)
link.before = None
link.reply = lambda: RetType(RetCode.OK, "", Odd())
operation = WavixLite28A(box.sn, box.address, 5, link).queryFWVer
'''),
    # The pause of a USB exchange.
    "usb-pause": ("result", '''
from qrncore import _native
from qrncore.VKLCommService import _USBConn
from qrncore.VKLUtils import _RspType
standin = sim.UsbBridgeStandin(); standin.reset()
standin.add_device("A1B2", "LXM-0952", 4113)
_native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
conn = _USBConn("A1B2-0952")
conn._set_pause_hook(lambda s: fire())
assert conn.initConnection() is True
operation = lambda: conn.sendCmd(b"\\x20\\x10\\x00\\x00", _RspType.RSP_INT)
'''),
    # The kit table's web callbacks: the table and the files stay as they were.
    "kit-save": ("result", KITS + '''
operation = lambda: kits.saveAAKitFile("K", callback)
'''),
    "kit-delete": ("result", KITS + '''
operation = lambda: kits.deleteAAKitInfo("K", callback)
def again():
    r = operation()
    assert kits.getAAKitList().RetData == []
    kits.setAAKitInfo(kitName="K", **KIT)
    return r
'''),
    # The beam table: the web back end's callback and the driver's beam check.
    "beam-callback": ("raised", BEAMS + '''
from qrncore.vkldev.VKLTableManager import BTModeFilter
STEER = {"beam_description": "s", "beam_type": 0,
         "beam_config": {"db": 2.0, "theta": 0, "phi": 0}}
def table(**kw):
    fire()
    return RetType(data={"TX": {"5": STEER}, "RX": {}})
state = lambda: beams._getBatchBeamPattern().RetData
operation = lambda: beams._getBatchBeamPattern(BTModeFilter.TX, table)
'''),
    "beam-check": ("result", BEAMS + '''
TX, BEAM = _native.RFMode.TX, _native.BeamType.BEAM
state = lambda: beams.getBeamPattern(TX, 1).RetData
operation = lambda: beams.setBeamPattern(TX, 1, BEAM, {"db": 1, "theta": 0, "phi": 0})
'''),
    # The calibration table's board layout, asked as the table is made.
    "cali-layout": ("raised", '''
from qrncore.vkldev.VKLTableManager import CalibrationTableManager
def layout():
    fire()
    return (1, 1, 4)
def operation():
    CalibrationTableManager("ANY", 28, layout, support_polar=True)
    return RetType()
'''),
    # A handler of the core's own lines: the operation ends, then the request is raised.
    "log-handler": ("result", '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
box = sim.BeamformerBox.preset(5, sn="WAVIX-0001"); box.start()
class Raising(logging.Handler):
    def emit(self, record):
        fire()
logging.getLogger("Device").addHandler(Raising())
conn = _TCPConn(box.address, 5025); assert conn.initConnection()
operation = WavixLite28A(box.sn, box.address, 5, conn).queryFWVer
'''),
    # A logger class asked whether a level of the core's lines is on.
    "logger-asked": ("result", '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
class Asking(logging.Logger):
    def isEnabledFor(self, level):
        fire()
        return super().isEnabledFor(level)
logging.setLoggerClass(Asking)
box = sim.BeamformerBox.preset(5, sn="WAVIX-0001"); box.start()
conn = _TCPConn(box.address, 5025); assert conn.initConnection()
operation = WavixLite28A(box.sn, box.address, 5, conn).queryFWVer
'''),
    # A handler of the service's own lines, logged by the service's core.
    "service-log-handler": ("result", '''
from qrncore.QRNCoreService import QRNCoreService
svc = QRNCoreService(working_root=".")
class Raising(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "Directories updated:":
            fire()
logging.getLogger("QRNCoreService").addHandler(Raising())
operation = lambda: svc.setRootDirectory(".")
'''),
}


def run_child(script, cwd, timeout=90):
    env = dict(os.environ)
    env.pop("QRNCORE_LAN_LOOPBACK", None)
    # The tests' helpers, for the children too.
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), here]))
    return subprocess.run([sys.executable, "-c", script], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("site", list(SITES))
def test_a_request_to_stop_reaches_the_caller_as_itself_and_the_next_call_works(site, tmp_path):
    control, code = SITES[site]
    p = run_child(PREAMBLE + textwrap.dedent(code) + RUN, tmp_path)
    assert p.returncode == 0, p.stderr
    stop, exit_, failure = json.loads(p.stdout.splitlines()[-1])
    for out, name in ((stop, "KeyboardInterrupt"), (exit_, "SystemExit")):
        assert out["fired"], "the host code was never reached"
        assert (out["kind"], out.get("type"), out.get("same"), out.get("traced")) == (
            "raised", name, True, True), out
        assert out["logged"] == [] and out["next"] == "OK", out
        # Left as the failure path there leaves it.
        assert out["state"] == failure["state"]
    # An Exception at the same place: what it gave before.
    assert failure["fired"] and failure["kind"] == control, failure
    assert failure["next"] == "OK", failure


WEB_LOOP = '''
import sys, time
from qrncore import sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLCommService import _TCPConn
from qrncore.VKLPublic import RetCode
box = sim.DualBeamformerBox(sn="DUO-0001"); box.start()
link = _TCPConn(box.address); assert link.initConnection()
def agent(sn, cmd, rsp):
    time.sleep(0.05)  # a remote agent's round trip
    return link.sendCmd(cmd, rsp)
svc = QRNCoreService(agent, "client-1", working_root=".")
assert svc.initDev("DUO-0001", box.address, 40).RetCode is RetCode.OK
polls = 0
try:
    while True:
        r = svc.getRFFreq("DUO-0001")
        if r.RetCode is not RetCode.OK:
            print("failed result:", r.RetMsg, flush=True)
        polls += 1
        if polls == 3:
            print("polling", flush=True)
except KeyboardInterrupt:
    print("stopped", flush=True)
    sys.exit(0)
'''


def test_one_ctrl_c_stops_a_web_mode_polling_loop(tmp_path):
    env = dict(os.environ)
    env.pop("QRNCORE_LAN_LOOPBACK", None)
    p = subprocess.Popen([sys.executable, "-c", WEB_LOOP], cwd=tmp_path, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "polling\n"
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert (p.returncode, out, err) == (0, "stopped\n", "")


def test_sys_exit_in_a_python_connection_ends_the_program_with_its_status(tmp_path):
    script = PREAMBLE + textwrap.dedent('''
    from qrncore.vkldev.DevWavixDuo import WavixDuo
    box = sim.DualBeamformerBox(sn="DUO-0001"); box.start()
    dev = WavixDuo(box.sn, box.address, 40, box_link(box))
    dev.connection.before = lambda: sys.exit(3)
    dev.getRFFreq()
    print("went on")
    ''')
    p = run_child(script, tmp_path)
    assert (p.returncode, p.stdout, p.stderr) == (3, "", "")
