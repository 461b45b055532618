"""DevSurface driver module: the surface controller `RISController` and its RD-tool variant
`RISRdtool`."""

from .._native import MAX_MEMORY_PATTERNS_INDEX, RISController, RISRdtool  # noqa: F401
from ..VKLPublic import IPMode, RetCode, RIS_Dir, RIS_ModuleConfig  # noqa: F401
from ..VKLUtils import VER, RetType, _RspType as RspType  # noqa: F401
from . import RIS_pattern_synth as ris_cal  # noqa: F401
from .device import Device  # noqa: F401
