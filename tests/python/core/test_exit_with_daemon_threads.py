"""A program ends with its own exit status and nothing on stderr, whatever its daemon
threads are doing inside the library at that moment: polling through the service or a
driver, waiting on a slow reply or for a device, scanning, on TCP, serial or USB, or in
the service's error paths, which keep the GIL and call Python (logging, the result), or in
Python code the library runs that goes on past the last exit step's wait, in any form: a
call (a connection written in Python, a web callback, a log handler), a look-up (a logger
class's isEnabledFor), a filter or an error's own text while the library handles that
error, the text or the finalizer of a reply's data, or the finalizer of a result that plain
Python code drops, in no library call. Nor does it hang where such a thread
holds a Python lock that a later exit step takes (logging's handler locks, a lock of the
program's own exit function). A program that runs or clears its exit functions itself goes
on with every thread, and its real exit is still covered.

Each case is a child process that starts its threads, lets them get inside the library and
returns from its main thread; it runs several times at once, since what a daemon thread is
doing when the interpreter ends differs from run to run."""

import os
import subprocess
import sys
import textwrap

import pytest

from helpers.child_link import LINK
from qrncore.sim import BeamformerBox

RUNS = 4
TYPE = 5  # DEV_WAVIX_LITE_28A

PREAMBLE = '''
import logging, os, sys, threading, time
from qrncore import _native, sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLPublic import DevInterface, RetCode

def forever(call):
    while True:
        call()

def threads(call, n=4):
    for _ in range(n):
        threading.Thread(target=forever, args=(call,), daemon=True).start()

def box_service(box):
    """A service with the simulated box `box` initialised in it (tables written here)."""
    svc = QRNCoreService(working_root=".")
    box.write_tables(svc.getRootDirectory().RetData["files_dir"], ["28"], box.dev_type)
    ret = svc.initDev(box.sn, box.address, box.dev_type)
    assert ret.RetCode is RetCode.OK, ret
    return svc

class Ask(logging.Handler):
    """A log handler that calls the library from inside emit, holding its lock."""
    def __init__(self, call):
        super().__init__()
        self.call = call
    def emit(self, record):
        self.call()

def asking_logger(call):
    log = logging.getLogger("app")
    log.propagate = False
    log.addHandler(Ask(call))
    return log

def sleep_off_main(inside, seconds=2):
    """Sleeps `seconds` on a thread other than the main one, setting the event `inside`
    first, which tells that a thread is in that sleep."""
    if threading.current_thread() is not threading.main_thread():
        inside.set()
        time.sleep(seconds)

def sleepy_handler(name):
    """A handler on logger `name` that sleeps 2 s on each line of a thread other than the
    main one; the event it answers tells that a thread is in that sleep."""
    inside = threading.Event()
    class Sleepy(logging.Handler):
        # Outside the handler's lock, which logging's exit step would wait for.
        def handle(self, record):
            sleep_off_main(inside)
    log = logging.getLogger(name)
    log.setLevel(logging.DEBUG)
    log.addHandler(Sleepy())
    return inside

class SlowEnd:
    """A clean-up that takes its time while the interpreter ends, so that a daemon thread
    comes back from the library meanwhile."""
    def __init__(self, seconds):
        self.seconds = seconds
    def __del__(self, sleep=time.sleep):
        sleep(self.seconds)

def slow_end(seconds):
    # Held by a module of its own: the modules are cleared as the interpreter ends (the
    # main module's globals are not, while daemon threads run its functions).
    import types
    sys.modules["slow_end"] = types.ModuleType("slow_end")
    sys.modules["slow_end"].end = SlowEnd(seconds)

def in_process_box():
    box = sim.BeamformerBox.preset(5, sn="WAVIX-0001")
    box.start()
    return box

def slow_link(box):
    """A connection written in Python to `box` (Link), connected."""
    link = Link(box)
    assert link.initConnection()
    return link

def poll_over_link(**settings):
    """A driver on a connection written in Python (Link) to a box of this process, polled by
    a daemon thread, with `settings` given to the connection once the driver has started;
    answers the connection."""
    from qrncore.vkldev.DevWavixLite import WavixLite28A
    box = in_process_box()
    link = slow_link(box)
    dev = WavixLite28A(box.sn, box.address, 5, link)
    for name, value in settings.items():
        setattr(link, name, value)
    threads(dev.queryFWVer, n=1)
    return link

def slow_finalizer(seconds=2):
    """A class whose objects' finalizer sleeps `seconds` on a thread other than the main one;
    the event it answers tells that a thread is in that sleep."""
    inside = threading.Event()
    class SlowDel:
        def __del__(self, sleep=time.sleep, current=threading.current_thread,
                    main=threading.main_thread()):
            if current() is not main:
                inside.set()
                sleep(seconds)
    return SlowDel, inside

def driver_on(box, cls):
    """A driver object of class `cls` on its own connection to `box`, not started."""
    from qrncore.VKLCommService import _TCPConn
    conn = _TCPConn(box.address, 5025)
    assert conn.initConnection()
    return cls(box.sn, box.address, 5, conn)
''' + LINK

