"""DevLXM driver module: the up/down converter module `LXM` on the USB bridge and its
reference option enumerations."""

from .._native import LXM, _ExtRef_Type, _IntRef_Type  # noqa: F401
from ..VKLPublic import UD_REF, DevInterface, RetCode, UDFreq  # noqa: F401
from ..VKLUtils import VER, RetType, _RspType as RspType  # noqa: F401
from .DevUpDown import UDConverter  # noqa: F401
