"""DevWavix driver module: the beamformer-box driver `Wavix` and its enumerations."""

from .VKLTableManager import *  # noqa: F401,F403
from .VKLTableManager import RetCode, RetType, _Utils  # noqa: F401
from .._native import POLARIZATION as POL  # noqa: F401
from .._native import BeamType, RFMode  # noqa: F401
from ..VKLPublic import CellRFMode  # noqa: F401
from .._native import Wavix, _ChField, _ICMode, TCField  # noqa: F401
from ..VKLUtils import VER, _RspType as RspType  # noqa: F401
from .device import Device, DevInitState as State, deny_when_custom_calibration  # noqa: F401
from ._wavix_delegates import _attach_delegates, _proxy_method, proxy_methods  # noqa: F401

_attach_delegates(Wavix, deny_when_custom_calibration)
