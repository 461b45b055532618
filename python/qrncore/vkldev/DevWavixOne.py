"""DevWavixOne driver module: the One beamformer box (four boards on one chain)."""

from .device import VKLDevType  # noqa: F401
from .DevWavix import Wavix  # noqa: F401
from .._native import WavixOne, WavixOne26A, WavixOne28A, WavixOne39A  # noqa: F401
