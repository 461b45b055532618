"""Interoperability with a TFTP server nobody here wrote: Debian's tftpd-hpa, run in the
foreground on a free loopback address and port, ended by its pid. It must take our
upload with the device's own "md5" option, which servers ignore (RFC 2347)."""

import hashlib
import os
import random
import shutil
import signal
import socket
import subprocess

import pytest

from qrncore import VKLDFU as dfu_module
from qrncore.VKLDFU import VKLDFU
from qrncore.VKLPublic import RetCode


def free_udp_endpoint():
    for _ in range(100):
        addr = f"127.{random.randrange(1, 255)}.{random.randrange(0, 256)}.{random.randrange(1, 255)}"
        port = random.randrange(20000, 60000)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((addr, port))
            return addr, port
        except OSError:
            continue
        finally:
            s.close()
    pytest.fail("no free loopback address and port")


@pytest.fixture
def tftpd(tmp_path):
    exe = shutil.which("in.tftpd") or ("/usr/sbin/in.tftpd" if os.path.exists("/usr/sbin/in.tftpd") else None)
    if exe is None:
        pytest.skip("tftpd-hpa is not installed here (scripts/setup.sh installs it)")
    root = tmp_path / "tftp"
    root.mkdir()
    os.chmod(root, 0o777)  # the server drops to its own user before writing
    addr, port = free_udp_endpoint()
    argv = [exe, "--foreground", "--address", f"{addr}:{port}", "--create", "--secure", str(root)]
    if os.geteuid() == 0:
        argv[1:1] = ["--user", "root"] if not _has_user("tftp") else ["--user", "tftp"]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        yield addr, port, root, proc
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)


def _has_user(name):
    import pwd
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


@pytest.mark.parametrize("size", [1, 512, 70000])
def test_upload_to_tftpd_hpa(tftpd, sleeps, firewall, image_file, size):
    addr, port, root, proc = tftpd
    data = os.urandom(size)
    dfu_module.set_tftp_port(port)
    try:
        u = VKLDFU({"sn": "TFTPD", "address": addr, "dev_type": 5, "in_dfu": True})
        assert u.checkDFUHeader(image_file("fw.bin", data)).RetCode is RetCode.OK
        # The server may still be starting: unanswered requests are resent in time.
        r = u.transmit(False, 5)
    finally:
        dfu_module.set_tftp_port(69)
    assert r.RetCode is RetCode.OK, (r.RetMsg, proc.poll())
    written = (root / "hello.txt").read_bytes()
    assert written == data and hashlib.md5(written).hexdigest() == hashlib.md5(data).hexdigest()