PYTHON_CONNECTION = '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
box = in_process_box()
link = slow_link(box)
dev = WavixLite28A(box.sn, box.address, 5, link)
link.slow = True
threading.Thread(target=dev.queryFWVer, daemon=True).start()
assert link.inside.wait(5)
slow_end(4)
'''

CASES = {
    # Four threads polling through the service's forwarding, the box in this process.
    "service": '''
box = in_process_box()
svc = box_service(box)
threads(lambda: svc.queryFWVer(box.sn))
time.sleep(0.3)
''',
    # The same against a box in another process (the test's), ending with sys.exit(3).
    "service-other-process": '''
svc = QRNCoreService(working_root=".")
ret = svc.initDev(os.environ["BOX_SN"], os.environ["BOX_ADDRESS"], 5)
assert ret.RetCode is RetCode.OK, ret
threads(lambda: svc.queryFWVer(os.environ["BOX_SN"]))
time.sleep(0.3)
sys.exit(3)
''',
    # One thread polling a driver object directly.
    "driver": '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
box = in_process_box()
dev = driver_on(box, WavixLite28A)
threads(dev.queryFWVer, n=1)
time.sleep(0.3)
''',
    # Threads waiting on a reply the box holds back, the box going away at exit.
    "slow-reply": '''
box = in_process_box()
svc = box_service(box)
box.set_fault("FW_VER?", sim.TcpReply.text("1.2.11").with_delay(0.2))
sent = len(box.commands)
threads(lambda: svc.queryFWVer(box.sn), n=1)
deadline = time.monotonic() + 5
while len(box.commands) == sent and time.monotonic() < deadline:
    time.sleep(0.01)
slow_end(0.5)
''',
    # Threads waiting for one device while another thread's slow operation holds it.
    "device-wait": '''
box = in_process_box()
svc = box_service(box)
box.set_fault("FW_VER?", sim.TcpReply.text("1.2.11").with_delay(0.2))
threads(lambda: svc.queryFWVer(box.sn))
threads(lambda: svc.getOperatingFreq(box.sn), n=2)
time.sleep(0.3)
slow_end(0.5)
''',
    # Start-ups of a driver whose Python start-up calls operations (a hook the library
    # calls holding the device), several threads on the one device.
    "start-up": '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
class Lite(WavixLite28A):
    def _instanceInit(self, is_custom_calibration=False):
        self.queryFWVer()
        return super()._instanceInit(is_custom_calibration)
box = in_process_box()
svc = box_service(box)  # writes the tables
dev = driver_on(box, Lite)
threads(dev._instanceInit, n=3)
time.sleep(0.3)
''',
    # A serial power detector on a pseudo-terminal.
    "serial": '''
det = sim.PowerDetector(sn="PD-20250001")
det.start()
svc = QRNCoreService(working_root=".")
ret = svc.initDev(det.sn, det.path, 30)
assert ret.RetCode is RetCode.OK, ret
threads(lambda: svc.getVoltageValue(det.sn, 30))
time.sleep(0.3)
''',
    # LAN scans kept on loopback.
    "lan-scan": '''
