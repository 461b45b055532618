#include "devices/surface/synth.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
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

// The largest value: the array path propagates NaN; the plain path keeps the first value
// unless a later one compares greater.
double largest(const std::vector<double>& v, SynthPath path) {
    double m = v.front();
    for (double x : v) {
        if (path == SynthPath::Array && std::isnan(x)) return x;
        if (x > m) m = x;
    }
    return m;
}

// Largest minus smallest of one coordinate; NaN when any is NaN, as array reductions give.
double span(const std::vector<Point>& grid, double Point::*coord) {
    double lo = grid.front().*coord, hi = lo;
    for (const Point& p : grid) {
        const double v = p.*coord;
        if (std::isnan(v)) return v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return hi - lo;
}

[[noreturn]] void emptySurface(SynthPath path) {
    if (path == SynthPath::Array)
        raise(Kind::ValueError,
              "zero-size array to reduction operation maximum which has no identity");
    raise(Kind::ValueError, "max() arg is an empty sequence");
}

// Distances to a focal point; the plain path rounds each coordinate difference.
void distances(const std::vector<Point>& pos, const Point& f, SynthPath path,
               std::vector<double>& out) {
    out.resize(pos.size());
    for (std::size_t e = 0; e < pos.size(); ++e) {
        double a = f.x - pos[e].x, b = f.y - pos[e].y, c = f.z - pos[e].z;
        if (path == SynthPath::Plain) {
            a = round5(a);
            b = round5(b);
            c = round5(c);
        }
        out[e] = std::sqrt(a * a + b * b + c * c);
    }
}

// Path phase relative to the largest on the surface, in place.
void phases(std::vector<double>& dist, double waveLen, SynthPath path) {
    for (double& d : dist) d = d / waveLen * 360;
    const double top = largest(dist, path);
    for (double& d : dist) d = d - top;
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

    // The module grid, then sorted to row-major order from the top row.
    const int64_t rows = count(*rowv), cols = count(*colv);
    const double xShift = (static_cast<double>(cols) - 1) / 2 * dx;
    const double yShift = (static_cast<double>(rows) - 1) / 2 * dy;
    if (rows > 0 && cols > 0 && rows > kMaxElements / cols)
        raise(Kind::OverflowError, "surface too large to synthesise");
    std::vector<Point> grid;
    if (rows > 0 && cols > 0) {
        // x depends on the column only and y on the row only: round each once.
        std::vector<double> ys(static_cast<std::size_t>(rows));
        for (int64_t q = 1; q <= rows; ++q)
            ys[static_cast<std::size_t>(q - 1)] = round5(static_cast<double>(q - 1) * dy - yShift);
        grid.reserve(static_cast<std::size_t>(rows * cols));
        for (int64_t p = 1; p <= cols; ++p) {
            const double x = round5(static_cast<double>(p - 1) * dx - xShift);
            for (double y : ys) grid.push_back({x, y, 0.0});
        }
        std::stable_sort(grid.begin(), grid.end(), [](const Point& a, const Point& b) {
            if (keyLess(-a.y, -b.y)) return true;
            if (keyLess(-b.y, -a.y)) return false;
            return keyLess(a.x, b.x);
        });
    }

    // Module pitch: the array path measures the rounded grid, the plain path rounds the
    // nominal span.
    double xSize = 0, ySize = 0;
    if (path == SynthPath::Array) {
        if (grid.empty()) emptySurface(path);
        xSize = span(grid, &Point::x) + (real(citem(edge, 0)) + real(citem(edge, 1))) / 2;
        ySize = span(grid, &Point::y) + (real(citem(edge, 2)) + real(citem(edge, 3))) / 2;
    } else {
        xSize = round5((static_cast<double>(cols) - 1) * dx +
                       (real(citem(edge, 0)) + real(citem(edge, 1))) / 2);
        ySize = round5((static_cast<double>(rows) - 1) * dy +
                       (real(citem(edge, 2)) + real(citem(edge, 3))) / 2);
    }

    // The whole surface, module rows from the top, in metres.
    const int64_t n = count(nv), m = count(mv);
    if (grid.empty() || m <= 0 || n <= 0) emptySurface(path);
    if (static_cast<int64_t>(grid.size()) > kMaxElements / m / n)
        raise(Kind::OverflowError, "surface too large to synthesise");
    const double centerH = (static_cast<double>(m) - 1) / 2;
    const double centerV = (static_cast<double>(n) - 1) / 2;
    std::vector<Point> pos;
    pos.reserve(grid.size() * static_cast<std::size_t>(m * n));
    for (int64_t v = 0; v < n; ++v) {
        for (int64_t h = 0; h < m; ++h) {
            const double xOff = (static_cast<double>(h) - centerH) * xSize;
            const double yOff = (centerV - static_cast<double>(v)) * ySize;
            for (const Point& g : grid) {
                Point p{(g.x + xOff) * 0.001, (g.y + yOff) * 0.001, g.z * 0.001};
                if (path == SynthPath::Plain) p = {round5(p.x), round5(p.y), round5(p.z)};
                pos.push_back(p);
            }
        }
    }

    const Point fInc = focalPoint(dInc, thInc, phInc);
    const Point fRef = focalPoint(dRef, thRef, phRef);
    std::vector<double> inc, ref;
    distances(pos, fInc, path, inc);
    distances(pos, fRef, path, ref);
    phases(inc, waveLen, path);
    phases(ref, waveLen, path);

    SynthPatterns out;
    out.modules = m * n;
    out.rows = rows;
    out.cols = cols;
    out.states.resize(pos.size());
    for (std::size_t e = 0; e < pos.size(); ++e) {
        const double delay = py::floorMod(inc[e] + ref[e], 360.0);
        out.states[e] = delay > 90 && delay <= 270 ? 1 : 0;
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
