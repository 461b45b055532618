"""The device base, the device types, the start-up states and the device-class registry."""

import logging
import pickle

import pytest

from qrncore import sim
from qrncore.VKLCommService import VKLWebCommService, _TCPConn
from qrncore.VKLPublic import DevInterface, RetCode
from qrncore.vkldev import DevLXM
from qrncore.vkldev.device import (Device, DevInitState, VKLDevType, getDevClassInfo,
                                   registerDevClass, unregisterDevClass)


class Driver(Device):
    inits = 0

    def __init__(self, *args):
        super().__init__(*args)
        Driver.inits += 1
        self.table = {"freq": 28}


def test_device_types():
    names = ["DEV_LXM_USB", "DEV_ORBWEAVE_ELITE", "DEV_ORBWEAVE_EVB", "DEV_ORBWEAVE_QNEX",
             "DEV_PD_COMPORT", "DEV_RIS_CONTROLLER", "DEV_RIS_RDTOOL",
             "DEV_TESSEL_26A", "DEV_TESSEL_28A", "DEV_TESSEL_39A",
             "DEV_UD_52K", "DEV_UD_52L", "DEV_WAVIX_DUO", "DEV_WAVIX_LITE_26A", "DEV_WAVIX_LITE_28A",
             "DEV_WAVIX_LITE_28A_KX", "DEV_WAVIX_LITE_39A", "DEV_WAVIX_ONE_28A",
             "DEV_WAVIX_ONE_28A_KX"]
    assert sorted(m.name for m in VKLDevType) == names
    values = [m.value for m in VKLDevType]
    assert len(set(values)) == len(values) and 0 not in values and all(VKLDevType)
    assert VKLDevType(23) is VKLDevType.DEV_LXM_USB
    with pytest.raises(ValueError):
        VKLDevType(-1)
    assert pickle.loads(pickle.dumps(VKLDevType.DEV_PD_COMPORT)) is VKLDevType.DEV_PD_COMPORT
    assert pickle.loads(pickle.dumps(DevInitState.ST_COMM)) is DevInitState.ST_COMM


def test_construction_and_attributes():
    d = Device("S1", "10.0.0.1", VKLDevType.DEV_UD_52K, None, DevInterface.LAN)
    assert (d.sn, d.address, d.devtype, type(d.devtype)) == ("S1", "10.0.0.1", 20, int)
    assert d.connection is None and d.is_web_mode is False
    assert d._dev_interface is DevInterface.LAN
    assert d._dev_state is DevInitState.ST_NONE  # nothing to talk through
    assert d._getCurrentDevClassInfo() == ("qrncore.vkldev.device", "Device")
    conn = object()
    d.connection = conn
    assert d.connection is conn
    for args, name in [((1, "a", 1, None), "sn"), (("s", None, 1, None), "address"),
                       (("s", "a", "1", None), "devtype"), (("s", "a", 1, None, 2), "devinterface")]:
        with pytest.raises(TypeError, match=name):
            Device(*args)


def test_start_up_states():
    web = VKLWebCommService(lambda *a: None, "u").initDeviceConn("S")
    d = Driver("S", "", 5, web)
    assert d.is_web_mode is True and d._getCurrentDevClassInfo() == (__name__, "Driver")
    assert d._dev_state is DevInitState.ST_COMM
    assert d._checkState(DevInitState.ST_COMM) and not d._checkState(DevInitState.ST_DEV_INIT)
    ret = d._instanceInit()
    assert ret.RetCode is RetCode.OK and d._dev_state is DevInitState.ST_INIT_OK
    assert all(d._checkState(s) for s in DevInitState)
    d._dev_state = DevInitState.ST_CALI_TABLE
    assert d._checkState(DevInitState.ST_DEV_INIT) and not d._checkState(DevInitState.ST_AAKIT_TABLE)


def test_logger_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="Device")
    d = Device("S9", "", 5, None)
    d._logger.info("plain %s text")
    d._logger.debug("value %s of %d", "x", 3)
    try:
        raise KeyError("gone")
    except KeyError:
        d._logger.exception("failed")
    got = [(r.name, r.levelno, r.getMessage().split("\n")[0]) for r in caplog.records]
    assert got == [("Device.S9", logging.INFO, "plain %s text"),
                   ("Device.S9", logging.DEBUG, "value x of 3"),
                   ("Device.S9", logging.ERROR, "failed")]
    assert caplog.records[-1].exc_info  # the trace, outside the message
    assert "KeyError: 'gone'" in logging.Formatter().format(caplog.records[-1])


