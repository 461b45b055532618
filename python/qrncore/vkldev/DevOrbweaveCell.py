"""DevOrbweaveCell driver module: the tile beamformer `OrbweaveCell`, its enumerations and
the names it takes from the box's module."""

from .._native import OrbweaveCell, Slots, _OPType, _STAT  # noqa: F401
from .._signatures import describe_operation as _describe_operation
from .._native import OrbweaveCellElite, OrbweaveCellEvb, OrbweaveCellQnex  # noqa: F401
from ..VKLPublic import POLAR_SYNTHESIS as POL_SYN  # noqa: F401
from ..VKLPublic import POLARIZATION as POL  # noqa: F401
from ..VKLPublic import UD_PLO, UD_REF, CellRFMode, RetCode  # noqa: F401
from ..VKLUtils import RetType, _RspType as RspType, _Utils  # noqa: F401
from .device import Device, DevInitState as State, VKLDevType  # noqa: F401
from .DevWavix import Wavix, _ChField, _ICMode  # noqa: F401


def _own_operation(name):
    """The edition's own operation by name, where the box offers a table delegate of the
    same name: the slot tile lists its frequencies itself."""

    def operation(self, *args, **kwargs):
        return Device.__getattr__(self, name)(*args, **kwargs)

    operation.__name__ = operation.__qualname__ = name
    return _describe_operation(operation, OrbweaveCellQnex, name)


OrbweaveCellQnex.getFrequencyList = _own_operation("getFrequencyList")
