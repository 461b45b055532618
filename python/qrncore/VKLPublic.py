"""Public enumerations shared by every module of the package."""

from ._native import DevInterface, RetCode

__all__ = ["RetCode", "DevInterface"]
