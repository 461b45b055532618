"""An operation called on a device by host code that the device's own exchange runs (a log
handler on "Comm"), on the thread of that exchange, for each family, through the service
and through the driver object: it is refused before it does anything. It answers
ERROR_SEND_CMD, the device receives nothing from it, the device's state is as it was, and
the outer call keeps its own reply. Each case runs in a fresh process with a time-out, so
a hang fails the case instead of stopping the suite."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import qrncore

HELPERS_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFUSED = ["ERROR_SEND_CMD", "Exchange already in progress on this thread, nothing sent", None]

# Each device started through the service, with some state set. Each defines `sn`, the
# driver object `dev`, `state()` (what its getters and the simulated device show) and
# `received()` and `clear()` (the commands the simulated device got).
DEVICES = {
    "box": """
        from qrncore.vkldev.DevWavix import RFMode
        box = sim.BeamformerBox.preset(5, sn="WAVIX-0001")
        box.start()
        sn = box.sn
        box.write_tables(svc.getRootDirectory().RetData["files_dir"], ["26.5", "28"], 5)
        started(svc.initDev(sn, box.address, 5))
        dev = device()
        kit = svc.getAAKitList(sn).RetData[0]
        for ret in (svc.setOperatingFreq(sn, 28), svc.setRFMode(sn, RFMode.TX),
                    svc.selectAAKit(sn, kit), svc.setBeamAngle(sn, 2.0, 30, 0)):
            started(ret)
        state = lambda: [record(svc.getOperatingFreq(sn)), record(svc.getBeamPhaseList(sn)),
                         record(svc.getBeamGainList(sn)), str(dev._dev_state)]
        received, clear = (lambda: list(box.commands)), box.clear_commands
        """,
    "tile": """
        from qrncore.VKLPublic import CellRFMode, POLARIZATION as POL
        tile = sim.OrbweaveTile(sn="QNEX-0001", dev_type=52)
        tile.start()
        sn = tile.sn
        started(svc.initDev(sn, tile.address, 52))
        dev = device()
        for ret in (svc.setOperatingFreq(sn, 28),
                    svc.setBeamAngle(sn, 3, 30, 90, CellRFMode.TX, POL.VERTICAL, [1, 2])):
            started(ret)
        state = lambda: [record(svc.getOperatingFreq(sn)),
                         [tile.beam(slot, op) for slot in (1, 2) for op in range(4)]]
        received, clear = (lambda: list(tile.commands)), tile.clear_commands
        """,
    "dual box": """
        from qrncore.VKLPublic import AzElAngle, CellRFMode, POLARIZATION_TYPE as POL
        box = sim.DualBeamformerBox(sn="DUO-0001")
        box.start()
        sn = box.sn
        started(svc.initDev(sn, box.address, 40))
        dev = device()
        for ret in (svc.setRFFreq(sn, 28000000), svc.setLoFreq(sn, 21000000),
                    svc.setBeamAngle(sn, POL.POL_1, CellRFMode.TX, AzElAngle(20, 10), 32)):
            started(ret)
        state = lambda: [record(svc.getRFFreq(sn)), record(svc.getLoFreq(sn)),
                         [(box.beam(path), box.ud_steps(path)) for path in range(4)]]
        received, clear = (lambda: list(box.commands)), box.clear_commands
        """,
    "converter box": """
        from qrncore.VKLPublic import UDState
        box = sim.ConverterBox(sn="MXC-0001")
        box.start()
        sn = box.sn
        box.write_delta_csv(svc.getRootDirectory().RetData["files_dir"], 0)
        started(svc.initDev(sn, box.address, 20))
        dev = device()
        started(svc.setUDFreq(sn, 24000000, 28000000, 4000000))
        state = lambda: [record(svc.getUDFreq(sn)), record(svc.getUDState(sn)), box.freq_khz]
        received, clear = (lambda: list(box.commands)), box.clear_commands
        """,
    "usb module": """
        from qrncore.VKLPublic import UD_REF
        standin = sim.UsbBridgeStandin()
        standin.reset()
        standin.add_device("A1B2", "LXM-0952", 4113)
        standin.load_module("A1B2")
        _native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
        sn = "A1B2-0952"
        started(svc.initDev(sn, "4113", 23))
        dev = device()
        dev.connection._set_pause_hook(lambda seconds: None)
        started(svc.setUDFreq(sn, 17000000, forceSend=True))
        state = lambda: [record(svc.getUDFreq(sn)), record(svc.getRefConfig(sn))]
        # Written frames only (a query writes its code alone), not the read requests.
        received = lambda: [tx.hex() for tx, _ in standin.transfers("A1B2")
                            if not tx.startswith(b"\\x00\\x2f")]
        clear = lambda: standin.clear_transfers("A1B2")
        """,
    "surface": """
        surface = sim.SurfaceController(sn="RIS-0001")
        surface.start()
        sn = surface.sn
        started(svc.initDev(sn, surface.address, 60))
        dev = device()
        dev.connection.setConnTimeout(0.5)
        started(svc.setRISPattern(sn, {1: [[(r + c) % 2 for c in range(32)] for r in range(32)]}))
        state = lambda: [record(svc.getRISPattern(sn, [[1]])), record(svc.getNetInfo(sn))]
        received, clear = (lambda: list(surface.commands)), surface.clear_commands
        """,
    "detector": """
        detector = sim.PowerDetector(sn="PD-20250001").start()
        sn = detector.sn
        started(svc.initDev(sn, detector.path, 30))
        dev = device()
        started(svc.setCaliConfig(sn, {"28GHz": {"lowPower": -30.0, "lowVolt": 12,
                                                 "highPower": 0.0, "highVolt": 950}}))
        state = lambda: [dict(dev._PD__cali_cache), detector.calibration, str(dev._dev_state)]
        received, clear = (lambda: list(detector.device.commands)), detector.device.clear_records
        """,
}

SCENARIO = """
import json, logging
import qrncore.QRNCoreService as facade
from qrncore import _native, sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLCommService import VKLCommService
from qrncore.VKLPublic import RetCode
from helpers.service import FakeScanner, NoLogging

