"""The fast-beam gate keeps a firmware or FPGA version only when the box's reply reads as
one: replies that stay garbled ("ERR busy") through its few asks fail that call, keep
nothing, and the next gated call asks again, against the simulated box through the
service."""

import pytest

from qrncore.VKLPublic import RetCode

from helpers.duo import SN, make_service


@pytest.mark.parametrize("query, asked_again", [
    # The FPGA version is first asked by the first gated call.
    ("FPGA_VER?", ["FPGA_VER?"]),
    # The firmware, garbled at start-up too: the gate asks for it, then for the FPGA.
    ("FW_VER?", ["FW_VER?", "FPGA_VER?"]),
])
def test_a_reply_that_is_no_version_is_not_kept(workdir, box, query, asked_again):
    box.set_fault(query, "ERR busy")
    svc = make_service(box)
    dev = svc._QRNCoreService__deviceList[SN]
    r = svc.getFastBeamPattern(SN, 7)
    assert r.RetCode is RetCode.ERROR_CMD
    assert "'ERR busy'" in r.RetMsg and "is lower than" not in r.RetMsg
    assert box.commands == [query] * 3
    assert dev._beam_pattern_mgr is None
    box.clear_faults()
    box.clear_commands()
    r = svc.getFastBeamPattern(SN, 7)
    assert r.RetCode is RetCode.OK, r.RetMsg
    assert box.commands == asked_again
    # Both versions are kept from now on.
    box.clear_commands()
    assert svc.getFastBeamPattern(SN, 8).RetCode is RetCode.OK
    assert box.commands == []


def test_a_firmware_garbled_at_start_up_is_learnt_by_the_first_gated_call(workdir, box):
    for nth in (1, 2, 3):  # every ask of the start-up
        box.set_fault("FW_VER?", "ERR busy", nth=nth)
    svc = make_service(box)
    assert svc.getFastBeamPattern(SN, 7).RetCode is RetCode.OK
    assert box.commands == ["FW_VER?", "FPGA_VER?"]
