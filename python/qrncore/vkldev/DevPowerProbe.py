"""DevPowerProbe driver module: the serial power detector `PD`."""

from .._native import PD  # noqa: F401
from ..VKLPublic import DevInterface, RetCode  # noqa: F401
from ..VKLUtils import RetType, _RspType as RspType  # noqa: F401
from .device import Device, DevInitState as State  # noqa: F401
