"""Result record, reply types, scan modes, version value and working directories."""

from ._native import VER, RetType, ScanMode, _RetTypeBase, _RspType, _Utils
from .VKLPublic import RetCode

__all__ = ["RetType", "ScanMode", "VER"]
