"""DevUpDown driver module: the up/down converter base driver `UDConverter` and its
enumerations."""

from .._native import UDConverter, _Ref_Type, _SideBand  # noqa: F401
from ..VKLPublic import (LXM_SYS, UD_PLO, UD_REF, DevInterface, LXMState,  # noqa: F401
                         RetCode, UDFreq)
from ..VKLUtils import VER, RetType, _RspType as RspType  # noqa: F401
from .device import Device, VKLDevType  # noqa: F401
