"""Public enumerations shared by every module of the package."""

from ._native import DevInterface, RetCode

__all__ = ["RetCode", "DevInterface"]

from ._native import ScanFilter  # noqa: E402

__all__ += ["ScanFilter"]
from ._native import BeamType, RFMode  # noqa: E402

__all__ += ["RFMode", "BeamType"]
