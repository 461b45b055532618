"""Surface patterns through the service against the simulated controller: the pattern
forms, setting and reading patterns in the three firmware forms, the pattern memory, the
memory pointer and the fast parallel mode, with what the controller received and stored."""

import logging
import random

import pytest

from qrncore.sim import TcpReply
from qrncore.VKLPublic import RetCode

from helpers.surface import MODEL_3500, MODEL_4700, SN, fe_info, module

FACTOR_3 = dict(freq=3500, spacing=(42000, 42000), antenna=(10, 10), driver=(10, 32))
SMALL = dict(antenna=(4, 8), driver=(4, 8))


def ones_at(rows, cols, *cells):
    p = [[0] * cols for _ in range(rows)]
    for r, c in cells:
        p[r][c] = 1
    return p


def random_pattern(rows, cols, seed):
    rnd = random.Random(seed)
    return [[rnd.randint(0, 1) for _ in range(cols)] for _ in range(rows)]


def driver_words(pattern, ratio):
    """Row words of the driver pattern: element 0 is the most significant bit."""
    words = []
    for r in range(32):
        row = [e for e in pattern[r] for _ in range(max(ratio, 1))][:32] if r < len(pattern) else []
        row += [0] * (32 - len(row))
        words.append(int("".join(map(str, row)), 2))
    return words


@pytest.fixture
def dev(start, surface):
    """Modules 1 (28 GHz 32 x 32), 2 (16 x 16 on 16 x 32), 3 (10 x 10 on 10 x 20),
    4 (10 x 10 on 10 x 32); firmware 1.0.0."""
    surface.set_fe_info(fe_info(m1=module(), m2=module(**MODEL_4700),
                                m3=module(**MODEL_3500), m4=module(**FACTOR_3)))
    return start()


# ---- pattern forms -----------------------------------------------------------------------------

@pytest.mark.parametrize("port, rows, cols, ratio", [
    (1, 32, 32, 1), (2, 16, 16, 2), (3, 10, 10, 2), (4, 10, 10, 3)])
def test_set_and_read_back(dev, surface, svc, port, rows, cols, ratio):
    user = random_pattern(rows, cols, port)
    ret = svc.setRISPattern(SN, {port: user})
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, None)
    assert surface.pattern_words(port) == driver_words(user, ratio)
    surface.set_hex_upper(port % 2 == 0)
    assert svc.getRISPattern(SN, port).RetData == user
    assert dev._RISController__pattern[str(port)] == user


def test_hex_pattern_reads_each_row_from_its_own_word(start, surface, svc):
    surface.set_fe_info(fe_info(m1=module(**SMALL)))
    start()
    expect = [[0, 0, 1, 0, 1, 1, 0, 1]] + [[0] * 8 for _ in range(3)]
    assert svc.hexPatternToIntMatrix(SN, 1, "2D333C0F") == expect
    assert svc.hexPatternToIntMatrix(SN, 1, "2d333c0f") == expect
    assert svc.hexPatternToIntMatrix(SN, 1, "") == [[0] * 8 for _ in range(4)]
    bad = svc.hexPatternToIntMatrix(SN, 2, "00")
    assert (bad.RetCode, bad.RetMsg) == (RetCode.ERROR_INVALID_PARAMETER,
                                         "Invalid module number: 2.")
    assert svc.hexPatternToIntMatrix(SN, 1, "0x12").RetCode is RetCode.ERROR


def test_hex_pattern_reads_the_first_copy_of_widened_elements(dev, svc):
    bits = ["0"] * 1024
    bits[32 * 3 + 2 * 5] = "1"   # element (3, 5)
    bits[32 * 3 + 2 * 5 + 1] = "1"  # its second copy: never read
    bits[32 * 4 + 2 * 6 + 1] = "1"  # only a second copy: reads as 0
    text = "%0256x" % int("".join(bits), 2)
    assert svc.hexPatternToIntMatrix(SN, 2, text) == ones_at(16, 16, (3, 5))


