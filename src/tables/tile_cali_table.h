// The built-in calibration table of the dual-polarisation tile device.
#pragma once

#include "tables/calibration_table.h"

namespace qrn::tables {

// One table for the whole process, built on first use. Managers in built-in mode refer to
// this very object and never change it.
const CaliMapPtr& tileCaliTable();

}  // namespace qrn::tables
