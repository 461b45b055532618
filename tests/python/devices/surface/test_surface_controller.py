"""The surface controller through the service against the simulated controller on
loopback: registration and start-up, the command table and block framing, module
information with its gates and mended faults, network settings, ports and find-me, and the
RD-tool variant."""

import logging

import pytest

from qrncore.sim import TcpReply
from qrncore.VKLPublic import DevInterface, IPMode, RetCode
from qrncore.VKLUtils import VER, _RspType as RspType
from qrncore.vkldev import DevSurface
from qrncore.vkldev.DevSurface import RISController, RISRdtool
from qrncore.vkldev.device import VKLDevType, getDevClassInfo

from helpers.surface import (CONTROLLER, MODEL_3500, MODEL_4700, RDTOOL, SN, fe_info,
                             module)

BUILTIN_28 = {
    "module_sn": "RIS-8640300-0700", "hw_ver": "v0", "fpga_ver": "v0.0.0.0",
    "element_spacing": [5400, 5400], "antenna_size": [32, 32],
    "edge_gap_size": [49100, 50500, 49760, 49840],
    "freq_mhz": {"central": 28000, "min": 26000, "max": 30000, "step": 100}}
BUILTIN_28_CONFIG = {
    "module_sn": "RIS-8640300-0700", "freq_hz": 28000000000.0, "hw_ver": "v0",
    "fpga_ver": "v0.0.0.0", "element_spacing": [5.4, 5.4], "antenna_size": [32, 32],
    "driver_size": [32, 32], "edge_gap_size": [49.1, 50.5, 49.76, 49.84]}


def config(dev):
    return dict(dev._RISController__freq_config)


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records
            if r.name.startswith("Device") and r.levelno == level]


# ---- registration, construction ----------------------------------------------------------------

@pytest.mark.parametrize("devtype, cls", [(CONTROLLER, RISController), (RDTOOL, RISRdtool)])
def test_scanned_device_is_built_by_its_type(svc, surface, scanners, devtype, cls):
    assert VKLDevType(devtype).name == {60: "DEV_RIS_CONTROLLER", 61: "DEV_RIS_RDTOOL"}[devtype]
    module_, name = getDevClassInfo(devtype)
    assert module_ is DevSurface and name == cls.__name__
    scanners["lan"].set([f"{SN},{surface.address},{devtype}"])
    assert svc.scanDevices(DevInterface.LAN).RetCode is RetCode.OK
    assert svc.initDev(SN).RetCode is RetCode.OK
    dev = svc._QRNCoreService__deviceList[SN]
    assert type(dev) is cls and dev._dfu_support is (cls is RISController)
    assert surface.commands[:2] == ["GET_FW_VER", "GET_HW_VER"]
    assert ("GET_FE_INFO" in surface.commands) is (cls is RISController)


def test_module_contents():
    assert DevSurface.MAX_MEMORY_PATTERNS_INDEX == 32767
    assert DevSurface.ris_cal.__name__ == "qrncore.vkldev.RIS_pattern_synth"
    assert (IPMode.DHCP.value, IPMode.STATIC.value) == (0, 1)
    assert DevSurface.RIS_Dir(angle=(30, 0), distance=1.0) == {"angle": (30, 0), "distance": 1.0}
    with pytest.raises(TypeError):
        RISController("sn", "127.0.0.1", 60, None, sn="x")


def test_start_up_lines_and_default_patterns(start, surface, caplog):
    surface.set_fw("1.0.0.0")
    surface.set_hw("1.0.0.0")
    surface.set_fe_info(fe_info(m1=module(), m2=module(**MODEL_4700), m4=module(**MODEL_3500)))
    caplog.set_level(logging.INFO)
    dev = start()
    lines = messages(caplog)
    i = lines.index("RIS controller: HW:v1.0.0, FW: v1.0.0.0")
    assert lines[i + 1:i + 4] == ["\t-[1] 28.0 GHz", "\t-[2] 4.7 GHz", "\t-[4] 3.5 GHz"]
    pattern = dev._RISController__pattern
    assert list(pattern) == ["1", "2", "4"]
    assert [len(pattern[k]) for k in pattern] == [32, 16, 10]
    assert pattern["2"] == [[0] * 16 for _ in range(16)]
    assert dev._fw_ver == VER("1.0.0.0") and str(dev._hw_ver) == "v1.0.0"
    assert (dev._RISController__size, dev._RISController__row_bytes) == (32, 4.0)
    assert list(dev._RISController__freq_range) == [28000, 4700, 3500]


