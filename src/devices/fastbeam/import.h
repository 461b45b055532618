// Importing a whole fast-beam configuration: every entry through the driver's own setters
// (its overrides, so each passes the driver's gate and checks), then the driver's sync. All or
// nothing in memory: when an entry fails (returned or raised), every entry the import changed is
// put back before the result or the error goes on.
#pragma once

#include "core/rettype.h"
#include "core/value.h"
#include "devices/base/device.h"
#include "devices/fastbeam/sequencer.h"

namespace qrn::devices::fastbeam {

// `data`: {"phase": {id text: {"rf_mhz", "theta"/"phi" or "az"/"el"}}, "tx_gain": {id:
// {"enable", "com", "ele"}}, "rx_gain": {...}}. The driver runs its gate and its
// external-control check first. Maps and texts of the wrong kind raise TypeError, an id
// text that is no integer ValueError.
RetType importFastBeamConfig(Device& dev, FastBeamSequencer& seq, const Value& data);

}  // namespace qrn::devices::fastbeam
