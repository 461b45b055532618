"""What a user and an editor find of a device's operations: dir(), completion, signatures,
texts and help(), on devices of several families that the service initialised against the
simulator; and the service's own methods."""

import inspect
import pydoc
import rlcompleter

import pytest

from qrncore import _native
from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import BeamformerBox, ConverterBox, DualBeamformerBox
from qrncore.VKLPublic import FBSMode, POLARIZATION, DevInterface, RetCode, ScanFilter
from qrncore.VKLUtils import RetType
from qrncore.vkldev.device import VKLDevType, getDevClassInfo

REQUIRED = inspect.Parameter.empty

FAMILIES = {
    "wavix": (BeamformerBox, VKLDevType.DEV_WAVIX_LITE_28A.value),
    "duo": (DualBeamformerBox, 40),
    "converter": (ConverterBox, 20),
}


pytestmark = pytest.mark.usefixtures("no_logging_setup", "scanners")


@pytest.fixture
def device(request, workdir):
    """The device of the family named by the test's parameter, initialised directly through
    a service on its simulated box (start-up need not succeed: the object is registered)."""
    sim, devtype = FAMILIES[request.param]
    with sim(sn="DISC-0001") as box:
        svc = QRNCoreService()
        svc.initDev("DISC-0001", box.address, devtype)
        yield svc._QRNCoreService__deviceList["DISC-0001"]
        svc.DeInitDev("DISC-0001")


def entry_names(dev):
    return {name for name, *_ in _native._operation_entries(dev)}


@pytest.mark.parametrize("device, expected", [
    ("wavix", {"setBeamAngle", "setOperatingFreq", "getAAKitList", "_qFWVer"}),
    ("duo", {"setRFFreq", "setFastParallelMode", "setFastBeamGain", "_getExtCtrl"}),
    ("converter", {"setUDFreq", "queryStaticIP", "setUDState"}),
], indirect=["device"])
def test_dir_lists_every_operation_and_command_besides_the_attributes(device, expected):
    names = dir(device)
    assert expected <= set(names)
    assert entry_names(device) <= set(names)
    assert {"sn", "address", "connection", "_cmd_list"} <= set(names)
    assert len(names) == len(set(names))


@pytest.mark.parametrize("device, typed, completed", [
    ("wavix", "dev.setBeamAn", "dev.setBeamAngle("),
    ("duo", "dev.setRFF", "dev.setRFFreq("),
    ("converter", "dev.queryStat", "dev.queryStaticIP("),
], indirect=["device"])
def test_completion_offers_the_operations(device, typed, completed):
    completer = rlcompleter.Completer({"dev": device})
    offered = []
    for i in range(50):
        c = completer.complete(typed, i)
        if c is None:
            break
        offered.append(c)
    # "(" or, for an operation without parameters, "()".
    assert any(c.startswith(completed) for c in offered), offered


# (family, operation, parameters as (name, default), start of the text, a part of the text)
OPERATIONS = [
    ("wavix", "setBeamAngle",
     [("gain_db", REQUIRED), ("theta", REQUIRED), ("phi", REQUIRED),
      ("polar", POLARIZATION.DUAL), ("mode", None)],
     "Steer the beam", "degrees"),
    ("wavix", "setOperatingFreq", [("freq", REQUIRED)], "Set the operating frequency", "GHz"),
    ("wavix", "getAAKitList", [("force_refresh", False), ("callback", None)],
     "The names of the antenna kits", ""),
    # No text of its own: a line made from its name, parameters and answer.
    ("wavix", "_checkBeam",
     [("mode", REQUIRED), ("gain_db", REQUIRED), ("theta", REQUIRED), ("phi", REQUIRED),
      ("polar", REQUIRED)],
     "Check beam.", "gain_db (Any, in dB)"),
    ("duo", "setFastParallelMode",
     [("toEnable", REQUIRED), ("fbs_mode", FBSMode.FULL_GAIN_PHASE)],
     "Set the fast parallel mode.", "fbs_mode: The fast beam steering mode to set."),
    ("duo", "setFastBeamGain",
     [("rf_mode", REQUIRED), ("beam_id", REQUIRED), ("enable", REQUIRED), ("com_gain", 0),
      ("ele_gain", 0)],
     "Set the fast beam gain.", ""),
    ("duo", "setRFFreq", [("rf_freq", 28000000)], "Set the RF frequency", "kHz"),
    ("converter", "setUDFreq",
     [("freq_ud", REQUIRED), ("freq_rf", 0), ("freq_if", 0), ("bandwidth", 100000),
      ("forceSend", False)],
     "Set the converter frequency", "kHz"),
]


