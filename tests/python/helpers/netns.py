"""Two network namespaces of a test's own, joined by a veth pair. Nothing is created in,
or sent on, the host's own namespace: the pair is made inside the first namespace and its
peer is moved straight into the second."""

import contextlib
import os
import random
import shutil
import subprocess
import time
import uuid

import pytest


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20, check=check)


@contextlib.contextmanager
def veth_namespaces(prefix):
    """Yields (ns1, ns2, net): veth0 in ns1 holds net.1/24 and veth1 in ns2 net.2/24, both
    up with their loopbacks. Skips the test, with the reason, where they cannot be made."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None:
        pytest.skip("the ip command (iproute2) is not installed")
    tag = uuid.uuid4().hex[:8]
    ns1, ns2 = f"{prefix}-{tag}-a", f"{prefix}-{tag}-b"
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
        net = f"10.{random.randrange(1, 255)}.{random.randrange(0, 254)}"
        ip("-n", ns1, "addr", "add", f"{net}.1/24", "dev", "veth0")
        ip("-n", ns2, "addr", "add", f"{net}.2/24", "dev", "veth1")
        for ns, dev in ((ns1, "veth0"), (ns2, "veth1"), (ns1, "lo"), (ns2, "lo")):
            ip("-n", ns, "link", "set", dev, "up")
        deadline = time.monotonic() + 5
        while "LOWER_UP" not in ip("-n", ns2, "link", "show", "veth1").stdout:
            assert time.monotonic() < deadline, "veth link did not come up"
            time.sleep(0.05)
        yield ns1, ns2, net
    finally:
        for ns in made:
            ip("netns", "del", ns, check=False)
