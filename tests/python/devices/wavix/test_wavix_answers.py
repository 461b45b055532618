"""The box answers results where errors used to escape: after a frequency change that
could not be undone, for replies wider than 64 bits, through the service's forwarding; its
start-up leaves the interpreter free; its list and map attributes refuse in-place changes;
traces reach the log as exc_info. All against the simulated box on loopback."""

import copy
import json
import logging
import os
import pickle
import random
import selectors
import socket
import threading
import time

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType
from qrncore.vkldev.DevWavix import RFMode, _ICMode
from qrncore.vkldev.device import VKLDevType

from helpers.service import registered
from helpers.wavix import KIT_TYPE, SN, Box, connect


# ---- a frequency change that cannot be undone ---------------------------------------------

def _lose_frequency(ready, box, files):
    """28 GHz in use, then a change to 26.5 GHz that fails on the wire while the table of
    28 GHz has gone, so the previous frequency cannot be restored."""
    assert ready.setOperatingFreq(28).RetCode is RetCode.OK
    assert ready.setRFMode(RFMode.TX).RetCode is RetCode.OK
    os.remove(files / f"{SN}_28GHz.csv")
    box.set_fault("TC_MODULE_CTRL_", 7, once=True)
    assert ready.setOperatingFreq(26.5).RetCode is RetCode.ERROR_BF_TC


NO_FREQUENCY_CALLS = [
    ("getOperatingFreq", lambda d: d.getOperatingFreq()),
    ("getDR", lambda d: d.getDR()),
    ("getDR TX", lambda d: d.getDR(rf_mode=RFMode.TX)),
    ("getCOMDR", lambda d: d.getCOMDR()),
    ("getELEDR", lambda d: d.getELEDR()),
    ("setBeamAngle", lambda d: d.setBeamAngle(5, 10, 0)),
    ("setChannelGainPhase", lambda d: d.setChannelGainPhase(1, 5, 10)),
    ("setIcChannelGain", lambda d: d.setIcChannelGain(1, [5, 5, 5, 5])),
    ("_setDeviceControl", lambda d: d._setDeviceControl(_ICMode.TX)),
    ("setComGainStep", lambda d: d.setComGainStep(3)),
]


def test_a_lost_frequency_is_said_and_every_operation_answers(ready, box, files, caplog):
    _lose_frequency(ready, box, files)
    assert ready._freq is None
    box.clear_commands()
    for name, call in NO_FREQUENCY_CALLS:
        ret = call(ready)
        assert isinstance(ret, RetType), name
        assert ret.RetCode in (RetCode.ERROR_FREQ_RANGE, RetCode.ERROR_BF_CALI_PATH), name
        assert "setOperatingFreq() first" in ret.RetMsg, name
    assert box.commands == []  # nothing half-set reached the device
    # A frequency set again brings everything back to it.
    assert ready.setOperatingFreq(26.5).RetCode is RetCode.OK
    assert ready.getOperatingFreq().RetData == 26.5
    assert ready.getDR().RetCode is RetCode.OK
    assert ready._setDeviceControl(_ICMode.TX).RetCode is RetCode.OK


def test_a_restored_frequency_is_whole(ready, box, files):
    assert ready.setOperatingFreq(28).RetCode is RetCode.OK
    dr = ready.getDR().RetData
    box.set_fault("TC_MODULE_CTRL_", 7, once=True)
    assert ready.setOperatingFreq(26.5).RetCode is RetCode.ERROR_BF_TC
    assert ready.getOperatingFreq().RetData == 28 and ready.getDR().RetData == dr
    assert ready._setDeviceControl(_ICMode.TX).RetCode is RetCode.OK


# ---- integer replies as received ----------------------------------------------------------

@pytest.mark.parametrize("reply", [
    bytes([1] + [0] * 8),  # 2**64
    bytes([0x12] * 12),
    bytes([0, 0, 0, 5]),
])
def test_rf_mode_refusal_shows_the_reply_as_received(dev, box, reply):
    shown = int.from_bytes(reply, "big")
    box.set_fault("TDD", reply)
    ret = dev.setRFMode(RFMode.TX)
    assert (ret.RetCode, ret.RetMsg) == (
        RetCode.ERROR_BF_RFMODE, f"[{SN}] Set RF mode: TX to device and return error: {shown}")


