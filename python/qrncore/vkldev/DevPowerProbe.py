"""DevPowerProbe driver module: the serial power detector `PD`."""

from .._native import PD  # noqa: F401
from .._signatures import sign_operations as _sign_operations
from ..VKLPublic import DevInterface, RetCode  # noqa: F401
from ..VKLUtils import RetType, _RspType as RspType  # noqa: F401
from .device import Device, DevInitState as State  # noqa: F401

# Bound by hand for its dict-only check; help() shows it like the listed operations.
_sign_operations(PD, "setCaliConfig")
