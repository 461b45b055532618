"""Calibration, antenna-kit, delta-frequency and beam pattern tables."""

from .._native import (  # noqa: F401
    AAKitField,
    AAKitTableManager,
    BTBeamField,
    BTField,
    BTModeFilter,
    BTSetOption,
    UDDeltaFreqTableManager,
    fake_check,
    fake_ic_check,
    fake_rf_layout,
)
from .._native import BeamPatternTableManager  # noqa: F401
from .._native import (  # noqa: F401
    CalibrationTableManager,
    VKLTableDBError,
    _VKLTableDB,
    orbweave_cali,
)
from ..VKLPublic import POLARIZATION as POL  # noqa: F401
from ..VKLPublic import CellRFMode, RFMode  # noqa: F401
from ..VKLPublic import BeamType, RetCode  # noqa: F401
from ..VKLUtils import RetType, _Utils  # noqa: F401

if __name__ == "__main__":
    from .._native import _table_selftest

    _table_selftest()
