"""The rule for list and map attributes, over every driver class in the registry and every
native object a service holds: a change made in place to what an attribute reads as either
shows on the next read (the attribute is live) or raises (it is a read-only copy). It is
never lost without a word.

Each registered class is built by the service against its simulated device."""

import contextlib
import enum
import types

import pytest

from qrncore import _native, sim
from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLCommService import _ComPortScanner, _LANScanner, _TCPConn, _USBScanner
from qrncore.VKLDFU import VKLDFU
from qrncore.VKLPublic import AzElAngle, BFICConfig, BFICICConfig, DevInterface, RetCode
from qrncore.VKLUtils import RetType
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
        yield lambda svc, t: svc.initDev(d.sn, d.address, t.value) and d.sn


@contextlib.contextmanager
def beamformer(sn, t, tmp_path):
    """The box with its tables in the service's files directory, so that it starts with a
    frequency and makes its beam table manager."""
    with sim.BeamformerBox.preset(t.value, sn=sn) as box:
        files = tmp_path / "files"
        files.mkdir(exist_ok=True)
        box.write_tables(str(files), ["26", "28", "39"], t.value, compact=True)
        yield lambda svc, t: svc.initDev(sn, box.address, t.value) and sn


@contextlib.contextmanager
def surface(sn):
    with sim.SurfaceController(sn=sn) as s:
        s.set_fe_info(fe_info(m1=module(), m2=module()))
        yield lambda svc, t: svc.initDev(sn, s.address, t.value) and sn


@contextlib.contextmanager
def detector(sn, tmp_path):
    with sim.PowerDetector(sn=sn, link_path=str(tmp_path / "ttyPD")) as d:
        _native._set_serial_ports([(d.path, "USB Serial", "USB VID:PID=1A86:7523")])
        try:
            yield lambda svc, t: svc.initDev(sn, d.path, t.value) and sn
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


