"""The dual-polarisation box's test helpers: its serial number and type, and a service with
the simulated box initialised through it."""

from qrncore.QRNCoreService import QRNCoreService
from qrncore.VKLPublic import RetCode

SN = "DUO-0001"
DUO_TYPE = 40


def make_service(box):
    """A service with the box initialised by its type over TCP, and the box's log cleared."""
    svc = QRNCoreService()
    assert svc.initDev(SN, box.address, DUO_TYPE).RetCode is RetCode.OK
    box.clear_commands()
    return svc