@pytest.mark.parametrize("rows, cols, dri, first, height", [
    (16, 32, [16, 32], [1] + [0] * 31, 32),            # width 32, ratio 1: copied
    (32, 16, [32, 32], [1, 1] + [0] * 30, 32),         # only the width counts
    (10, 20, [10, 40], [1, 1] + [0] * 30, 32),         # 40 elements cut to 32
    (40, 10, [10, 20], [1, 1] + [0] * 30, 40),         # rows beyond 32 are kept
    (4, 40, [4, 32], [1] + [0] * 31, 32),              # ratio 0: copied and cut
])
def test_scaling(dev, rows, cols, dri, first, height):
    p = ones_at(rows, cols, (0, 0))
    out = dev._RISController__scalePattern(p, dri, 32)
    assert out[0] == first and len(out) == height
    assert all(len(r) == 32 for r in out) and not any(any(r) for r in out[1:])


def test_scaling_logs_every_row(dev, caplog):
    caplog.set_level(logging.INFO)
    same = ones_at(32, 32, (1, 1))
    assert dev._RISController__scalePattern(same, [32, 32], 32) == same
    assert [r.getMessage() for r in caplog.records] == ["Skip scaling"]
    caplog.clear()
    dev._RISController__scalePattern(ones_at(20, 20, (0, 0)), [20, 40], 32)
    lines = [r.getMessage() for r in caplog.records]
    assert lines[0] == "Scaling pattern from the ratio: (x2, x1)"
    assert lines[1] == "Row  1 = [" + ", ".join(["1", "1"] + ["0"] * 38) + "]"
    assert lines[-1].startswith("Row 32 = [0, 0") and len(lines) == 33


@pytest.mark.parametrize("lst, flat", [
    ([], []), ([[[1]]], [1]), ([2, [2, 1]], [1, 2, 2]), ([[3, 1], 4, [[2]]], [1, 2, 3, 4])])
def test_traverse_list(dev, lst, flat):
    assert dev._RISController__traverse_list(lst) == flat


def test_traverse_list_of_unorderable_numbers_raises(dev):
    with pytest.raises(TypeError):
        dev._RISController__traverse_list([1, ["a"]])


# ---- the three firmware forms ------------------------------------------------------------------

@pytest.mark.parametrize("fw, channel", [("0.0.0.3", False), ("0.0.0.4", True),
                                         ("1.0.0", True)])
def test_firmware_forms(start, surface, svc, fw, channel):
    surface.set_fw(fw)
    surface.set_hw("0.0.0.0")  # old firmware: the built-in 28 GHz module
    dev = start()
    assert svc.setRISPattern(SN, ones_at(32, 32, (0, 0))).RetCode is RetCode.OK
    cmds = surface.commands
    assert (cmds[0] == "SET_RIS_CHANNEL 1") is channel
    if fw == "1.0.0":
        assert cmds[-1] == "SET_PATTERN " + ",".join(["2147483648"] + ["0"] * 31)
        assert surface.blocks == []
    else:
        (block,) = surface.blocks
        assert block[:3] == ("SET_PATTERN_DIRECT", 128, 128)
        assert block[3] == bytes([0, 0, 0, 0x80]) + bytes(124)
        assert cmds[-1].startswith("SET_PATTERN_DIRECT #3128")
    assert surface.pattern_words(1)[0] == 0x80000000
    surface.clear_commands()
    got = svc.getRISPattern(SN, [1])
    assert got.RetData == ones_at(32, 32, (0, 0))
    assert (surface.commands == ["GET_PATTERN 1"]) is (fw == "1.0.0")
    assert dev._RISController__pattern["1"] == ones_at(32, 32, (0, 0))


