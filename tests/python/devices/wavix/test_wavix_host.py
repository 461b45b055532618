"""The beamformer-box driver as Python code holds it: the table-manager delegates of the
module, callbacks through the device, configurations that come back with corrected
phases, RF modes by number, and the device state, against the simulated box."""

import copy
import inspect
import pickle

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLCommService import _webConn
from qrncore.VKLPublic import BeamType, CellRFMode, RetCode, RFMode
from qrncore.VKLUtils import RetType
from qrncore.vkldev.DevWavix import (AAKitTableManager, BeamPatternTableManager,
                                     CalibrationTableManager, Wavix, _ICMode, _proxy_method,
                                     proxy_methods)
from qrncore.vkldev.device import DevInitState

from helpers.kits import RECORD, Recorder, args
from helpers.service import WebHost
from helpers.wavix import KIT_TYPE, Box, connect

OK = RetCode.OK


@pytest.fixture
def tuned(ready):
    """A started box at 28 GHz with the simulator's kit selected."""
    ready.getAAKitList()
    assert ready.selectAAKit("ARRAY4_28").RetCode is OK
    assert ready.setOperatingFreq(28).RetCode is OK
    return ready


# ---- delegates --------------------------------------------------------------------------------

def test_module_table_and_attached_delegates():
    assert [(attr, cls) for attr, cls, _ in proxy_methods] == [
        ("_cali_mgt", CalibrationTableManager), ("_aakit_mgt", AAKitTableManager),
        ("_beam_mgt", BeamPatternTableManager)]
    names = [n for _, _, ns in proxy_methods for n in ns]
    assert names == ["getFrequencyList", "checkCaliTableLocation", "queryCaliTableVer", "getDR",
                     "getCOMDR", "getELEDR", "getAAKitList", "getAAKitInfo", "setAAKitInfo",
                     "deleteAAKitInfo", "saveAAKitFile", "getBeamIdStorage", "getBeamPattern",
                     "setBeamPattern"]
    for name in names:
        assert Wavix.__dict__[name].__name__ == name
    delegate = _proxy_method(CalibrationTableManager, "getDR", "_cali_mgt")
    assert delegate.__doc__ == CalibrationTableManager.getDR.__doc__
    assert delegate.__wrapped__ == CalibrationTableManager.getDR
    assert str(inspect.signature(delegate)) == "(self, rf_mode=None)"
    # The delegate on the class shows its operation entry: names, defaults and hints.
    assert str(inspect.signature(Wavix.saveAAKitFile)) == (
        "(self, kitName: Any = None, callback: Any = None, check: bool = True, "
        "context: Any = None) -> qrncore.VKLUtils.RetType")
    with pytest.raises(AttributeError):
        _proxy_method(CalibrationTableManager, "noSuchMethod", "_cali_mgt")


def test_delegates_are_refused_under_custom_calibration(dev, box, caplog):
    assert dev._instanceInit(is_custom_calibration=True).RetCode is OK
    for call in (lambda: dev.getAAKitList(callback=Recorder()), lambda: dev.getBeamIdStorage(),
                 lambda: dev.getFrequencyList(force_refresh=True)):
        refused = call()
        assert refused.RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT
    assert caplog.messages[-1] == (
        "getFrequencyList is not available on a device running custom calibration")


def test_delegate_looks_up_manager_and_method_at_each_call():
    calls = []

    class Manager:
        def __init__(self, tag):
            self.tag, self.result = tag, RetType(data=tag)

        def getDR(self, rf_mode=None):
            """Dynamic range."""
            calls.append((self.tag, rf_mode))
            return self.result

    class Own(Manager):
        def getDR(self, *a, **kw):
            calls.append(("own", a, kw))
            return None

    class Holder:
        _cali_mgt = None

    getDR = _proxy_method(Manager, "getDR", "_cali_mgt")
    assert getDR.__doc__ == "Dynamic range." and str(inspect.signature(getDR)) == "(self, rf_mode=None)"
    h = Holder()
    with pytest.raises(AttributeError, match="getDR"):
        getDR(h)
    h._cali_mgt = first = Manager(1)
    assert getDR(h, RFMode.TX) is first.result
    h._cali_mgt = Manager(2)
    assert getDR(h, rf_mode=RFMode.RX).RetData == 2
    h._cali_mgt = Own(3)  # the held object's class decides which method runs
    getDR(h, 1, x=2)
    assert calls == [(1, RFMode.TX), (2, RFMode.RX), ("own", (1,), {"x": 2})]


