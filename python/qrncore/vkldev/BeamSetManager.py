"""BeamSetManager driver module: the in-memory beam-set managers."""

from .._native import BeamSetManager, WavixDuoBeamSetManager
from ..VKLUtils import RetCode, RetType  # noqa: F401
from .modules.pattern_models import (  # noqa: F401
    BasePattern, WavixDuoFBSPattern, WavixDuoTDBSPattern)

__all__ = ["BeamSetManager", "WavixDuoBeamSetManager"]