@pytest.mark.parametrize("reply", [TcpReply.refusal(), "ERR busy"])  # failed, or no version
def test_failed_firmware_query_keeps_the_default(start, surface, caplog, reply):
    surface.set_fault("GET_FW_VER", reply)
    surface.set_hw("0.0.0.0")
    caplog.set_level(logging.INFO)
    dev = start()
    assert "RIS controller: HW:v0.0.0, FW: v0.0.0" in messages(caplog)
    assert config(dev) == {"1": BUILTIN_28_CONFIG}


def test_failed_hardware_query_leaves_no_modules(start, surface, svc, caplog):
    surface.set_fault("GET_HW_VER", TcpReply.refusal())
    caplog.set_level(logging.INFO)
    dev = start(clear=False)
    assert "GET_FE_INFO" not in surface.commands
    assert not any(m.startswith("RIS controller") for m in messages(caplog))
    assert config(dev) == {} and dict(dev._RISController__pattern) == {}
    with pytest.raises(AttributeError):
        dev._hw_ver
    # Firmware 1.0.0 does not need the hardware version: the modules are read on request.
    assert svc.getRISModuleInfo(SN).RetCode is RetCode.OK
    assert list(config(dev)) == ["1"]


def test_unknown_hardware_version_is_answered_where_the_gates_need_it(start, surface, svc):
    surface.set_fw("0.0.0.5")
    surface.set_fault("GET_HW_VER", TcpReply.refusal())
    dev = start()
    ret = svc.getRISModuleInfo(SN)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_RIS_MODULE, "hardware version unknown")
    assert surface.commands == [] and config(dev) == {}


# ---- command table and block framing ----------------------------------------------------------

def test_command_table(start):
    dev = start()
    assert dev._cmd_list["_qFWVer"] == ("GET_FW_VER", RspType.RSP_STRING)
    assert dev._cmd_list["_setGateway"] == ("SET_GATEWAY", RspType.RSP_INT)
    assert dev._cmd_list["_setPatternIdData"] == (b"SET_PATTERN_ID_DATA", RspType.RSP_LIST)
    assert "_qLoaderVer" in dev._cmd_list


@pytest.mark.parametrize("words, head", [([1] + [0x80000000] * 31, "#3128"), ([7, 8, 9], "#212"),
                                         (None, "#10")])
def test_block_bytes(start, surface, svc, words, head):
    dev = start()
    args = () if words is None else (words,)
    assert svc._RISController__sendCMDBytes(SN, "SET_PATTERN_DIRECT", *args).RetCode is not None
    (block,) = surface.blocks
    data = b"".join(w.to_bytes(4, "little") for w in words or [])
    assert block == ("SET_PATTERN_DIRECT", int(head[2:]), len(data), data)
    assert surface.commands[0].startswith("SET_PATTERN_DIRECT " + head)
    assert dev._cmd_ending == "\r\n"


@pytest.mark.parametrize("payload", [[2 ** 32], [-1], [1.5], ["1"]])
def test_block_words_outside_u32_send_nothing(start, surface, payload):
    dev = start()
    with pytest.raises((ValueError, TypeError)):
        dev._RISController__sendCMDBytes("SET_PATTERN_DIRECT", payload)
    assert surface.commands == []


@pytest.mark.parametrize("header, payload", [
    ("SET_PATTERN_DIRECT", (1, 2)), ("SET_PATTERN_DIRECT", None), (b"SET_PATTERN_DIRECT", [1])])
def test_block_header_must_be_text_and_payload_a_list(start, surface, header, payload):
    dev = start()
    with pytest.raises(TypeError):
        dev._RISController__sendCMDBytes(header, payload)
    assert surface.commands == []


# ---- module information ------------------------------------------------------------------------

