"""FIFOs planted where a reader expects a file, with a bound on how long a reader that waits
on one can hang the run."""

import contextlib
import os
import subprocess
import sys

# Waits `bound` seconds for its standard input to close; past that, opens every FIFO named
# on its command line for writing and closes it again, every 0.2 s, until the input closes.
_RELEASER = """
import os, select, sys
wait = float(sys.argv[1])
while not select.select([sys.stdin], [], [], wait)[0]:
    for path in sys.argv[2:]:
        try:
            os.close(os.open(path, os.O_RDWR | os.O_NONBLOCK))
        except OSError:
            pass
    wait = 0.2
"""


@contextlib.contextmanager
def planted_fifos(bound_s=10.0):
    """Yields `plant(path)`, which makes a FIFO at `path`. A reader blocked on a planted FIFO
    for more than `bound_s` seconds is released (it sees an empty file), so a faulty reader
    fails its test instead of hanging it. The releaser is a process of its own: a reader
    blocked in native code may hold the interpreter's lock."""
    releasers = []

    def plant(path):
        os.mkfifo(path)
        releasers.append(subprocess.Popen(
            [sys.executable, "-c", _RELEASER, str(bound_s), str(path)], stdin=subprocess.PIPE))
        return path

    try:
        yield plant
    finally:
        for p in releasers:
            p.stdin.close()
        for p in releasers:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
