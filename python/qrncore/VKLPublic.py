"""Public enumerations shared by every module of the package."""

from ._native import (
    LXM_SYS,
    POLARIZATION,
    UD_PLO,
    UD_REF,
    BeamType,
    CellRFMode,
    DevInterface,
    LXMState,
    RetCode,
    RFMode,
    ScanFilter,
    UDFreq,
)
from ._native import AzElAngle, FBSMode, ThetaPhiAngle
from ._native import DUT_SYSTEM_STATE, POLAR_SYNTHESIS, POLARIZATION_TYPE, BFICConfig, BFICICConfig

__all__ = ["RetCode", "DevInterface", "ScanFilter", "RFMode", "CellRFMode", "BeamType",
           "POLARIZATION", "UDFreq", "UD_REF", "UD_PLO", "LXMState", "LXM_SYS",
           "FBSMode", "AzElAngle", "ThetaPhiAngle",
           "POLARIZATION_TYPE", "POLAR_SYNTHESIS", "DUT_SYSTEM_STATE", "BFICConfig",
           "BFICICConfig"]