# ---- the service's forwarding -------------------------------------------------------------

@pytest.fixture
def served(served_box, tmp_path):
    from qrncore.VKLPublic import DevInterface

    svc = QRNCoreService(working_root=str(tmp_path))
    served_box.write_tables(svc.getRootDirectory().RetData["files_dir"], ["28"], KIT_TYPE.value)
    assert svc.scanDevices(DevInterface.LAN).RetCode is RetCode.OK
    assert svc.initDev(SN).RetCode is RetCode.OK
    return svc


@pytest.mark.parametrize("name, call", [
    # arguments the operation cannot take
    ("setOperatingFreq", lambda s: s.setOperatingFreq(SN)),
    ("getChannelCount", lambda s: s.getChannelCount(SN, nokw=1)),
    ("getBoardCount", lambda s: s.getBoardCount(SN, 1)),
    ("setOperatingFreq", lambda s: s.setOperatingFreq(SN, 28, freq=28)),
    ("setRFMode", lambda s: s.setRFMode(sn=SN)),
    # native operations that raise inside
    ("_getICRFMode", lambda s: s._getICRFMode(SN)),
    ("setBeamAngle", lambda s: s.setBeamAngle(SN, 5, 10, 0, mode="TX")),
])
def test_forwarding_turns_every_error_into_a_result(served, caplog, name, call):
    ret = call(served)
    assert isinstance(ret, RetType)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR, f"Exception from calling: {name}")
    err = [r for r in caplog.records if r.levelno == logging.ERROR][-1]
    assert err.getMessage() == f"Exception from calling: {name}" and err.exc_info
    # The device still answers afterwards.
    assert served.getChannelCount(SN, inBoard=True).RetData == 4


# ---- start-up with the interpreter free ---------------------------------------------------

class PythonServedBox:
    """The simulated box behind a relay run by a Python thread of this process: the box
    can answer only while the interpreter lets that thread run."""

    def __init__(self, box, limit=30.0):
        self._target = (box.address, 5025)
        self._listener = self._bind()
        self._stop = threading.Event()
        self._deadline = time.monotonic() + limit
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @staticmethod
    def _bind():
        for _ in range(50):
            addr = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            s = socket.socket()
            try:
                s.bind((addr, 5025))
            except OSError:
                s.close()
                continue
            s.listen(1)
            return s
        raise RuntimeError("no free loopback address")

    @property
    def address(self):
        return self._listener.getsockname()[0]

    def _serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self._listener, selectors.EVENT_READ)
        peers = {}
        try:
            while not self._stop.is_set() and time.monotonic() < self._deadline:
                for key, _ in sel.select(timeout=0.05):
                    if key.fileobj is self._listener:
                        client, _ = self._listener.accept()
                        upstream = socket.create_connection(self._target, timeout=2)
                        peers[client], peers[upstream] = upstream, client
                        sel.register(client, selectors.EVENT_READ)
                        sel.register(upstream, selectors.EVENT_READ)
                        continue
                    data = key.fileobj.recv(65536)
                    if data:
                        peers[key.fileobj].sendall(data)
                        continue
                    for s in (key.fileobj, peers.pop(key.fileobj)):
                        peers.pop(s, None)
                        sel.unregister(s)
                        s.close()
        finally:
            for s in list(peers):
                s.close()
            sel.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._listener.close()


def test_start_up_lets_a_python_served_box_answer(box, tmp_path, no_logging_setup):
    relay = PythonServedBox(box)
    try:
        with registered({KIT_TYPE.value: Box}):
            svc = QRNCoreService(working_root=str(tmp_path))
            ret = svc.initDev(SN, relay.address, KIT_TYPE.value)
            assert ret.RetCode is RetCode.OK, ret.RetMsg
            assert box.commands[:2] == ["FW_VER?", "INIT 0"]
            assert svc.getChannelCount(SN).RetData == 4
            svc.DeInitDev(SN)
    finally:
        relay.close()


