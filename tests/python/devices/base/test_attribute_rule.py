"""The rule for list and map attributes, over every driver class in the registry: a change
made in place to what an attribute reads as either shows on the next read (the attribute
is live) or raises (it is a read-only copy). It is never lost without a word.

Each registered class is built by the service against its simulated device."""

import contextlib

import pytest

from qrncore import _native, sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLCommService import _USBScanner
from qrncore.VKLPublic import DevInterface
from qrncore.vkldev.device import VKLDevType, getDevClassInfo

from helpers.surface import fe_info, module

SN = "ATTR-0001"
PROBE = "probe"


def registered_classes():
    """(class, first device type) for every driver class in the registry."""
    found = {}
    for t in VKLDevType:
        try:
            mod, name = getDevClassInfo(t)
        except ValueError:
            continue
        found.setdefault(getattr(mod, name), t)
    return sorted(found.items(), key=lambda item: item[1].value)


@contextlib.contextmanager
def lan(device):
    with device as d:
        yield lambda svc, t: svc.initDev(SN, d.address, t.value) and SN


@contextlib.contextmanager
def surface():
    with sim.SurfaceController(sn=SN) as s:
        s.set_fe_info(fe_info(m1=module(), m2=module()))
        yield lambda svc, t: svc.initDev(SN, s.address, t.value) and SN


@contextlib.contextmanager
def detector(tmp_path):
    with sim.PowerDetector(sn=SN, link_path=str(tmp_path / "ttyPD")) as d:
        _native._set_serial_ports([(d.path, "USB Serial", "USB VID:PID=1A86:7523")])
        try:
            yield lambda svc, t: svc.initDev(SN, d.path, t.value) and SN
        finally:
            _native._set_serial_ports(None)


@contextlib.contextmanager
def converter_module(scanners):
    standin = sim.UsbBridgeStandin()
    standin.reset()
    standin.add_device("A1B2", "LXM-0952", 4113)
    standin.load_module("A1B2")
    _native._set_usb_bridge_library(sim.USB_BRIDGE_STANDIN)
    scanners["usb"] = _USBScanner()

    def start(svc, t):
        svc.scanDevices(DevInterface.USB)
        svc.initDev("A1B2-0952")
        return "A1B2-0952"

    try:
        yield start
    finally:
        _native._set_usb_bridge_library(None)
        standin.reset()


# The simulated device of each driver module, started for device type t; starting it
# through a service answers the serial number it is registered under.
SIMULATORS = {
    "qrncore.vkldev.DevWavixOne": lambda t, **_: lan(sim.BeamformerBox(sn=SN, dev_type=t.value)),
    "qrncore.vkldev.DevWavixLite": lambda t, **_: lan(sim.BeamformerBox(sn=SN, dev_type=t.value)),
    "qrncore.vkldev.DevTessel": lambda t, **_: lan(sim.BeamformerBox(sn=SN, dev_type=t.value)),
    "qrncore.vkldev.DevMixcube": lambda t, **_: lan(sim.ConverterBox(sn=SN, devtype=t.value)),
    "qrncore.vkldev.DevOrbweaveCell": lambda t, **_: lan(sim.OrbweaveTile(sn=SN,
                                                                           dev_type=t.value)),
    "qrncore.vkldev.DevWavixDuo": lambda t, **_: lan(sim.DualBeamformerBox(sn=SN)),
    "qrncore.vkldev.DevSurface": lambda t, **_: surface(),
    "qrncore.vkldev.DevPowerProbe": lambda t, tmp_path, **_: detector(tmp_path),
    "qrncore.vkldev.DevLXM": lambda t, scanners, **_: converter_module(scanners),
}


def containers(value, path=()):
    """Every list and dict in `value` (itself first), with the keys that lead to it."""
    if isinstance(value, (list, dict)):
        yield path, value
    items = value.items() if isinstance(value, dict) else (
        enumerate(value) if isinstance(value, (list, tuple)) else ())
    for key, item in items:
        yield from containers(item, path + (key,))


def change_in_place(container):
    if isinstance(container, list):
        container.append(PROBE)
    else:
        container[PROBE] = PROBE


def shows(container):
    if isinstance(container, list):
        return bool(container) and container[-1] == PROBE
    return container.get(PROBE) == PROBE


def at(value, path):
    for key in path:
        value = value[key]
    return value


def lost_changes(dev):
    """`name` + path of every container attribute whose change in place was lost."""
    lost = []
    for name in dir(dev):
        if name.startswith("__"):
            continue
        try:
            value = getattr(dev, name)
        except AttributeError:
            continue
        for path, container in list(containers(value)):
            try:
                change_in_place(container)
            except TypeError:
                continue  # a read-only copy
            if not shows(at(getattr(dev, name), path)):
                lost.append(name + "".join(f"[{k!r}]" for k in path))
    return lost


def test_every_registered_class_has_a_simulator():
    missing = [c.__module__ for c, _ in registered_classes() if c.__module__ not in SIMULATORS]
    assert missing == []


@pytest.mark.parametrize("cls, devtype", registered_classes(),
                         ids=lambda v: getattr(v, "__name__", None) or v.name)
def test_in_place_changes_show_or_raise(cls, devtype, workdir, tmp_path, scanners,
                                        no_logging_setup):
    with SIMULATORS[cls.__module__](devtype, tmp_path=tmp_path, scanners=scanners) as start:
        svc = QRNCoreService()
        sn = start(svc, devtype)  # a failed start-up leaves the device registered
        try:
            dev = svc._QRNCoreService__deviceList[sn]
            assert type(dev) is cls
            assert lost_changes(dev) == []
        finally:
            svc.DeInitDev(sn)