import random
responder = sim.LanResponder()
responder.start()
responder.set_replies([sim.LanResponder.record("SN-EXIT", responder.address, 5)])
os.environ["QRNCORE_LAN_LOOPBACK"] = f"{responder.address}:{responder.port}"
_native._set_lan_source_port_base(random.randrange(20000, 59000))
svc = QRNCoreService(working_root=".")
threads(lambda: svc.scanDevices(DevInterface.LAN), n=1)
responder.wait_for_queries(1, 5.0)
slow_end(2.5)  # longer than a scan's listening
''',
    # A converter module on the stand-in USB bridge.
    "usb": '''
standin = sim.UsbBridgeStandin()
standin.reset()
standin.add_device("A1B2", "LXM-0952", 4113)
standin.load_module("A1B2")
_native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
svc = QRNCoreService(working_root=".")
assert svc.scanDevices(DevInterface.USB).RetCode is RetCode.OK
ret = svc.initDev("A1B2-0952")
assert ret.RetCode is RetCode.OK, ret
threads(lambda: svc.queryFWVer("A1B2-0952"))
time.sleep(0.3)
''',
    # A monitor polls a box that the main thread lets go of: the polls start answering
    # ERROR_GET_SN, with the library's log lines going to a file.
    "deinit-while-polling": '''
import logging
logging.basicConfig(filename="trace.log", level=logging.DEBUG)
box = in_process_box()
svc = box_service(box)
threads(lambda: svc.queryFWVer(box.sn))
time.sleep(0.1)
assert svc.DeInitDev(box.sn).RetCode is RetCode.OK
time.sleep(0.05)
''',
    # Polls of a serial number the service does not know.
    "unknown-sn": '''
svc = QRNCoreService(working_root=".")
threads(lambda: svc.queryFWVer("NOPE"))
time.sleep(0.2)
''',
    # The service's own method on its error path.
    "deinit-unknown-sn": '''
svc = QRNCoreService(working_root=".")
threads(lambda: svc.DeInitDev("NOPE"))
time.sleep(0.2)
''',
    # A handler on the root logger queries a healthy box; the polls' error lines fire it.
    "handler-calls-library": '''
box = in_process_box()
svc = box_service(box)
logging.getLogger().addHandler(Ask(lambda: svc.queryFWVer(box.sn)))
threads(lambda: svc.queryFWVer("NOPE"))
time.sleep(0.2)
''',
    # A thread logs in a loop; the logger's one handler calls the service.
    "logging-thread": '''
svc = QRNCoreService(working_root=".")
log = asking_logger(svc.getRootDirectory)
threads(lambda: log.warning("tick"), n=1)
time.sleep(0.2)
''',
    # A thread polls inside a lock that an exit function registered before the import takes.
    "lock-at-exit": '''
svc = QRNCoreService(working_root=".")
def poll():
    with lock:
        svc.getRootDirectory()
threads(poll, n=1)
time.sleep(0.2)
''',
    # A thread logs once; the handler's query waits 2 s for the box's reply, holding the
    # handler's lock, which logging's exit step takes.
    "slow-call-in-handler": '''
box = in_process_box()
svc = box_service(box)
box.set_fault("FW_VER?", sim.TcpReply.text("1.2.11").with_delay(2))
log = asking_logger(lambda: svc.queryFWVer(box.sn))
sent = len(box.commands)
threading.Thread(target=log.warning, args=("once",), daemon=True).start()
deadline = time.monotonic() + 5
while len(box.commands) == sent and time.monotonic() < deadline:
    time.sleep(0.01)
''',
    # A thread inside a connection written in Python, asleep past the last step's wait
    # while a clean-up keeps the interpreter ending.
    "python-connection": PYTHON_CONNECTION,
    # The same, ending with sys.exit(7).
    "python-connection-exit-status": PYTHON_CONNECTION + "sys.exit(7)\n",
    # No slow clean-up: the sleep ends just after the last step's 1 s wait.
    "python-connection-just-past-the-wait": '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
box = in_process_box()
link = slow_link(box)
link.delay = 1.01
dev = WavixLite28A(box.sn, box.address, 5, link)
link.slow = True
threading.Thread(target=dev.queryFWVer, daemon=True).start()
assert link.inside.wait(5)
''',
    # A web callback that sleeps.
    "web-callback": '''
from qrncore.VKLCommService import _webConn
from qrncore.VKLUtils import RetType
from qrncore.vkldev.DevWavixLite import WavixLite28A
inside = threading.Event()
def host(sn, cmd, rsp):
    inside.set()
    time.sleep(2)
    return RetType(data="1.2.11")
dev = WavixLite28A("WEB-1", "", 5, _webConn("WEB-1", host, "client"))
threading.Thread(target=dev.queryFWVer, daemon=True).start()
assert inside.wait(5)
slow_end(4)
''',
    # A log handler, reached from the library's own log line, that sleeps.
    "log-handler": '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
