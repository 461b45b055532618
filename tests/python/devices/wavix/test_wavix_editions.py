"""The box's editions and the board, through the service against simulated boxes found by
a LAN scan on loopback."""

import copy
import pickle

import pytest

from qrncore.sim import BeamformerBox
from qrncore.VKLPublic import DevInterface, RetCode, RFMode
from qrncore.vkldev.device import VKLDevType as T
from qrncore.vkldev import DevTessel, DevWavixLite, DevWavixOne

SN = "ED-0001"
LITE28 = [8, 6, 2, 11]
BAND39 = [9, 20, 6, 23]

# device type, class name, frequency, boards, default steps per IC, accepted types in order
EDITIONS = [
    (T.DEV_WAVIX_ONE_28A, "WavixOne28A", 28, 4, LITE28,
     [T.DEV_WAVIX_ONE_28A, T.DEV_WAVIX_ONE_28A_KX]),
    (T.DEV_WAVIX_ONE_28A_KX, "WavixOne28A", 28, 4, LITE28,
     [T.DEV_WAVIX_ONE_28A_KX, T.DEV_WAVIX_ONE_28A]),
    (T.DEV_WAVIX_LITE_28A, "WavixLite28A", 28, 1, LITE28,
     [T.DEV_WAVIX_LITE_28A, T.DEV_TESSEL_28A, T.DEV_WAVIX_LITE_28A_KX]),
    (T.DEV_WAVIX_LITE_28A_KX, "WavixLite28A", 28, 1, LITE28,
     [T.DEV_WAVIX_LITE_28A_KX, T.DEV_TESSEL_28A, T.DEV_WAVIX_LITE_28A]),
    (T.DEV_WAVIX_LITE_26A, "WavixLite26A", 26, 1, LITE28,
     [T.DEV_WAVIX_LITE_26A, T.DEV_TESSEL_26A]),
    (T.DEV_WAVIX_LITE_39A, "WavixLite39A", 39, 1, BAND39,
     [T.DEV_WAVIX_LITE_39A, T.DEV_TESSEL_39A]),
    (T.DEV_TESSEL_28A, "Tessel28A", 28, 1, LITE28,
     [T.DEV_TESSEL_28A, T.DEV_WAVIX_LITE_28A, T.DEV_WAVIX_LITE_28A_KX]),
    (T.DEV_TESSEL_26A, "Tessel26A", 26, 1, LITE28, [T.DEV_TESSEL_26A, T.DEV_WAVIX_LITE_26A]),
    (T.DEV_TESSEL_39A, "Tessel39A", 39, 1, BAND39, [T.DEV_TESSEL_39A, T.DEV_WAVIX_LITE_39A]),
]


@pytest.fixture
def serve(loopback_discovery, no_logging_setup, tmp_path):
    """serve(dev_type): a service that scanned and initialised a simulated box of that type."""
    from qrncore.QRNCoreService import QRNCoreService

    boxes = []

    def make(dev_type, freqs=("28",)):
        box = BeamformerBox.preset(int(dev_type), sn=SN)
        box.start()
        boxes.append(box)
        loopback_discovery.set_replies([box.lan_record])
        svc = QRNCoreService(working_root=str(tmp_path))
        box.write_tables(svc.getRootDirectory().RetData["files_dir"], list(freqs), int(dev_type))
        assert svc.scanDevices(DevInterface.LAN).RetCode is RetCode.OK
        assert svc.initDev(SN).RetCode is RetCode.OK
        return svc, box

    yield make
    for b in boxes:
        b.stop()


@pytest.mark.parametrize("dev_type,name,freq,boards,steps,accepted", EDITIONS)
def test_each_type_scans_and_initialises_as_its_edition(serve, dev_type, name, freq, boards,
                                                        steps, accepted):
    svc, box = serve(dev_type)
    dev = svc._QRNCoreService__deviceList[SN]
    assert type(dev).__name__ == name
    assert dev._getCurrentDevClassInfo()[1] == name
    assert svc.getOperatingFreq(SN).RetData == freq
    assert svc.getBoardCount(SN).RetData == boards
    assert svc.getChannelCount(SN).RetData == 4 * boards
    assert dev._TC_config_defalut == [[list(steps) for _ in range(boards)]]
    assert list(dev._supportDevTypes) == accepted
    assert list(dev._supportDevTypes.values()) == [int(t) for t in accepted]
    assert dev._load_beam_table is (not name.startswith("Tessel"))


