import subprocess
import sys

import pytest

from qrncore.VKLCommService import _TCPConn
from qrncore.VKLUtils import _RspType


def test_tcp_device_from_the_command_line():
    proc = subprocess.Popen(
        [sys.executable, "-m", "qrncore.sim", "tcp", "--reply", "IDN?=SIM-1,fw 1.0", "--duration", "30"],
        stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("TCP device listening on 127.")
        host = line.rsplit(" ", 1)[1].split(":")[0]
        conn = _TCPConn(host)
        conn.setConnTimeout(2)
        assert conn.initConnection()
        ret = conn.sendCmd("IDN?\r\n", _RspType.RSP_STRING)
        assert ret.RetData == "SIM-1,fw 1.0"
        conn.closeConnection()
        proc.terminate()
        rest, _ = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)
    assert "received: b'IDN?\\r\\n'" in rest


@pytest.mark.parametrize("argv, needle", [
    (["tcp", "--address", "10.0.0.1"], "loopback only: 10.0.0.1"),
    (["tcp", "--address", "999.1.1.1"], "999.1.1.1"),
    (["tcp", "--address", "not-an-address"], "not-an-address"),
    (["tcp", "--duration", "-1"], "--duration"),
    (["serial", "--duration", "-0.5"], "--duration"),
    (["tcp", "--duration", "nan"], "--duration"),
])
def test_bad_arguments_end_with_status_2_and_no_traceback(argv, needle):
    if "--duration" not in argv:
        argv = [*argv, "--duration", "0"]  # should it start after all, it stops at once
    proc = subprocess.run([sys.executable, "-m", "qrncore.sim", *argv],
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 2, proc.stderr
    assert "Traceback" not in proc.stderr
    assert needle in proc.stderr
    assert proc.stdout == ""
    if "--address" in argv:
        assert proc.stderr.count("\n") == 1 and proc.stderr.startswith("qrncore-sim: error: ")
