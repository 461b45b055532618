"""A version read at start-up, family by family against its simulated device on loopback:
a reply that is no version ("ERR busy") is asked again, a few times at most, before the
driver settles on anything; a query that fails keeps the default at once; a default kept
after replies that were no version is logged as a warning naming the reply; a version
written with a capital "V" is kept as the very version it says."""

import logging
from dataclasses import dataclass
from typing import Callable

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import (BeamformerBox, ConverterBox, DualBeamformerBox, OrbweaveTile,
                         SurfaceController, TcpReply, UpDownConverter)
from qrncore.VKLCommService import _TCPConn
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import VER
from qrncore.vkldev.DevUpDown import UDConverter
from qrncore.vkldev.device import VKLDevType

from helpers.wavix import KIT_TYPE, Box

BUSY = "ERR busy"
# Dotted digits, but a part longer than a version number can be read: kept, it would read as
# 1.2.0.
OVERLONG = "1.2." + "9" * 4301
ASKS = 3  # asks in all before the default is kept
QNEX = VKLDevType.DEV_ORBWEAVE_QNEX.value


@pytest.fixture(autouse=True)
def quiet_service(no_logging_setup, scanners, workdir):
    """No process-wide logging set-up, no real scan, a fresh working directory."""


def result(r):
    return r.RetCode, r.RetMsg, r.RetData


def connect(sim, cls, sn, devtype):
    conn = _TCPConn(sim.address, 5025)
    conn.setConnTimeout(0.5)
    assert conn.initConnection()
    return cls(sn, sim.address, devtype, conn)


def serve(sim, sn, devtype):
    svc = QRNCoreService()
    r = svc.initDev(sn, sim.address, devtype)
    return svc, svc._QRNCoreService__deviceList.get(sn), r


def start_box(sim):
    return None, connect(sim, Box, "BOX-0001", KIT_TYPE.value), None


def start_converter(sim):
    dev = connect(sim, UDConverter, "UDC-0001", VKLDevType.DEV_LXM_USB.value)
    dev._initDevStruct()
    return None, dev, None


@dataclass
class Family:
    sim: Callable        # the simulated device, a context manager
    command: str         # the version query as the device logs it
    start: Callable      # sim -> (service or None, device, initDev's result or None)
    probe: Callable      # (service, device) -> what the version decides
    once: dict           # set_fault's keyword that fires on the first ask only
    kept: str = "_fw_ver"


FAMILIES = {
    # Below firmware 1.2.11 a one-polarisation box answers "unknown" without asking.
    "box": Family(lambda: BeamformerBox(sn="BOX-0001"), "FW_VER?", start_box,
                  lambda svc, d: result(d.queryHWVer()), {"once": True}),
    "tile": Family(lambda: OrbweaveTile(sn="QNEX-0001", dev_type=QNEX), "FW_VER?",
                   lambda s: serve(s, "QNEX-0001", QNEX), lambda svc, d: (), {"once": True}),
    # Old firmware: IF 5-8 GHz and LO 18-24 GHz, so 16.5 GHz is refused.
    "dual box": Family(lambda: DualBeamformerBox(sn="DUO-0001"), "FW_VER?",
                       lambda s: serve(s, "DUO-0001", 40),
                       lambda svc, d: (result(svc.setLoFreq("DUO-0001", 16500000)),
                                       result(svc.getUdRange("DUO-0001"))),
                       {"nth": 1}),
    # The FPGA version is read by the first fast-beam call.
    "dual box FPGA": Family(lambda: DualBeamformerBox(sn="DUO-0001"), "FPGA_VER?",
                            lambda s: serve(s, "DUO-0001", 40),
                            lambda svc, d: result(svc.getFastBeamPattern("DUO-0001", 7))[:2],
                            {"nth": 1}, "_fpga_ver"),
    # Pattern memory needs firmware 0.1.0.6.
    "surface": Family(lambda: SurfaceController(sn="RIS-0001"), "GET_FW_VER",
                      lambda s: serve(s, "RIS-0001", 60),
                      lambda svc, d: result(svc.getMemoryPointer("RIS-0001", 1)), {"nth": 1}),
    # Its static address needs firmware 3.0.2.2.
    "converter box": Family(lambda: ConverterBox(sn="MXC-0001"), "QUERYFWV?",
                            lambda s: serve(s, "MXC-0001", VKLDevType.DEV_UD_52K.value),
                            lambda svc, d: result(svc.queryStaticIP("MXC-0001")), {"nth": 1}),
    "converter": Family(lambda: UpDownConverter(sn="UDC-0001"), "FW_VER?", start_converter,
                        lambda svc, d: (), {"nth": 1}),
}
# Without a version the converter box ends its start-up with an error and the dual box's
# fast-beam gate answers ERROR_CMD (their own tests); the others keep the default.
KEEPING = [name for name in FAMILIES if name not in ("converter box", "dual box FPGA")]


