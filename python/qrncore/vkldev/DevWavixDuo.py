"""DevWavixDuo driver module: the dual-polarisation beamformer box `WavixDuo`, its private
enumerations, the path conversion and the lookup tables built from the public enumerations."""

from .._native import (_LO_STATUS, _REF_SOURCE, _REF_STATUS, _SYS_STATUS,  # noqa: F401
                       WavixDuo, _PolTRx2TMode, _TMode)
from ..VKLPublic import (DUT_SYSTEM_STATE, UD_PLO, AzElAngle, BFICConfig,  # noqa: F401
                         BFICICConfig, CellRFMode, RetCode, RFMode, ThetaPhiAngle)
from ..VKLPublic import POLAR_SYNTHESIS as POL_SYN
from ..VKLPublic import POLARIZATION_TYPE as POL
from ..VKLUtils import VER, RetType, _RspType as RspType  # noqa: F401
from .constants import (WAVIXDUO_AZ_MAX_DEG, WAVIXDUO_COM_GAIN_MIN_MAX_DB,  # noqa: F401
                        WAVIXDUO_EL_MAX_DEG, WAVIXDUO_ELE_GAIN_MIN_MAX_DB,
                        WAVIXDUO_RESTRICTED_COM_ELE_GAIN_MIN_MAX_DB, WAVIXDUO_RF_FREQ_MAX_KHZ,
                        WAVIXDUO_RF_FREQ_MIN_KHZ)
from .BeamSetManager import BeamSetManager, WavixDuoBeamSetManager  # noqa: F401
from .DevWavix import _ICMode  # noqa: F401
from .FastBeamSequencer import (FastBeamSequencer, StartEndEnum,  # noqa: F401
                                _require_beam_pattern_setup)
from .modules.pattern_models import BeamMode  # noqa: F401
from .device import Device  # noqa: F401

_MAX_UD_GAIN_DB = 30
_MIN_UD_GAIN_STEPS = 80
_MAX_UD_GAIN_STEPS = 200
_MAX_BF_GAIN_DB = WAVIXDUO_COM_GAIN_MIN_MAX_DB[1] + WAVIXDUO_ELE_GAIN_MIN_MAX_DB[1]
_MIN_BF_GAIN_STEPS = 3
_MAX_BF_GAIN_STEPS = 13
_MAX_BF_GAIN_STEP_PER_IC = _MAX_BF_GAIN_STEPS - _MIN_BF_GAIN_STEPS

_TMODE_LOOKUP = {
    (POL.POL_1.value, CellRFMode.TX.value): _TMode.TX_A,
    (POL.POL_2.value, CellRFMode.TX.value): _TMode.TX_B,
    (POL.POL_1.value, CellRFMode.RX.value): _TMode.RX_A,
    (POL.POL_2.value, CellRFMode.RX.value): _TMode.RX_B,
}
_SYNTHESIS_OFFSET = {
    POL.POL_H.value: POL_SYN.FORWARD.value,
    POL.POL_V.value: POL_SYN.BACKWARD.value,
    POL.POL_RC.value: POL_SYN.RIGHT_HAND_CIRCULAR.value,
    POL.POL_LC.value: POL_SYN.LEFT_HAND_CIRCULAR.value,
}
_POL_MAP = {"pol_1": POL.POL_1.value, "pol_2": POL.POL_2.value}
_RF_MODE_MAP = {"tx": CellRFMode.TX.value, "rx": CellRFMode.RX.value}
