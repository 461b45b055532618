"""The tile as the tests drive it: a one-IC tile class (the editions set one chain of one
IC) that the service builds by device type."""

from qrncore.vkldev.DevOrbweaveCell import OrbweaveCell
from qrncore.vkldev.device import VKLDevType

SN = "TILE-0001"
TILE_TYPE = VKLDevType.DEV_ORBWEAVE_EVB.value
QNEX_SN = "QNEX-0001"
QNEX_TYPE = VKLDevType.DEV_ORBWEAVE_QNEX.value


class OneIcTile(OrbweaveCell):
    """The tile with one chain of one IC."""

    def __init__(self, *args):
        super().__init__(*args)
        self._chain_ic_map = [1]
