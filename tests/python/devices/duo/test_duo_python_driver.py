"""The fast-beam sequencer mixed into a driver class written in Python
(`class MixinDuo(Device, FastBeamSequencer)`), driving the simulated dual box through the
service: construction through both bases, the lazily made manager from the class's own
hook, the mixin's operations on the wire, the driver's own sync or the mixin's, and the
abstract operations."""

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLPublic import RetCode, RFMode
from qrncore.vkldev.BeamSetManager import WavixDuoBeamSetManager
from qrncore.vkldev.device import Device
from qrncore.vkldev.FastBeamSequencer import FastBeamSequencer

from qrncore.vkldev.DevWavixDuo import WavixDuo

from helpers.duo import DUO_TYPE, SN, MixinDuo, PythonDuo, make_service
from helpers.service import registered

ON, ERASE = "BEAM_PATTERN_STORE_EN 1", "BEAM_PATTERN_ERASE"
OFF, APPLY = "BEAM_PATTERN_STORE_EN 0", "BEAM_PATTERN_APPLY_BFIC"


@pytest.fixture(params=[PythonDuo, MixinDuo])
def driver(request, workdir, box):
    with registered({DUO_TYPE: request.param}):
        svc = QRNCoreService()
        assert svc.initDev(SN, box.address, DUO_TYPE).RetCode is RetCode.OK
        box.clear_commands()
        yield svc, svc._QRNCoreService__deviceList[SN]
        svc.DeInitDev(SN)


def test_the_mixin_works_from_a_python_subclass(driver, box):
    svc, dev = driver
    assert isinstance(dev, Device) and isinstance(dev, FastBeamSequencer)
    assert dev._beam_pattern_mgr is None  # made on first use, not by construction
    assert svc.setFastBeamPatternThetaPhi(SN, 1, 27000000, 10, 20).RetCode is RetCode.OK
    mgr = dev.beam_pattern_mgr
    assert isinstance(mgr, WavixDuoBeamSetManager) and dev._beam_pattern_mgr is mgr
    assert svc.setFastBeamGain(SN, RFMode.TX, 3, True).RetCode is RetCode.OK
    assert svc.getFastBeamGain(SN, RFMode.TX, 3).RetData.enable is True
    # The mixin's own operations go to the box and keep the flag.
    assert svc.setFastParallelMode(SN, True).RetCode is RetCode.OK
    assert (box.ext_ctrl, dev.external_control_enabled) == (True, True)
    assert svc.getFastParallelMode(SN).RetData is True
    assert svc.setFastParallelMode(SN, toEnable=False).RetCode is RetCode.OK
    assert (box.ext_ctrl, dev.external_control_enabled) == (False, False)
    assert svc.eraseFastBeamConfig(SN).RetCode is RetCode.OK
    assert box.commands == ["ExtCtrl_EN 1,0", "ExtCtrl_EN?", "ExtCtrl_EN 0,0",
                            ON, ERASE, OFF, APPLY]
    assert dev.beam_pattern_mgr is mgr


def test_sync_is_the_drivers_own_or_the_mixins(driver, box):
    svc, dev = driver
    assert svc.setFastBeamPatternThetaPhi(SN, 1, 27000000, 10, 20).RetCode is RetCode.OK
    r = svc.syncFastBeamConfig(SN)
    if isinstance(dev, PythonDuo):
        assert r.RetCode is RetCode.OK
        store = "BEAM_PATTERN_STORE_FBS_BEAM 0,0,1,28000000000,0,0,27000000000,10,20"
        assert box.commands == [ON, ERASE, store, OFF, APPLY]
        assert box.stored == [store]
    else:
        assert box.commands == [ON, ERASE, "REBOOT", OFF, APPLY]


def test_a_subclass_that_leaves_an_abstract_operation_cannot_be_made(box):
    class Partial(Device, FastBeamSequencer):
        def __init__(self, *args):
            Device.__init__(self, *args)
            FastBeamSequencer.__init__(self)

        def getFastBeamPattern(self, beam_id):
            return None

    with pytest.raises(TypeError, match="abstract methods _create_beam_pattern_mgr, "
                                        "getFastBeamGain, setFastBeamGain"):
        Partial(SN, box.address, DUO_TYPE, None)
    assert box.commands == []


def test_a_subclass_of_the_box_driver_keeps_its_operations(workdir, box):
    class Box(WavixDuo):
        pass

    svc = make_service(box)
    conn = svc._QRNCoreService__deviceList[SN].connection
    dev = Box(SN, box.address, DUO_TYPE, conn)
    assert "getFastBeamGain" not in vars(Box)
    r = dev.setFastBeamPatternThetaPhi(1, 27000000, 10, 20)
    assert r.RetCode is RetCode.OK and tuple(r.RetData.theta_phi_deg) == (10, 20)
