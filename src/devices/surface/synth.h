// Surface pattern synthesis: the one-bit state of every element of a surface made of
// identical modules, from its geometry and an incidence and a reflection focal point.
//
// The configuration is the mapping the Python entry takes (`ptn_config`): "freq_hz",
// "incident" and "reflection" ({"distance": m, "angle": (theta, phi) degrees}),
// "element_spacing" (dx, dy mm), "module_mn" (m across, n down), "antenna_size" (rows,
// cols), "edge_gap_size" (L, R, U, D mm). Other keys are ignored.
//
// Two arithmetic paths exist and both are kept on purpose: the array path and the plain
// path round at different steps, so they may disagree on elements whose delay phase lies
// within a fraction of a degree of 90 or 270 degrees. Callers that want the array path and
// get FacilityMissing fall back to the plain path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/value.h"

namespace qrn::devices::surface {

// Metres per second; the dividend of the wavelength (slightly above the defined value).
inline constexpr double kLightSpeed = 300000000.0;

enum class SynthPath { Array, Plain };

// A facility the call asked for is not there (Python shows it as ImportError). The array
// path's callers catch exactly this and retry on the plain path.
class FacilityMissing : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The states of all modules, module by module (top row of modules first, each row left to
// right), each module row-major from its top element row.
struct SynthPatterns {
    int64_t modules = 0;
    int64_t rows = 0;
    int64_t cols = 0;
    std::vector<uint8_t> states;

    uint8_t at(int64_t module, int64_t row, int64_t col) const {
        return states[static_cast<std::size_t>((module * rows + row) * cols + col)];
    }
    // [[[0, 1, ...], ...], ...]: a list of modules, each a list of rows of ints.
    Value toValue() const;
};

// Floor modulo by 360, equal to py::floorMod(s, 360.0) for every double; the synthesis
// uses its quick way for sums at or below 0.
double floorMod360(double s);

// light speed / freq_hz; ZeroDivisionError at 0, TypeError for a non-number.
double getWaveLen(double freqHz);
double getWaveLen(const Value& freqHz);

// The synthesis itself on one path. Errors are raised as qrn::Error of the kind Python
// would raise (KeyError naming a missing key, ValueError for a pair that is no pair or an
// empty surface, IndexError for short `module_mn` / `edge_gap_size`, TypeError for a
// count that is not an int, ZeroDivisionError for a zero frequency).
SynthPatterns synthesize(const Value& ptnConfig, SynthPath path);

// Loads what a call asks for: FacilityMissing when the array path is wanted and switched
// off, or when plotting is wanted and no plot loader succeeds.
void requireFacilities(bool usingArray, bool plot);

// The entry: facilities first, then the synthesis; `save` has no effect.
Value calc(const Value& ptnConfig, bool usingArray, bool save, bool plot);
Value calcNumpy(const Value& ptnConfig, bool save = false, bool plot = false);
Value calcMath(const Value& ptnConfig, bool save = false, bool plot = false);

// Test seam: with false the array path reports its facility missing.
void setArrayFacilityAvailable(bool available);
bool arrayFacilityAvailable();
// What loading the plotting facility does (the extension imports the host's plotting
// module); it throws when the facility is absent. Without a loader plotting is missing.
void setPlotLoader(std::function<void()> loader);

// Quarter turns counter-clockwise: new row i is old column K-1-i read top down, K the
// length of the shortest row. n <= 0 gives the rows unchanged; every further four turns
// give the same values again, so at most four are done.
template <class T>
std::vector<std::vector<T>> rotateRows90(std::vector<std::vector<T>> rows, int64_t n) {
    if (n <= 0) return rows;
    const int64_t turns = 1 + (n - 1) % 4;
    for (int64_t t = 0; t < turns; ++t) {
        std::size_t k = rows.empty() ? 0 : rows.front().size();
        for (const auto& r : rows) k = std::min(k, r.size());
        std::vector<std::vector<T>> next(k);
        for (std::size_t i = 0; i < k; ++i) {
            next[i].reserve(rows.size());
            for (const auto& r : rows) next[i].push_back(r[k - 1 - i]);
        }
        rows = std::move(next);
    }
    return rows;
}

// rotate_pattern_90 over core values: `pattern` a list of rows (lists or tuples); the
// result is a new list of new lists; n <= 0 gives `pattern` itself.
Value rotatePattern90(const Value& pattern, int64_t n = 1);

}  // namespace qrn::devices::surface