def test_device_delegates_reach_the_managers_it_holds(tuned, box):
    cali = tuned._cali_mgt
    assert type(cali) is CalibrationTableManager and tuned._cali_mgt is cali
    assert tuned.getDR(rf_mode=RFMode.RX).RetData == cali.getDR(RFMode.RX).RetData
    assert tuned.getFrequencyList(force_refresh=True).RetData == [26.5, 28.0]
    old = tuned._aakit_mgt
    assert tuned._loadAAKitTable().RetCode is OK and tuned._aakit_mgt is not old
    # The new manager has read no kit yet: the delegate and the engine both see it.
    assert tuned.getAAKitInfo().RetCode is RetCode.ERROR_BF_AAKIT
    with pytest.raises(TypeError, match="_cali_mgt must be CalibrationTableManager or None"):
        tuned._cali_mgt = object()
    tuned._cali_mgt = None
    with pytest.raises(AttributeError):
        tuned.getDR()


def test_kit_callbacks_reach_the_manager_through_the_device(ready):
    web = AAKitTableManager(KIT_TYPE.value, 4, support_dev=[KIT_TYPE.value], is_web_mode=True)
    ready._aakit_mgt = web
    assert ready._aakit_mgt is web
    record = dict(RECORD, DEV_TYPE=KIT_TYPE.value)
    listing = Recorder(RetType(data={"WEB": record}))
    assert ready.getAAKitList(callback=listing).RetData == ["WEB"]
    assert listing.calls == [((KIT_TYPE.value, 4, [KIT_TYPE.value]), {})]
    saver = Recorder()
    assert ready.saveAAKitFile("WEB", saver, context={"ignored": 1}).RetCode is OK
    assert saver.calls[0][1]["func_name"] == "saveAAKitFile"
    refusal = RetType(RetCode.ERROR_DB_FEEDBACK, "no")
    assert ready.setAAKitInfo(**args("OWN")).RetCode is OK
    assert ready.setAAKitInfo(**args("OWN", newKitName="NEW", callback=Recorder(refusal))) is refusal
    deleter = Recorder()
    assert ready.deleteAAKitInfo(kitName="OWN", callback=deleter) is deleter.result
    assert deleter.calls == [((), {"func_name": "deleteAAKitInfo", "kitName": "OWN",
                                   "check": False})]
    assert "OWN" not in ready.getAAKitList().RetData


# ---- engine: configurations handed in ----------------------------------------------------------

def corrected(dev, phases, mode="TX"):
    kit = dev.getAAKitInfo().RetData[f"OFFSET_{mode}"]
    cal = dev._cali_mgt._getBoardsOffset([1], mode, 1)[0]
    return [int(dev._phaseDegShift(p + k + c)) for p, k, c in zip(phases, kit, cal)]


def configurations(dev, shifts):
    out = []
    for shift in shifts:
        cfg = copy.deepcopy(dev._ui_config["TX"])
        cfg["PHASE"][0][0] = [shift + 10 * h + 2.5 for h in range(4)]
        out.append(cfg)
    return out


def test_given_configurations_come_back_with_corrected_phases(tuned, box):
    cfgs = configurations(tuned, (0, 100, 350))
    requested = [list(c["PHASE"][0][0]) for c in cfgs]
    layers = [c["PHASE"][0][0] for c in cfgs]
    gains = [list(c["GAIN"][0][0]) for c in cfgs]
    live = tuned._dev_config
    assert tuned._setDeviceControl(_ICMode.TX, 1, refConfigList=cfgs).RetCode is OK
    for layer, req, cfg, gain in zip(layers, requested, cfgs, gains):
        assert cfg["PHASE"][0][0] is layer  # the caller's own lists, changed in place
        assert layer == corrected(tuned, req) != req
        assert cfg["GAIN"][0][0] == gain
    assert tuned._dev_config == live
    # A live setting from a given list, by position: its phases come back too.
    (cfg,) = configurations(tuned, (45,))
    assert tuned._setDeviceControl(_ICMode.TX, 0, [cfg]).RetCode is OK
    assert cfg["PHASE"][0][0] == corrected(tuned, [45 + 10 * h + 2.5 for h in range(4)])


