"""A thread that Python ends while it runs Python code for the library is held where it is.

Python ends a daemon thread that takes the GIL back once the interpreter is finalising with
pthread_exit, wherever in Python code that happens. Here Python code that the library runs
calls pthread_exit itself, so the ending comes at a known place and at once, in the middle of
the program: in a call the library makes, inside the library's handling of an error (its
catch blocks), in the text of an object the library reads, in a look-up of the logging
set-up, and in a finalizer that a result object runs as plain Python code drops it (a
destructor that may not unwind). In each the thread
stays where it was ended, nothing of the library runs on it again (its call never returns),
the rest of the program goes on using the library, and the process ends with its own
status and nothing on stderr."""

import os
import subprocess
import sys
import textwrap

import pytest

from helpers.child_link import LINK

PREAMBLE = '''
import ctypes, logging, sys, threading, time
logging.basicConfig(filename="trace.log")
from qrncore import sim
from qrncore.VKLCommService import _TCPConn
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType
from qrncore.vkldev.DevWavixLite import WavixLite28A

libc = ctypes.CDLL(None)
libc.pthread_exit.argtypes = [ctypes.c_void_p]
reached = threading.Event()

def end_thread():
    """Ends this thread as Python ends a daemon thread at the interpreter's end."""
    if threading.current_thread() is threading.main_thread():
        return
    reached.set()
    libc.pthread_exit(None)

def box_and_driver(sn):
    box = sim.BeamformerBox.preset(5, sn=sn)
    box.start()
    conn = _TCPConn(box.address, 5025)
    assert conn.initConnection()
    return box, WavixLite28A(box.sn, box.address, 5, conn)

def driver_on_link(sn, before):
    """A driver on a connection written in Python (Link) to a box of its own, whose commands
    run `before` first."""
    box = sim.BeamformerBox.preset(5, sn=sn)
    box.start()
    link = Link(box)
    assert link.initConnection()
    dev = WavixLite28A(box.sn, box.address, 5, link)
    link.before = before
    return dev

class Failure(RuntimeError):
    pass

def fail():
    raise Failure("no answer")
''' + LINK

RUN = '''
returned = []
def target():
    call()
    returned.append(True)
t = threading.Thread(target=target, daemon=True)
t.start()
assert reached.wait(5), "the thread never got there"
time.sleep(0.3)
assert t.is_alive() and not returned, "the library ran on after the thread was ended"
# The rest of the program goes on with the library.
other_box, other = box_and_driver("WAVIX-0009")
assert other.queryFWVer().RetData == "1.2.11"
sys.exit(5)
'''

SITES = {
    # The connection's own call.
    "connection-call": '''
call = driver_on_link("WAVIX-0001", end_thread).queryFWVer
''',
    # A filter on the library's logger, while the connection's error is handled.
    "error-being-logged": '''
class Ending(logging.Filter):
    def filter(self, record):
        end_thread()
        return True
logging.getLogger("Comm").addFilter(Ending())
call = driver_on_link("WAVIX-0001", fail).queryFWVer
''',
    # The error's own text, read while the error is handled.
    "error-text": '''
class Odd(RuntimeError):
    def __str__(self):
        end_thread()
        return "odd"
def odd():
    raise Odd()
call = driver_on_link("WAVIX-0001", odd).queryFWVer
''',
    # The text of a reply's data, which the core reads to log the exchange.
    "reply-text": '''
class Odd:
    def __str__(self):
        end_thread()
        return "odd"
    __repr__ = __str__
logging.getLogger("Device").setLevel(logging.DEBUG)
dev = driver_on_link("WAVIX-0001", None)
dev.connection.reply = lambda: RetType(RetCode.OK, "", Odd())
call = dev.queryFWVer
''',
    # The logging set-up, asked before a line of the library's.
    "logger-asked": '''
class Asked(logging.Logger):
    def isEnabledFor(self, level):
        end_thread()
        return super().isEnabledFor(level)
logging.setLoggerClass(Asked)
box, dev = box_and_driver("WAVIX-0001")
call = dev.queryFWVer
''',
    # A finalizer run by a result that plain Python code drops.
    "result-dropped": '''
class Ends:
    def __del__(self):
        end_thread()
call = lambda: RetType(RetCode.OK, "", Ends())
''',
    # A handler of the service's own error line.
    "service-error-line": '''
from qrncore.QRNCoreService import QRNCoreService
class Ending(logging.Handler):
    def handle(self, record):
        end_thread()
svc = QRNCoreService(working_root=".")
logging.getLogger("QRNCoreService").addHandler(Ending())
call = lambda: svc.queryFWVer("NOPE")
''',
}


@pytest.mark.parametrize("site", list(SITES))
def test_a_thread_ended_inside_python_code_the_library_runs_is_held_there(site, tmp_path):
    script = PREAMBLE + textwrap.dedent(SITES[site]) + RUN
    (tmp_path / "files").mkdir()
    env = dict(os.environ)
    env.pop("QRNCORE_LAN_LOOPBACK", None)
    p = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
    assert (p.returncode, p.stderr) == (5, "")
