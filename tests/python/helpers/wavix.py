"""The beamformer box as the tests drive it: a one-board driver class and a connection to
the simulated box on loopback."""

from qrncore.VKLCommService import _TCPConn
from qrncore.vkldev.DevWavix import Wavix
from qrncore.vkldev.device import VKLDevType

SN = "BOX-0001"
KIT_TYPE = VKLDevType.DEV_WAVIX_LITE_28A


class Box(Wavix):
    """One board with one IC, as the one-board editions set it up."""

    def __init__(self, *args):
        super().__init__(*args)
        self._chain_ic_map = [1]
        self._supportDevTypes = {KIT_TYPE: KIT_TYPE.value}
        self._constructDefaultTC([8, 6, 2, 11])


def connect(box, cls=Box, sn=SN):
    """A driver of class `cls` on a fresh connection to the simulated `box`, its start-up
    queries cleared from the box's command log."""
    conn = _TCPConn(box.address, 5025)
    conn.setConnTimeout(0.5)
    assert conn.initConnection()
    dev = cls(sn, box.address, KIT_TYPE.value, conn)
    box.clear_commands()
    return dev


def _refusing_lite():
    from qrncore.vkldev.DevTessel import disable_methods
    from qrncore.vkldev.DevWavixLite import WavixLite28A

    @disable_methods("getBoardCount")
    class RefusingLite(WavixLite28A):
        """A Lite edition with one refused operation, for the service to build."""

    return RefusingLite


RefusingLite = _refusing_lite()
RefusingLite.__qualname__ = "RefusingLite"  # the registry looks it up by this name
