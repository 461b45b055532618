"""What the slot tile's beam, slot-switch and attenuation operations do on the simulated
device, through the service: which slot groups and directions change, and that the others
keep what they had."""

import socket

import pytest

from qrncore.VKLPublic import POLARIZATION as POL
from qrncore.VKLPublic import CellRFMode, RetCode

from helpers.orbweave import QNEX_SN as SN

TX, RX = CellRFMode.TX, CellRFMode.RX
TX_H, TX_V, RX_H, RX_V = range(4)


def ok(r):
    assert (r.RetCode, r.RetData) == (RetCode.OK, None), r.RetMsg


def test_beams_land_on_the_named_slots_and_direction_only(qsvc, qtile):
    ok(qsvc.setBeamAngle(SN, 3, 30, 90.0, TX, POL.VERTICAL, [1, 3]))
    ok(qsvc.setBeamAngle(SN, 1, -5, 0, RX, POL.HORIZON, [3]))
    assert qtile.beam(1, TX_V) == ("3", "30", "90.0") and qtile.beam(3, TX_V) == ("3", "30", "90.0")
    assert qtile.beam(2, TX_V) is None and qtile.beam(1, TX_H) is None
    assert qtile.beam(3, RX_H) == ("1", "-5", "0")
    # A later beam of the same slot and direction replaces the earlier one.
    ok(qsvc.setBeamAngle(SN, 0, 10, 20, TX, POL.VERTICAL, [3]))
    assert qtile.beam(3, TX_V) == ("0", "10", "20") and qtile.beam(1, TX_V) == ("3", "30", "90.0")
    ok(qsvc.setFlexibleBeam(SN, 2, 10, 45, RX, POL.VERTICAL, [(1, 2), (5, 6)]))
    assert qtile.flex_beams == [(RX_V, ("2", "10", "45"), ("1", "2", "5", "6"))]


def test_a_slot_switched_off_comes_back_on(qsvc, qtile):
    ok(qsvc.disableSlot(SN, True, TX, POL.HORIZON, [2, 4]))
    ok(qsvc.disableSlot(SN, True, RX, POL.VERTICAL, [2]))
    off = {(s, op) for s in range(1, 5) for op in range(4) if qtile.disabled(s, op)}
    assert off == {(2, TX_H), (4, TX_H), (2, RX_V)}
    ok(qsvc.disableSlot(SN, False, TX, POL.HORIZON, [2]))
    off = {(s, op) for s in range(1, 5) for op in range(4) if qtile.disabled(s, op)}
    assert off == {(4, TX_H), (2, RX_V)}


def test_attenuations_per_slot_and_mode(qsvc, qtile):
    ok(qsvc.setUdAttenuation(SN, TX, ud_att_step=(4, 6), slots=[2]))
    ok(qsvc.setUdAttenuation(SN, RX, POL.HORIZON, 9, [1, 2]))
    ok(qsvc.setAmpAttenuation(SN, RX, POL.HORIZON, 3, 7, [1, 3]))
    ok(qsvc.setAmpAttenuation(SN, TX, POL.VERTICAL, 1, 2, [3]))
    assert [qtile.tx_att(s) for s in range(1, 5)] == [None, (4, 6), None, None]
    assert [qtile.rx_att(s) for s in range(1, 5)] == [9, 9, None, None]
    assert qtile.amp_att(1, 2) == [7, 7, 7, 7, 3, 0, 0, 0, 0, 0]
    assert qtile.amp_att(3, 1) == [0, 0, 0, 0, 0, 2, 2, 2, 2, 1]
    assert qtile.amp_att(2, 2) is None and qtile.amp_att(1, 1) is None


@pytest.mark.parametrize("command", ["RX_USER_ATT [15, 9]", "RX_USER_ATT 15", "TX_USER_ATT 1,2",
                                     "TX_USER_ATT 15,4.5,6", "AMP_IC_CTRL 15,1,3.5" + ",1" * 9,
                                     "AMP_IC_CTRL 15,0" + ",1" * 10, "DISable_SLOT true,0,1",
                                     "SETBEAM 1,2,3,4,16", "SETBEAM a,2,3,0,1"])
def test_the_device_refuses_malformed_slot_commands(qtile, command):
    with socket.create_connection((qtile.address, 5025), timeout=2) as s:
        s.sendall(command.encode() + b"\n")
        assert s.recv(16) == b"\x02"