def test_one_addresses_boards_in_reversed_wire_order(serve):
    svc, box = serve(T.DEV_WAVIX_ONE_28A)
    dev = svc._QRNCoreService__deviceList[SN]
    assert svc.setOperatingFreq(SN, 28).RetCode is RetCode.OK
    tc = [[[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12], [13, 14, 15, 16]]]
    dev._TC_config = tc
    box.clear_commands()
    assert dev._setTCChainConfig(0).RetCode is RetCode.OK
    assert box.commands == ["TC_MODULE_CTRL_ 4,0,13,14,15,16,9,10,11,12,5,6,7,8,1,2,3,4"]
    assert box.tc(0) == [13, 14, 15, 16, 9, 10, 11, 12, 5, 6, 7, 8, 1, 2, 3, 4]
    # The query's reply is in wire order too: its first four fields are board 4's.
    box.set_dynamic_tc(1)
    box.set_tc_params_reply(",".join(str(i) for i in range(101, 117)))
    assert svc.queryTCConfig(SN).RetData == [[[113, 114, 115, 116], [109, 110, 111, 112],
                                              [105, 106, 107, 108], [101, 102, 103, 104]]]
    # Readback: five fields per board, all four boards or nothing.
    fields = [str(2000 + i) for i in range(20)]
    box.set_readback_reply(0, ",".join(fields))
    assert svc.getTemperatureADC(SN).RetCode is RetCode.OK
    box.set_readback_reply(0, ",".join(fields[:19]))
    r = svc.getTemperatureADC(SN)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_METHOD_NOT_SUPPORT,
                                     "Device not support this command due to invalid response count")


@pytest.mark.parametrize("board", [1, 0, 2, 7])
def test_board_writes_its_steps_through_the_service(serve, board):
    svc, box = serve(T.DEV_TESSEL_28A)
    dev = svc._QRNCoreService__deviceList[SN]
    box.clear_commands()
    ret = svc.setTCConfig(SN, [8, 6, 2, 9], board)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, 0)
    assert box.commands == ["TC_MODULE_CTRL_ 1,0,8,6,2,9"]
    assert dev._TC_config == [[[8, 6, 2, 9]]]


@pytest.mark.parametrize("config,reason", [
    ([8, 6, 2], "Wrong TC config list"),
    ([8, 6, 2, 9, 1], "Wrong TC config list"),
    ([8, "6,1", 2, 9], "TXQ"),
    ([8, 6, "2\nINIT 0", 9], "RXC"),
    ([8, 6, 2, 9.0], "RXQ"),
    ([None, 6, 2, 9], "TXC"),
    ([True, 6, 2, 9], "TXC"),
])
def test_board_refuses_bad_steps_before_anything_goes_out(serve, config, reason):
    svc, box = serve(T.DEV_TESSEL_26A, freqs=("26",))
    dev = svc._QRNCoreService__deviceList[SN]
    before = dev._TC_config
    box.clear_commands()
    ret = svc.setTCConfig(SN, config)
    assert ret.RetCode is RetCode.ERROR_BF_TC and reason in ret.RetMsg
    assert box.commands == [] and dev._TC_config == before


def test_board_keeps_its_steps_when_the_device_refuses(serve):
    svc, box = serve(T.DEV_TESSEL_28A)
    dev = svc._QRNCoreService__deviceList[SN]
    before = dev._TC_config
    box.set_fault("TC_MODULE_CTRL_", 5)
    ret = svc.setTCConfig(SN, [8, 6, 2, 9])
    assert ret.RetCode is RetCode.ERROR_BF_TC and ret.RetMsg.endswith(":5")
    assert dev._TC_config == before
    box.clear_faults()
    # Out of range goes out unchanged; the device answers with its own refusal.
    ret = svc.setTCConfig(SN, [40, 6, 2, 9])
    assert ret.RetCode is RetCode.ERROR_BF_TC and box.commands[-1].endswith(" 1,0,40,6,2,9")
    assert dev._TC_config == before


def test_board_negative_index_and_types(serve):
    svc, box = serve(T.DEV_TESSEL_28A)
    dev = svc._QRNCoreService__deviceList[SN]
    before = dev._TC_config
    box.clear_commands()
    with pytest.raises(IndexError):
        dev.setTCConfig([8, 6, 2, 9], -1)
    with pytest.raises(TypeError, match="config"):
        dev.setTCConfig((8, 6, 2, 9))
    assert box.commands == [] and dev._TC_config == before


def test_board_loads_no_beam_table_when_its_frequency_is_set(serve):
    svc, box = serve(T.DEV_TESSEL_28A)
    dev = svc._QRNCoreService__deviceList[SN]
    assert svc.setOperatingFreq(SN, 28).RetCode is RetCode.OK
    assert dev._beam_mgt is None
    assert DevTessel.Tessel.get_disabled_methods() == ()
    assert dev.is_method_disabled("setTCConfig") is False


# ---- construction ------------------------------------------------------------------------------

@pytest.fixture
def conn():
    from qrncore.VKLCommService import _TCPConn

    with BeamformerBox.preset(int(T.DEV_WAVIX_LITE_28A), sn=SN) as box:
        c = _TCPConn(box.address, 5025)
        c.setConnTimeout(0.5)
        assert c.initConnection()
        yield box, c