def test_words_hold_the_first_element_in_the_top_bit(dev, surface, svc):
    svc.setRISPattern(SN, {1: ones_at(32, 32, (2, 31), *[(0, c) for c in range(32)])})
    assert surface.pattern_words(1)[:3] == [0xFFFFFFFF, 0, 1]


def test_keys_one_and_text_one_are_one_module(dev, surface, svc):
    svc.setRISPattern(SN, {"2": ones_at(16, 16, (0, 0))})
    assert svc.setRISPattern(SN, {2: ones_at(16, 16, (1, 1))}).RetCode is RetCode.OK
    assert list(dev._RISController__pattern) == ["1", "2", "3", "4"]
    assert dev._RISController__pattern["2"] == ones_at(16, 16, (1, 1))


def test_size_error_stops_at_that_module(dev, surface, svc, caplog):
    ret = svc.setRISPattern(SN, {1: ones_at(32, 32), 2: ones_at(16, 32), 3: ones_at(10, 10)})
    msg = "Module 2's Pattern size: 32 x 16 is NOT equal to antenna size: 16 x 16"
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_CMD_PARAM, msg)
    assert surface.commands == ["SET_RIS_CHANNEL 1", "SET_PATTERN " + ",".join(["0"] * 32)]


@pytest.mark.parametrize("row, value", [
    (5, None), (0, 2), (3, -1), (9, 1.0), (15, "1")])
def test_rows_and_values_are_checked_before_sending(dev, surface, svc, row, value):
    bad = ones_at(16, 16, (0, 0))
    if value is None:
        bad[row] = bad[row][:-1]
    else:
        bad[row][4] = value
    before = surface.pattern_words(2)
    ret = svc.setRISPattern(SN, {1: ones_at(32, 32, (0, 0)), 2: bad})
    assert ret.RetCode is RetCode.ERROR_CMD_PARAM and ret.RetMsg.startswith("Module 2's Pattern")
    assert surface.commands == ["SET_RIS_CHANNEL 1", "SET_PATTERN " + ",".join(
        ["2147483648"] + ["0"] * 31)]
    assert surface.pattern_words(2) == before


def test_bools_are_bits(dev, surface, svc):
    p = ones_at(16, 16)
    p[0][0] = True
    assert svc.setRISPattern(SN, {2: p}).RetCode is RetCode.OK
    assert surface.pattern_words(2)[0] == 0xC0000000


def test_first_failure_is_the_answer(dev, surface, svc):
    surface.set_fault("SET_PATTERN", TcpReply.refusal(), port=1)
    ret = svc.setRISPattern(SN, {1: ones_at(32, 32, (0, 0)), 2: ones_at(16, 16, (0, 0))})
    assert ret.RetCode is RetCode.ERROR_SEND_CMD
    pattern = dev._RISController__pattern
    assert pattern["1"] == ones_at(32, 32) and pattern["2"] == ones_at(16, 16, (0, 0))
    assert surface.pattern_words(2)[0] == 0xC0000000


def test_failed_channel_selection_stops(dev, surface, svc):
    surface.set_fault("SET_RIS_CHANNEL", TcpReply.refusal(), arg="2")
    ret = svc.setRISPattern(SN, {1: ones_at(32, 32), 2: ones_at(16, 16), 3: ones_at(10, 10)})
    assert ret.RetCode is RetCode.ERROR_SEND_CMD
    assert surface.commands[-1] == "SET_RIS_CHANNEL 2"


def test_unconfigured_module_and_empty_mapping(dev, surface, svc):
    assert svc.setRISPattern(SN, {}).RetCode is RetCode.OK
    assert svc.setRISPattern(SN, {7: ones_at(2, 2)}).RetCode is RetCode.ERROR_INVALID_PARAMETER
    assert surface.commands == []


