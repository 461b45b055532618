// Writing a beam-set manager's tables into a device's pattern store: every store command
// is built first (an entry that cannot be encoded raises before anything is sent), then
// sent inside the storage bracket, two beams per command with START/END markers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/rettype.h"
#include "devices/base/device.h"
#include "devices/fastbeam/beam_set_manager.h"

namespace qrn::devices::fastbeam {

struct StorePlan {
    // Parameters of "BEAM_PATTERN_STORE_FBS_BEAM", pair by pair.
    std::vector<std::string> fbs;
    // Parameters of "BEAM_PATTERN_STORE_TDBS_BEAM": the manager's modes in order, pair by
    // pair.
    std::vector<std::string> tdbs;
};

// The whole-degree (theta, phi) an az/el direction is stored as: both truncated toward zero,
// phi in 0..359, theta no more than the last whole degree within the box's window at that
// phi (whole degrees can step past its edge).
std::pair<int64_t, int64_t> azElWire(double az, double el);

// The store parameters of every entry of `mgr`. Angle pairs: slot, pair, marker, then per
// beam the frequency in Hz (64-bit), theta and phi truncated toward zero, phi taken into
// 0..359 (an AZ_EL entry through azElWire). Gain pairs: slot, mode value + 1, pair, marker,
// then per beam enable and the common and element attenuations in 0.5 dB steps, each
// max(max - gain, min) of the restricted range, rounded half to even. Throws TypeError for an entry
// without the angle its mode names, or with a value that is no number.
StorePlan buildStorePlan(BeamSetManager& mgr, int64_t slot);

// Sends store parameters with one entry ("_setBeamPatternStoreFBS" or
// "_setBeamPatternStoreTDBS"), no bracket; stops at the first failing one and returns it.
RetType sendStores(Device& dev, const char* entry, const std::vector<std::string>& params);

// Sends a plan inside the storage bracket; the first failing result (bracket or store)
// is returned, with no later store sent; OK when everything was stored.
RetType sendStorePlan(Device& dev, const StorePlan& plan);

}  // namespace qrn::devices::fastbeam
