// Expected texts below were produced by CPython 3.11 itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "fixtures/errors.h"

namespace qrn {
namespace {

using K = Error::Kind;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::errorOf;

// An IntEnum prints and serializes as its number, unlike a plain Enum. The members built from it
// hold its address, so it has to outlive them.
const EnumInfo kLevel{"Level", "tests", EnumInfo::Base::IntEnum, {{"LOW", 1}, {"HIGH", 2}}, ""};

// An object whose repr and str differ, so that a result tells which of the two was used. Its type
// name differs from the C++ class name and turns up in the JSON error messages.
class Thing : public Object {
  public:
    explicit Thing(Value data = Value(), bool hasData = false)
        : data_(std::move(data)), hasData_(hasData) {}
    std::string typeName() const override { return "_TCPConn"; }
    std::string repr() const override { return "<conn>"; }
    std::string str() const override { return "conn"; }
    // False tells the JSON writer that there is no data form, and out is then left untouched.
    bool toData(Value& out) const override {
        if (hasData_) out = data_;
        return hasData_;
    }

  private:
    Value data_;
    bool hasData_;
};

// Keys go in one after another, so the dict keeps the order of the list, and a repeated key
// overwrites the earlier value.
Value dict(std::initializer_list<std::pair<Value, Value>> items) {
    Dict d;
    for (const auto& [k, v] : items) d.set(k, v);
    return Value(std::move(d));
}

// ---- repr / str ----------------------------------------------------------------------------

TEST(PyReprTest, ScalarsAndContainers) {
    struct Case {
        Value v;
        const char* repr;
    };
    // The less obvious forms are the sign of -0.0, the comma in a tuple of one, and a combined
    // flag: LAN and USB together have no member of their own, so their names are joined and the
    // value is 5.
    const std::vector<Case> cases = {
        {Value(), "None"},
        {Value(true), "True"},
        {Value(false), "False"},
        {Value(-42), "-42"},
        {Value(BigInt{"-123456789012345678901234567890"}), "-123456789012345678901234567890"},
        {Value(-0.0), "-0.0"},
        {Value(1e16), "1e+16"},
        {Value::list({1, "a", Value(), 2.5}), "[1, 'a', None, 2.5]"},
        {Value::list({}), "[]"},
        {Value::tuple({1}), "(1,)"},
        {Value::tuple({}), "()"},
        {Value::tuple({1, Value::tuple({2, 3})}), "(1, (2, 3))"},
        {dict({{"k", Value::tuple({1})}, {2, Value(Bytes{"x"})}, {Value(), 0.5}}),
         "{'k': (1,), 2: b'x', None: 0.5}"},
        {Value(Dict{}), "{}"},
        {Value(RetCode::ERROR_SEND_CMD), "<RetCode.ERROR_SEND_CMD: 26>"},
        {Value(DevInterface::LAN | DevInterface::USB), "<DevInterface.LAN|USB: 5>"},
        {Value(std::make_shared<Thing>()), "<conn>"},
    };
    for (const auto& c : cases) EXPECT_EQ(py::repr(c.v), c.repr);
}

TEST(PyReprTest, StrUsesReprInsideContainers) {
    EXPECT_EQ(py::str("it's"), "it's");
    // Only the outermost value uses str. Inside a container the text gets quotes and the enum
    // member its long form, while RetCode.ERROR_SEND_CMD alone prints as its name.
    EXPECT_EQ(py::str(Value::list({"a", Value(RetCode::OK)})), "['a', <RetCode.OK: 0>]");
    EXPECT_EQ(py::str(Value(RetCode::ERROR_SEND_CMD)), "RetCode.ERROR_SEND_CMD");
    EXPECT_EQ(py::str(Value(EnumMember{&kLevel, 2})), "2");
    EXPECT_EQ(py::repr(Value(EnumMember{&kLevel, 2})), "<Level.HIGH: 2>");
    EXPECT_EQ(py::str(Value(std::make_shared<Thing>())), "conn");
    EXPECT_EQ(py::str(Value(Bytes{"a"})), "b'a'");
    EXPECT_EQ(py::str(0.1), "0.1");
}

TEST(PyReprTest, SelfContainingListPrintsEllipsis) {
    Value v = Value::list({1});
    Value inner = v;
    v.asList().push_back(inner);  // inner still shares the old box: no cycle
    EXPECT_EQ(py::repr(v), "[1, [1]]");

    Value cyc = Value::list({1});
    // Taking the reference before the copy is what closes the cycle. asList() on a Value that
    // shares its box gives it a box of its own, as the block above shows, whereas items keeps
    // pointing to the box that cyc and its copy share.
    List& items = cyc.asList();
    items.push_back(cyc);  // the copy shares the box being filled
    EXPECT_EQ(py::repr(cyc), "[1, [...]]");
    items.pop_back();  // break the reference cycle again
}

TEST(PyReprTest, TextQuotesAndEscapes) {
    struct Case {
        std::string in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"it's", R"("it's")"},
        {"both ' and \"", R"('both \' and "')"},
        {"say \"hi\"", R"('say "hi"')"},
        {std::string("a\\b\n\t\r\x00\x1f\x7f", 9), R"('a\\b\n\t\r\x00\x1f\x7f')"},
        // U+0085, U+00A0, U+00AD are escaped; é and the emoji are printable.
        {"\u0085\u00a0\u00ad é😀", R"('\x85\xa0\xad é😀')"},
        // U+200B (format), U+0378 (unassigned), U+E0001 (tag), a lone surrogate.
        {"\u200b\u0378\U000e0001\xed\xa0\x80", R"('\u200b\u0378\U000e0001\ud800')"},
        // Bytes that are no UTF-8 show as Python's surrogateescape would.
        {"a\xff", R"('a\udcff')"},
    };
    for (const auto& c : cases) EXPECT_EQ(py::strRepr(c.in), c.out) << c.out;
}

TEST(PyReprTest, BytesQuotesAndEscapes) {
    // Seven bytes, among them a NUL, so the length is explicit again. Both kinds of quote occur,
    // so single quotes enclose the text and only the single quote inside is escaped.
    EXPECT_EQ(py::bytesRepr(std::string("\x00'a\"\xff\\\t", 7)), R"(b'\x00\'a"\xff\\\t')");
    EXPECT_EQ(py::bytesRepr("it's"), R"(b"it's")");
    EXPECT_EQ(py::bytesRepr(""), "b''");
}

TEST(PyReprTest, FloatReprShortestRoundTrip) {
    struct Case {
        double d;
        const char* text;
    };
    // Exponent form starts at 1e16 upwards and below 0.0001: 1e15 and 0.0001 are written out, 1e16
    // and 1e-05 are not. 9999999999999998.0 is the last double before 1e16. The exponent has at
    // least two digits, and a NaN loses its sign.
    const std::vector<Case> cases = {
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e-05, "1e-05"},
        {2.5e-05, "2.5e-05"},
        {0.0001, "0.0001"},
        {28.0, "28.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e22, "1e+22"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {5e-324, "5e-324"},
        {1.5e300, "1.5e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-123.456, "-123.456"},
        {kNan, "nan"},
        {-kNan, "nan"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(py::floatRepr(c.d), c.text) << c.text;
}

// ---- Numbers -------------------------------------------------------------------------------

TEST(PyNumberTest, RoundToDigitsIsHalfEvenOnTheBinaryValue) {
    struct Case {
        double x;
        int n;
        double want;
    };
    // Negative digits round left of the point: 1250 lies exactly between 1200 and 1300 and goes to
    // the even 12, 1350 goes to 14, and 1250.0000001 is no tie any more. The smallest double is
    // about 4.94e-324, just under half of 1e-323, so 323 digits give 0 and 324 digits give it
    // back.
    const std::vector<Case> cases = {
        {2.675, 2, 2.67},  // 2.67499999...
        {0.125, 2, 0.12},  // exact tie goes to even
        {0.375, 2, 0.38},
        {0.285, 2, 0.28},
        {2.5, 0, 2.0},
        {-2.5, 0, -2.0},
        {1.5, 0, 2.0},
        {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0},
        {1250.0000001, -2, 1300.0},
        {123.456, -1, 120.0},
        {1e-20, 25, 1e-20},
        {1.0000000000000002, 15, 1.0},
        {1e300, 400, 1e300},
        {5e-324, 323, 0.0},
        {5e-324, 324, 5e-324},
    };
    for (const auto& c : cases) EXPECT_EQ(py::round(c.x, c.n), c.want) << c.x << " " << c.n;

    // Rounding to zero keeps the sign. -0.0 equals 0.0, so a plain comparison would not notice its
    // loss.
    EXPECT_TRUE(std::signbit(py::round(-0.4, 0)));
    EXPECT_TRUE(std::signbit(py::round(-0.001, 2)));
    EXPECT_TRUE(std::isnan(py::round(kNan, 2)));
    EXPECT_EQ(py::round(kInf, -400), kInf);
    // The largest double, about 1.8e308, would round up to 2e308, which no double can hold.
    EXPECT_EQ(errorOf([] { py::round(1.7976931348623157e308, -308); }),
              "OverflowError: rounded value too large to represent");
}

TEST(PyNumberTest, RoundToIntIsHalfEven) {
    EXPECT_EQ(py::roundInt(2.5), 2);
    EXPECT_EQ(py::roundInt(3.5), 4);
    EXPECT_EQ(py::roundInt(-2.5), -2);
    EXPECT_EQ(py::roundInt(-0.5), 0);
    EXPECT_EQ(py::roundInt(2.4999999999999996), 2);
    // This is 2^52 + 1, where neighbouring doubles are 1 apart. Rounding by adding 0.5 and
    // flooring would end at 4503599627370498.
    EXPECT_EQ(py::roundInt(4503599627370497.0), 4503599627370497);
    EXPECT_EQ(errorOf([] { py::roundInt(kNan); }),
              "ValueError: cannot convert float NaN to integer");
    EXPECT_EQ(errorOf([] { py::roundInt(-kInf); }),
              "OverflowError: cannot convert float infinity to integer");
    // The result has 64 bits and ends near 9.22e18. Only the kind of error is checked, not its
    // wording.
    EXPECT_EQ(errorOf([] { py::roundInt(1e19); }).rfind("OverflowError", 0), 0u);
}

TEST(PyNumberTest, FloorModAndDivFollowTheDivisorsSign) {
    struct Case {
        int64_t a, b, mod, div;
    };
    // The remainder has the sign of the divisor, and a = b * div + mod holds in each row. For -7
    // and 3, C++ itself gives quotient -2 and remainder -1; flooring turns that into -3 and 2.
    const std::vector<Case> cases = {
        {7, 3, 1, 2}, {-7, 3, 2, -3}, {7, -3, -2, -3}, {-7, -3, -1, 2},
        {6, 3, 0, 2}, {-6, 3, 0, -2}, {0, -5, 0, 0},   {INT64_MIN, 7, 6, -1317624576693539402},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py::floorMod(c.a, c.b), c.mod) << c.a << " % " << c.b;
        EXPECT_EQ(py::floorDiv(c.a, c.b), c.div) << c.a << " // " << c.b;
    }
    // In C++ this division is undefined because its quotient does not fit, so it needs handling of
    // its own: the remainder is 0, and the quotient 2^63 is an overflow error.
    EXPECT_EQ(py::floorMod(INT64_MIN, int64_t{-1}), 0);
    EXPECT_EQ(errorOf([] { py::floorDiv(INT64_MIN, -1); }).rfind("OverflowError", 0), 0u);
    EXPECT_EQ(errorOf([] { py::floorMod(int64_t{5}, int64_t{0}); }),
              "ZeroDivisionError: integer division or modulo by zero");
    EXPECT_EQ(errorOf([] { py::floorDiv(5, 0); }),
              "ZeroDivisionError: integer division or modulo by zero");

    EXPECT_EQ(py::floorMod(5.5, 2.0), 1.5);
    // The truncated remainder is -1.5; it has the wrong sign, so the divisor is added: -1.5 + 2.0
    // = 0.5.
    EXPECT_EQ(py::floorMod(-5.5, 2.0), 0.5);
    EXPECT_EQ(py::floorMod(5.5, -2.0), -0.5);
    // -1e-300 + 1.0 rounds to 1.0, so the result can equal the divisor. In the same way -5.0 plus
    // infinity is infinity two lines below.
    EXPECT_EQ(py::floorMod(-1e-300, 1.0), 1.0);
    EXPECT_EQ(py::floorMod(5.0, kInf), 5.0);
    EXPECT_EQ(py::floorMod(-5.0, kInf), kInf);
    // A zero result takes the divisor's sign.
    EXPECT_FALSE(std::signbit(py::floorMod(-0.0, 1.0)));
    EXPECT_TRUE(std::signbit(py::floorMod(0.0, -1.0)));
    EXPECT_TRUE(std::signbit(py::floorMod(4.0, -2.0)));
    EXPECT_EQ(errorOf([] { py::floorMod(1.0, 0.0); }), "ZeroDivisionError: float modulo");
}

TEST(PyNumberTest, ParseIntAcceptsWhatIntDoes) {
    struct Case {
        const char* text;
        // nullopt stands both for text that is no integer and for an integer outside 64 bits.
        std::optional<int64_t> want;
    };
    // An underscore is accepted only singly and between two digits, so "1_000" passes while "_1",
    // "1_" and "1__0" do not. A sign must touch the first digit. The literal with \x1c is split in
    // two because the hex escape would otherwise take in the 5.
    const std::vector<Case> cases = {
        {" 42 ", 42},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"1_000", 1000},
        {"0_0", 0},
        {"\t-12\n\v\f\r", -12},
        {"\u00a042\u3000", 42},  // Unicode white space
        {"\uff10\uff10", 0},     // full-width digits
        {"\u0663", 3},           // Arabic-Indic three
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},  // no longer 64 bits
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"-_1", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1.5", std::nullopt},
        {"+-1", std::nullopt},
        {"- 1", std::nullopt},
        {"1 2", std::nullopt},
        {"\x1c"
         "5",
         std::nullopt},  // str.isspace() but not stripped by int()
        {"5\x7f", std::nullopt},
        {"\u00e9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(py::parseInt(c.text), c.want) << c.text;
}

TEST(PyNumberTest, ParseFloatAcceptsWhatFloatDoes) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // Digits may be absent on one side of the point but not on both, and an underscore needs a
    // digit on either side, which rules out "1_.5" and "1e_5". Too large an exponent gives
    // infinity and no failure. Hexadecimal text is refused although C's strtod reads it.
    const std::vector<Case> cases = {
        {"1.5", 1.5},
        {" -2.5e3 ", -2500.0},
        {"1_000.5", 1000.5},
        {"1_0e1_0", 1e11},
        {"5.", 5.0},
        {".5", 0.5},
        {"5.e3", 5000.0},
        {"+1E-2", 0.01},
        {"\uff11.\uff15", 1.5},
        {"1.5\u0085", 1.5},
        {"0.1000000000000000055511151231257827", 0.1},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"+iNf", kInf},
        {"1e400", kInf},
        {"1_.5", std::nullopt},
        {"1._5", std::nullopt},
        {"1e_5", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"0x10", std::nullopt},
        {"infinit", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(py::parseFloat(c.text), c.want) << c.text;

    // Underflow gives zero with the sign kept. The table cannot show that, because -0.0 == 0.0,
    // nor can it hold a NaN, which is unequal to itself.
    auto tiny = py::parseFloat("-1e-400");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(*tiny, 0.0);
    EXPECT_TRUE(std::signbit(*tiny));
    auto nan = py::parseFloat("-nAn");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(PyNumberTest, Truthiness) {
    // The members in the table point to this object, so it is declared before them and lives as
    // long.
    const EnumInfo flags{"Bits", "tests", EnumInfo::Base::Flag, {{"A", 1}}, ""};
    // Emptiness and zero are false, but a NaN and a text of one blank are true. Value 0 is false
    // for an IntEnum or Flag member, though not for a plain Enum member.
    const std::vector<std::pair<Value, bool>> cases = {
        {Value(), false},
        {Value(0), false},
        {Value(-1), true},
        {Value(0.0), false},
        {Value(-0.0), false},
        {Value(kNan), true},
        {Value(""), false},
        {Value(" "), true},
        {Value(Bytes{}), false},
        {Value::list({}), false},
        {Value::list({Value()}), true},
        {Value::tuple({}), false},
        {Value(Dict{}), false},
        {Value(BigInt{"100000000000000000000"}), true},
        {Value(RetCode::OK), true},  // plain members are always true
        {Value(EnumMember{&kLevel, 0}), false},
        {Value(EnumMember{&flags, 0}), false},
        {Value(EnumMember{&flags, 1}), true},
        {Value(std::make_shared<Thing>()), true},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(py::truthy(v), want) << py::repr(v);
}

// ---- %-formatting --------------------------------------------------------------------------

TEST(PyFormatTest, ConversionsMatchCPython) {
    struct Case {
        const char* fmt;
        // Arguments are used from left to right, and a * consumes one of its own before the value:
        // "%*d" with 4 and 1 gives three blanks and the 1. A negative width from an argument means
        // left alignment, so -3 and 1 give "1  ".
        std::vector<Value> args;
        // Width and precision count characters, not bytes: "é" takes two bytes but still gets four
        // blanks in "%5s", and "%.2s" of "héllo" is "hé". The sign counts towards the width, as in
        // "-0003" for "%05d", but not towards an integer precision, as in "-005" for "%.3d".
        const char* want;
    };
    // Decimals are rounded from the exact binary value. The double written 0.05 lies a little
    // above it and gives "0.1", 0.25 is a true tie and goes to the even "0.2", and 2.675 lies
    // below and gives "2.67". A big integer keeps all its digits with "%d" but passes through a
    // double with "%.2f", so the later digits of that result differ.
    const std::vector<Case> cases = {
        {"%-14s|", {"abc"}, "abc           |"},
        {"%02d", {5}, "05"},
        {"%02d", {-5}, "-5"},
        {"%.1f", {0.05}, "0.1"},
        {"%.1f", {0.25}, "0.2"},
        {"%.2f", {2.675}, "2.67"},
        {"%x", {255}, "ff"},
        {"%#X|%#o", {255, 8}, "0XFF|0o10"},
        {"%f", {0.1}, "0.100000"},
        {"%f",
         {1e300},
         "100000000000000005250476025520442024870446858110815915491585411551180245798890819578637"
         "137508044786404370444383288387817694252323536043057564479218478670698284838720092657580"
         "373783023379478809005936895323497079994508111903896764088007465274278014249457925878882"
         "0056842838115669472196386865459400540160.000000"},
        {"%s", {Value::list({1, "a", Value()})}, "[1, 'a', None]"},
        {"%s",
         {dict({{"k", Value::tuple({1})}, {"b", Value(Bytes{"x"})}})},
         "{'k': (1,), 'b': b'x'}"},
        {"%s", {Value()}, "None"},
        {"%s|%s|%s", {1.0, 1e16, 1e-05}, "1.0|1e+16|1e-05"},
        {"%s %s", {Value::tuple({}), Value::tuple({1, 2})}, "() (1, 2)"},
        {"%s", {Value(Bytes{std::string("a'\0", 3)})}, R"(b"a'\x00")"},
        {"%r", {"it's"}, R"("it's")"},
        {"%a", {"é\n"}, R"('\xe9\n')"},
        {"%s", {true}, "True"},
        {"%d|%d", {true, false}, "1|0"},
        {"%d|%d", {2.9, -2.9}, "2|-2"},
        {"%i", {1e20}, "100000000000000000000"},
        {"%+d % d %5d|%-5d|%05d", {3, 3, 3, 3, -3}, "+3  3     3|3    |-0003"},
        {"%.3d|%+.3x", {-5, 255}, "-005|+0ff"},
        {"%#07x|%-#7x|%#x", {255, 255, -255}, "0x000ff|0xff   |-0xff"},
        {"%e|%E|%g|%G",
         {12345.678, 0.000012345, 1e-05, 1e20},
         "1.234568e+04|1.234500E-05|1e-05|1E+20"},
        {"%.0e|%#.0f|%#g|%g", {15.0, 2.0, 1.0, 100000.0}, "2e+01|2.|1.00000|100000"},
        {"%10.4f|%-10.2e|%010.3f",
         {3.14159, -0.00123, -3.14159},
         "    3.1416|-1.23e-03 |-00003.142"},
        {"%F %F %+f", {kNan, -kInf, kNan}, "NAN -INF +nan"},
        {"%c%c%c", {"a", 233, 0x1f600}, "aé😀"},
        {"%5s|%-5s|%.2s", {"é", "ab", "héllo"}, "    é|ab   |hé"},
        {"%*d|%-*d|%.*f", {4, 1, 4, 2, 1, 2.55}, "   1|2   |2.5"},
        {"%*d|", {-3, 1}, "1  |"},
        {"%05s|%-05d", {"ab", 3}, "   ab|3    "},
        {"%ld", {5}, "5"},
        {"100%% %s", {"x"}, "100% x"},
        {"%s %r",
         {Value(RetCode::ERROR_SEND_CMD), Value(RetCode::OK)},
         "RetCode.ERROR_SEND_CMD <RetCode.OK: 0>"},
        {"%d %s %x",
         {Value(EnumMember{&kLevel, 2}), Value(EnumMember{&kLevel, 2}),
          Value(EnumMember{&kLevel, 2})},
         "2 2 2"},
        {"%d", {Value(BigInt{"123456789012345678901234567890"})}, "123456789012345678901234567890"},
        {"%x", {Value(BigInt{"-123456789012345678901234567890"})}, "-18ee90ff6c373e0ee4e3f0ad2"},
        {"%.2f",
         {Value(BigInt{"123456789012345678901234567890"})},
         "123456789012345677877719597056.00"},
        {"%s", {Value(std::make_shared<Thing>())}, "conn"},
        {"no args", {}, "no args"},
    };
    for (const auto& c : cases) EXPECT_EQ(py::percentFormat(c.fmt, c.args), c.want) << c.fmt;
}

TEST(PyFormatTest, MismatchesRaiseCPythonsErrors) {
    struct Case {
        const char* fmt;
        std::vector<Value> args;
        // errorOf returns the kind and the message joined by a colon, so both are compared.
        const char* error;
    };
    // The index in a message counts characters: in "é%5%" the second percent sign is at index 3,
    // while its byte offset is 4. A missing argument is reported before a bad conversion
    // character, so "%y" without arguments is a TypeError and "%z" with one is a ValueError.
    // Arguments come as a sequence, so even a single dict does not serve as the mapping that
    // "%(k)s" wants.
    const std::vector<Case> cases = {
        {"%s %s", {"a"}, "TypeError: not enough arguments for format string"},
        {"%s", {"a", "b"}, "TypeError: not all arguments converted during string formatting"},
        {"abc", {1}, "TypeError: not all arguments converted during string formatting"},
        {"%d", {"s"}, "TypeError: %d format: a real number is required, not str"},
        {"%d", {Value()}, "TypeError: %d format: a real number is required, not NoneType"},
        {"%d",
         {Value(RetCode::OK)},
         "TypeError: %d format: a real number is required, not RetCode"},
        {"%x", {1.0}, "TypeError: %x format: an integer is required, not float"},
        {"%X", {"s"}, "TypeError: %X format: an integer is required, not str"},
        {"%f", {"a"}, "TypeError: must be real number, not str"},
        {"%g", {Value::list({})}, "TypeError: must be real number, not list"},
        {"%c", {"ab"}, "TypeError: %c requires int or char"},
        {"%c", {1.5}, "TypeError: %c requires int or char"},
        {"%c", {0x110000}, "OverflowError: %c arg not in range(0x110000)"},
        {"%c", {-1}, "OverflowError: %c arg not in range(0x110000)"},
        {"%d", {kNan}, "ValueError: cannot convert float NaN to integer"},
        {"%d", {kInf}, "OverflowError: cannot convert float infinity to integer"},
        {"%z", {1}, "ValueError: unsupported format character 'z' (0x7a) at index 1"},
        {"é%5%", {1}, "ValueError: unsupported format character '%' (0x25) at index 3"},
        {"%y", {}, "TypeError: not enough arguments for format string"},
        {"abc %", {}, "ValueError: incomplete format"},
        {"%-", {}, "ValueError: incomplete format"},
        {"%10", {1}, "ValueError: incomplete format"},
        {"%(k)s", {dict({{"k", 1}})}, "TypeError: format requires a mapping"},
        {"%*d", {"a", 1}, "TypeError: * wants int"},
        {"%*d", {5}, "TypeError: not enough arguments for format string"},
        {"%f",
         {Value(BigInt{std::string(400, '9')})},
         "OverflowError: int too large to convert to float"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { py::percentFormat(c.fmt, c.args); }), c.error) << c.fmt;
}

// ---- JSON writing --------------------------------------------------------------------------

py::JsonOptions opts(int indent, bool ascii = true, bool sortKeys = false, bool allowNan = true) {
    py::JsonOptions o;
    // -1 writes all on one line. 0 breaks the lines but does not indent them, so the two are not
    // the same.
    o.indent = indent;
    o.ensureAscii = ascii;
    o.sortKeys = sortKeys;
    o.allowNan = allowNan;
    return o;
}

TEST(JsonDumpsTest, LayoutsMatchJsonDumps) {
    // Empty and filled containers next to each other at two depths: in an indented layout the
    // empty ones stay closed up as {} and [].
    const Value nested = dict(
        {{"a", Value::list({1, dict({}), Value::list({}), dict({{"b", Value()}})})}, {"c", "x"}});
    struct Case {
        Value v;
        py::JsonOptions opt;
        const char* want;
    };
    const std::vector<Case> cases = {
        {dict({{"a", Value::list({1, 2.5, Value(), true})},
               {"b", dict({{"c", "d"}})},
               {"e", Value::list({})}}),
         opts(-1), R"({"a": [1, 2.5, null, true], "b": {"c": "d"}, "e": []})"},
        {nested, opts(2),
         "{\n  \"a\": [\n    1,\n    {},\n    [],\n    {\n      \"b\": null\n    }\n  ],\n"
         "  \"c\": \"x\"\n}"},
        {Value::list({1, Value::list({2, Value::list({})}), dict({{"k", dict({})}})}), opts(4),
         "[\n    1,\n    [\n        2,\n        []\n    ],\n    {\n        \"k\": {}\n    }\n]"},
        {dict({{"a", Value::list({1})}}), opts(0), "{\n\"a\": [\n1\n]\n}"},
        {dict({{"a", Value::tuple({1, 2})}}), opts(1), "{\n \"a\": [\n  1,\n  2\n ]\n}"},
        {Value::list({}), opts(2), "[]"},
        {Value(Dict{}), opts(2), "{}"},
        {Value::tuple({1, Value::tuple({2}), Value::tuple({})}), opts(-1), "[1, [2], []]"},
        {Value::list({kNan, kInf, -kInf, 1e16, -0.0, 1.0}), opts(-1),
         "[NaN, Infinity, -Infinity, 1e+16, -0.0, 1.0]"},
        {Value(BigInt{"-123456789012345678901234567890"}), opts(-1),
         "-123456789012345678901234567890"},
        {"é😀\n\"\\\x01\x7f/\u2028", opts(-1), R"("\u00e9\ud83d\ude00\n\"\\\u0001\u007f/\u2028")"},
        {"é😀\n\"\\\x01\x7f/\u2028", opts(-1, false), "\"é😀\\n\\\"\\\\\\u0001\x7f/\u2028\""},
        {"\xed\xa0\x80", opts(-1), R"("\ud800")"},
    };
    for (const auto& c : cases) EXPECT_EQ(py::jsonDumps(c.v, c.opt), c.want) << c.want;

    // Bytes that are no UTF-8: raw without ensureAscii (the str json.dumps gives holds the
    // surrogates), escaped for a file's text.
    py::JsonOptions file = opts(-1, false);
    EXPECT_EQ(py::jsonDumps(Value("\xc3\xa9\xff"), file), "\"\xc3\xa9\xff\"");
    file.escapeRawBytes = true;
    EXPECT_EQ(py::jsonDumps(Value("\xc3\xa9\xff"), file), "\"\xc3\xa9\\udcff\"");
    // A surrogate stored as three bytes is no valid UTF-8 either, so it is escaped as well.
    EXPECT_EQ(py::jsonDumps(Value("a\xed\xa0\x80"), file), "\"a\\ud800\"");
}

TEST(JsonDumpsTest, KeysBecomeText) {
    Dict d;
    d.set(1, "a");
    d.set(2.5, "b");
    d.set(true, "c");  // same key as 1
    d.set(Value(), "d");
    d.set(BigInt{"1000000000000000000000000000000"}, "e");
    d.set(kNan, "f");
    d.set(Value(EnumMember{&kLevel, 2}), "g");
    // true equals the key 1, so it changes the value to "c" while the entry keeps its first key
    // and its place. The IntEnum member is written as its number.
    EXPECT_EQ(py::jsonDumps(Value(d)),
              R"({"1": "c", "2.5": "b", "null": "d", "1000000000000000000000000000000": "e", )"
              R"("NaN": "f", "2": "g"})");
    // The NaN here is a key, so the check has to cover keys as well as values.
    EXPECT_EQ(errorOf([&] { py::jsonDumps(Value(d), opts(-1, true, false, false)); }),
              "ValueError: Out of range float values are not JSON compliant");
}

TEST(JsonDumpsTest, SortKeysComparesLikePython) {
    // The order is applied at each depth, not just to the outer keys.
    EXPECT_EQ(
        py::jsonDumps(dict({{"b", 1}, {"a", dict({{"d", 2}, {"c", 3}})}}), opts(-1, true, true)),
        R"({"a": {"c": 3, "d": 2}, "b": 1})");
    // Keys are sorted by value before they become text: false counts as 0 and comes first, and 2.5
    // lies between 1 and 3.
    EXPECT_EQ(py::jsonDumps(dict({{3, 0}, {1, 0}, {2.5, 0}, {false, 0}}), opts(-1, true, true)),
              R"({"false": 0, "1": 0, "2.5": 0, "3": 0})");
    // Sorting uses the characters and not their escapes. é is above z, whereas the backslash of
    // its escape would put it before z.
    EXPECT_EQ(py::jsonDumps(dict({{"é", 0}, {"z", 0}, {"", 0}}), opts(2, true, true)),
              "{\n  \"\": 0,\n  \"z\": 0,\n  \"\\u00e9\": 0\n}");
    // The types in the message follow the order of the operands: the later key is compared with
    // the one before it, so 1 < "b" names int first.
    EXPECT_EQ(errorOf([] {
                  py::jsonDumps(dict({{"b", 1}, {1, 2}}), opts(-1, true, true));
              }),
              "TypeError: '<' not supported between instances of 'int' and 'str'");
    // "a" < "b" succeeds, and only then does None < "a" fail. With None in front, as in the next
    // check, "b" < None fails at once and the types swap places.
    EXPECT_EQ(errorOf([] {
                  py::jsonDumps(dict({{"b", 1}, {"a", 2}, {Value(), 3}}), opts(-1, true, true));
              }),
              "TypeError: '<' not supported between instances of 'NoneType' and 'str'");
    EXPECT_EQ(errorOf([] {
                  py::jsonDumps(dict({{Value(), 1}, {"b", 1}, {"a", 2}}), opts(-1, true, true));
              }),
              "TypeError: '<' not supported between instances of 'str' and 'NoneType'");
}

TEST(JsonDumpsTest, ValuesWithoutJsonFormAreRejected) {
    struct Case {
        Value v;
        const char* error;
    };
    // The bytes sit in a list behind a valid entry, so an error deep inside must still reach the
    // caller. A plain enum member is refused both as value and as key, although an IntEnum member
    // is written as a number. For objects the message uses typeName().
    const std::vector<Case> cases = {
        {dict({{"k", 1}, {"t", Value::list({Value(Bytes{"x"})})}}),
         "TypeError: Object of type bytes is not JSON serializable"},
        {Value(RetCode::OK), "TypeError: Object of type RetCode is not JSON serializable"},
        {Value(DevInterface::LAN),
         "TypeError: Object of type DevInterface is not JSON serializable"},
        {Value(std::make_shared<Thing>()),
         "TypeError: Object of type _TCPConn is not JSON serializable"},
        {dict({{Value::tuple({1, 2}), 3}}),
         "TypeError: keys must be str, int, float, bool or None, not tuple"},
        {dict({{Value(Bytes{"k"}), 3}}),
         "TypeError: keys must be str, int, float, bool or None, not bytes"},
        {dict({{Value(RetCode::OK), 3}}),
         "TypeError: keys must be str, int, float, bool or None, not RetCode"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { py::jsonDumps(c.v); }), c.error);
    EXPECT_EQ(errorOf([] { py::jsonDumps(Value::list({kNan}), opts(-1, true, false, false)); }),
              "ValueError: Out of range float values are not JSON compliant");
}

TEST(JsonDumpsTest, ObjectsWithDataAreWrittenAsTheirData) {
    // The same class was refused in the test before; the difference is that toData() now returns
    // true and hands over the dict.
    auto withData = std::make_shared<Thing>(dict({{"sn", "A1"}, {"port", 5025}}), true);
    EXPECT_EQ(py::jsonDumps(Value::list({Value(withData)})), R"([{"sn": "A1", "port": 5025}])");
    EXPECT_EQ(py::jsonDumps(Value(EnumMember{&kLevel, 1})), "1");
}

TEST(JsonDumpsTest, CyclesAndDepthAreErrorsNotCrashes) {
    Value cyc = Value::list({1});
    List& items = cyc.asList();
    // The list contains itself, as in the repr test above. There the cycle prints as an ellipsis,
    // but JSON has no such form, so it is an error.
    items.push_back(cyc);
    EXPECT_EQ(errorOf([&] { py::jsonDumps(cyc); }), "ValueError: Circular reference detected");
    // A list that holds itself keeps its own memory alive, so the cycle is undone once it has
    // served.
    items.pop_back();

    Value deep = Value::list({});
    // Each pass wraps the list so far in a new one, which gives 2001 levels. There is no cycle
    // here; it is the depth alone that is refused.
    for (int i = 0; i < 2000; ++i) deep = Value::list({deep});
    EXPECT_EQ(errorOf([&] { py::jsonDumps(deep); }),
              "RecursionError: maximum recursion depth exceeded while encoding a JSON object");
}

// ---- JSON reading --------------------------------------------------------------------------

TEST(JsonLoadsTest, ValuesAndTypes) {
    struct Case {
        const char* text;
        const char* repr;
    };
    // The comparison goes through repr so that the types show, too: -0 is an integer and loses its
    // sign, -0.0 is a float and keeps it. Two escapes forming a surrogate pair become one
    // character, while a lone surrogate stays what it is, whether an ordinary character or another
    // lone one follows.
    const std::vector<Case> cases = {
        {R"({"a": 1, "b": [1, 2.0, -3e2, true, null], "c": "x"})",
         "{'a': 1, 'b': [1, 2.0, -300.0, True, None], 'c': 'x'}"},
        {R"({"a": 1, "b": 2, "a": 3})", "{'a': 3, 'b': 2}"},
        {" \t\n\r[1 , 2 ]\n", "[1, 2]"},
        {R"("\ud83d\ude00\u00e9\/\b\f")", R"('😀é/\x08\x0c')"},
        {R"(["\ud800\u0041", "\udc00\ud800x"])", R"(['\ud800A', '\udc00\ud800x'])"},
        {"[-0, -0.0, 1E2, 1e-2, 0.5e+1]", "[0, -0.0, 100.0, 0.01, 5.0]"},
        {"[NaN, Infinity, -Infinity, 1e400]", "[nan, inf, -inf, inf]"},
        {"[9223372036854775807, -9223372036854775808, 9223372036854775808]",
         "[9223372036854775807, -9223372036854775808, 9223372036854775808]"},
        {"{}", "{}"},
        {"\"é\"", "'é'"},
    };
    for (const auto& c : cases) EXPECT_EQ(py::repr(py::jsonLoads(c.text)), c.repr) << c.text;

    Value v = py::jsonLoads("[1, 1.0, 123456789012345678901234567890, \"\\ud800\"]");
    const List& l = v.asList();
    // 1 and 1.0 are equal as Python values, so the kinds are checked directly.
    EXPECT_TRUE(l[0].isInt());
    EXPECT_TRUE(l[1].isFloat());
    EXPECT_EQ(l[2].kind(), Value::Kind::BigInt);
    // The digits are kept as text, with nothing lost by a detour through a double.
    EXPECT_EQ(l[2].asBigInt().digits, "123456789012345678901234567890");
    EXPECT_EQ(l[3].asStr(), "\xed\xa0\x80");  // lone surrogate kept as three bytes

    // A lone \udc80..\udcff is the byte os.fsdecode made it of; other surrogates stay
    // three bytes, a pair is one character.
    EXPECT_EQ(py::jsonLoads(R"("K\udcff\udc80\udc7f\ud800\udcff")").asStr(),
              "K\xff\x80\xed\xb1\xbf\xf0\x90\x83\xbf");

    // The first position of a duplicated key is kept.
    Value d = py::jsonLoads(R"({"a": 1, "b": 2, "a": 3})");
    // The size must be right before the first item is read.
    ASSERT_EQ(d.asDict().size(), 2u);
    EXPECT_EQ(d.asDict().items()[0].first, Value("a"));
    EXPECT_EQ(d.asDict().items()[0].second, Value(3));
}

TEST(JsonLoadsTest, ErrorsCarryJsonsMessageAndPosition) {
    struct Case {
        // A std::string, because the last case builds its text of 4301 digits at run time.
        std::string text;
        const char* error;
    };
    // Positions count characters: "é" and the emoji take up different numbers of bytes, yet both
    // cases report char 6. The column starts again at 1 after a line break, while char runs on. A
    // number ends at its longest valid start, so "1e" is read as 1 and the e is extra data at char
    // 1, just as "01" is 0 followed by extra data. An unterminated string is reported where it
    // begins, not where the text ends.
    const std::vector<Case> cases = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"   ", "Expecting value: line 1 column 4 (char 3)"},
        {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {R"({"a":1,})",
         "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
        {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {R"({"a": })", "Expecting value: line 1 column 7 (char 6)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"[1, 2", "Expecting ',' delimiter: line 1 column 6 (char 5)"},
        {"[1e]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        {"[", "Expecting value: line 1 column 2 (char 1)"},
        {"[\n1,\n]", "Expecting value: line 3 column 1 (char 5)"},
        {"[1,\n  \"x\" \"y\"]", "Expecting ',' delimiter: line 2 column 7 (char 10)"},
        {"[\"é\", x]", "Expecting value: line 1 column 7 (char 6)"},
        {"[\"😀\", x]", "Expecting value: line 1 column 7 (char 6)"},
        {"12 3", "Extra data: line 1 column 4 (char 3)"},
        {"01", "Extra data: line 1 column 2 (char 1)"},
        {"1e", "Extra data: line 1 column 2 (char 1)"},
        {"Infinityx", "Extra data: line 1 column 9 (char 8)"},
        {R"({"a":1}})", "Extra data: line 1 column 8 (char 7)"},
        {"nul", "Expecting value: line 1 column 1 (char 0)"},
        {"-", "Expecting value: line 1 column 1 (char 0)"},
        {"-Inf", "Expecting value: line 1 column 1 (char 0)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
        {R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)"},
        {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {R"("\u12zz")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"\ufeff1", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {std::string(4301, '1'),
         "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; "
         "use sys.set_int_max_str_digits() to increase the limit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { py::jsonLoads(c.text); }), std::string("ValueError: ") + c.error)
            << c.text;
}

TEST(JsonLoadsTest, NestingLimitIsARecursionError) {
    // 995 levels are still read. The second text has no closing brackets at all, so the depth
    // error shows that the limit is met on the way down, before the missing end is noticed.
    EXPECT_NO_THROW(py::jsonLoads(std::string(995, '[') + std::string(995, ']')));
    EXPECT_EQ(errorOf([] { py::jsonLoads(std::string(100000, '[')); }),
              "RecursionError: maximum recursion depth exceeded while decoding a JSON array from a "
              "unicode string");
}

TEST(JsonLoadsTest, DumpsOfLoadsRoundTrips) {
    const std::string text =
        R"({"RetCode": 0, "RetMsg": "caf\u00e9", "RetData": [1.5, -0.0, 1e-05, null, {"k": []}]})";
    EXPECT_EQ(py::jsonDumps(py::jsonLoads(text)), text);
}

// bytes.decode("utf-8") and str(the UnicodeDecodeError) it raises.
TEST(PyTextTest, Utf8FaultsAreCPythonsDecodeErrors) {
    struct Case {
        std::string bytes;
        std::string error;  // "" when the bytes decode
    };
    // Positions count bytes here: the euro sign fills 2 to 4, so the stray byte after it is at 5.
    // A sequence cut off by the end of the input is told apart from one broken by a wrong byte,
    // and the range covers only the bytes that fitted so far. After 0xe0, 0xed and 0xf4 the second
    // byte has a narrower range, so overlong forms, surrogates and values past U+10FFFF fail at
    // the first byte alone.
    const std::vector<Case> cases = {
        {"ok\xe2\x82\xac\xf0\x9f\x98\x80", ""},
        {"", ""},
        {"\xff", "byte 0xff in position 0: invalid start byte"},
        {"a\x80", "byte 0x80 in position 1: invalid start byte"},
        {"\xc0\xaf", "byte 0xc0 in position 0: invalid start byte"},
        {"\xf5\x80", "byte 0xf5 in position 0: invalid start byte"},
        {"\xc2", "byte 0xc2 in position 0: unexpected end of data"},
        {"\xe2\x82", "bytes in position 0-1: unexpected end of data"},
        {"\xf0\x9f\x98", "bytes in position 0-2: unexpected end of data"},
        {"\xc2x", "byte 0xc2 in position 0: invalid continuation byte"},
        {"\xe2\x82x", "bytes in position 0-1: invalid continuation byte"},
        {"\xf0\x9fx", "bytes in position 0-1: invalid continuation byte"},
        {"\xe0\x80", "byte 0xe0 in position 0: invalid continuation byte"},
        {"\xe0\x80\x80", "byte 0xe0 in position 0: invalid continuation byte"},
        {"\xed\xa0\x80", "byte 0xed in position 0: invalid continuation byte"},
        {"\xf4\x90\x80\x80", "byte 0xf4 in position 0: invalid continuation byte"},
        {"ok\xe2\x82\xac\xff", "byte 0xff in position 5: invalid start byte"},
    };
    for (const Case& c : cases) {
        // No fault means that the bytes decode, which the table expresses as an empty error.
        auto f = py::utf8Fault(c.bytes);
        std::string got =
            f ? py::decodeErrorText("utf-8", c.bytes, f->start, f->end, f->reason) : "";
        EXPECT_EQ(got, c.error.empty() ? "" : "'utf-8' codec can't decode " + c.error)
            << py::bytesRepr(c.bytes);
    }
}

TEST(PyTextTest, CodePointsAndWhiteSpace) {
    // One character for each UTF-8 length from one to four bytes.
    const std::string s = "a\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80";
    const std::vector<std::pair<std::size_t, char32_t>> seqs = {
        {1, 0x61}, {2, 0xA0}, {3, 0x20AC}, {4, 0x1F600}};
    std::size_t i = 0;
    for (auto [len, cp] : seqs) {
        // The length moves the index on, so a wrong one would spoil the steps after it; the test
        // stops here instead.
        ASSERT_EQ(py::utf8SeqLen(s, i), len);
        EXPECT_EQ(py::utf8CodePoint(s, i, len), cp);
        i += len;
    }
    // 0x1C and 0x1F count as white space here although parseInt does not strip 0x1C.
    for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(py::isSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
    // U+200B, U+180E and U+FEFF are invisible or blank in print but are not white space, so
    // strip() has to leave them in place.
    for (char32_t cp : {0x08, 0x0E, 0x1B, 0x21, 0x61, 0x7F, 0x180E, 0x200B, 0xFEFF})
        EXPECT_FALSE(py::isSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
}

// str.strip(), str.rstrip() and len(); bytes that are no UTF-8 as after
// decode("utf-8", "surrogateescape").
TEST(PyTextTest, StripAndLengthMatchStr) {
    struct Case {
        std::string text, strip, rstrip;
        std::size_t len;
    };
    // A raw byte 0xa0 is not the character U+00A0, so it is not stripped and counts as one
    // character: "\xa0 x \xc2\x85" has length 5. In the first case the eight characters include
    // U+3000 and U+00A0, which take up three and two bytes. Its literals are split so that the hex
    // escape does not take in the letter a.
    const std::vector<Case> cases = {
        {" \t\xe3\x80\x80"
         "a b\xc2\xa0\n",
         "a b",
         " \t\xe3\x80\x80"
         "a b",
         8},
        {"\x1c\x1fx\xc2\x85", "x", "\x1c\x1fx", 4},
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", 3},
        {"", "", "", 0},
        {" \xe2\x80\xa8 ", "", "", 3},
        {"PD-12345678", "PD-12345678", "PD-12345678", 11},
        {"\xa0 x \xc2\x85", "\xa0 x", "\xa0 x", 5},
        // ASCII white space next to white space above ASCII, and a reply line.
        {"\n\xc2\x85x\xc2\x85\t", "x", "\n\xc2\x85x", 5},
        {"\r\n OK\xff a\r\n", "OK\xff a", "\r\n OK\xff a", 10},
    };
    for (const Case& c : cases) {
        // On a failure the text is printed as bytes, since the characters at issue would not be
        // visible otherwise.
        EXPECT_EQ(py::strip(c.text), c.strip) << py::bytesRepr(c.text);
        EXPECT_EQ(py::rstrip(c.text), c.rstrip) << py::bytesRepr(c.text);
        EXPECT_EQ(py::strLen(c.text), c.len) << py::bytesRepr(c.text);
    }
}

}  // namespace
}  // namespace qrn
