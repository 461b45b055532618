"""DevWavixLite driver module: the Lite beamformer box and its band editions."""

from .device import VKLDevType  # noqa: F401
from .DevWavix import Wavix  # noqa: F401
from .._native import WavixLite, WavixLite28A, WavixLite26A, WavixLite39A  # noqa: F401