@pytest.mark.parametrize("device, name, params, head, part",
                         [pytest.param(*row, id=f"{row[0]}-{row[1]}") for row in OPERATIONS],
                         indirect=["device"])
def test_each_operation_has_its_signature_and_text(device, name, params, head, part):
    op = getattr(device, name)
    sig = inspect.signature(op)
    assert [(p.name, p.default) for p in sig.parameters.values()] == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert sig.return_annotation is RetType
    assert op.__doc__.startswith(head)
    assert part in op.__doc__
    assert op.__name__ == name


@pytest.mark.parametrize("device", ["wavix"], indirect=True)
def test_typed_parameters_carry_their_kinds(device):
    sig = inspect.signature(device.setChannelGainPhase)
    hints = {n: p.annotation for n, p in sig.parameters.items()}
    assert hints["board"] is int and hints["applySetting"] is bool
    assert inspect.signature(device.getBoardCount).return_annotation is RetType


@pytest.mark.parametrize("device", ["wavix"], indirect=True)
def test_the_signature_binds_what_the_operation_binds(device):
    """A call the signature refuses is one the operation refuses, with Python's texts."""
    sig = inspect.signature(device.setBeamAngle)
    for args, kwargs in [((1, 2, 3, 4, 5, 6), {}), ((1, 2), {}), ((1, 2, 3), {"gain": 1}),
                         ((1, 2, 3), {"gain_db": 1})]:
        with pytest.raises(TypeError):
            sig.bind(*args, **kwargs)
        with pytest.raises(TypeError):
            device.setBeamAngle(*args, **kwargs)


@pytest.mark.parametrize("device", ["wavix"], indirect=True)
def test_a_command_entry_has_its_signature_and_text(device):
    op = device._qFWVer
    sig = inspect.signature(op)
    assert [(p.name, p.kind) for p in sig.parameters.values()] == [
        ("param", inspect.Parameter.VAR_POSITIONAL), ("user_delay", inspect.Parameter.KEYWORD_ONLY)]
    assert sig.return_annotation is RetType
    assert '"FW_VER?"' in op.__doc__ and "RSP_STRING" in op.__doc__
    r = op(user_delay=0)
    assert isinstance(r, RetType)


@pytest.mark.parametrize("device", ["duo"], indirect=True)
def test_help_shows_the_signature_and_the_text(device):
    text = pydoc.render_doc(device.setFastParallelMode, renderer=pydoc.plaintext)
    assert "setFastParallelMode(toEnable: bool, fbs_mode: Any = <FBSMode.FULL_GAIN_PHASE" in text
    assert "Set the fast parallel mode." in text
    assert "toEnable: Whether to enable or disable the fast parallel mode." in text


def test_operations_of_a_class_without_a_device():
    """The entries the stubs are written from: a driver class's operations, and a clear
    refusal for what is no driver class."""
    from qrncore.vkldev.DevWavixDuo import WavixDuo

    names = {name for name, *_ in _native._operation_entries(WavixDuo)}
    assert {"setRFFreq", "setFastParallelMode", "_getExtCtrl", "queryFWVer"} <= names
    with pytest.raises(TypeError, match="not a driver class"):
        _native._operation_entries(int)


@pytest.mark.parametrize("cls_path, name, params", [
    # Python methods that stand for an operation show that operation's entry.
    ("qrncore.vkldev.DevWavix.Wavix", "getAAKitList", ["self", "force_refresh", "callback"]),
    ("qrncore.vkldev.DevOrbweaveCell.OrbweaveCellQnex", "getFrequencyList", ["self"]),
])
def test_python_methods_standing_for_operations_show_their_entry(cls_path, name, params):
    import importlib

    module, _, cls_name = cls_path.rpartition(".")
    cls = getattr(importlib.import_module(module), cls_name)
    method = cls.__dict__[name]
    entry = {n: (sig, doc) for n, _k, sig, doc in _native._operation_entries(cls)}[name]
    assert list(inspect.signature(method).parameters) == params
    assert method.__doc__ == entry[1] and method.__doc__


def registered_classes():
    """Every driver class the registry names, once each."""
    found = {}
    for dev_type in VKLDevType:
        try:
            module, name = getDevClassInfo(dev_type.value)
        except ValueError:
            continue
        cls = getattr(module, name)
        found[f"{cls.__module__}.{cls.__qualname__}"] = cls
    return list(found.values())


