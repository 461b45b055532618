"""Public enumerations shared by every module of the package."""

from ._native import DevInterface, RetCode

__all__ = ["RetCode", "DevInterface"]

# Beamformer RF modes, stored beam kinds and polarisations.
from ._native import POLARIZATION, BeamType, RFMode  # noqa: E402

__all__ += ["RFMode", "BeamType", "POLARIZATION"]