@pytest.mark.parametrize("fw, hw, queried, serials", [
    ("0.0.0.5", "0.0.0.0", False, ["RIS-8640300-0700"]),
    ("0.0.0.3", "0.0.0.1", False, ["RIS-8640300-0730"]),
    ("0.0.0.5", "0.0.0.2", True, ["RIS-8640300-0700", "RIS-8640300-0760"]),
    ("0.0.0.4", "0.0.0.2", True, ["A", "B"]),
    ("1.0.0", "0.0.0.0", True, ["A", "B"]),
])
def test_gates_choose_the_source(start, surface, svc, fw, hw, queried, serials):
    surface.set_fw(fw)
    surface.set_hw(hw)
    surface.set_fe_info(fe_info(m1=module(sn="A"), m3=module(sn="B", **MODEL_3500)))
    dev = start()
    ret = svc.getRISModuleInfo(SN)
    assert ret.RetCode is RetCode.OK
    assert ("GET_FE_INFO" in surface.commands) is queried
    assert [r["module_sn"] for r in ret.RetData.values()] == serials
    assert [c["module_sn"] for c in config(dev).values()] == serials
    assert list(ret.RetData) == (["1", "3"] if queried else ["1"])


def test_builtin_record_and_configuration(start, surface, svc):
    surface.set_fw("0.0.0.5")
    surface.set_hw("0.0.0.0")
    dev = start()
    ret = svc.getRISModuleInfo(SN)
    assert ret.RetData == {"1": dict(BUILTIN_28, features={"is_enable_findme": False})}
    assert list(ret.RetData["1"]) == list(BUILTIN_28) + ["features"]
    assert config(dev) == {"1": BUILTIN_28_CONFIG}
    assert list(config(dev)["1"]) == list(BUILTIN_28_CONFIG)
    assert svc._createDefaultModuleInfo(SN, 4700.0, False)["edge_gap_size"] == [
        50180, 51820, 51590, 50410]
    assert svc._createDefaultModuleInfo(SN, 5000) is None


@pytest.mark.parametrize("hw, text, findme", [
    ("1.0", "v1.0", True), (1.0, "v1.0", True), ("1.0.0", "v1.0.0", False),
    ("1.0.0.0", "v1.0.0", False), (1, "v1", False), (0, "v0", False)])
def test_hardware_versions_and_find_me_feature(start, surface, svc, hw, text, findme):
    surface.set_fe_info(fe_info(m1=module(hw=hw, fpga="2.0.0.0")))
    dev = start()
    rec = svc.getRISModuleInfo(SN).RetData["1"]
    assert (rec["hw_ver"], rec["fpga_ver"], rec["features"]) == (
        text, "v2.0.0.0", {"is_enable_findme": findme})
    assert "freq" not in rec and "driver_size" not in rec
    assert config(dev)["1"]["hw_ver"] == text


@pytest.mark.parametrize("reply", [
    # strict JSON, an apostrophe in a value
    fe_info(m1=module(sn="Bob's module")),
    # the single-quote form, an apostrophe inside a double-quoted text
    str({"1": module(sn="Bob's module")}),
])
def test_replies_keep_apostrophes(start, surface, svc, reply):
    surface.set_fe_info(reply)
    dev = start()
    ret = svc.getRISModuleInfo(SN)
    assert ret.RetCode is RetCode.OK
    assert ret.RetData["1"]["module_sn"] == "Bob's module"
    assert config(dev)["1"]["module_sn"] == "Bob's module"


def test_single_quote_form_reads_like_json(start, surface, svc):
    surface.set_fe_info(str({"1": module(), "2": module(**MODEL_4700)}))
    start()
    single = svc.getRISModuleInfo(SN).RetData
    surface.set_fe_info(fe_info(m1=module(), m2=module(**MODEL_4700)))
    assert svc.getRISModuleInfo(SN).RetData == single


@pytest.fixture
def configured(start, surface):
    """A controller with modules 1 and 2 configured; its configuration and patterns."""
    surface.set_fe_info(fe_info(m1=module(), m2=module(**MODEL_4700)))
    dev = start()
    return dev, config(dev), dict(dev._RISController__pattern)


@pytest.mark.parametrize("reply, code, msg", [
    ("{}", RetCode.ERROR_RIS_MODULE,
     "No module information found, please check module connection"),
    ("{'1': {'module_sn': 'x'", RetCode.ERROR, "Exception from calling: getRISModuleInfo"),
    (fe_info(m1=module(), m2=module(freq=5000)), RetCode.ERROR,
     "Exception from calling: getRISModuleInfo"),
    (fe_info(m1={"module_sn": "x"}), RetCode.ERROR, "Exception from calling: getRISModuleInfo"),
])
def test_bad_replies_leave_the_configuration(configured, surface, svc, reply, code, msg):
    dev, before, patterns = configured
    surface.set_fe_info(reply)
    ret = svc.getRISModuleInfo(SN)
    assert (ret.RetCode, ret.RetMsg) == (code, msg)
    assert config(dev) == before and dict(dev._RISController__pattern) == patterns


