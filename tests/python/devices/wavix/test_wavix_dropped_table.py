"""A box that stopped answering while its frequency was set again: the change fails, the
previous table cannot be put back and is dropped, so the box has no frequency. Every
operation then answers its real cause, works, or asks for the frequency first, while the
link is down and once the box answers again. Through the service, against the simulated
box on loopback."""

import pytest

from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import RetType
from qrncore.vkldev.DevWavix import BeamType, RFMode

from helpers.service import registered
from helpers.wavix import KIT_TYPE, SN, Box

KIT = "ARRAY4_28"
OK = RetCode.OK
LINK = RetCode.ERROR_SEND_CMD_TIMEOUT
KIT_REFUSED = RetCode.ERROR_BF_AAKIT
NO_FREQ = "no frequency"  # ERROR_FREQ_RANGE, or the table's ERROR_BF_CALI_PATH, with the hint


@pytest.fixture
def dropped(box, tmp_path, no_logging_setup):
    """A service whose box had 28 GHz, its kit and TX, then stopped: setting 28 GHz again
    failed on the link and dropped the table."""
    with registered({KIT_TYPE.value: Box}):
        svc = QRNCoreService(working_root=str(tmp_path))
        box.write_tables(svc.getRootDirectory().RetData["files_dir"], ["28"], KIT_TYPE.value)
        assert svc.initDev(SN, box.address, KIT_TYPE).RetCode is OK
        assert svc.setOperatingFreq(SN, 28).RetCode is OK
        assert svc.getAAKitList(SN).RetData == [KIT]
        assert svc.selectAAKit(SN, KIT).RetCode is OK
        assert svc.setRFMode(SN, RFMode.TX).RetCode is OK
        box.stop()
        ret = svc.setOperatingFreq(SN, 28)
        assert ret.RetCode is LINK
        assert svc._QRNCoreService__deviceList[SN]._freq is None
        yield svc, ret


def answers(expected, ret, name):
    assert isinstance(ret, RetType), name
    if expected == NO_FREQ:
        assert ret.RetCode in (RetCode.ERROR_FREQ_RANGE, RetCode.ERROR_BF_CALI_PATH), name
        assert "setOperatingFreq() first" in ret.RetMsg, name
    else:
        assert ret.RetCode is expected, (name, ret.RetMsg)


BEAM = {"db": 1.0, "theta": 0, "phi": 0}

# (operation, arguments, answer with the link down, answer once the box is back)
OPERATIONS = [
    ("setOperatingFreq", (28,), LINK, OK),
    ("getOperatingFreq", (), NO_FREQ, NO_FREQ),
    ("getFrequencyList", (), OK, OK),
    ("checkCaliTableLocation", (), OK, OK),
    # What a box answers before its first frequency too.
    ("queryCaliTableVer", (), RetCode.ERROR_BF_CALI_INCOMPLTE, RetCode.ERROR_BF_CALI_INCOMPLTE),
    ("getDR", (), NO_FREQ, NO_FREQ),
    ("getDR", (RFMode.TX,), NO_FREQ, NO_FREQ),
    ("getCOMDR", (), NO_FREQ, NO_FREQ),
    ("getELEDR", (), NO_FREQ, NO_FREQ),
    ("setRFMode", (RFMode.RX,), RetCode.ERROR_BF_RFMODE, OK),
    ("getRFMode", (), OK, OK),
    ("getBoardCount", (), OK, OK),
    ("getChannelCount", (), OK, OK),
    ("queryHWVer", (), LINK, OK),
    ("queryMAC", (), LINK, OK),
    ("queryFWVer", (), LINK, OK),
    ("queryTCEnable", (), LINK, OK),
    ("queryTCConfig", (), LINK, OK),
    ("getTemperatureADC", (), LINK, OK),
    ("getAAKitList", (), OK, OK),
    ("getAAKitInfo", (), OK, OK),
    ("getAAKitInfo", (KIT,), OK, OK),
    ("selectAAKit", (KIT,), OK, OK),
    ("selectAAKit", ("",), OK, OK),
    ("saveAAKitFile", (KIT,), OK, OK),
    # An official kit is neither changed nor deleted, frequency or not.
    ("setAAKitInfo", (KIT, [5.0, 5.0], [-45, 45], [-45, 45], [0] * 4, [0] * 4), KIT_REFUSED,
     KIT_REFUSED),
    ("deleteAAKitInfo", (KIT,), KIT_REFUSED, KIT_REFUSED),
    ("getBeamIdStorage", (), OK, OK),
    ("getBeamPattern", (RFMode.TX, 1), OK, OK),
    ("setBeamPattern", (RFMode.TX, 1, BeamType.BEAM, BEAM), NO_FREQ, NO_FREQ),
    ("setBeamAngle", (5, 10, 0), NO_FREQ, NO_FREQ),
    ("getBeamGainList", (), OK, OK),
    ("getBeamPhaseList", (), OK, OK),
    ("setChannelGainPhase", (1, 5, 10), NO_FREQ, NO_FREQ),
    ("setIcChannelGain", (1, [5, 5, 5, 5]), NO_FREQ, NO_FREQ),
    ("switchChannel", (1, True), NO_FREQ, NO_FREQ),
    ("getChannelSwitch", (RFMode.TX,), OK, OK),
    ("setChannelPhaseStep", (1, 3), NO_FREQ, NO_FREQ),
    ("setChannelGainStep", (1, 3), NO_FREQ, NO_FREQ),
    ("setComGainStep", (3,), NO_FREQ, NO_FREQ),
    ("setFastParallelMode", (True,), NO_FREQ, NO_FREQ),
    ("getFastParallelMode", (), LINK, OK),
    ("exportDevLog", ("<folder>",), RetCode.ERROR_EXPORT_LOG, OK),
]