@pytest.mark.parametrize("request_, code, msg", [
    ({1: "full", 2: "full"}, RetCode.ERROR_INVALID_PARAMETER, "Invalid module number: 2."),
    ({2: "full", 1: "full"}, RetCode.ERROR_INVALID_PARAMETER, "Invalid module number: 2."),
    ({1: "full", "x": "full"}, RetCode.ERROR_INVALID_PARAMETER, "Invalid module number: x."),
    ({1: "full", "1": []}, RetCode.ERROR, None),  # raised: a pattern without rows
])
def test_every_module_is_checked_before_the_first_command(start, surface, svc, request_, code, msg):
    """A one-module controller: nothing is sent and module 1 keeps what it holds."""
    dev = start()
    before = surface.pattern_words(1)
    remembered = dev._RISController__pattern["1"]
    full = ones_at(32, 32, (0, 0))
    ret = svc.setRISPattern(SN, {k: full if v == "full" else v for k, v in request_.items()})
    assert ret.RetCode is code
    if msg:
        assert ret.RetMsg == msg
    assert surface.commands == []
    assert surface.pattern_words(1) == before
    assert dev._RISController__pattern["1"] == remembered


@pytest.mark.parametrize("fault, code, keys", [
    (dict(name="GET_PATTERN", reply=TcpReply.refusal(), arg="1"), RetCode.ERROR_SEND_CMD, ["2"]),
    # module 5 answers but has no configuration
    (dict(name="GET_PATTERN", reply="00" * 128, arg="5"), RetCode.ERROR_INVALID_PARAMETER,
     ["1", "2"]),
])
def test_read_failures_answer_the_first_failure(dev, surface, svc, fault, code, keys):
    surface.set_fault(**fault)
    ret = svc.getRISPattern(SN, [[2, 1], [5]] if fault["arg"] == "5" else [[2, 1]])
    assert ret.RetCode is code and list(ret.RetData) == keys


def test_read_shapes(dev, surface, svc):
    svc.setRISPattern(SN, {1: ones_at(32, 32, (0, 0)), 2: ones_at(16, 16, (1, 1))})
    surface.clear_commands()
    both = svc.getRISPattern(SN, [[2], [1]])
    assert list(both.RetData) == ["1", "2"] and surface.commands == ["GET_PATTERN 1", "GET_PATTERN 2"]
    assert svc.getRISPattern(SN, [1, 1]).RetData == ones_at(32, 32, (0, 0))
    assert svc.getRISPattern(SN, []).RetData == {}


def test_non_hex_reply_raises(dev, surface, svc):
    surface.set_fault("GET_PATTERN", "XYZ")
    assert svc.getRISPattern(SN, 1).RetCode is RetCode.ERROR


# ---- pattern memory ----------------------------------------------------------------------------

HEX = "80" + "00" * 127
HEX2 = "01" * 128


def test_memory_writes_in_insertion_order(dev, surface, svc):
    assert svc.setMemoryPatterns(SN, {"7": HEX, "2": HEX2}, False).RetCode is RetCode.OK
    assert [c for c in surface.commands if c.startswith("SET_PATTERN_ID_PTR")] == [
        "SET_PATTERN_ID_PTR 7", "SET_PATTERN_ID_PTR 2"]
    assert surface.memory(1) == {7: bytes.fromhex(HEX), 2: bytes.fromhex(HEX2)}
    blocks = surface.blocks
    assert [b[:3] for b in blocks] == [("SET_PATTERN_ID_DATA", 128, 128)] * 2
    assert surface.commands[1].encode("utf-8", "surrogateescape") == (
        b"SET_PATTERN_ID_DATA#3128" + bytes.fromhex(HEX))


@pytest.mark.parametrize("override", [True, False])
@pytest.mark.parametrize("key, slot", [
    ("07", "07"), (" 7", "7"), ("7 ", "7"), ("+7", "7"), ("0_7", "7"), ("\u0667", "7"),
    ("\u0660\u0667", "7"), ("\uff17", "7"), ("-0", "0")])