box = in_process_box()
dev = driver_on(box, WavixLite28A)
inside = sleepy_handler("Comm")
threading.Thread(target=dev.queryFWVer, daemon=True).start()
assert inside.wait(5)
slow_end(4)
''',
    # The same with the service's own error line.
    "service-log-handler": '''
svc = QRNCoreService(working_root=".")
inside = sleepy_handler("QRNCoreService")
threading.Thread(target=svc.queryFWVer, args=("NOPE",), daemon=True).start()
assert inside.wait(5)
slow_end(4)
''',
    # An operation written in Python on a driver, reached through the service's forwarding.
    "service-python-operation": '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
inside = threading.Event()
class Slow(WavixLite28A):
    def slowOp(self):
        inside.set()
        time.sleep(2)
box = in_process_box()
svc = box_service(box)
svc._QRNCoreService__deviceList["SLOW"] = driver_on(box, Slow)
threading.Thread(target=lambda: svc.slowOp("SLOW"), daemon=True).start()
assert inside.wait(5)
slow_end(4)
''',
    # The program runs the exit functions itself and goes on: the pollers go on, a new
    # thread's call returns, and the real exit still finds threads waiting on slow replies.
    "exit-functions-run-mid-program": '''
import atexit
box = in_process_box()
svc = box_service(box)
polls = [0]
def poll():
    svc.queryFWVer(box.sn)
    polls[0] += 1
threads(poll, n=2)
time.sleep(0.1)
atexit._run_exitfuncs()
seen = polls[0]
t = threading.Thread(target=svc.getRootDirectory, daemon=True)
t.start()
t.join(5)
assert not t.is_alive(), "a new thread's call never returned"
deadline = time.monotonic() + 5
while polls[0] < seen + 10 and time.monotonic() < deadline:
    time.sleep(0.01)
assert polls[0] >= seen + 10, "the pollers stopped"
box.set_fault("FW_VER?", sim.TcpReply.text("1.2.11").with_delay(0.2))
time.sleep(0.3)
slow_end(0.5)
''',
    # Another thread clears the exit functions; the main thread's next call returns.
    "exit-functions-cleared-by-a-thread": '''
import atexit
box = in_process_box()
svc = box_service(box)
t = threading.Thread(target=atexit._clear)
t.start()
t.join()
threads(lambda: svc.queryFWVer(box.sn))
assert svc.getRootDirectory().RetCode is RetCode.OK
box.set_fault("FW_VER?", sim.TcpReply.text("1.2.11").with_delay(0.2))
time.sleep(0.3)
slow_end(0.5)
''',
    # A logger class whose isEnabledFor sleeps, asked by the core before a driver's line.
    "logger-class-asked": '''
from qrncore.vkldev.DevWavixLite import WavixLite28A
inside = threading.Event()
class SlowLogger(logging.Logger):
    def isEnabledFor(self, level):
        sleep_off_main(inside)
        return super().isEnabledFor(level)
logging.setLoggerClass(SlowLogger)
box = in_process_box()
dev = driver_on(box, WavixLite28A)
threads(dev.queryFWVer, n=1)
assert inside.wait(5)
slow_end(3)
''',
    # Replies of a connection written in Python carry an object whose finalizer sleeps; the
    # core drops the reply.
    "reply-finalizer": '''
logging.basicConfig(filename="trace.log")
from qrncore.VKLUtils import RetType
SlowDel, inside = slow_finalizer()
poll_over_link(reply=lambda: RetType(RetCode.OK, "", SlowDel()))
assert inside.wait(5)
slow_end(3)
''',
    # A connection written in Python fails just as the last step's wait ends: its error is
    # logged with its trace and goes back through the core.
    "python-connection-fails-at-the-wait": '''
logging.basicConfig(filename="trace.log")
link = poll_over_link(delay=1.0, error=RuntimeError("no answer"), slow=True)
assert link.inside.wait(5)
''',
    # A connection written in Python fails at once; a filter on the library's logger sleeps
    # while the error is logged.
    "filter-on-error-line": '''
logging.basicConfig(filename="trace.log")
inside = threading.Event()
class Sleepy(logging.Filter):
    def filter(self, record):
        sleep_off_main(inside)
        return True
logging.getLogger("Comm").addFilter(Sleepy())
poll_over_link(error=RuntimeError("no answer"))
assert inside.wait(5)
slow_end(3)
''',
    # The error of a connection written in Python has a text that takes its time; the
    # library reads it while handling the error.
    "error-text": '''
logging.basicConfig(filename="trace.log")
inside = threading.Event()
class SlowText(RuntimeError):
    def __str__(self):
        sleep_off_main(inside)
        return "no answer"
poll_over_link(error=SlowText())
assert inside.wait(5)
slow_end(3)
''',
    # The data of a reply has a text that takes its time; the core reads it to log the
    # exchange.
    "reply-text": '''
logging.basicConfig(filename="trace.log")
logging.getLogger("Device").setLevel(logging.DEBUG)
from qrncore.VKLUtils import RetType
inside = threading.Event()
class SlowText:
    def __str__(self):
        sleep_off_main(inside)
        return "odd"
    __repr__ = __str__
poll_over_link(reply=lambda: RetType(RetCode.OK, "", SlowText()))
assert inside.wait(5)
slow_end(3)
''',
    # Plain Python code, in no library call, drops results that hold an object whose
    # finalizer sleeps.
    "dropped-result-finalizer": '''
from qrncore.VKLUtils import RetType
SlowDel, inside = slow_finalizer()
threads(lambda: RetType(RetCode.OK, "", SlowDel()), n=1)
assert inside.wait(5)
slow_end(3)
''',
    # The same with a socket, whose closing lets the GIL go.
    "dropped-result-socket": '''
import socket
from qrncore.VKLUtils import RetType
threads(lambda: RetType(RetCode.OK, "", socket.socket()), n=1)
time.sleep(0.2)
''',
}