@pytest.mark.parametrize("cls,lines", [
    (DevWavixLite.WavixLite28A, ["DevWavix init", "DevWavixLite init", "WavixLite28A init"]),
    (DevWavixLite.WavixLite, ["DevWavix init", "DevWavixLite init"]),
    (DevWavixOne.WavixOne39A, ["DevWavix init", "DevWavixOne init", "WavixOne39A init"]),
    (DevTessel.Tessel, ["DevWavix init", "DevTessel init"]),
])
def test_construction_logs_in_order_and_lists_are_per_object(conn, caplog, cls, lines):
    import logging

    box, c = conn
    caplog.set_level(logging.DEBUG)
    a = cls(SN, box.address, int(T.DEV_WAVIX_LITE_28A), c)
    got = [r.getMessage() for r in caplog.records if r.getMessage().endswith(" init")]
    assert got == lines
    assert any(r.getMessage().startswith("FW: ") for r in caplog.records)
    b = cls(SN, box.address, int(T.DEV_WAVIX_LITE_28A), c)
    if a._TC_config_defalut:
        cfg = copy.deepcopy(a._TC_config_defalut)  # attributes read as read-only copies
        cfg[0][0][0] = 99
        a._TC_config_defalut = cfg
        assert b._TC_config_defalut[0][0][0] != 99


def test_construction_refusals(conn):
    box, c = conn
    box.clear_commands()
    with pytest.raises(TypeError):
        DevWavixLite.WavixLite28A(sn=SN, address=box.address, devtype=5, connection=c)
    assert box.commands == []
    with pytest.raises(ValueError):
        DevTessel.Tessel28A(SN, box.address, 99, c)
    assert box.commands == ["FW_VER?"]


def test_python_subclass_is_named_and_editions_pickle(conn):
    box, c = conn

    class Mine(DevWavixLite.WavixLite28A):
        pass

    d = Mine(SN, box.address, int(T.DEV_WAVIX_LITE_28A), c)
    assert d._getCurrentDevClassInfo()[1] == "Mine"
    e = DevWavixOne.WavixOne28A(SN, box.address, int(T.DEV_WAVIX_ONE_28A), c)
    e.connection = None  # a local connection does not pickle
    box.clear_commands()
    f = pickle.loads(pickle.dumps(e))
    assert type(f) is DevWavixOne.WavixOne28A and box.commands == []
    assert (f._ic_order, f._chain_ic_map, f._TC_config_defalut) == (
        [3, 2, 1, 0], [4], e._TC_config_defalut)


# ---- the decorator ------------------------------------------------------------------------------

def test_decorator_refuses_through_the_service(serve):
    from helpers.service import registered
    from helpers.wavix import RefusingLite

    with registered({T.DEV_WAVIX_LITE_28A.value: RefusingLite}):
        svc, box = serve(T.DEV_WAVIX_LITE_28A)
        r = svc.getBoardCount(SN)
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_NOT_SUPPORT,
                                     "getBoardCount is not supported in RefusingLite")
    assert svc.getChannelCount(SN).RetData == 4
    # The base class and its other subclasses are untouched.
    assert "getBoardCount" not in vars(DevWavixLite.WavixLite28A)


def test_decorator_on_plain_classes():
    class Base:
        def getDR(self, *a):
            return "base"

    class Sibling(Base):
        pass

    @DevTessel.disable_methods("getDR", "setBeamAngle", "noSuchOp")
    class Wrapped(Base):
        pass

    class Child(Wrapped):
        pass

    for cls in (Wrapped, Child):
        for args, kwargs in [((), {}), ((1, 2), {}), ((), {"x": 1})]:
            r = cls().getDR(*args, **kwargs)
            assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_NOT_SUPPORT,
                                             "getDR is not supported in Wrapped")
    assert Wrapped.getDR.__qualname__ == "Wrapped.getDR"
    assert Wrapped.getDR.__doc__ == "Not supported in Wrapped"
    assert Wrapped().noSuchOp().RetCode is RetCode.ERROR_NOT_SUPPORT
    assert Base().getDR() == "base" and Sibling().getDR() == "base"
    with pytest.raises(TypeError):
        DevTessel.disable_methods(3)
    with pytest.raises(TypeError):
        DevTessel.disable_methods("x")(42)


def test_one_steers_with_board_four_first(serve):
    svc, box = serve(T.DEV_WAVIX_ONE_28A)
    dev = svc._QRNCoreService__deviceList[SN]
    assert svc.setOperatingFreq(SN, 28).RetCode is RetCode.OK
    svc.getAAKitList(SN)
    assert svc.selectAAKit(SN, "ARRAY16_28").RetCode is RetCode.OK
    assert svc.setRFMode(SN, RFMode.TX).RetCode is RetCode.OK

    def steer_groups():
        box.clear_commands()
        assert svc.setBeamAngle(SN, 5, 30, 0).RetCode is RetCode.OK
        (cmd,) = box.commands
        name, fields = cmd.split(" ")
        head, values = fields.split(",")[:3], fields.split(",")[3:]
        assert (name, head) == ("MODULE_CTRL_", ["4", "1", "0"]) and len(values) % 4 == 0
        n = len(values) // 4
        return [values[i * n:(i + 1) * n] for i in range(4)]

    wire = steer_groups()
    # The same steer in board order: the wire groups are its groups reversed.
    dev._ic_order = [0, 1, 2, 3]
    in_board_order = steer_groups()
    assert wire == in_board_order[::-1] and wire != in_board_order
