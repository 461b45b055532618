"""Public enumerations shared by every module of the package."""

from ._native import POLARIZATION, BeamType, DevInterface, RetCode, RFMode, ScanFilter

__all__ = ["RetCode", "DevInterface", "ScanFilter", "RFMode", "BeamType", "POLARIZATION"]
