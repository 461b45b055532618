"""The demo runs end to end: a loopback LAN scan through the documented setting, the box
driven through the service, and a failed call whose trace it shows from the log."""

import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[3] / "examples" / "demo.py"


def test_demo_scans_on_loopback_drives_the_box_and_shows_a_failure_cause(tmp_path):
    proc = subprocess.run([sys.executable, str(DEMO)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=240)
    out = proc.stdout
    assert proc.returncode == 0, out + proc.stderr
    for what in ("scanDevices(LAN)", "initDev", "selectAAKit(ARRAY4_28)", "setBeamAngle(2.0, 30, 0)"):
        line = next(l for l in out.splitlines() if l.strip().startswith(what))
        assert " ok " in line, line
    failed = next(l for l in out.splitlines() if "setChannelGainPhase(1, 'high', 0)" in l)
    assert "FAILED (ERROR)" in failed and "Exception from calling: setChannelGainPhase" in failed
    cause = out.split("its cause, from the log file", 1)[1].splitlines()
    assert "Exception from calling: setChannelGainPhase" in cause[1]
    assert cause[2].strip() == "TypeError: gain_db must be a number, not str"