def test_corrected_phases_stay_when_the_store_is_refused(tuned, box):
    (cfg,) = configurations(tuned, (200,))
    req = list(cfg["PHASE"][0][0])
    box.set_fault("BEAM_PATTERN_STORE_TDBS_", 3, once=True)
    assert tuned._setDeviceControl(_ICMode.TX, beamID=3, refConfigList=[cfg]).RetCode is RetCode.ERROR_BF_BEAM
    assert cfg["PHASE"][0][0] == corrected(tuned, req)
    tuned._is_custom_calibration = True
    (cfg,) = configurations(tuned, (200,))
    assert tuned._setDeviceControl(_ICMode.TX, 3, [cfg]).RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT
    assert cfg["PHASE"][0][0] == req


# ---- RF modes by number -------------------------------------------------------------------------

class PolBox(Box):
    def __init__(self, *a):
        super().__init__(*a)
        self._num_polarization = 2


@pytest.mark.parametrize("cls, mode, member, command", [
    (PolBox, -1, CellRFMode.STANDBY, "TDD 0"),
    (PolBox, 0, CellRFMode.TX, "TDD 1"),
    (PolBox, 1, CellRFMode.RX, "TDD 2"),
    (PolBox, True, CellRFMode.RX, "TDD 2"),
    (PolBox, CellRFMode.STANDBY, CellRFMode.STANDBY, "TDD 0"),
    (Box, 0, RFMode.TX, "TDD 1"),
    (Box, 1, RFMode.RX, "TDD 2"),
])
def test_integer_rf_modes(box, cls, mode, member, command):
    dev = connect(box, cls)
    assert dev.setRFMode(mode).RetCode is OK
    assert dev.getRFMode().RetData is member and box.commands == [command]


@pytest.mark.parametrize("cls, mode", [(PolBox, 2), (Box, -1), (PolBox, 7)])
def test_integer_rf_mode_without_a_member(box, cls, mode):
    ret = connect(box, cls).setRFMode(mode)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_RFMODE,
                                         f"[Exception] Invalid RF mode: {mode}")
    assert box.commands == []


# ---- device state ------------------------------------------------------------------------------

class HeldBeams:
    def __init__(self, beams):
        self.beams = beams

    def __eq__(self, other):
        return isinstance(other, HeldBeams) and other.beams == self.beams


STATE_FIELDS = ("sn", "address", "devtype", "_dev_state", "_freq", "_aakit_name", "_rf_mode",
                "_ui_config", "_dev_config", "_TC_config", "_TC_config_defalut", "_num_board",
                "_chain_ic_map", "_ic_order", "_fw_ver", "_supportDevTypes", "_beam_mgt",
                "_is_custom_calibration", "_load_beam_table")


def test_state_round_trip(tuned, box):
    assert tuned.setRFMode(RFMode.RX).RetCode is OK
    assert tuned._setDeviceControl(_ICMode.TX).RetCode is OK
    tuned._beam_mgt = HeldBeams([1, 2])
    conn, tuned.connection = tuned.connection, None  # a local connection does not pickle
    box.clear_commands()
    back = pickle.loads(pickle.dumps(tuned))
    assert box.commands == [] and type(back) is Box
    for name in STATE_FIELDS:
        assert getattr(back, name) == getattr(tuned, name), name
    assert back._dev_state is DevInitState.ST_INIT_OK and back._rf_mode is RFMode.RX
    assert back.getDR().RetData == tuned.getDR().RetData
    assert back._cali_mgt.path_cali == tuned._cali_mgt.path_cali
    assert back._cali_mgt._CaliTable == tuned._cali_mgt._CaliTable
    assert back.getAAKitInfo().RetData == tuned.getAAKitInfo().RetData
    assert back.getAAKitList().RetData == ["ARRAY4_28"]
    # On a connection again, the restored box programs the device as the original does.
    tuned.connection = back.connection = conn
    box.clear_commands()
    assert tuned._setDeviceControl(_ICMode.TX).RetCode is OK
    assert back._setDeviceControl(_ICMode.TX).RetCode is OK
    assert len(box.commands) == 2 and box.commands[0] == box.commands[1]


def test_state_of_a_box_without_tables(dev, box):
    dev.connection = None
    back = pickle.loads(pickle.dumps(dev))
    assert back._cali_mgt is None and back._aakit_mgt is None and back._ui_config == {}
    assert back._fw_ver == dev._fw_ver and box.commands == []