@pytest.mark.parametrize("back", [False, True], ids=["down", "back"])
@pytest.mark.parametrize("name, args, down, up", OPERATIONS,
                         ids=[f"{o[0]}{o[1]!r}" for o in OPERATIONS])
def test_every_operation_answers_on_a_box_without_table(dropped, box, tmp_path, back, name, args,
                                                        down, up):
    svc, _ = dropped
    args = [str(tmp_path) if a == "<folder>" else a for a in args]
    if back:
        box.start()
    answers(up if back else down, getattr(svc, name)(SN, *args), name)
    # Nothing above leaves the box unable to take its frequency back.
    box.start()
    assert svc.setOperatingFreq(SN, 28).RetCode is OK
    assert svc.getOperatingFreq(SN).RetData == 28
    assert svc.selectAAKit(SN, KIT).RetCode is OK
    assert svc.setBeamAngle(SN, 5, 10, 0).RetCode is OK


def test_a_retry_answers_the_real_cause(dropped, box):
    svc, first = dropped
    again = svc.setOperatingFreq(SN, 28)
    assert (again.RetCode, again.RetMsg) == (first.RetCode, first.RetMsg)
    answers(NO_FREQ, svc.getOperatingFreq(SN), "getOperatingFreq")
    box.start()
    assert svc.setOperatingFreq(SN, 28).RetCode is OK
    assert svc.getDR(SN, RFMode.TX).RetCode is OK


def test_a_kit_chosen_without_frequency_is_the_one_the_frequency_loads(dropped, box):
    svc, _ = dropped
    dev = svc._QRNCoreService__deviceList[SN]
    assert svc.selectAAKit(SN, "").RetCode is OK
    box.start()
    assert svc.getAAKitList(SN).RetData == [KIT]
    assert svc.setOperatingFreq(SN, 28).RetCode is OK
    assert dev._aakit_name == "" and dev._beam_mgt._BeamPatternTableManager__aakit == ""
    assert svc.selectAAKit(SN, KIT).RetCode is OK
    assert dev._aakit_name == KIT and dev._beam_mgt._BeamPatternTableManager__aakit == KIT


def test_start_up_again_without_frequency(dropped, box):
    svc, _ = dropped
    dev = svc._QRNCoreService__deviceList[SN]
    box.start()
    assert dev._instanceInit().RetCode is OK
    answers(NO_FREQ, svc.getOperatingFreq(SN), "getOperatingFreq")
    assert svc.getAAKitList(SN).RetData == [KIT]
    assert svc.selectAAKit(SN, KIT).RetCode is OK
    assert svc.setOperatingFreq(SN, 28).RetCode is OK
    assert svc.setBeamAngle(SN, 5, 10, 0).RetCode is OK


def test_a_box_without_frequency_keeps_none_through_pickling(dropped):
    import pickle

    svc, _ = dropped
    dev = svc._QRNCoreService__deviceList[SN]
    dev.connection = None  # a local connection does not pickle
    back = pickle.loads(pickle.dumps(dev))
    assert back._freq is None and back._cali_mgt is not None
    answers(NO_FREQ, back.getOperatingFreq(), "getOperatingFreq")
