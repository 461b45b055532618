import subprocess
import sys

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