# The simulated device of each driver module, started for device type t with serial
# number sn; starting it through a service answers the serial number it is registered under.
SIMULATORS = {
    "qrncore.vkldev.DevWavixOne": lambda t, sn, tmp_path, **_: beamformer(sn, t, tmp_path),
    "qrncore.vkldev.DevWavixLite": lambda t, sn, tmp_path, **_: beamformer(sn, t, tmp_path),
    "qrncore.vkldev.DevTessel": lambda t, sn, tmp_path, **_: beamformer(sn, t, tmp_path),
    "qrncore.vkldev.DevMixcube": lambda t, sn, **_: lan(sim.ConverterBox(sn=sn, devtype=t.value)),
    "qrncore.vkldev.DevOrbweaveCell": lambda t, sn, **_: lan(sim.OrbweaveTile(sn=sn,
                                                                              dev_type=t.value)),
    "qrncore.vkldev.DevWavixDuo": lambda t, sn, **_: lan(sim.DualBeamformerBox(sn=sn)),
    "qrncore.vkldev.DevSurface": lambda t, sn, **_: surface(sn),
    "qrncore.vkldev.DevPowerProbe": lambda t, sn, tmp_path, **_: detector(sn, tmp_path),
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


def lost_path(obj, name):
    """The path to the first container in attribute `name` of `obj` whose change in place
    was lost, or None. A change that shows is taken back, so live attributes (a registry)
    stay as they were."""
    for path, container in list(containers(getattr(obj, name))):
        try:
            change_in_place(container)
        except TypeError:
            continue  # a read-only copy
        again = at(getattr(obj, name), path)
        if not shows(again):
            return path
        if isinstance(again, list):
            again.pop()
        else:
            del again[PROBE]
    return None


def attributes(obj):
    """(name, value) of every attribute `obj` has to read, dunder names aside."""
    for name in dir(obj):
        if name.startswith("__") and name.endswith("__"):
            continue
        try:
            yield name, getattr(obj, name)
        except AttributeError:
            continue


def spelled(name, path):
    return name + "".join(f"[{k!r}]" for k in path)


def lost_changes(dev):
    """`name` + path of every container attribute whose change in place was lost."""
    lost = []
    for name, _ in attributes(dev):
        path = lost_path(dev, name)
        if path is not None:
            lost.append(spelled(name, path))
    return lost


def test_every_registered_class_has_a_simulator():
    missing = [c.__module__ for c, _ in registered_classes() if c.__module__ not in SIMULATORS]
    assert missing == []


@pytest.mark.parametrize("cls, devtype", registered_classes(),
                         ids=lambda v: getattr(v, "__name__", None) or v.name)
def test_in_place_changes_show_or_raise(cls, devtype, workdir, tmp_path, scanners,
                                        no_logging_setup):
    with SIMULATORS[cls.__module__](devtype, sn=SN, tmp_path=tmp_path,
                                    scanners=scanners) as start:
        svc = QRNCoreService()
        sn = start(svc, devtype)  # a failed start-up leaves the device registered
        try:
            dev = svc._QRNCoreService__deviceList[sn]
            assert type(dev) is cls
            assert lost_changes(dev) == []
        finally:
            svc.DeInitDev(sn)


# ---- every native object a service holds ----------------------------------------------

def bound_classes(module=_native, seen=None):
    """Every class the extension binds (enumerations and exceptions aside)."""
    seen = set() if seen is None else seen
    for value in vars(module).values():
        if isinstance(value, types.ModuleType) and value.__name__.startswith(module.__name__):
            if value not in seen:
                seen.add(value)
                yield from bound_classes(value, seen)
        elif isinstance(value, type) and not issubclass(value, (enum.Enum, BaseException)):
            yield value


NATIVE = tuple(bound_classes())

# Bound classes the walk cannot reach, and why; any other class must be reached.
NOT_HELD = {
    "qrncore._native._sim": "the simulator: the peer a service talks to, never one of its parts",
    "_Utils": "process-wide settings, read through the class and never made",
    "VKLLogging": "the logging set-up, applied through the class and never made",
    "WavixOne26A": "an edition no device type names",
    "WavixOne39A": "an edition no device type names",
    "_RecordField": "RetType's field descriptor, held by the class",
    "_CaliTableCache": "binds no attribute; the slot behind a manager's _CaliTable",
}


def natives(value, path=()):
    """(path, object) of the native objects in `value`: itself, or in its containers."""
    if isinstance(value, NATIVE):
        yield path, value
    elif isinstance(value, (list, tuple, dict)):
        items = value.items() if isinstance(value, dict) else enumerate(value)
        for key, item in items:
            yield from natives(item, path + (key,))


def walk(roots, depth=8):
    """(lost changes, classes reached) over every native object reachable from `roots`
    through attributes, at most `depth` steps away."""
    seen, kept, lost, reached = set(), [], [], set()

    def visit(obj, where, depth):
        if id(obj) in seen or depth < 0:
            return
        seen.add(id(obj))
        kept.append(obj)  # keeps ids unique while the walk runs
        reached.update(type(obj).__mro__)
        for name, value in list(attributes(obj)):
            path = lost_path(obj, name)
            if path is not None:
                lost.append(f"{where}.{spelled(name, path)}")
            for key, item in natives(value):
                visit(item, f"{where}.{spelled(name, key)}", depth - 1)

    for root in roots:
        visit(root, type(root).__name__, depth)
    return lost, reached


class Forwarder:
    """A web back end that passes each command on to one simulated device."""

    def __init__(self, address):
        self.conn = _TCPConn(address, 5025)
        self.conn.setConnTimeout(0.5)
        assert self.conn.initConnection()

    def __call__(self, sn, cmd, rsp):
        if cmd.startswith("connect:"):
            return RetType()
        return self.conn.sendCmd(cmd, rsp)


@pytest.fixture
def roots(workdir, tmp_path, scanners, no_logging_setup):
    """What the walk starts from: a service holding one started device of every registered
    class over the real scanner classes (only USB is scanned, through its stand-in), one of
    its answers, a firmware update over its communication service, a web-mode service
    holding a beamformer box, and the records a caller builds and hands over."""
    scanners["lan"], scanners["comport"] = _LANScanner(), _ComPortScanner()
    with contextlib.ExitStack() as stack:
        starts = [(stack.enter_context(SIMULATORS[cls.__module__](
            t, sn=f"ATTR-{i:04d}", tmp_path=tmp_path, scanners=scanners)), t)
            for i, (cls, t) in enumerate(registered_classes())]
        web_box = stack.enter_context(sim.BeamformerBox.preset(WEB_TYPE.value, sn="ATTR-WEB"))
        svc = QRNCoreService()
        # A scan forgets the devices it does not find, so the one found by scanning starts
        # first.
        starts.sort(key=lambda st: st[1] is not VKLDevType.DEV_LXM_USB)
        sns = [start(svc, t) for start, t in starts]
        devices = svc._QRNCoreService__deviceList
        assert sorted(devices) == sorted(sns)
        for sn, dev in devices.items():
            if getattr(dev, "_load_beam_table", False):  # makes its beam table manager
                assert svc.setOperatingFreq(sn, dev._freq).RetCode is RetCode.OK
        web = QRNCoreService(Forwarder(web_box.address), "client")
        assert web.initDev("ATTR-WEB", web_box.address, WEB_TYPE.value).RetCode is RetCode.OK
        ic = BFICICConfig(enable=[1], com_gain_db=0, ele_gain_db=[0], phase_deg=[0])
        try:
            yield [svc, svc.getScanInfo(), VKLDFU(DFU_INFO, svc._QRNCoreService__comm), web,
                   BFICConfig(tx={"pol_1": {1: ic}}), AzElAngle(0, 0)]
        finally:
            for sn in sns:
                svc.DeInitDev(sn)
            web.DeInitDev("ATTR-WEB")


WEB_TYPE = VKLDevType.DEV_WAVIX_LITE_28A
DFU_INFO = {"sn": "ATTR-DFU", "address": "127.0.0.1", "dev_type": 5, "in_dfu": False}


def test_no_change_in_place_is_lost_on_any_native_object(roots):
    lost, reached = walk(roots)
    # The walk covers every bound class, so a new binding cannot escape the rule.
    missed = [c.__qualname__ for c in NATIVE if c not in reached
              and c.__name__ not in NOT_HELD and c.__module__ not in NOT_HELD]
    assert missed == []
    assert lost == []