def test_memory_key_writes_the_slot_it_names(dev, surface, svc, key, slot, override):
    """Plain ASCII digits go out as written; any other form int() reads, as its value."""
    surface.set_memory(1, 3, b"\x11" * 128)
    ret = svc.setMemoryPatterns(SN, {key: HEX}, override)
    assert ret.RetCode is RetCode.OK, ret
    assert [c for c in surface.commands if c.startswith("SET_PATTERN_ID_PTR")] == [
        "SET_PATTERN_ID_PTR " + slot]
    kept = {} if override else {3: b"\x11" * 128}
    assert surface.memory(1) == {**kept, int(slot): bytes.fromhex(HEX)}


def test_override_with_a_module_selects_twice_then_erases(dev, surface, svc):
    surface.set_memory(2, 9, bytes(128))
    assert svc.setMemoryPatterns(SN, {"07": HEX}, module_number=2).RetCode is RetCode.OK
    assert surface.commands[:4] == ["SET_RIS_CHANNEL 2", "SET_RIS_CHANNEL 2",
                                    "ERASE_PATTERN_ROM", "SET_PATTERN_ID_PTR 07"]
    assert surface.memory(2) == {7: bytes.fromhex(HEX)}


@pytest.mark.parametrize("keys, lo, hi", [(["32768"], 32768, 32768), (["-1", "5"], -1, 5)])
def test_memory_index_range(dev, surface, svc, caplog, keys, lo, hi):
    ret = svc.setMemoryPatterns(SN, {k: HEX for k in keys}, module_number=2)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR, "Invalid patterns index")
    assert f"Invalid patterns index range: {lo} - {hi}" in [r.getMessage() for r in caplog.records]
    assert surface.commands == []


@pytest.mark.parametrize("entries, code", [
    ({"1": HEX, "7\n": HEX}, RetCode.ERROR_CMD_PARAM),
    ({"1": HEX, "x": HEX}, RetCode.ERROR_CMD_PARAM),
    ({"1": HEX, "2": HEX[:-2]}, RetCode.ERROR_CMD_PARAM),
    ({"1": HEX, "2": HEX + "00"}, RetCode.ERROR_CMD_PARAM),
    ({"1": HEX, "2": "zz" * 128}, RetCode.ERROR),  # raised: not hex
    ({}, RetCode.ERROR),  # raised: no index
])
def test_bad_entries_leave_memory_untouched(dev, surface, svc, entries, code):
    surface.set_memory(1, 3, b"\x11" * 128)
    assert svc.setMemoryPatterns(SN, entries).RetCode is code
    assert surface.commands == [] and surface.memory(1) == {3: b"\x11" * 128}


@pytest.mark.parametrize("override", [True, False])
@pytest.mark.parametrize("entries, slot", [
    ({"7": HEX, "+7": HEX2}, 7), ({"7": HEX, " 7": HEX2}, 7), ({"07": HEX, "7": HEX2}, 7),
    ({"0_7": HEX, "7 ": HEX2}, 7), ({"\u0667": HEX, "7": HEX2}, 7), ({"0": HEX, "-0": HEX2}, 0),
    ({"1": HEX, "9": HEX, "2": HEX2, "+9": HEX2}, 9),
])
def test_keys_naming_one_slot_are_refused(dev, surface, svc, entries, slot, override):
    surface.set_memory(1, 3, b"\x11" * 128)
    ret = svc.setMemoryPatterns(SN, entries, override)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_INVALID_PARAMETER,
                                         f"Slot {slot} is given more than once.")
    assert surface.commands == [] and surface.memory(1) == {3: b"\x11" * 128}


def test_hex_may_hold_blanks_between_pairs(dev, surface, svc):
    spaced = " ".join(HEX2[i:i + 2] for i in range(0, 256, 2))
    assert svc.setMemoryPatterns(SN, {"4": spaced}, False).RetCode is RetCode.OK
    assert surface.memory(1)[4] == bytes.fromhex(HEX2)