@pytest.mark.parametrize("field, value", [
    ("antenna_size", [0, 32]), ("antenna_size", [33, 32]), ("driver_size", [32]),
    ("driver_size", [32.0, 32]), ("antenna_size", "32x32"), ("driver_size", [16, 64])])
def test_sizes_outside_1_to_32_are_refused(configured, surface, svc, field, value):
    dev, before, _ = configured
    bad = module(**MODEL_4700)
    bad[field] = value
    surface.set_fe_info(fe_info(m1=module(), m2=bad))
    ret = svc.getRISModuleInfo(SN)
    assert ret.RetCode is RetCode.ERROR_RIS_MODULE
    assert ret.RetMsg.startswith(f"Module 2: {field} must be two integers 1..32")
    assert config(dev) == before


def test_firmware_05_with_unknown_frequency_changes_nothing(configured, surface, svc, caplog):
    dev, before, _ = configured
    dev._fw_ver = VER("0.0.0.5", False)  # the gate reads the version the device reported
    surface.set_fe_info(fe_info(m1=module(), m2=module(freq=5000)))
    assert svc.getRISModuleInfo(SN).RetCode is RetCode.ERROR
    assert "Not support create module info for this freq:5000MHz!" in messages(
        caplog, logging.ERROR)
    assert config(dev) == before


def test_old_firmware_on_other_hardware_names_both_versions(start, surface, svc):
    surface.set_fw("0.0.0.3")
    surface.set_hw("0.0.0.2")
    dev = start()
    ret = svc.getRISModuleInfo(SN)
    assert (ret.RetCode, ret.RetMsg) == (
        RetCode.ERROR_RIS_MODULE, "No module information for FW v0.0.0.3 with HW v0.0.0.2")
    assert surface.commands == [] and config(dev) == {}


def test_query_failure_is_returned_unchanged(configured, surface, svc):
    dev, before, _ = configured
    surface.set_fault("GET_FE_INFO", TcpReply.refusal())
    ret = svc.getRISModuleInfo(SN)
    assert ret.RetCode is RetCode.ERROR_SEND_CMD and "GET_FE_INFO" in ret.RetMsg
    assert config(dev) == before


# ---- network ------------------------------------------------------------------------------------

def test_net_info_record(start, surface, svc):
    surface.net = {"ip_mode": "1", "static_ip": "10.0.0.9"}
    start()
    ret = svc.getNetInfo(SN)
    assert ret.RetCode is RetCode.OK
    assert list(ret.RetData) == ["mac", "ip_mode", "ip", "static_ip", "subnet_mask", "gateway"]
    assert ret.RetData["ip_mode"] is IPMode.STATIC and ret.RetData["ip"] == surface.address
    assert ret.RetData["static_ip"] == "10.0.0.9"
    assert surface.commands == ["MAC?", "GET_IP_MODE", "STATIC_IP?", "GET_SUBNET_MASK",
                                "GET_GATEWAY"]


def test_net_info_failure_after_every_query(start, surface, svc, caplog):
    surface.set_fault("MAC?", TcpReply.refusal())
    start()
    ret = svc.getNetInfo(SN)
    assert ret.RetCode is RetCode.ERROR_SEND_CMD
    assert ret.RetMsg.startswith("Get mac error: Wrong response(0xFF)")
    assert ret.RetMsg in messages(caplog, logging.ERROR)
    assert len(surface.commands) == 5


@pytest.mark.parametrize("reply", ["x", "7"])
def test_net_info_with_a_bad_ip_mode_raises(start, surface, svc, reply):
    surface.net = {"ip_mode": reply}
    dev = start()
    assert svc.getNetInfo(SN).RetCode is RetCode.ERROR
    with pytest.raises(ValueError):
        dev.getNetInfo()


