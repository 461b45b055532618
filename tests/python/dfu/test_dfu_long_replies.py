"""Replies and tool output of any length fail cleanly: version replies of 40 KB (within the
connection's text cap) and 1 MB (past it) from the simulated update device, a firewall
query with a long state word, and `qrncore-dfu` end to end. Each scenario runs in a child
process, so a crash shows as a failed test instead of ending the run."""

import json
import subprocess
import sys
import textwrap

import pytest

LENGTHS = [40_000, 1_000_000]

PRELUDE = textwrap.dedent("""
    import json, random, sys, time
    from qrncore import _native
    from qrncore import VKLDFU as m
    from qrncore.sim import DfuDevice
    # Waits pass twenty times faster; the simulated device restarts and flashes for real.
    m.set_sleeper(lambda s: time.sleep(min(s * 0.05, 0.3)))
    out = {}

    def long_version(n):
        return ("1." * n)[: n - 1] + "1"

    def device(**kw):
        d = DfuDevice(tftp_port=0, reboot_delay=0.02, flash_delay=0.02, **kw)
        d.start()
        m.set_tftp_port(d.tftp_port)
        return d

    def info(d, in_dfu):
        return {"sn": "DFUSIM-0001", "address": d.address, "dev_type": 5, "in_dfu": in_dfu}
""")

SCENARIOS = {
    # The version query before the update answers a long text: no version, so None.
    "update mode": """
        for n in LENGTHS:
            d = device(version=long_version(n))
            u = m.VKLDFU(info(d, False))
            r = u.setToDFUMode(m.CMD_LIST, 0)
            out[n] = [r is None, any("IAPEnable" in c for c in d.commands)]
            d.stop()
        expect = [True, False]
    """,
    # The device comes back from flashing with a long version: the verification fails.
    "verification": """
        for n in LENGTHS:
            d = device(in_dfu=True)
            path = "fw_%d.bin" % n
            open(path, "wb").write(DfuDevice.image(long_version(n), n + 100))
            r = m.VKLDFU(info(d, True)).processDFUInDFUMode(path)
            asked = any(c.startswith("QUERY_FW_VERSION") for c in d.commands)
            out[n] = [str(r.RetCode), r.RetMsg, d.version == long_version(n), asked]
            d.stop()
        expect = ["RetCode.ERROR",
                  "[DFU] Post DFU verification failed, could not reconnect to device", True, True]
    """,
    # A state word of any length: its last letter decides.
    "firewall probe": """
        for n in LENGTHS:
            text = "Profile Settings:\\nState " + "O" * n + "N\\n"
            _native._dfu_set_firewall_seams(os_name=lambda: "Windows",
                                            run=lambda argv, limit: (0, text))
            out[n] = m.getCurrentFirewall()
        expect = {"private": True, "public": True}
    """,
}


def run_child(code, tmp_path):
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_long_replies_fail_cleanly(scenario, tmp_path):
    code = (PRELUDE + f"LENGTHS = {LENGTHS!r}\n" + textwrap.dedent(SCENARIOS[scenario]) +
            "print(json.dumps([out, expect]))\n")
    out, expect = run_child(code, tmp_path)
    assert out == {str(n): expect for n in LENGTHS}


def test_command_line_survives_a_long_version_reply(tmp_path):
    """`qrncore-dfu` against a device whose version reply is 40 KB: entering the update
    mode fails with its line and 255; a device in its update mode that comes back with a
    40 KB version fails the post-update check."""
    code = PRELUDE + textwrap.dedent("""
        logging = __import__("logging")
        logging.getLogger().handlers[0].stream = sys.stderr
        def point(address):
            _native._set_lan_source_port_base(random.randrange(20000, 59000))
            _native._set_lan_allow_loopback(True)
            _native._set_lan_broadcast(address, 5025)
            _native._set_lan_interfaces([("lo", True, [address])])
        _native._dfu_set_firewall_seams(os_name=lambda: "Plan9")
        v = long_version(40_000)
        open("fw.bin", "wb").write(DfuDevice.image(v, 40_100))
        for case, kw in (("update mode", {"version": v}), ("post-check", {"in_dfu": True})):
            d = device(**kw)
            point(d.discovery_address)
            out[case] = m.main(["--dfu", "fw.bin", "--sn", "DFUSIM-0001"])
            d.stop()
        print(json.dumps(out))
    """)
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {"update mode": 255, "post-check": 255}
    assert "DFU [ERROR] Entering DFU mode failed" in r.stderr
    assert "DFU [ERROR] Post DFU check failed" in r.stderr