def run(family, *faults):
    """Starts the family's device with `faults` (reply, set_fault's keywords) set on its
    version query in order, and answers what the version decides, the version kept and how
    often the query was sent."""
    with family.sim() as sim:
        for reply, when in faults:
            sim.set_fault(family.command, reply, **when)
        svc, dev, init = family.start(sim)
        if init is not None:
            assert init.RetCode is RetCode.OK, result(init)
        seen = family.probe(svc, dev)
        return seen, getattr(dev, family.kept), sim.commands.count(family.command)


@pytest.mark.parametrize("name", FAMILIES)
def test_one_garbled_reply_answers_as_a_version_read_at_once(name):
    family = FAMILIES[name]
    clean = run(family)
    seen, kept, asks = run(family, (TcpReply.text(BUSY), family.once))
    assert (seen, kept) == clean[:2]
    assert kept != VER("0.0.0")
    assert asks == clean[2] + 1


@pytest.mark.parametrize("name", FAMILIES)
@pytest.mark.parametrize("form", ["V{}", " V{}\t"])
def test_a_version_with_a_capital_v_is_kept_as_the_version_it_says(name, form):
    family = FAMILIES[name]
    clean = run(family)
    said = str(clean[1])[1:]  # the simulated device's own version, without the "v"
    seen, kept, asks = run(family, (TcpReply.text(form.format(said)), {}))
    assert (seen, str(kept), kept.ver) == (clean[0], "v" + said, clean[1].ver)
    assert asks == clean[2]


@pytest.mark.parametrize("name", KEEPING)
@pytest.mark.parametrize("reply", [BUSY, OVERLONG], ids=["busy", "overlong part"])
def test_replies_that_are_never_a_version_keep_the_default_with_a_warning(name, reply, caplog):
    family = FAMILIES[name]
    caplog.set_level(logging.WARNING)
    seen, kept, asks = run(family, (TcpReply.text(reply), {}))
    assert asks == ASKS
    assert kept == VER("0.0.0")
    warned = [r for r in caplog.records if "not a version" in r.getMessage()]
    assert [(r.levelno, r.getMessage()) for r in warned] == [
        (logging.WARNING, f"FW version reply is not a version: {reply!r}, keeping v0.0.0")]
    # As if the query had failed.
    assert seen == run(family, (TcpReply.refusal(), {}))[0]


@pytest.mark.parametrize("name", KEEPING)
@pytest.mark.parametrize("garbled_first", [0, 1])
def test_a_failed_query_ends_the_asking_at_once(name, garbled_first, caplog):
    family = FAMILIES[name]
    caplog.set_level(logging.WARNING)
    faults = [(TcpReply.text(BUSY), family.once)] if garbled_first else []
    _, kept, asks = run(family, *faults, (TcpReply.refusal(), {}))
    assert (kept, asks) == (VER("0.0.0"), garbled_first + 1)
    assert not [r for r in caplog.records if "not a version" in r.getMessage()]
