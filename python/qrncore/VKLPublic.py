"""Public enumerations shared by every module of the package."""

from ._native import (
    POLARIZATION,
    BeamType,
    CellRFMode,
    DevInterface,
    RetCode,
    RFMode,
    ScanFilter,
)

__all__ = ["RetCode", "DevInterface", "ScanFilter", "RFMode", "CellRFMode", "BeamType",
           "POLARIZATION"]