@pytest.mark.parametrize("change, error", [
    (lambda s: s.update(extra=1), ValueError),
    (lambda s: s.pop("freq"), ValueError),
    (lambda s: s.update(freq="28"), TypeError),
    (lambda s: s.update(chain_ic_map=[1.5]), TypeError),
    (lambda s: s["cali_mgt"].update(table="{"), ValueError),
    (lambda s: s["aakit_mgt"].pop("selected"), ValueError),
    (lambda s: s.update(ui_config=[]), TypeError),
])
def test_a_broken_state_is_refused(ready, change, error):
    ready.connection = None
    base, attrs = ready.__getstate__()
    change(base["driver"])
    with pytest.raises(error):
        Box.__new__(Box).__setstate__((base, attrs))


# The driver's own beam manager travels as its state: the table, where it is saved, the
# frequency, kit and gain ranges its default beams come from.
BEAM_VIEWS = ("sn", "devtype", "num_beam", "num_board", "totalCH", "web_mode", "freq", "aakit",
              "DR", "COMDR", "ELEDR", "path", "defaultDir")


def same_answer(a, b):
    return (a.RetCode, a.RetMsg, a.RetData) == (b.RetCode, b.RetMsg, b.RetData)


def assert_same_beams(back, original):
    mgr, own = back._beam_mgt, original._beam_mgt
    assert type(mgr) is BeamPatternTableManager and mgr is not own
    assert mgr._BeamTable == own._BeamTable
    for name in BEAM_VIEWS:
        view = f"_BeamPatternTableManager__{name}"
        assert getattr(mgr, view) == getattr(own, view), name
    assert same_answer(back.getBeamIdStorage(), original.getBeamIdStorage())
    for mode, beam_id in ((RFMode.TX, 3), (RFMode.RX, 3), (RFMode.TX, 64), (RFMode.TX, 65)):
        assert same_answer(back.getBeamPattern(mode, beam_id),
                           original.getBeamPattern(mode, beam_id)), (mode, beam_id)


def test_state_carries_the_drivers_own_beam_table(tuned, box):
    assert tuned.setBeamPattern(RFMode.TX, 3, BeamType.BEAM,
                                {"db": 5, "theta": 30, "phi": 100}).RetCode is OK
    tuned._beam_mgt = tuned._beam_mgt  # handed back, still the driver's own
    tuned.connection = None
    box.clear_commands()
    back = pickle.loads(pickle.dumps(tuned))
    assert box.commands == []
    assert_same_beams(back, tuned)
    # Beams set on both boxes pass each box's own check and go to the same file.
    path = tuned._beam_mgt._BeamPatternTableManager__path
    for request in ({"db": 5, "theta": 20, "phi": -90}, {"db": 5, "theta": 50, "phi": 0}):
        from_back = back.setBeamPattern(RFMode.RX, 5, BeamType.BEAM, request)
        saved = path.read_text()
        assert same_answer(from_back, tuned.setBeamPattern(RFMode.RX, 5, BeamType.BEAM, request))
        assert path.read_text() == saved
    assert "5" in back._beam_mgt._BeamTable["RX"]
    assert back._beam_mgt._BeamTable == tuned._beam_mgt._BeamTable
    assert box.commands == []


@pytest.mark.parametrize("change, error", [
    (lambda b: b.pop("table"), ValueError),
    (lambda b: b.pop("layout"), ValueError),
    (lambda b: b.update(table=[]), TypeError),
    (lambda b: b.update(layout=[1, 1, 4]), TypeError),
    (lambda b: b.update(num_beam="64"), TypeError),
    (lambda b: b.update(dr=None), TypeError),
    (lambda b: b.update(path="/elsewhere/table.json"), ValueError),
])
def test_a_broken_beam_table_state_is_refused(tuned, change, error):
    tuned.connection = None
    base, attrs = tuned.__getstate__()
    change(base["driver"]["beam_mgt"])
    with pytest.raises(error):
        Box.__new__(Box).__setstate__((base, attrs))


def test_a_web_mode_service_carries_a_tuned_box(tuned, box, tmp_path, monkeypatch,
                                               no_logging_setup):
    monkeypatch.chdir(tmp_path)
    host = WebHost()
    service = QRNCoreService(host, "user123")
    tuned.connection = _webConn(tuned.sn, host, "user123")
    service._QRNCoreService__deviceList[tuned.sn] = tuned
    box.clear_commands()
    restored = pickle.loads(pickle.dumps(service))
    back = restored._QRNCoreService__deviceList[tuned.sn]
    assert box.commands == [] and type(back) is Box and back.is_web_mode
    assert_same_beams(back, tuned)
