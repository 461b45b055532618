"""The console script as a subprocess, inside network namespaces the test makes: the
simulated device in one (discovery on its veth address), the command line in the other,
with no seam set. Skipped with its reason where namespaces cannot be made."""

import json
import os
import select
import shutil
import subprocess
import sys

import pytest
from helpers.netns import veth_namespaces

DEVICE = r"""
import sys
from qrncore.sim import DfuDevice
d = DfuDevice(sn="NS-DFU-1", version="1.0.0", address=sys.argv[1], discovery_address="0.0.0.0",
              allow_non_loopback=True, reboot_delay=0.3, flash_delay=0.3)
d.start()
print("ready", flush=True)
sys.stdin.readline()
import json
print(json.dumps({"version": d.version, "commands": d.commands,
                  "uploads": len(d.tftp.uploads)}), flush=True)
d.stop()
"""


@pytest.fixture
def namespaces():
    with veth_namespaces("qrndfu") as made:
        yield made


def test_console_script_updates_a_device(namespaces, tmp_path, container, dfu_header):
    script = shutil.which("qrncore-dfu", path=os.path.dirname(sys.executable)) or shutil.which("qrncore-dfu")
    if script is None:
        pytest.skip("the qrncore-dfu console script is not installed (pip install .)")
    ns1, ns2, net = namespaces
    from qrncore.sim import DfuDevice
    image = DfuDevice.image("7.1.0", 20000)
    fw = tmp_path / "fw.tbin"
    fw.write_bytes(container(dfu_header("7.1.0", reboot_time=1, update_time=1), image))
    dev = subprocess.Popen(["ip", "netns", "exec", ns1, sys.executable, "-c", DEVICE, f"{net}.1"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([dev.stdout], [], [], 20)
        assert ready and dev.stdout.readline().strip() == "ready", "device did not start"
        env = dict(os.environ, QRNCORE_DFU_KEY_PREFIX="31415926")
        r = subprocess.run(["ip", "netns", "exec", ns2, script, "--dfu", str(fw), "--sn", "NS-DFU-1"],
                           capture_output=True, text=True, timeout=120, env=env)
        out, err = dev.communicate("done\n", timeout=20)
    finally:
        if dev.poll() is None:
            dev.kill()
            dev.wait(timeout=10)
    assert r.returncode == 0, r.stdout + r.stderr
    state = json.loads(out.strip().splitlines()[-1])
    assert state["version"] == "7.1.0" and state["uploads"] == 1
    assert state["commands"].count("SystemReboot \n") == 1
    assert f"SN:NS-DFU-1, info:('{net}.1', 5, False)" in r.stdout
    assert "DFU processing succeeded" in r.stdout
    assert "31415926" not in r.stdout + r.stderr