def test_failed_data_command_stops_and_logs(dev, surface, svc, caplog):
    surface.set_fault("SET_PATTERN_ID_DATA", TcpReply.refusal(), nth=3)
    ret = svc.setMemoryPatterns(SN, {"1": HEX, "2": HEX, "3": HEX, "4": HEX}, False)
    assert ret.RetCode is RetCode.ERROR_SEND_CMD
    assert sorted(surface.memory(1)) == [1, 2]
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert any(m.startswith("Failed in _setPatternIdData for index 3: ") for m in errors)


def test_read_memory(dev, surface, svc):
    surface.set_memory(1, 3, bytes.fromhex(HEX))
    ret = svc.getMemoryPatterns(SN)
    assert ret.RetData == {"0": "00" * 128}
    ret = svc.getMemoryPatterns(SN, [3, 0, 3])
    assert ret.RetData == {"3": HEX, "0": "00" * 128} and list(ret.RetData) == ["3", "0"]
    assert svc.getMemoryPatterns(SN, []).RetCode is RetCode.ERROR


def test_read_memory_goes_on_after_a_failed_pointer(dev, surface, svc):
    surface.set_fault("SET_PATTERN_ID_PTR", TcpReply.refusal(), arg="2")
    ret = svc.getMemoryPatterns(SN, [1, 2, 3])
    assert ret.RetCode is RetCode.ERROR_SEND_CMD and list(ret.RetData) == ["1", "3"]


def test_failed_data_read_is_the_answer(dev, surface, svc):
    surface.set_fault("GET_PATTERN_ID_DATA", TcpReply.refusal(), nth=2)
    ret = svc.getMemoryPatterns(SN, [1, 2, 3])
    assert ret.RetCode is RetCode.ERROR_SEND_CMD and ret.RetData is None


# ---- pointer, loading, fast parallel mode -------------------------------------------------------

@pytest.mark.parametrize("index, ok", [(0, True), (32767, True), (-1, False), (32768, False),
                                       (10 ** 6, False), (2 ** 70, False), (-(2 ** 70), False)])
def test_index_ranges(dev, surface, svc, caplog, index, ok):
    ptr = svc.setMemoryPointer(SN, index, 9)
    load = svc.applyMemoryPatternToAnt(SN, index, 9)
    if ok:
        assert ptr.RetCode is load.RetCode is RetCode.ERROR_INVALID_PARAMETER  # module 9
    else:
        assert (ptr.RetCode, ptr.RetMsg) == (RetCode.ERROR, "Invalid patterns index")
        assert (load.RetCode, load.RetMsg) == (RetCode.ERROR_INVALID_PARAMETER,
                                               "Invalid pattern index")
        errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
        assert errors == [f"Invalid patterns index: {index}"]
    assert surface.commands == []


@pytest.mark.parametrize("indexs, lo, hi", [([10 ** 6], 10 ** 6, 10 ** 6),
                                          ([2 ** 70], 2 ** 70, 2 ** 70),
                                          ([3, -(2 ** 70), 2 ** 64], -(2 ** 70), 2 ** 64)])
def test_read_memory_index_ranges(dev, surface, svc, caplog, indexs, lo, hi):
    ret = svc.getMemoryPatterns(SN, indexs)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR, "Invalid patterns index")
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == [f"Invalid patterns index range: {lo} - {hi}"]
    assert surface.commands == []


@pytest.mark.parametrize("key", [str(10 ** 6), str(2 ** 70), "-" + str(2 ** 70)])
def test_memory_keys_outside_the_memory(dev, surface, svc, caplog, key):
    ret = svc.setMemoryPatterns(SN, {"3": HEX, key: HEX})
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR, "Invalid patterns index")
    lo, hi = sorted([3, int(key)])
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == [f"Invalid patterns index range: {lo} - {hi}"]
    assert surface.commands == []


