// Surface pattern synthesis in the core: both paths on small geometries whose states can
// be worked out by hand, the module order, the errors a caller sees and the facility seams.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/surface/synth.h"

namespace qrn::devices::surface {
namespace {

using Kind = Error::Kind;
using Rows = std::vector<std::vector<int>>;

// Builds a list rather than a tuple. The request also takes `module_mn` as a tuple in `config` and
// as a list in the error cases, so both sequence kinds are exercised.
Value pair(Value a, Value b) {
    return Value::list({std::move(a), std::move(b)});
}

Value focal(double distance, Value angle) {
    Dict d;
    d.set(Value("distance"), Value(distance));
    d.set(Value("angle"), std::move(angle));
    return Value(std::move(d));
}

// The defaults describe one module of one element with both focal points at distance 1 and angle
// (0, 0), so a test spells out only the fields it is about. Designated initialisers must follow
// the declaration order here, so moving a field breaks the tests that name several.
struct Geometry {
    int64_t m = 1, n = 1, rows = 1, cols = 1;
    double refTheta = 0, refPhi = 0;
    double freqHz = 28e9;
    double spacing = 5.4;
    std::vector<double> gaps{49.1, 50.5, 49.76, 49.84};
};

// The two size entries run in opposite orders: `module_mn` is (across, down), while `antenna_size`
// is (down, across). With m = 2 and n = 3 there are two modules side by side in three rows,
// whereas rows = 2 and cols = 3 give two rows of three elements. The incident leg stays at angle
// (0, 0), so only the reflection angle steers the pattern.
Value config(const Geometry& g) {
    Dict d;
    d.set(Value("freq_hz"), Value(g.freqHz));
    d.set(Value("incident"), focal(1, pair(0, 0)));
    d.set(Value("reflection"), focal(1, pair(g.refTheta, g.refPhi)));
    d.set(Value("element_spacing"), pair(g.spacing, g.spacing));
    d.set(Value("module_mn"), Value::tuple({Value(g.m), Value(g.n)}));
    d.set(Value("antenna_size"), pair(g.rows, g.cols));
    List gaps;
    for (double v : g.gaps) gaps.emplace_back(v);
    d.set(Value("edge_gap_size"), Value(std::move(gaps)));
    return Value(std::move(d));
}

// Unpacks the flat result into module, row and column through `at`, so that a whole expected
// pattern can be compared, and printed on a mismatch, with a single EXPECT_EQ.
std::vector<Rows> modulesOf(const SynthPatterns& p) {
    std::vector<Rows> out(static_cast<std::size_t>(p.modules));
    for (int64_t k = 0; k < p.modules; ++k)
        for (int64_t r = 0; r < p.rows; ++r) {
            std::vector<int> row;
            for (int64_t c = 0; c < p.cols; ++c) row.push_back(p.at(k, r, c));
            out[static_cast<std::size_t>(k)].push_back(row);
        }
    return out;
}

// Tests loop over both paths with the same expected states, so a change to one path that alters
// its rounding or ordering shows up as a difference from the other.
const SynthPath kPaths[] = {SynthPath::Array, SynthPath::Plain};

struct HandCase {
    const char* what;
    Geometry g;
    std::vector<Rows> expected;
};

// Row 0 is the top of the surface. That is why the row leaning right reads 0, 1, 1 from the left,
// while the same lean along a column reads 1, 1, 0 downwards: its 0 sits at the bottom.
TEST(Synth, SmallGeometriesWorkedByHandOnBothPaths) {
    const HandCase cases[] = {
        {"one element is always 0", {.refTheta = 41, .refPhi = 17, .freqHz = 3.5e9}, {{{0}}}},
        {"a row leaning right", {.cols = 3, .refTheta = 30, .refPhi = 0}, {{{0, 1, 1}}}},
        {"a column leaning up, top row first",
         {.rows = 3, .refTheta = 30, .refPhi = 90},
         {{{1}, {1}, {0}}}},
        // The reference maximum spans both modules: the right one is not a lone module.
        {"two modules across", {.m = 2, .refTheta = 30, .refPhi = 0}, {{{0}}, {{1}}}},
    };
    for (const auto& c : cases)
        for (SynthPath path : kPaths)
            EXPECT_EQ(modulesOf(synthesize(config(c.g), path)), c.expected) << c.what;
}

TEST(Synth, ModulesRunRowByRowFromTheTopLeft) {
    // Six one-element modules whose pitch equals an element pitch sit where the elements
    // of one 3 x 2 module sit, so module k must carry element (k / 2, k % 2).
    Geometry surface{.m = 2, .n = 3, .refTheta = 35, .refPhi = 60, .spacing = 49.8};
    // All gaps equal the element spacing, so crossing a module border is the same step as moving
    // between elements. `single` inherits that spacing and swaps the 2 x 3 module grid for 3 rows
    // of 2 elements.
    surface.gaps = {49.8, 49.8, 49.8, 49.8};
    Geometry single = surface;
    single.m = 1;
    single.n = 1;
    single.rows = 3;
    single.cols = 2;
    for (SynthPath path : kPaths) {
        SynthPatterns many = synthesize(config(surface), path);
        SynthPatterns one = synthesize(config(single), path);
        // Fatal on purpose, since the loop below reads modules 0 to 5 whatever the count is.
        ASSERT_EQ(many.modules, 6);
        int ones = 0;
        for (int64_t k = 0; k < 6; ++k) {
            // Module 3, for example, must equal element (1, 1) and module 5 element (2, 1).
            // Numbering by columns would put module 1 at (1, 0) instead.
            EXPECT_EQ(many.at(k, 0, 0), one.at(0, k / 2, k % 2)) << "module " << k;
            ones += many.at(k, 0, 0);
        }
        // A uniform pattern would match under any module order, so both states have to occur for
        // the comparison above to prove anything.
        EXPECT_GT(ones, 0);
        EXPECT_LT(ones, 6);
    }
}

TEST(Synth, LegsAreInterchangeableAndGapsOfOneModuleDoNotMatter) {
    Geometry g{.rows = 8, .cols = 6, .refTheta = 25, .refPhi = 140};
    Value base = config(g);
    Value swapped = base;
    Dict& d = swapped.asDict();
    // The incident leg is kept in a value of its own because the next line overwrites its entry;
    // without it both entries would end up holding the reflection leg.
    Value inc = *d.find(Value("incident"));
    d.set(Value("incident"), *d.find(Value("reflection")));
    d.set(Value("reflection"), inc);
    Geometry wide = g;
    // Gaps separate neighbouring modules and this surface has just one, so even uneven or zero
    // gaps must leave the states alone.
    wide.gaps = {1000, 3, 0, 77};
    for (SynthPath path : kPaths) {
        auto expected = synthesize(base, path).states;
        EXPECT_EQ(synthesize(swapped, path).states, expected);
        EXPECT_EQ(synthesize(config(wide), path).states, expected);
    }
}

TEST(Synth, EntryShapesAndValues) {
    // 2 x 3 modules give six entries, each with 4 rows of 5 plain integers.
    Value out = calcMath(config({.m = 2, .n = 3, .rows = 4, .cols = 5, .refTheta = 20}));
    ASSERT_EQ(out.asList().size(), 6u);
    for (const Value& module : out.asList()) {
        ASSERT_EQ(module.asList().size(), 4u);
        for (const Value& row : module.asList()) {
            ASSERT_EQ(row.asList().size(), 5u);
            for (const Value& v : row.asList()) EXPECT_TRUE(v.isInt());
        }
    }
    EXPECT_EQ(py::repr(calcNumpy(config({.cols = 3, .refTheta = 30}), true)), "[[[0, 1, 1]]]");
}

struct ErrorCase {
    const char* what;
    std::vector<std::pair<const char*, Value>> changes;  // a None value drops the key
    Kind kind;
    // Empty where only the kind of error is checked.
    std::string message;
};

// Each case starts again from `base`, so the edits of one case must not reach the next.
Value changed(const Value& base, const std::vector<std::pair<const char*, Value>>& changes) {
    Value v = base;
    for (const auto& [key, value] : changes) {
        if (value.isNone())
            v.asDict().erase(Value(key));
        else
            v.asDict().set(Value(key), value);
    }
    return v;
}

TEST(Synth, ErrorsNameTheFirstFaultInReadingOrder) {
    const Value base = config({.m = 2, .rows = 2, .cols = 2});
    // Cases with two faults pin the order: with both `antenna_size` and `incident` gone, the error
    // names `incident`, and a zero frequency wins over a missing `incident`. The counts -1 and -1
    // multiply to 1, so checking the product alone would accept them, and 2^40 x 2^40 modules is
    // 2^80, beyond 64 bits.
    const ErrorCase cases[] = {
        {"missing key", {{"edge_gap_size", Value()}}, Kind::KeyError, "'edge_gap_size'"},
        {"first missing key in reading order",
         {{"antenna_size", Value()}, {"incident", Value()}},
         Kind::KeyError,
         "'incident'"},
        {"zero frequency before any other key",
         {{"freq_hz", Value(0)}, {"incident", Value()}},
         Kind::ZeroDivisionError,
         "float division by zero"},
        {"missing key inside a focal point",
         {{"reflection", Value(Dict{})}},
         Kind::KeyError,
         "'distance'"},
        {"three spacings",
         {{"element_spacing", Value::list({1, 2, 3})}},
         Kind::ValueError,
         "too many values to unpack (expected 2)"},
        {"one size",
         {{"antenna_size", Value::list({4})}},
         Kind::ValueError,
         "not enough values to unpack (expected 2, got 1)"},
        {"short module grid", {{"module_mn", Value::list({2})}}, Kind::IndexError, ""},
        {"short gaps", {{"edge_gap_size", Value::list({1, 2, 3})}}, Kind::IndexError, ""},
        {"count not an int",
         {{"antenna_size", pair(2.0, 2)}},
         Kind::TypeError,
         "'float' object cannot be interpreted as an integer"},
        {"no modules", {{"module_mn", pair(0, 3)}}, Kind::ValueError, ""},
        {"no elements", {{"antenna_size", pair(3, 0)}}, Kind::ValueError, ""},
        {"negative counts", {{"module_mn", pair(-1, -1)}}, Kind::ValueError, ""},
        {"absurd size",
         {{"module_mn", pair(int64_t{1} << 40, int64_t{1} << 40)}},
         Kind::OverflowError,
         ""},
    };
    for (const auto& c : cases)
        for (SynthPath path : kPaths) {
            try {
                synthesize(changed(base, c.changes), path);
                // Reached only when nothing was thrown; it is not fatal, so the remaining cases
                // still run.
                ADD_FAILURE() << c.what << ": no error";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
                if (!c.message.empty()) {
                    EXPECT_EQ(std::string(e.what()), c.message) << c.what;
                }
            }
        }
}

TEST(Synth, FloorModuloBy360MatchesTheCoreOnEveryKindOfValue) {
    std::vector<double> values{0.0,
                               -0.0,
                               1e-300,
                               -1e-300,
                               -1e-20,
                               90,
                               270,
                               -90,
                               -270,
                               359.99999999999994,
                               -359.99999999999994,
                               0x1p40,
                               -0x1p40,
                               0x1p60,
                               -1e300,
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    // Multiples of 360 and their neighbours, where the quotient's rounding matters.
    for (int k = -5000; k <= 5000; k += 7)
        for (double m : {360.0 * k, 360.0 * k * 1024.0 + 0.5})
            values.insert(values.end(), {m, std::nextafter(m, 1e308), std::nextafter(m, -1e308)});
    // A spread of magnitudes from a fixed linear congruential sequence.
    uint64_t x = 88172645463325252u;
    // The seed is fixed, so a failing value comes back on every run.
    for (int i = 0; i < 20000; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        // The top 53 bits divided by 2^53 give a fraction in [0, 1) that a double holds exactly.
        const double unit = static_cast<double>(x >> 11) / 9007199254740992.0;
        // Centres the fraction on zero and scales it by 2^-5 up to 2^44, which covers both signs
        // and sizes from far below one turn to many billions of turns.
        values.push_back((unit - 0.5) * std::ldexp(1.0, static_cast<int>(x % 50) - 5));
    }
    for (double v : values) {
        const double want = py::floorMod(v, 360.0), got = floorMod360(v);
        // NaN never compares equal and its bits may differ between two correct results, so only
        // being NaN is checked.
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << v;
        } else {
            // Bits are compared because 0.0 == -0.0 would hide a wrong sign on a zero remainder.
            EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
                << std::hexfloat << v << " gave " << got << " not " << want;
        }
    }
}

TEST(Synth, WaveLength) {
    // Pins the speed of light at the rounded 3e8: 3e8 / 28e9 = 0.0107142857. The exact constant
    // would give about 0.0107069 and fail here.
    EXPECT_EQ(getWaveLen(28e9), 0.010714285714285714);
    EXPECT_EQ(getWaveLen(Value(int64_t{3500000000})), 0.08571428571428572);
    // A negative frequency is not refused; it gives a negative length. Zero and text raise, even
    // text that reads as a number.
    EXPECT_LT(getWaveLen(-28e9), 0);
    EXPECT_THROW(getWaveLen(Value(0)), Error);
    EXPECT_THROW(getWaveLen(Value("28")), Error);
}

TEST(Synth, MissingFacilitiesComeBeforeTheRequestIsRead) {
    // An empty request fails as soon as its keys are read, so getting FacilityMissing instead
    // shows that the facility check runs first.
    const Value empty{Dict{}};
    setArrayFacilityAvailable(false);
    EXPECT_THROW(calcNumpy(empty), FacilityMissing);
    EXPECT_NO_THROW(calcMath(config({})));
    // The switch is shared by the whole process, so it has to be turned back on before other tests
    // run.
    setArrayFacilityAvailable(true);
    EXPECT_THROW(calcNumpy(empty), Error);  // now the missing key

    // No plot loader is set at this point, and the last argument asks for one.
    EXPECT_THROW(calcMath(empty, false, true), FacilityMissing);
    int loads = 0;
    setPlotLoader([&] { ++loads; });
    EXPECT_EQ(py::repr(calcMath(config({}), false, true)), "[[[0]]]");
    EXPECT_EQ(loads, 1);
    // The loader holds a reference to the local `loads`, so it must be cleared before this test
    // returns.
    setPlotLoader(nullptr);
}

TEST(Synth, QuarterTurns) {
    // One turn is counter-clockwise: the last column, 3 and 6, becomes the first row. Five turns
    // equal one. Uneven rows are cut to the shortest before the order is reversed, so [1, 2, 3]
    // with (4, 5) pairs up as (1, 4), (2, 5) and yields [[2, 5], [1, 4]], losing the 3.
    const Value pattern = Value::list({Value::list({1, 2, 3}), Value::list({4, 5, 6})});
    struct Case {
        Value pattern;
        int64_t n;
        const char* expected;
    } cases[] = {
        {pattern, 1, "[[3, 6], [2, 5], [1, 4]]"},
        {pattern, 2, "[[6, 5, 4], [3, 2, 1]]"},
        {pattern, 3, "[[4, 1], [5, 2], [6, 3]]"},
        {pattern, 4, "[[1, 2, 3], [4, 5, 6]]"},
        {pattern, 5, "[[3, 6], [2, 5], [1, 4]]"},
        {Value::list({Value::list({1, 2, 3}), Value::tuple({4, 5})}), 1, "[[2, 5], [1, 4]]"},
        {Value::list({Value::list({7, 8, 9})}), 1, "[[9], [8], [7]]"},
        {Value::list({Value::list({}), Value::list({})}), 1, "[]"},
        {Value(List{}), 3, "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(py::repr(rotatePattern90(c.pattern, c.n)), c.expected);
    // No turn gives the very rows back; a turn never changes them.
    Value same = rotatePattern90(pattern, -2);
    // Compares addresses, not contents: equal rows in a new list would fail. `as_const` makes both
    // sides use the read-only accessor, as `pattern` is already const.
    EXPECT_EQ(&std::as_const(same).asList(), &pattern.asList());
    EXPECT_EQ(py::repr(pattern), "[[1, 2, 3], [4, 5, 6]]");
    // The outer sequence must be a list, although a tuple is accepted as a row.
    EXPECT_THROW(rotatePattern90(Value::tuple({Value::list({1})}), 1), Error);
}

}  // namespace
}  // namespace qrn::devices::surface
