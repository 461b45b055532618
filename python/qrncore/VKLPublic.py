"""Public enumerations shared by every module of the package."""

from typing import TypedDict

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
    UDState,
)
from ._native import IPMode  # noqa: E402
from ._native import AzElAngle, FBSMode, ThetaPhiAngle  # noqa: E402
from ._native import DUT_SYSTEM_STATE, POLAR_SYNTHESIS, POLARIZATION_TYPE  # noqa: E402
from ._native import BFICConfig, BFICICConfig  # noqa: E402

__all__ = ["RetCode", "DevInterface", "ScanFilter", "RFMode", "CellRFMode", "BeamType",
           "POLARIZATION", "UDFreq", "UD_REF", "UD_PLO", "LXMState", "LXM_SYS",
           "UDState", "IPMode", "RIS_Dir", "RIS_ModuleConfig",
           "FBSMode", "AzElAngle", "ThetaPhiAngle",
           "POLARIZATION_TYPE", "POLAR_SYNTHESIS", "DUT_SYSTEM_STATE", "BFICConfig",
           "BFICICConfig"]


class RIS_Dir(TypedDict, total=False):
    """A direction towards the surface: "angle" (theta, phi) in degrees, "distance" in m."""

    angle: tuple
    distance: float


class RIS_ModuleConfig(TypedDict, total=False):
    """A steering request: "central_freq_mhz", the module layout "module" (a number or rows
    of numbers) and, optionally, "module_rotate" (module number to degrees)."""

    central_freq_mhz: float
    module: object
    module_rotate: dict