@pytest.mark.parametrize("call, args", [("setMemoryPointer", (0,)),
                                        ("applyMemoryPatternToAnt", (0,)),
                                        ("getMemoryPatterns", ([0],)),
                                        ("clearMemoryPatterns", ()),
                                        ("selectPort", ())])
@pytest.mark.parametrize("module", [10 ** 6, 2 ** 70])
def test_module_numbers_outside_the_controller(dev, surface, svc, call, args, module):
    ret = getattr(svc, call)(SN, *args, module)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_INVALID_PARAMETER,
                                         f"Invalid module number: {module}.")
    assert surface.commands == []


def test_pointer_and_loading(dev, surface, svc):
    surface.set_memory(2, 5, bytes.fromhex(HEX))
    assert svc.getMemoryPointer(SN, 2).RetCode is RetCode.OK
    assert svc.setMemoryPointer(SN, 12, 0).RetCode is RetCode.OK
    assert svc.getMemoryPointer(SN).RetData == "12"
    assert svc.applyMemoryPatternToAnt(SN, 5, 2).RetCode is RetCode.OK
    assert svc.LoadPatternFromMemory(SN, 5).RetCode is RetCode.OK
    assert svc.getLoadedId(SN).RetData == "5"
    assert surface.commands == [
        "SET_RIS_CHANNEL 2", "GET_PATTERN_ID_PTR", "SET_PATTERN_ID_PTR 12", "GET_PATTERN_ID_PTR",
        "SET_RIS_CHANNEL 2", "LOAD_PATTERN_ID 5", "LOAD_PATTERN_ID 5", "GET_LOADED_ID"]
    assert surface.pattern_words(2)[0] == 0x80000000


@pytest.mark.parametrize("reply, data", [("0", False), ("1", True), ("2", True), ("-1", True)])
def test_fast_parallel_mode_read(dev, surface, svc, caplog, reply, data):
    caplog.set_level(logging.INFO)
    surface.ext_spi = reply
    ret = svc.getFastParallelMode(SN)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, data)
    assert f"Current FastParallelMode: {'ON' if data else 'OFF'}" in [
        r.getMessage() for r in caplog.records]


def test_fast_parallel_mode_non_integer_reply(dev, surface, svc):
    surface.ext_spi = "on"
    assert svc.getFastParallelMode(SN).RetCode is RetCode.ERROR_CMD


@pytest.mark.parametrize("arg, sent", [(True, "1"), (False, "0"), (0, "0"), (None, "0"), (5, "1")])
def test_fast_parallel_mode_set(dev, surface, svc, arg, sent):
    assert svc.setFastParallelMode(SN, arg).RetCode is RetCode.OK
    assert surface.commands == ["SET_EXT_SPI " + sent] and surface.ext_spi == sent


def test_memory_operations_need_firmware_0106(start, surface, svc):
    surface.set_fw("0.1.0.5")
    start()
    calls = [("setMemoryPatterns", {"99999": HEX}), ("getMemoryPatterns", [1]),
             ("clearMemoryPatterns",), ("setMemoryPointer", 40000), ("getMemoryPointer",),
             ("applyMemoryPatternToAnt", -1), ("getLoadedId",), ("getFastParallelMode",),
             ("setFastParallelMode", True)]
    for name, *args in calls:
        assert getattr(svc, name)(SN, *args).RetCode is RetCode.ERROR_FW_NOT_SUPPORT, name
    assert surface.commands == []


def test_blocks_survive_a_dropped_link(dev, surface, svc):
    surface.set_fault("SET_PATTERN_ID_DATA", TcpReply.close(), nth=2)
    entries = {str(i): HEX2 for i in range(4)}
    assert svc.setMemoryPatterns(SN, entries, False).RetCode is RetCode.OK
    assert surface.memory(1) == {i: bytes.fromhex(HEX2) for i in range(4)}
    assert all(b[1:3] == (128, 128) for b in surface.blocks)