def public_operations(cls):
    """The public operations of `cls`: its entries, and what the class binds besides them
    (a method of its own, or of a base such as Device)."""
    names = {n for n, *_ in _native._operation_entries(cls) if not n.startswith("_")}
    for name in dir(cls):
        value = inspect.getattr_static(cls, name)
        if not name.startswith("_") and not isinstance(value, (type, property)) and \
                callable(getattr(cls, name)):
            names.add(name)
    return sorted(names)


@pytest.mark.parametrize("cls", registered_classes(), ids=lambda c: c.__qualname__)
def test_every_operation_of_every_registered_class_has_its_signature_and_text(cls):
    entries = {n: (sig, doc) for n, _kind, sig, doc in _native._operation_entries(cls)}
    for name in public_operations(cls):
        if name in vars(object):
            continue
        bound = getattr(cls, name, None)
        if bound is None:  # reached through the device's look-up: the entry is what it shows
            sig, doc = entries[name]
        else:
            sig, doc = inspect.signature(bound), bound.__doc__
            if name in entries:
                params = list(sig.parameters.values())
                assert sig.replace(parameters=params[1:]) == entries[name][0], name
                assert doc == entries[name][1], name
        assert isinstance(sig, inspect.Signature), name
        assert sig.return_annotation is not inspect.Signature.empty, name
        assert isinstance(doc, str) and doc.strip(), name


@pytest.mark.parametrize("cls_path, name, params, part", [
    ("qrncore.vkldev.DevPowerProbe.PD", "setCaliConfig", ["self", "config"], "(dBm)"),
    ("qrncore.vkldev.device.Device", "checkFWVersion", ["self", "version"], "firmware"),
    ("qrncore.vkldev.device.Device", "checkFPGAVersion", ["self", "version"], "FPGA"),
    ("qrncore.vkldev.device.Device", "checkHWVersion",
     ["self", "supported", "check_version"], "hardware"),
])
def test_operations_bound_beside_the_lists_show_their_signature(cls_path, name, params, part):
    import importlib

    module, _, cls_name = cls_path.rpartition(".")
    op = getattr(getattr(importlib.import_module(module), cls_name), name)
    sig = inspect.signature(op)
    assert list(sig.parameters) == params and sig.return_annotation is RetType
    assert part in op.__doc__
    assert f"{name}(self, " in pydoc.render_doc(op, renderer=pydoc.plaintext)


# ---- the service's own methods -------------------------------------------------------------

SERVICE_METHODS = [
    ("initDev", [("sn", REQUIRED, str), ("address", "", str), ("dev_type", -1, int),
                 ("is_custom_calibration", False, bool)]),
    ("scanDevices", [("interface", DevInterface.LAN, DevInterface | int),
                     ("callback", None, None), ("keepDevs", [], list[str])]),
    ("getScanInfo", [("sn", None, str | None), ("filter", ScanFilter.ALL, ScanFilter)]),
    ("DeInitDev", [("sn", REQUIRED, str)]),
    ("getDeviceConnection", [("sn", REQUIRED, str)]),
    ("setRootDirectory", [("base_dir", None, None), ("files_dir_name", "files", None),
                          ("log_dir_name", "qrn_core_log", None)]),
    ("queryQRNCoreVer", []),
]


@pytest.mark.parametrize("name, params", SERVICE_METHODS)
def test_service_methods_show_their_parameters(workdir, name, params):
    svc = QRNCoreService()
    sig = inspect.signature(getattr(svc, name))
    assert [(p.name, p.default) for p in sig.parameters.values()] == [p[:2] for p in params]
    for pname, _, hint in params:
        if hint is not None:
            assert sig.parameters[pname].annotation == hint
    assert sig.return_annotation is RetType
    assert getattr(svc, name).__doc__
    assert "self" in inspect.signature(getattr(QRNCoreService, name)).parameters


def test_service_methods_keep_their_behaviour(workdir):
    svc = QRNCoreService()
    with pytest.raises(TypeError, match="initDev\\(\\) argument 'sn' must be str, not int"):
        svc.initDev(123)
    with pytest.raises(TypeError):
        svc.DeInitDev()
    r = svc.getScanInfo(sn="NOPE", filter=ScanFilter.ALL)
    assert r.RetCode is not RetCode.OK
    assert svc.queryQRNCoreVer().RetData == svc.version
    assert "working_root" in inspect.signature(QRNCoreService).parameters