@pytest.mark.parametrize("op, arg, sent", [
    ("setIPMode", IPMode.DHCP, "SET_IP_MODE 0"), ("setIPMode", 0, "SET_IP_MODE 0"),
    ("setIPMode", IPMode.STATIC, "SET_IP_MODE 1"),
    ("setGateway", "192.168.1.1", "SET_GATEWAY 192,168,1,1"),
    ("setSubnetMsk", "255.255.0.0", "SET_SUBNET_MASK 255,255,0,0"),
    ("setSubnetMsk", "nodots", "SET_SUBNET_MASK nodots")])
def test_settings_send_the_comma_form(start, surface, svc, op, arg, sent):
    start()
    ret = getattr(svc, op)(SN, arg)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, None)
    assert surface.commands == [sent]


@pytest.mark.parametrize("op", ["setGateway", "setSubnetMsk"])
def test_control_characters_are_refused_by_the_base(start, surface, svc, op):
    start()
    assert getattr(svc, op)(SN, "1.2.3.4\nREBOOT").RetCode is RetCode.ERROR_CMD_PARAM
    assert getattr(svc, op)(SN, 1234).RetCode is RetCode.ERROR
    assert surface.commands == []


# ---- ports and find-me --------------------------------------------------------------------------

@pytest.fixture
def ports_1_3(start, surface):
    surface.set_fe_info(fe_info(m1=module(hw="1.0"), m3=module(hw=0)))
    return start()


def test_select_port_validates_the_module(ports_1_3, surface, svc, caplog):
    ret = svc.selectPort(SN, 2)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_INVALID_PARAMETER,
                                         "Invalid module number: 2.")
    assert "Invalid module number: 2." in messages(caplog, logging.ERROR)
    assert svc.selectPort(SN, 3.9).RetCode is RetCode.OK
    assert svc.selectPort(SN, "3").RetCode is RetCode.ERROR
    assert surface.commands == ["SET_RIS_CHANNEL 3"] and surface.port == 3
    assert svc.getPort(SN).RetData == "3"


@pytest.mark.parametrize("enable, module_, code, sent", [
    (False, 1, RetCode.OK, ["SET_MODULE_FIND_ME 0"]),
    (True, 1, RetCode.OK, ["SET_MODULE_FIND_ME 1"]),
    (True, 3, RetCode.ERROR_NOT_SUPPORT, []),  # hardware 0 has no find-me
    (True, 2, RetCode.ERROR_INVALID_PARAMETER, [])])
def test_find_me(ports_1_3, surface, svc, enable, module_, code, sent):
    assert svc.setFindMe(SN, enable, module_).RetCode is code
    assert surface.commands == sent


def test_port_operations_need_firmware_0106(start, surface, svc):
    surface.set_fw("0.1.0.5")
    start()
    for ret in (svc.getPort(SN), svc.selectPort(SN, 1), svc.setFindMe(SN, True, 99)):
        assert ret.RetCode is RetCode.ERROR_FW_NOT_SUPPORT
    assert surface.commands == []


# ---- the RD tool ------------------------------------------------------------------------------

def test_rd_tool(start, surface, svc, caplog):
    dev = start(RDTOOL)
    assert dev._dfu_support is False and "_qLoaderVer" not in dev._cmd_list
    ret = svc.getNetInfo(SN)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_METHOD_NOT_SUPPORT,
                                         "Not support for getting network info on RD Tool")
    info = svc.getRISModuleInfo(SN)
    assert info.RetData == {"1": BUILTIN_28}
    assert config(dev) == {"1": BUILTIN_28_CONFIG}
    assert surface.commands == []
    assert svc.setGateway(SN, "10.0.0.1").RetCode is RetCode.OK


def test_dropped_link_is_reconnected_and_the_query_resent(configured, surface, svc):
    dev, before, _ = configured
    surface.set_fault("GET_FE_INFO", TcpReply.close(), nth=1)
    assert svc.getRISModuleInfo(SN).RetCode is RetCode.OK
    assert surface.commands.count("GET_FE_INFO") == 2 and config(dev) == before


@pytest.mark.parametrize("size, rows", [([2, 3], [[0, 0, 0]] * 2), ([0, 5], []),
                                        ([3, 0], [[], [], []])])
def test_default_pattern(start, size, rows):
    dev = start()
    assert dev._RISController__getDefaultPattern(size) == rows


@pytest.mark.parametrize("size, error", [((2, 3), TypeError), ([1, 2, 3], ValueError)])
def test_default_pattern_needs_a_list_of_two(start, size, error):
    with pytest.raises(error):
        start()._RISController__getDefaultPattern(size)