# Run before the library is imported: Python runs exit functions newest first, so these
# run after the library's own.
BEFORE_IMPORT = {
    "lock-at-exit": '''
import atexit, threading
lock = threading.Lock()
atexit.register(lock.acquire)
''',
}

STATUS = {"service-other-process": 3, "python-connection-exit-status": 7}
# The error-path cases end badly only in some runs; this many made each fail every time
# before threads in those paths were waited for.
RUNS_OF = {"deinit-while-polling": 40, "unknown-sn": 40, "deinit-unknown-sn": 40,
           "logging-thread": 20, "lock-at-exit": 10,
           "python-connection-just-past-the-wait": 20,
           "python-connection-fails-at-the-wait": 30, "dropped-result-socket": 30}


@pytest.fixture(scope="module")
def other_box():
    box = BeamformerBox.preset(TYPE, sn="WAVIX-0002")
    box.start()
    yield box
    box.stop()


@pytest.mark.parametrize("case", list(CASES))
def test_a_program_ends_cleanly_while_daemon_threads_are_inside_the_library(
        case, tmp_path, other_box):
    script = (textwrap.dedent(BEFORE_IMPORT.get(case, "")) + PREAMBLE +
              textwrap.dedent(CASES[case]))
    env = dict(os.environ, BOX_SN=other_box.sn, BOX_ADDRESS=other_box.address)
    env.pop("QRNCORE_LAN_LOOPBACK", None)
    runs = []
    count = RUNS_OF.get(case, RUNS)
    for i in range(count):
        cwd = tmp_path / f"run{i}"
        (cwd / "files").mkdir(parents=True)
        other_box.write_tables(str(cwd / "files"), ["28"], TYPE)
        runs.append(subprocess.Popen([sys.executable, "-c", script], cwd=cwd, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True))
    try:
        ended = [(p.communicate(timeout=60)[1], p.returncode)[::-1] for p in runs]
    finally:
        for p in runs:
            if p.poll() is None:
                p.kill()
                p.communicate()
    assert ended == [(STATUS.get(case, 0), "")] * count
