// Limits of the dual-polarisation box (`qrncore.vkldev.constants`). The documented ones are
// the device's published ranges; the theta and phi bounds are our own (docs/decisions.md).
#pragma once

#include <cstdint>

namespace qrn::devices::fastbeam::limits {

inline constexpr int64_t kRfFreqMinKHz = 26000000;
inline constexpr int64_t kRfFreqMaxKHz = 29000000;
inline constexpr int64_t kAzMaxDeg = 60;
inline constexpr int64_t kElMaxDeg = 30;
// The corner of the azimuth/elevation window (60, 30) lies at theta 64.34 degrees: 65 keeps
// every steerable direction and nothing far outside it.
inline constexpr int64_t kThetaMaxDeg = 65;
// phi covers the whole circle, counted from 0.
inline constexpr int64_t kPhiMaxDeg = 360;

struct GainRange {
    int64_t min;
    int64_t max;
};
inline constexpr GainRange kComGainDb{0, 5};
inline constexpr GainRange kEleGainDb{0, 5};
// What the fast-beam gain beams are held to when they are written to the device.
inline constexpr GainRange kRestrictedComEleGainDb{0, 5};

}  // namespace qrn::devices::fastbeam::limits
