"""DevOrbweaveCell driver module: the tile beamformer `OrbweaveCell`, its enumerations and
the names it takes from the box's module."""

from .._native import OrbweaveCell, Slots, _OPType, _STAT  # noqa: F401
from ..VKLPublic import POLAR_SYNTHESIS as POL_SYN  # noqa: F401
from ..VKLPublic import POLARIZATION as POL  # noqa: F401
from ..VKLPublic import UD_PLO, UD_REF, CellRFMode, RetCode  # noqa: F401
from ..VKLUtils import RetType, _RspType as RspType, _Utils  # noqa: F401
from .device import DevInitState as State, VKLDevType  # noqa: F401
from .DevWavix import Wavix, _ChField, _ICMode  # noqa: F401

