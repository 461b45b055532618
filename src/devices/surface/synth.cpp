#include "devices/surface/synth.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>
#include <utility>

#include "core/pycompat.h"
#include "devices/base/value_access.h"

namespace qrn::devices::surface {

namespace {

using Kind = Error::Kind;

std::atomic<bool> gArrayAvailable{true};
std::mutex gPlotMutex;
std::function<void()> gPlotLoader;

// Larger surfaces are refused rather than exhausting memory (16 Mi elements is 16384
// modules of 32 x 32).
constexpr int64_t kMaxElements = int64_t{1} << 24;
// Degrees to radians as one double.
constexpr double kDegToRad = std::numbers::pi / 180.0;

double round5(double x) {
    return py::round(x, 5);
}

// A number as Python arithmetic takes it: bool and int widen, a big int converts with
// OverflowError past the double range.
double real(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool:
        case Value::Kind::Int:
        case Value::Kind::Float:
            return v.asFloat();
        case Value::Kind::BigInt: {
            auto d = py::parseFloat(v.asBigInt().digits);
            if (!d || std::isinf(*d))
                raise(Kind::OverflowError, "int too large to convert to float");
            return *d;
        }
        default:
            raise(Kind::TypeError,
                  "unsupported operand type(s) for arithmetic: '" + py::typeName(v) + "'");
    }
}

// A count as range() takes it.
int64_t count(const Value& v) {
    if (v.isInt() || v.isBool()) return v.asInt();
    if (v.kind() == Value::Kind::BigInt)
        raise(Kind::OverflowError, "Python int too large to convert to C ssize_t");
    raise(Kind::TypeError, "'" + py::typeName(v) + "' object cannot be interpreted as an integer");
}

// a, b = v
std::pair<const Value*, const Value*> unpack2(const Value& v) {
    if (!v.isList() && !v.isTuple())
        raise(Kind::TypeError, "cannot unpack non-iterable " + py::typeName(v) + " object");
    const auto& items = v.items();
    if (items.size() > 2) raise(Kind::ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2)
        raise(Kind::ValueError,
              "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {&items[0], &items[1]};
}

struct Point {
    double x, y, z;
};

// (d sin t cos p, d sin t sin p, d cos t), each rounded to five places.
Point focalPoint(double d, double thetaDeg, double phiDeg) {
    const double t = thetaDeg * kDegToRad;
    const double p = phiDeg * kDegToRad;
    return {round5(d * std::sin(t) * std::cos(p)), round5(d * std::sin(t) * std::sin(p)),
            round5(d * std::cos(t))};
}

// Orders like a stable lexicographic sort with NaN last, which is a strict weak order for
// every double (a plain `<` is not once NaN appears).
bool keyLess(double a, double b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}

// Largest minus smallest; NaN when any is NaN, as array reductions give.
double span(const std::vector<double>& v) {
    double lo = v.front(), hi = lo;
    for (double x : v) {
        if (std::isnan(x)) return x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    return hi - lo;
}

[[noreturn]] void emptySurface(SynthPath path) {
    if (path == SynthPath::Array)
        raise(Kind::ValueError,
              "zero-size array to reduction operation maximum which has no identity");
    raise(Kind::ValueError, "max() arg is an empty sequence");
}

// The grid points (x of each column, outer; y of each row, inner) in the order a stable
// sort on (-y, x) gives them, without sorting the product: sort each axis stably, then
// within each run of equivalent y take the columns in x order and, per column, the rows in
// their own order, which is the product's original order for ties.
std::vector<Point> sortedGrid(const std::vector<double>& xs, const std::vector<double>& ys) {
    std::vector<std::size_t> cols(xs.size()), rows(ys.size());
    std::iota(cols.begin(), cols.end(), 0);
    std::iota(rows.begin(), rows.end(), 0);
    std::stable_sort(cols.begin(), cols.end(),
                     [&](std::size_t a, std::size_t b) { return keyLess(xs[a], xs[b]); });
    std::stable_sort(rows.begin(), rows.end(),
                     [&](std::size_t a, std::size_t b) { return keyLess(-ys[a], -ys[b]); });
    std::vector<Point> grid(xs.size() * ys.size());
    Point* out = grid.data();
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i + 1;
        while (j < rows.size() && !keyLess(-ys[rows[i]], -ys[rows[j]])) ++j;
        for (std::size_t c : cols)
            for (std::size_t r = i; r < j; ++r) *out++ = {xs[c], ys[rows[r]], 0.0};
        i = j;
    }
    return grid;
}

// Kernels the compiler runs on vectors; where the machine has wider ones a second copy
// uses them (every operation is exactly rounded either way, and nothing is fused).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
#define QRN_SYNTH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QRN_SYNTH_CLONES
#endif

// Path phase of every element to a focal point: distance / wave length * 360. Every
// element lies in z = 0, so the z difference is the focal point's own z.
QRN_SYNTH_CLONES
void arrayPhases(const double* px, const double* py, std::size_t n, double fx, double fy, double fz,
                 double waveLen, double* out) {
    const double cc = (fz - 0.0) * (fz - 0.0);
    for (std::size_t e = 0; e < n; ++e) {
        const double a = fx - px[e], b = fy - py[e];
        out[e] = std::sqrt(a * a + b * b + cc) / waveLen * 360;
    }
}

// The same with each coordinate difference rounded to five places.
void plainPhases(const double* px, const double* py, std::size_t n, double fx, double fy, double fz,
                 double waveLen, double* out) {
    const double c = round5(fz - 0.0);
    const double cc = c * c;
    for (std::size_t e = 0; e < n; ++e) {
        const double a = round5(fx - px[e]), b = round5(fy - py[e]);
        out[e] = std::sqrt(a * a + b * b + cc) / waveLen * 360;
    }
}

// The largest value: the array path propagates NaN, the plain path keeps the first value
// unless a later one compares greater (as max() does).
double largest(const std::vector<double>& v, SynthPath path) {
    // Four running maxima, all starting at the first value, keep max()'s answer (a NaN
    // counts only in first place) while the comparisons overlap.
    double top[4] = {v.front(), v.front(), v.front(), v.front()};
    bool nan = false;
    std::size_t i = 0;
    for (; i + 4 <= v.size(); i += 4)
        for (std::size_t k = 0; k < 4; ++k) {
            nan |= std::isnan(v[i + k]);
            top[k] = v[i + k] > top[k] ? v[i + k] : top[k];
        }
    for (; i < v.size(); ++i) {
        nan |= std::isnan(v[i]);
        top[0] = v[i] > top[0] ? v[i] : top[0];
    }
    for (std::size_t k = 1; k < 4; ++k) top[0] = top[k] > top[0] ? top[k] : top[0];
    return path == SynthPath::Array && nan ? std::numeric_limits<double>::quiet_NaN() : top[0];
}

// The quick floor modulo by 360 serves sums in (-2^40, 0], which is where every sum of
// two phase differences lies (each is at most 0); others take the library's way.
constexpr double kQuickModLimit = 0x1p40;

inline bool quickModServes(double s) {
    return (s <= 0.0) & (s > -kQuickModLimit);
}

// fmod(s, 360) for s in (-2^40, 0]: s - 360 k is exact for any integer k near s / 360 (s
// and 360 k are both multiples of s's last bit), and the quotient's rounding can only miss
// k by one, which the corrections (exact as well) take back. Arithmetic rather than
// branches, so it runs on vectors.
inline double quickFmod360(double s) {
    double r = s - 360.0 * std::trunc(s * (1.0 / 360.0));
    r -= 360.0 * static_cast<double>(r > 0.0);
    r += 360.0 * static_cast<double>(r <= -360.0);
    return r;
}

// State 1 where 90 < (inc - topInc) + (ref - topRef) mod 360 <= 270. Answers false when
// some sum lies outside what the quick modulo serves (the caller then redoes them all).
QRN_SYNTH_CLONES
bool quickStates(const double* inc, const double* ref, std::size_t n, double topInc, double topRef,
                 uint8_t* out) {
    int64_t slow = 0;
    for (std::size_t e = 0; e < n; ++e) {
        const double s = (inc[e] - topInc) + (ref[e] - topRef);
        slow += !quickModServes(s);
        // A zero remainder is 0 after the floor modulo, otherwise it moves up by 360.
        const double r = quickFmod360(s), delay = r + 360.0;
        out[e] = static_cast<uint8_t>((r != 0.0) & (delay > 90.0) & (delay <= 270.0));
    }
    return slow == 0;
}

}  // namespace

Value SynthPatterns::toValue() const {
    List out;
    out.reserve(static_cast<std::size_t>(modules));
    std::size_t e = 0;
    for (int64_t k = 0; k < modules; ++k) {
        List module;
        module.reserve(static_cast<std::size_t>(rows));
        for (int64_t r = 0; r < rows; ++r) {
            List row;
            row.reserve(static_cast<std::size_t>(cols));
            for (int64_t c = 0; c < cols; ++c) row.emplace_back(static_cast<int>(states[e++]));
            module.emplace_back(std::move(row));
        }
        out.emplace_back(std::move(module));
    }
    return Value(std::move(out));
}

double floorMod360(double s) {
    if (!quickModServes(s)) return py::floorMod(s, 360.0);
    const double r = quickFmod360(s);
    return r == 0.0 ? 0.0 : r + 360.0;
}

double getWaveLen(double freqHz) {
    if (freqHz == 0.0) raise(Kind::ZeroDivisionError, "float division by zero");
    return kLightSpeed / freqHz;
}

double getWaveLen(const Value& freqHz) {
    return getWaveLen(real(freqHz));
}

SynthPatterns synthesize(const Value& cfg, SynthPath path) {
    // Read in this order, so the first missing key in it is the one reported.
    const double waveLen = getWaveLen(citem(cfg, "freq_hz"));
    const Value& incident = citem(cfg, "incident");
    const double dInc = real(citem(incident, "distance"));
    const Value& reflection = citem(cfg, "reflection");
    const double dRef = real(citem(reflection, "distance"));
    const auto [dxv, dyv] = unpack2(citem(cfg, "element_spacing"));
    const double dx = real(*dxv), dy = real(*dyv);
    const Value& moduleMn = citem(cfg, "module_mn");
    const auto [rowv, colv] = unpack2(citem(cfg, "antenna_size"));
    const Value& edge = citem(cfg, "edge_gap_size");
    const auto [thIncv, phIncv] = unpack2(citem(incident, "angle"));
    const double thInc = real(*thIncv), phInc = real(*phIncv);
    const auto [thRefv, phRefv] = unpack2(citem(reflection, "angle"));
    const double thRef = real(*thRefv), phRef = real(*phRefv);
    const Value& mv = citem(moduleMn, 0);
    const Value& nv = citem(moduleMn, 1);

    // The module grid, sorted to row-major order from the top row. x depends on the
    // column only and y on the row only, so each is rounded once.
    const int64_t rows = count(*rowv), cols = count(*colv);
    const double xShift = (static_cast<double>(cols) - 1) / 2 * dx;
    const double yShift = (static_cast<double>(rows) - 1) / 2 * dy;
    if (rows > 0 && cols > 0 && rows > kMaxElements / cols)
        raise(Kind::OverflowError, "surface too large to synthesise");
    std::vector<double> xs, ys;
    for (int64_t p = 1; p <= cols; ++p)
        xs.push_back(round5(static_cast<double>(p - 1) * dx - xShift));
    for (int64_t q = 1; q <= rows; ++q)
        ys.push_back(round5(static_cast<double>(q - 1) * dy - yShift));
    const bool noElements = xs.empty() || ys.empty();

    // Module pitch: the array path measures the rounded grid, the plain path rounds the
    // nominal span.
    double xSize = 0, ySize = 0;
    if (path == SynthPath::Array) {
        if (noElements) emptySurface(path);
        xSize = span(xs) + (real(citem(edge, 0)) + real(citem(edge, 1))) / 2;
        ySize = span(ys) + (real(citem(edge, 2)) + real(citem(edge, 3))) / 2;
    } else {
        xSize = round5((static_cast<double>(cols) - 1) * dx +
                       (real(citem(edge, 0)) + real(citem(edge, 1))) / 2);
        ySize = round5((static_cast<double>(rows) - 1) * dy +
                       (real(citem(edge, 2)) + real(citem(edge, 3))) / 2);
    }

    const int64_t n = count(nv), m = count(mv);
    if (noElements || m <= 0 || n <= 0) emptySurface(path);
    const std::vector<Point> grid = sortedGrid(xs, ys);
    if (static_cast<int64_t>(grid.size()) > kMaxElements / m / n)
        raise(Kind::OverflowError, "surface too large to synthesise");
    const Point fInc = focalPoint(dInc, thInc, phInc);
    const Point fRef = focalPoint(dRef, thRef, phRef);

    // The whole surface, module rows from the top, in metres.
    const double centerH = (static_cast<double>(m) - 1) / 2;
    const double centerV = (static_cast<double>(n) - 1) / 2;
    const std::size_t total = grid.size() * static_cast<std::size_t>(m * n);
    std::vector<double> px(total), py(total);
    std::size_t e = 0;
    for (int64_t v = 0; v < n; ++v) {
        for (int64_t h = 0; h < m; ++h) {
            const double xOff = (static_cast<double>(h) - centerH) * xSize;
            const double yOff = (centerV - static_cast<double>(v)) * ySize;
            for (const Point& g : grid) {
                px[e] = (g.x + xOff) * 0.001;
                py[e] = (g.y + yOff) * 0.001;
                if (path == SynthPath::Plain) {
                    px[e] = round5(px[e]);
                    py[e] = round5(py[e]);
                }
                ++e;
            }
        }
    }

    std::vector<double> inc(total), ref(total);
    auto phases = path == SynthPath::Array ? &arrayPhases : &plainPhases;
    phases(px.data(), py.data(), total, fInc.x, fInc.y, fInc.z, waveLen, inc.data());
    phases(px.data(), py.data(), total, fRef.x, fRef.y, fRef.z, waveLen, ref.data());
    const double topInc = largest(inc, path), topRef = largest(ref, path);

    SynthPatterns out;
    out.modules = m * n;
    out.rows = rows;
    out.cols = cols;
    out.states.resize(total);
    if (!quickStates(inc.data(), ref.data(), total, topInc, topRef, out.states.data())) {
        for (e = 0; e < total; ++e) {
            const double delay = floorMod360((inc[e] - topInc) + (ref[e] - topRef));
            out.states[e] = static_cast<uint8_t>((delay > 90) & (delay <= 270));
        }
    }
    return out;
}

void requireFacilities(bool usingArray, bool plot) {
    if (usingArray && !gArrayAvailable.load())
        throw FacilityMissing("array arithmetic is not available");
    if (!plot) return;
    std::function<void()> loader;
    {
        std::lock_guard<std::mutex> lock(gPlotMutex);
        loader = gPlotLoader;
    }
    if (!loader) throw FacilityMissing("plotting is not available");
    loader();
}

Value calc(const Value& ptnConfig, bool usingArray, bool /*save*/, bool plot) {
    requireFacilities(usingArray, plot);
    return synthesize(ptnConfig, usingArray ? SynthPath::Array : SynthPath::Plain).toValue();
}

Value calcNumpy(const Value& ptnConfig, bool save, bool plot) {
    return calc(ptnConfig, true, save, plot);
}

Value calcMath(const Value& ptnConfig, bool save, bool plot) {
    return calc(ptnConfig, false, save, plot);
}

void setArrayFacilityAvailable(bool available) {
    gArrayAvailable.store(available);
}

bool arrayFacilityAvailable() {
    return gArrayAvailable.load();
}

void setPlotLoader(std::function<void()> loader) {
    std::lock_guard<std::mutex> lock(gPlotMutex);
    gPlotLoader = std::move(loader);
}

Value rotatePattern90(const Value& pattern, int64_t n) {
    if (!pattern.isList())
        raise(Kind::TypeError, "pattern must be a list of rows, not " + py::typeName(pattern));
    if (n <= 0) return pattern;
    std::vector<std::vector<Value>> rows;
    rows.reserve(pattern.asList().size());
    for (const Value& r : pattern.asList()) {
        if (!r.isList() && !r.isTuple())
            raise(Kind::TypeError, "object of type '" + py::typeName(r) + "' has no len()");
        rows.emplace_back(r.items());
    }
    List out;
    for (auto& r : rotateRows90(std::move(rows), n)) out.emplace_back(List(std::move(r)));
    return Value(std::move(out));
}

}  // namespace qrn::devices::surface
