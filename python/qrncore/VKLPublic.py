"""Public enumerations shared by every module of the package."""

from ._native import DevInterface, RetCode
from ._native import POLARIZATION, CellRFMode, RFMode

__all__ = ["RetCode", "DevInterface"]
__all__ += ["RFMode", "CellRFMode", "POLARIZATION"]
