"""DevMixcube driver module: the LAN up/down converter box `Mixcube`."""

from .._native import Mixcube  # noqa: F401
from ..VKLPublic import UD_REF, DevInterface, RetCode, UDFreq, UDState  # noqa: F401
from ..VKLUtils import VER, RetType, _RspType as RspType  # noqa: F401
from .DevUpDown import UDConverter  # noqa: F401
from .VKLTableManager import UDDeltaFreqTableManager  # noqa: F401
from .device import VKLDevType  # noqa: F401
