// int() and float() of text, round(), and floor division and modulo as Python has them.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/pycompat/int_text.h"
#include "core/pycompat/internal.h"

namespace qrn::py {

using namespace detail;

namespace {

// What int() and float() do before parsing: non-ASCII white space becomes ' ', non-ASCII
// decimal digits become ASCII ones; anything else non-ASCII makes the text invalid.
std::optional<std::string> numberText(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::string(text);
    std::string out;
    for (char32_t c : decodeUtf8(text)) {
        if (c < 0x7F) {
            out += static_cast<char>(c);
        } else if (isUnicodeSpace(c)) {
            out += ' ';
        } else if (int d = unicodeDigit(c); d >= 0) {
            out += static_cast<char>('0' + d);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Returns a view into the caller's text, which must outlive it; the callers keep the numberText()
// result in a local for this.
std::string_view stripSpace(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return s;
}

// digitpart of Python's number grammar: digit (['_'] digit)*; returns the end position.
std::size_t scanDigitPart(std::string_view s, std::size_t i, std::string& out) {
    // At least one digit is required. npos differs from the text's size, so intText rejects it
    // with the same test that finds trailing characters.
    if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
    out += s[i++];
    while (i < s.size()) {
        if (isDigit(s[i])) {
            out += s[i++];
        } else if (s[i] == '_' && i + 1 < s.size() && isDigit(s[i + 1])) {
            // An underscore is dropped only between two digits: 1_000 yields 1000, while 1__0 and
            // 1_ stop at the first underscore and leave the rest for the caller to reject.
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// Lowers only a, so b must be given in lower case.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

}  // namespace

namespace detail {

// Expects a literal the caller has checked: ASCII digits, no spaces or underscores. The sign is
// taken off first, since from_chars accepts no plus, and applied last, so -0 yields -0.0.
double parseFloatLiteral(std::string_view s) {
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Out of range either way: decide by the position of the first significant digit.
        std::size_t epos = s.find_first_of("eE");
        std::string_view mant = s.substr(0, epos);
        long long exp10 = 0;
        if (epos != std::string_view::npos) {
            std::string_view es = s.substr(epos + 1);
            bool eneg = !es.empty() && es[0] == '-';
            if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
            long long e = 0;
            // The cap keeps a very long exponent from overflowing long long.
            for (char c : es) e = std::min(e * 10 + (c - '0'), 1000000000LL);
            exp10 = eneg ? -e : e;
        }
        std::size_t dot = mant.find('.');
        std::size_t intLen = dot == std::string_view::npos ? mant.size() : dot;
        long long pos = 0;  // power of ten of the first non-zero digit, plus one
        std::size_t idx = 0;
        for (char c : mant) {
            if (c == '.') continue;
            if (c != '0') {
                // For 0.001 intLen is 1 and three zeros are skipped, so pos is 1 - 3 = -2.
                pos = static_cast<long long>(intLen) - static_cast<long long>(idx);
                break;
            }
            ++idx;
        }
        // The value is known to be outside double's range, so a rough size is enough: 1e400 gives
        // 1 + 400 > 0 and infinity, 1e-400 gives 1 - 400 and zero.
        d = pos + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return neg ? -d : d;
}

}  // namespace detail

int64_t roundInt(double x) {
    if (std::isnan(x)) raise(Error::Kind::ValueError, "cannot convert float NaN to integer");
    if (std::isinf(x))
        raise(Error::Kind::OverflowError, "cannot convert float infinity to integer");
    double r = std::round(x);
    // std::round takes ties away from zero, so a tie is redone at half scale to reach the even
    // neighbour: 2.5 first gives 3, then 2 * round(1.25) = 2, while 3.5 gives 2 * round(1.75) = 4.
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    // The upper bound is exclusive, because 2^63 is a double but no int64_t, and casting it would
    // be undefined.
    if (r < -9223372036854775808.0 || r >= 9223372036854775808.0)
        raise(Error::Kind::OverflowError, "Python int too large to convert to C long");
    return static_cast<int64_t>(r);
}

double round(double x, int ndigits) {
    // Bounds past which the result is x itself or a zero, as in CPython.
    constexpr int kMaxDigits = 323, kMinDigits = -308;
    if (!std::isfinite(x) || x == 0.0 || ndigits > kMaxDigits) return x;
    // Multiplying by zero keeps the sign of x, so a negative x gives -0.0.
    if (ndigits < kMinDigits) return 0.0 * x;
    // A whole number keeps its value at any non-negative number of digits.
    if (ndigits >= 0 && std::fabs(x) < 0x1p52 && x == std::trunc(x)) return x;
    // Far from a tie, the scaled value names the nearest decimal: n / 10^k rounds that
    // quotient once, as reading the decimal text does. The product is off the exact one by
    // at most half an ulp, so a distance to the tie of more than |scaled| * 2^-50 decides
    // the side; only values that close go the exact way.
    if (ndigits >= 0 && ndigits <= 15) {
        // Powers of ten up to 1e15 are exact doubles, so the product and the quotient are each
        // rounded just once.
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double scaled = x * kPow10[ndigits];
        if (std::fabs(scaled) < 0x1p50) {
            const double n = std::nearbyint(scaled);
            if (0.5 - std::fabs(scaled - n) > std::fabs(scaled) * 0x1p-50)
                return n == 0.0 ? std::copysign(0.0, x) : n / kPow10[ndigits];
        }
    }
    // The slow way works on the decimal expansion of x. round(2.675, 2) gets here because the
    // product rounds to exactly 267.5, though x lies just below the tie; its digits decide for
    // 2.67.
    Decimal d = exactDecimal(std::fabs(x));
    roundDigits(d, d.point + ndigits);
    if (d.digits.empty()) return std::copysign(0.0, x);
    // The digits stand for an integer scaled by 10^(point - count): 267 with point 1 becomes
    // 267e-2. Parsing that text gives the nearest double.
    std::string text = d.digits + "e" + std::to_string(d.point - static_cast<int>(d.digits.size()));
    double r = parseFloatLiteral(text);
    // Rounding up can leave the range of double: 1.7976931348623157e308 at -308 digits becomes
    // 2e308.
    if (std::isinf(r)) raise(Error::Kind::OverflowError, "rounded value too large to represent");
    return std::copysign(r, x);
}

int64_t floorMod(int64_t a, int64_t b) {
    if (b == 0) raise(Error::Kind::ZeroDivisionError, "integer division or modulo by zero");
    if (b == -1) return 0;  // INT64_MIN % -1 would trap
    int64_t r = a % b;
    // The % operator truncates, so its remainder has the sign of a. Adding b moves it to the sign
    // of b: -7 mod 3 goes from -1 to 2, 7 mod -3 from 1 to -2.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

double floorMod(double a, double b) {
    if (b == 0.0) raise(Error::Kind::ZeroDivisionError, "float modulo");
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        // A zero result takes the sign of b, so -4.0 mod 2.0 is 0.0 where fmod gives -0.0.
        mod = std::copysign(0.0, b);
    }
    return mod;
}

int64_t floorDiv(int64_t a, int64_t b) {
    if (b == 0) raise(Error::Kind::ZeroDivisionError, "integer division or modulo by zero");
    if (a == std::numeric_limits<int64_t>::min() && b == -1)
        raise(Error::Kind::OverflowError, "Python int too large to convert to C long");
    int64_t q = a / b;
    // Truncation rounds an inexact negative quotient up, so step down: -7 / 2 goes from -3 to -4.
    // The signs of a and b are tested because q may be 0, as in -1 / 2.
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

namespace {

// Sign and decimal digits of an integer text without leading zeros ("0" for zero).
struct IntText {
    // False whenever mag is "0"; compareInts relies on this, as it tests the signs before the
    // magnitudes.
    bool neg = false;
    std::string mag;
};

std::optional<IntText> intText(std::string_view text) {
    auto prepared = numberText(text);
    if (!prepared) return std::nullopt;
    std::string_view s = stripSpace(*prepared);
    IntText out;
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) out.neg = s[i++] == '-';
    std::size_t end = scanDigitPart(s, i, out.mag);
    if (end != s.size() || out.mag.size() > kMaxIntDigits) return std::nullopt;
    std::size_t lead = out.mag.find_first_not_of('0');
    // Keeps one zero when there is nothing else: 007 becomes 7, 000 becomes 0.
    out.mag.erase(0, lead == std::string::npos ? out.mag.size() - 1 : lead);
    if (out.mag == "0") out.neg = false;
    return out;
}

std::optional<int64_t> fitInt64(const IntText& t) {
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(t.mag.data(), t.mag.data() + t.mag.size(), mag);
    if (ec != std::errc() || p != t.mag.data() + t.mag.size()) return std::nullopt;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (mag > kMax + (t.neg ? 1 : 0)) return std::nullopt;
    // Negating as uint64_t reaches INT64_MIN, whose magnitude 2^63 does not fit int64_t.
    return t.neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

IntText intTextOf(const Value& v) {
    if (v.kind() == Value::Kind::BigInt) {
        if (auto t = intText(v.asBigInt().digits)) return *t;
        raise(Error::Kind::ValueError, "malformed big integer " + v.asBigInt().digits);
    }
    const int64_t i = v.asInt();
    IntText t;
    t.neg = i < 0;
    t.mag = std::to_string(i);
    // Cutting the minus from the text avoids negating i, which would overflow for INT64_MIN.
    if (t.neg) t.mag.erase(0, 1);
    return t;
}

}  // namespace

// An empty result covers malformed text as well as a number too large for int64_t; parseIntValue
// tells the two apart.
std::optional<int64_t> parseInt(std::string_view text) {
    auto t = intText(text);
    if (!t) return std::nullopt;
    return fitInt64(*t);
}

std::optional<Value> parseIntValue(std::string_view text) {
    auto t = intText(text);
    if (!t) return std::nullopt;
    if (auto i = fitInt64(*t)) return Value(*i);
    // Only numbers that do not fit int64_t become a BigInt. The JSON writer's numberLess counts on
    // that when it decides by sign alone.
    return Value(qrn::BigInt{(t->neg ? "-" : "") + t->mag});
}

int compareInts(const Value& a, const Value& b) {
    if (a.kind() != Value::Kind::BigInt && b.kind() != Value::Kind::BigInt) {
        const int64_t x = a.asInt(), y = b.asInt();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    const IntText x = intTextOf(a), y = intTextOf(b);
    if (x.neg != y.neg) return x.neg ? -1 : 1;
    // Same sign: the longer magnitude is the larger one; equal lengths compare as text.
    int mag = x.mag.size() != y.mag.size() ? (x.mag.size() < y.mag.size() ? -1 : 1)
                                           : x.mag.compare(y.mag);
    mag = mag < 0 ? -1 : mag > 0 ? 1 : 0;
    return x.neg ? -mag : mag;
}

Value intOfFloat(double x) {
    if (std::isnan(x)) raise(Error::Kind::ValueError, "cannot convert float NaN to integer");
    if (std::isinf(x))
        raise(Error::Kind::OverflowError, "cannot convert float infinity to integer");
    const double t = std::trunc(x);
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0)
        return Value(static_cast<int64_t>(t));
    return Value(qrn::BigInt{(t < 0 ? "-" : "") + truncatedDigits(t)});
}

int64_t floorModInt(const Value& a, int64_t b) {
    if (a.kind() != Value::Kind::BigInt) return floorMod(a.asInt(), b);
    const IntText t = intTextOf(a);
    // The magnitude's remainder digit by digit; b is small enough for r * 10 + 9.
    unsigned __int128 r = 0;
    // For a BigInt, b must be positive, as it is cast to unsigned here and serves as the upper end
    // below. 25 mod 7 runs through 2, then 25 % 7 = 4.
    for (char c : t.mag) r = (r * 10 + static_cast<unsigned>(c - '0')) % static_cast<uint64_t>(b);
    const auto m = static_cast<int64_t>(r);
    // For a negative number the remainder is mirrored into [0, b): -25 mod 7 is 7 - 4 = 3.
    return t.neg && m != 0 ? b - m : m;
}

std::optional<double> parseFloat(std::string_view text) {
    auto prepared = numberText(text);
    if (!prepared) return std::nullopt;
    std::string_view s = stripSpace(*prepared);
    // Collects the number without spaces and underscores, the form parseFloatLiteral expects.
    std::string lit;
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) lit += s[i++];
    std::string_view word = s.substr(i);
    if (equalsNoCase(word, "inf") || equalsNoCase(word, "infinity"))
        return lit == "-" ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
    if (equalsNoCase(word, "nan"))
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), lit == "-" ? -1.0 : 1.0);
    // A digit on either side of the point is enough: 5. and .5 pass, a lone point does not.
    bool any = false;
    if (i < s.size() && isDigit(s[i])) {
        i = scanDigitPart(s, i, lit);
        any = true;
    }
    if (i < s.size() && s[i] == '.') {
        lit += s[i++];
        if (i < s.size() && isDigit(s[i])) {
            i = scanDigitPart(s, i, lit);
            any = true;
        }
    }
    if (!any) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        lit += s[i++];
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) lit += s[i++];
        i = scanDigitPart(s, i, lit);
        if (i == std::string_view::npos) return std::nullopt;
    }
    // Leftovers such as the underscore of 1_ or the x of 1.5x make the whole text invalid.
    if (i != s.size()) return std::nullopt;
    return parseFloatLiteral(lit);
}

}  // namespace qrn::py
