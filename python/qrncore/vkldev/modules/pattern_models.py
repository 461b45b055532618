"""Fast beam switching pattern models: the records of the dual box's fast-beam tables."""

from ..._native import BasePattern, BeamMode, WavixDuoFBSPattern, WavixDuoTDBSPattern
from ...VKLPublic import AzElAngle, ThetaPhiAngle  # noqa: F401

__all__ = ["BeamMode", "BasePattern", "WavixDuoFBSPattern", "WavixDuoTDBSPattern"]