facade.VKLLogging = NoLogging
facade.VKLCommService = lambda: VKLCommService._with_scanners(
    lan=FakeScanner(), comport=FakeScanner(), usb=FakeScanner())

def record(ret):
    return [ret.RetCode.name, ret.RetMsg, ret.RetData]

def started(ret):
    assert ret.RetCode is RetCode.OK, ret

svc = QRNCoreService(working_root=".")
device = lambda: svc._QRNCoreService__deviceList[sn]
{device}
outer = {outer}
nested = {nested}

# All the driver keeps, as a pickled device keeps it.
kept = lambda: repr(device().__getstate__())
before, kept_before = state(), kept()
clear()
alone = record(outer())
sent_alone = received()

calls = []
depth = [0]

class CallsTheDevice(logging.Handler):
    # Called on every line of the outer exchange; lines of its own calls are only counted.
    def emit(self, rec):
        if depth[0]:
            calls.append("nested line")
            return
        depth[0] += 1
        try:
            calls.append(record(nested()))
        finally:
            depth[0] -= 1

comm = logging.getLogger("Comm")
comm.setLevel(logging.DEBUG)
handler = CallsTheDevice()
clear()
comm.addHandler(handler)
got = record(outer())
comm.removeHandler(handler)
sent = received()
kept_after = kept()
print(json.dumps({{"alone": alone, "got": got, "calls": calls, "sent_alone": sent_alone,
                  "sent": sent, "before": before, "after": state(),
                  "kept": kept_after == kept_before}}, default=repr))
"""

SERVICE_OUTER = "lambda: svc.queryFWVer(sn)"
DRIVER_OUTER = "dev.queryFWVer"

# (device, outer call, nested call); the calls go through the service (svc) or the driver
# object (dev).
CASES = {
    "box frequency": ("box", SERVICE_OUTER, "lambda: svc.setOperatingFreq(sn, 28)"),
    "box beam": ("box", SERVICE_OUTER, "lambda: svc.setBeamAngle(sn, 2.0, 10, 0)"),
    "box channel": ("box", SERVICE_OUTER, "lambda: svc.setChannelGainPhase(sn, 2, 3.5, 90)"),
    "box frequency, driver": ("box", DRIVER_OUTER, "lambda: dev.setOperatingFreq(26.5)"),
    "box start-up, driver": ("box", DRIVER_OUTER, "dev._instanceInit"),
    "tile frequency": ("tile", SERVICE_OUTER, "lambda: svc.setOperatingFreq(sn, 26.5)"),
    "dual box beam": ("dual box", SERVICE_OUTER, "lambda: svc.setBeamAngle("
                      "sn, POL.POL_1, CellRFMode.TX, AzElAngle(10, 5), 30)"),
    "converter box state": ("converter box", SERVICE_OUTER,
                            "lambda: svc.setUDState(sn, 0, UDState.CH2)"),
    "usb module reference list": ("usb module", SERVICE_OUTER,
                                  "lambda: svc.getRefFrequencyList(sn, UD_REF.EXTERNAL)"),
    "surface network": ("surface", SERVICE_OUTER, "lambda: svc.getNetInfo(sn)"),
    "detector reboot": ("detector", SERVICE_OUTER, "lambda: svc._reboot(sn)"),
    "detector reboot, driver": ("detector", DRIVER_OUTER, "dev._reboot"),
}


def run_case(case, cwd):
    family, outer, nested = CASES[case]
    code = SCENARIO.format(device=textwrap.dedent(DEVICES[family]), outer=outer, nested=nested)
    package_root = os.path.dirname(os.path.dirname(qrncore.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HELPERS_ROOT, package_root]))
    try:
        done = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env,
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case}: an operation called from a Comm log handler hung")
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", list(CASES))
def test_an_operation_called_inside_the_exchange_is_refused_and_changes_nothing(tmp_path, case):
    got = run_case(case, tmp_path)
    # The outer call answers and sends as it does without the handler.
    assert got["alone"][0] == "OK"
    assert got["got"] == got["alone"]
    assert got["sent"] == got["sent_alone"]
    # Called on the outer exchange's lines, refused each time without a line of its own.
    assert got["calls"] and all(c == REFUSED for c in got["calls"])
    # Nothing of the device changed.
    assert got["after"] == got["before"]
    assert got["kept"]