def test_serialisation_keeps_the_state_and_runs_no_start_up():
    calls = []
    conn = VKLWebCommService(lambda *a: calls.append(a), "u").initDeviceConn("S")
    d = Driver("S", "addr", 20, conn, DevInterface.USB)
    d._dev_state = DevInitState.ST_AAKIT_TABLE
    d.table["freq"] = 39
    Driver.inits = 0
    back = pickle.loads(pickle.dumps(d))
    assert Driver.inits == 0 and type(back) is Driver
    assert (back.sn, back.address, back.devtype, back._dev_interface, back._dev_state) == (
        "S", "addr", 20, DevInterface.USB, DevInitState.ST_AAKIT_TABLE)
    assert back.table == {"freq": 39}
    assert back.is_web_mode is True and back.connection.web_callback is None
    assert d.connection.web_callback is not None  # the original keeps its callback


def test_a_device_on_a_local_connection_does_not_serialise():
    with sim.TcpDevice() as dev:
        d = Device("S", dev.address, 20, _TCPConn(dev.address))
        with pytest.raises(TypeError, match="pickle"):
            pickle.dumps(d)


@pytest.mark.parametrize("state", [
    [],
    ({"sn": "S"}, {}),
    ({"sn": "S", "address": "", "devtype": 1, "dev_interface": None, "connection": None,
      "dev_state": 1, "driver": None}, {}),
    ({"sn": "S", "address": "", "devtype": 1, "dev_interface": None, "connection": None,
      "dev_state": DevInitState.ST_COMM, "driver": None, "extra": 1}, {}),
    ({"sn": "S", "address": "", "devtype": 1, "dev_interface": None, "connection": None,
      "dev_state": DevInitState.ST_COMM, "driver": "something"}, {}),
])
def test_restoring_checks_the_state(state):
    blank = Device.__new__(Device)
    with pytest.raises((TypeError, ValueError)):
        blank.__setstate__(state)


def test_device_class_registry():
    module, name = getDevClassInfo(VKLDevType.DEV_LXM_USB)
    assert module is DevLXM and name == "LXM"
    with pytest.raises(ValueError, match="77"):
        getDevClassInfo(77)
    assert registerDevClass(77, Driver) is None
    try:
        module, name = getDevClassInfo(77)
        assert getattr(module, name) is Driver
        assert registerDevClass(77, "qrncore.vkldev.DevLXM", "LXM") == (__name__, "Driver")
        assert getDevClassInfo(77) == (DevLXM, "LXM")
    finally:
        assert unregisterDevClass(77) == ("qrncore.vkldev.DevLXM", "LXM")
    assert unregisterDevClass(77) is None


BIG = 2 ** 70


@pytest.mark.parametrize("call, error, message", [
    (lambda: getDevClassInfo(BIG), ValueError, f"No driver class for device type: {BIG}"),
    (lambda: getDevClassInfo(-BIG), ValueError, f"No driver class for device type: {-BIG}"),
    (lambda: registerDevClass(BIG, Driver), OverflowError, f"dev_type out of range: {BIG}"),
    (lambda: Device("S", "a", BIG, None), OverflowError, f"devtype out of range: {BIG}"),
])
def test_registry_and_base_take_ints_of_any_size(call, error, message):
    """A type past 64 bits is one no driver is registered for, or refused by name where it
    would be kept; never pybind11's "Unable to cast"."""
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == message
    assert unregisterDevClass(BIG) is None


def _drivers():
    from qrncore.vkldev.DevLXM import LXM
    from qrncore.vkldev.DevMixcube import Mixcube
    from qrncore.vkldev.DevOrbweaveCell import OrbweaveCell
    from qrncore.vkldev.DevPowerProbe import PD
    from qrncore.vkldev.DevSurface import RISController
    from qrncore.vkldev.DevUpDown import UDConverter
    from qrncore.vkldev.DevWavix import Wavix
    from qrncore.vkldev.DevWavixDuo import WavixDuo
    return [Device, Driver, LXM, Mixcube, OrbweaveCell, PD, RISController, UDConverter, Wavix,
            WavixDuo]


@pytest.mark.parametrize("cls", _drivers(), ids=lambda c: c.__name__)
@pytest.mark.parametrize("devtype", [BIG, -BIG])
def test_driver_constructors_refuse_a_type_past_64_bits_by_name(cls, devtype):
    with sim.TcpDevice() as peer:
        conn = _TCPConn(peer.address, 5025)
        conn.setConnTimeout(0.5)
        assert conn.initConnection()
        with pytest.raises(OverflowError, match=f"^devtype out of range: {devtype}$"):
            cls("S", peer.address, devtype, conn)
        conn.closeConnection()
        assert peer.commands == []


def test_devtype_setter_refuses_a_type_past_64_bits_and_keeps_the_type():
    dev = Device("S", "a", 5, None)
    with pytest.raises(OverflowError, match=f"^devtype out of range: {BIG}$"):
        dev.devtype = BIG
    assert dev.devtype == 5