# ---- list and map attributes --------------------------------------------------------------

@pytest.mark.parametrize("change", [
    lambda d: d._supportDevTypes.__setitem__(VKLDevType(5), 5),
    lambda d: d._supportDevTypes.update({VKLDevType(5): 5}),
    lambda d: d._chain_ic_map.append(1),
    lambda d: d._ic_order.extend([1]),
    lambda d: d._ic_order.__setitem__(0, 3),
    lambda d: d._TC_config[0][0].__setitem__(0, 1),
    lambda d: d._TC_config_defalut.pop(),
    lambda d: d._ui_config["TX"]["GAIN"][0][0].__setitem__(0, 9),
    lambda d: d._dev_config.pop("TX"),
    lambda d: d._dev_config["TX"].clear(),
])
def test_in_place_changes_fail_loudly(ready, change):
    before = copy.deepcopy([ready._supportDevTypes, ready._chain_ic_map, ready._ic_order,
                            ready._TC_config, ready._ui_config, ready._dev_config])
    with pytest.raises(TypeError, match="read-only"):
        change(ready)
    assert [ready._supportDevTypes, ready._chain_ic_map, ready._ic_order, ready._TC_config,
            ready._ui_config, ready._dev_config] == before


def test_a_read_only_value_is_refused_as_an_in_out_argument(ready, box):
    assert ready.setOperatingFreq(28).RetCode is RetCode.OK
    box.clear_commands()
    with pytest.raises(TypeError, match="read-only"):
        ready._setDeviceControl(_ICMode.TX, 1, refConfigList=[ready._ui_config["TX"]])
    assert box.commands == []  # refused before the device was touched


def test_augmented_assignment_and_subclass_set_up_fail_loudly(box):
    dev = connect(box)
    with pytest.raises(TypeError):
        dev._chain_ic_map += [1]

    class OwnModel(Box):
        def __init__(self, *args):
            super().__init__(*args)
            self._supportDevTypes[VKLDevType(5)] = 5

    with pytest.raises(TypeError):
        connect(box, OwnModel)


def test_whole_values_assign_and_copies_are_plain(ready):
    ready._supportDevTypes = {KIT_TYPE: KIT_TYPE.value, VKLDevType(5): 5}
    ready._chain_ic_map = ready._chain_ic_map + [1]
    assert ready._supportDevTypes == {KIT_TYPE: KIT_TYPE.value, VKLDevType(5): 5}
    assert ready._chain_ic_map == [1, 1]
    ui = ready._ui_config
    for mutable in (copy.deepcopy(ui), pickle.loads(pickle.dumps(ui))):
        assert mutable == ui and type(mutable) is dict
        assert type(mutable["TX"]["GAIN"][0]) is list
        mutable["TX"]["GAIN"][0][0][0] = 9  # a plain copy changes
    assert type(copy.copy(ready._chain_ic_map)) is list
    assert json.loads(json.dumps(ready._TC_config)) == ready._TC_config
    gains = copy.deepcopy(ui)
    gains["TX"]["GAIN"][0][0][0] = 1.5
    ready._ui_config = gains
    assert ready._ui_config["TX"]["GAIN"][0][0][0] == 1.5


# ---- traces in exc_info -------------------------------------------------------------------

def test_logged_traces_are_exc_info(box, caplog):
    caplog.set_level(logging.DEBUG)
    plain = connect(box)
    assert plain.setRFMode(RFMode.RX, [1]).RetCode is RetCode.ERROR_BF_RFMODE  # core side
    try:
        1 / 0
    except ZeroDivisionError:
        plain._logger.exception("binding side %d", 7)
    core, binding = [r for r in caplog.records if r.exc_info][-2:]
    assert core.getMessage() == "[Exception] Invalid RF mode: 1"
    assert binding.getMessage() == "binding side 7"
    assert "ZeroDivisionError" in logging.Formatter().format(binding)
    assert "\n" not in core.getMessage() + binding.getMessage()
