"""qrncore end to end against the built-in simulator.

A simulated beamformer box is started on a loopback address, with its calibration table
and antenna kits in the service's files directory. The service scans the LAN (discovery
kept on loopback with QRNCORE_LAN_LOOPBACK, so nothing leaves this machine), initialises
the box by serial number, sets the operating frequency and the RF mode, reads identity and
temperature, steers a beam and reads it back, and ends with a call that fails, showing
where its cause is: the trace in the log file.
"""

import logging
import os
import sys
import tempfile

import qrncore
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import BeamformerBox, LanResponder
from qrncore.VKLPublic import DevInterface, RetCode
from qrncore.vkldev.DevWavix import RFMode
from qrncore.vkldev.device import VKLDevType

SN = "WAVIX-DEMO-01"
DEV_TYPE = VKLDevType.DEV_WAVIX_LITE_28A


def show(what, ret):
    status = "ok" if ret.RetCode is RetCode.OK else f"FAILED ({ret.RetCode.name})"
    print(f"  {what:<34} {status:<10} {ret.RetData if ret.RetData is not None else ret.RetMsg}")
    return ret


def _last_failure(log_file):
    """The last "Exception from calling" entry of the log, with its trace."""
    with open(log_file, encoding="utf-8") as f:
        lines = f.read().splitlines()
    starts = [i for i, line in enumerate(lines) if "Exception from calling" in line]
    if not starts:
        return "    (not found)"
    entry = [lines[starts[-1]]]
    for line in lines[starts[-1] + 1:]:
        if line[:4].isdigit():  # the next entry starts with its date
            break
        entry.append(line)
    return "\n".join("    " + line for line in entry)


def main():
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    print("qrncore", qrncore.__version__)
    work = tempfile.mkdtemp(prefix="qrncore-demo-")
    # A Lite 28 GHz box: the service builds it as the WavixLite28A edition.
    box = BeamformerBox.preset(DEV_TYPE.value, sn=SN)
    responder = LanResponder()
    try:
        box.start()
        responder.start()
        responder.set_replies([box.lan_record])
        # Discovery on loopback only: the query goes to the responder alone.
        os.environ["QRNCORE_LAN_LOOPBACK"] = f"{responder.address}:{responder.port}"
        print(f"simulated box {SN} listening on {box.address}:5025")

        svc = QRNCoreService(working_root=work)
        files = svc.getRootDirectory().RetData["files_dir"]
        tables = box.write_tables(files, ["26.5", "28"], DEV_TYPE.value)
        print(f"calibration tables and kits written: {', '.join(os.path.basename(t) for t in tables)}")

        print("scan, initialise and drive the box through the service:")
        scan = show("scanDevices(LAN)", svc.scanDevices(DevInterface.LAN))
        if scan.RetCode is not RetCode.OK:
            return 1
        if show("initDev", svc.initDev(SN)).RetCode is not RetCode.OK:
            return 1
        show("getFrequencyList", svc.getFrequencyList(SN))
        show("setOperatingFreq(28)", svc.setOperatingFreq(SN, 28))
        show("getOperatingFreq", svc.getOperatingFreq(SN))
        show("setRFMode(TX)", svc.setRFMode(SN, RFMode.TX))
        show("getRFMode", svc.getRFMode(SN))
        show("queryHWVer", svc.queryHWVer(SN))
        show("queryMAC", svc.queryMAC(SN))
        show("queryFWVer", svc.queryFWVer(SN))
        show("getChannelCount", svc.getChannelCount(SN))
        show("queryTCConfig", svc.queryTCConfig(SN))
        show("getTemperatureADC", svc.getTemperatureADC(SN))
        # Steering needs an antenna kit: its element spacing gives the channel phases.
        # The kit files are read when the kits are first listed; selecting does not read.
        show("getAAKitList", svc.getAAKitList(SN))
        show("selectAAKit(ARRAY4_28)", svc.selectAAKit(SN, "ARRAY4_28"))
        show("setBeamAngle(2.0, 30, 0)", svc.setBeamAngle(SN, 2.0, 30, 0))
        show("getBeamGainList", svc.getBeamGainList(SN))
        show("getBeamPhaseList", svc.getBeamPhaseList(SN))

        print("what the box received:")
        for cmd in box.commands:
            print("   ", cmd)
        print(f"box state: mode {box.mode}, TC steps of chain 0 {box.tc(0)}")

        print("a call that fails inside the library (the gain is not a number):")
        show("setChannelGainPhase(1, 'high', 0)", svc.setChannelGainPhase(SN, 1, "high", 0))
        log = os.path.join(svc.getRootDirectory().RetData["log_dir"], "qrncore.log")
        print(f"its cause, from the log file {log}:")
        print(_last_failure(log))
        return 0
    finally:
        os.environ.pop("QRNCORE_LAN_LOOPBACK", None)
        responder.stop()
        box.stop()


if __name__ == "__main__":
    sys.exit(main())
