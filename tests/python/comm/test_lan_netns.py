"""LAN discovery through the real interface enumeration and the real limited broadcast,
inside two network namespaces of the test's own, joined by a veth pair.

The responder runs in one namespace, the scan in the other, each as its own process with
no seam set. Nothing is created in, or sent on, the host's own namespace: the veth pair
is made inside the first namespace and its peer is moved straight into the second."""

import ast
import json
import os
import random
import select
import shutil
import subprocess
import sys
import time
import uuid

import pytest

RESPONDER = r"""
import sys
from qrncore.sim import LanResponder
r = LanResponder("0.0.0.0", 5025, allow_non_loopback=True)
r.set_replies(sys.argv[1:])
r.start()
print("ready", flush=True)
sys.stdin.readline()
print(repr(r.queries), flush=True)
r.stop()
"""

SCANNER = r"""
import json
from qrncore import _native
from qrncore.VKLCommService import _LANScanner
from qrncore.VKLUtils import ScanMode
ret = _LANScanner().scan(ScanMode.SCAN_FAST)
print(json.dumps({"code": ret.RetCode.name, "msg": ret.RetMsg, "data": ret.RetData,
                  "nics": _native._lan_interfaces()}))
"""


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20, check=check)


def in_ns(ns, code, *args, **kw):
    return ["ip", "netns", "exec", ns, sys.executable, "-c", code, *args]


@pytest.fixture
def namespaces():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None:
        pytest.skip("the ip command (iproute2) is not installed")
    tag = uuid.uuid4().hex[:8]
    ns1, ns2 = f"qrnlan-{tag}-a", f"qrnlan-{tag}-b"
    made = []
    try:
        for ns in (ns1, ns2):
            r = ip("netns", "add", ns, check=False)
            if r.returncode != 0:
                pytest.skip(f"cannot create a network namespace: {r.stderr.strip()}")
            made.append(ns)
        r = ip("-n", ns1, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1",
               "netns", ns2, check=False)
        if r.returncode != 0:
            pytest.skip(f"cannot create a veth pair: {r.stderr.strip()}")
        x, y = random.randrange(1, 255), random.randrange(0, 254)
        net = f"10.{x}.{y}"
        down = f"10.{x}.{y + 1}.3"
        ip("-n", ns1, "addr", "add", f"{net}.1/24", "dev", "veth0")
        ip("-n", ns2, "addr", "add", f"{net}.2/24", "dev", "veth1")
        ip("-n", ns2, "addr", "add", "169.254.10.2/16", "dev", "veth1")
        for ns, dev in ((ns1, "veth0"), (ns2, "veth1"), (ns1, "lo"), (ns2, "lo")):
            ip("-n", ns, "link", "set", dev, "up")
        # An interface that stays down, with an address of its own: a veth pair whose
        # both ends live in the second namespace.
        ip("-n", ns2, "link", "add", "vdown0", "type", "veth", "peer", "name", "vdown1")
        ip("-n", ns2, "addr", "add", f"{down}/24", "dev", "vdown0")
        deadline = time.monotonic() + 5
        while "LOWER_UP" not in ip("-n", ns2, "link", "show", "veth1").stdout:
            assert time.monotonic() < deadline, "veth link did not come up"
            time.sleep(0.05)
        yield ns1, ns2, net, down
    finally:
        for ns in made:
            ip("netns", "del", ns, check=False)


def scan_in(ns):
    r = subprocess.run(in_ns(ns, SCANNER), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_scan_through_real_interfaces_and_broadcast(namespaces):
    ns1, ns2, net, down = namespaces
    records = [f"SN-NS1,{net}.1,1", f"SN-NS2,{net}.1,23,DFU"]
    proc = subprocess.Popen(in_ns(ns1, RESPONDER, *records), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 20)
        assert ready and proc.stdout.readline().strip() == "ready", "responder did not start"
        found = scan_in(ns2)
        out, err = proc.communicate("done\n", timeout=10)
        assert proc.returncode == 0, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)

    assert found["code"] == "OK"
    assert found["msg"] is None
    assert found["data"] == records
    nics = {name: [up, addrs] for name, up, addrs in found["nics"]}
    assert nics["veth1"] == [True, [f"{net}.2", "169.254.10.2"]]
    assert nics["vdown0"] == [False, [down]]
    # The scanner's table, as the port numbers count it: link-local and loopback left out.
    table = [a for _, _, addrs in found["nics"] for a in addrs
             if not a.startswith(("127.", "169.254."))]
    queries = ast.literal_eval(out.strip())
    assert queries == [(f"{net}.2", 7025 + table.index(f"{net}.2"), b"IP? \n\r")]


def test_nothing_answers_and_the_down_interface_is_named(namespaces):
    _, ns2, _, down = namespaces
    found = scan_in(ns2)
    assert found["code"] == "OK"
    assert found["data"] == []
    assert found["msg"] == f"Down interfaces: ['{down}']"
