// Float formatting: the exact decimal value of a double, repr(), and printf-style e/f/g.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/pycompat/internal.h"

namespace qrn::py {

using namespace detail;

namespace {

// Digit at a decimal position (0 = first digit after the point of 0.DIGITS).
char digitAt(const Decimal& x, int i) {
    return i >= 0 && i < static_cast<int>(x.digits.size()) ? x.digits[i] : '0';
}

// Fixed notation with `prec` fraction digits of an already rounded value.
std::string fixedDigits(const Decimal& x, int prec) {
    std::string s;
    if (x.digits.empty() || x.point <= 0)
        s += '0';
    else
        for (int i = 0; i < x.point; ++i) s += digitAt(x, i);
    if (prec > 0) {
        s += '.';
        // A negative point yields the leading zeros: 0.0625 is "625" with point -1, so prec 4
        // reads positions -1 to 2 as 0625. Zero starts at 0, as rounding can clear the digits yet
        // leave an old point.
        int base = x.digits.empty() ? 0 : x.point;
        for (int i = 0; i < prec; ++i) s += digitAt(x, base + i);
    }
    return s;
}

// Scientific notation with `prec` fraction digits of an already rounded value.
std::string sciDigits(const Decimal& x, int prec, bool alt, char letter) {
    std::string s(1, digitAt(x, 0));
    if (prec > 0 || alt) s += '.';
    for (int i = 1; i <= prec; ++i) s += digitAt(x, i);
    return s + exponentText(x.digits.empty() ? 0 : x.point - 1, letter);
}

}  // namespace

namespace detail {

// Takes the double apart into m * 2^e, multiplies that out in limbs of nine decimal digits and
// reads the digits off, so nothing is rounded. Expects a finite value that is not negative.
Decimal exactDecimal(double ad) {
    Decimal r;
    if (ad == 0) return r;
    int exp2 = 0;
    double f = std::frexp(ad, &exp2);
    auto m = static_cast<uint64_t>(std::ldexp(f, 53));
    int e = exp2 - 53;
    while ((m & 1) == 0 && e < 0) m >>= 1, ++e;

    constexpr uint32_t kBase = 1000000000;
    std::vector<uint32_t> big;  // little-endian limbs of kBase
    for (; m; m /= kBase) big.push_back(static_cast<uint32_t>(m % kBase));
    // A limb is below 10^9 and k at most 2^28, so product plus carry fits 64 bits.
    auto mul = [&big](uint32_t k) {
        uint64_t carry = 0;
        for (auto& limb : big) {
            uint64_t t = uint64_t{limb} * k + carry;
            limb = static_cast<uint32_t>(t % kBase);
            carry = t / kBase;
        }
        for (; carry; carry /= kBase) big.push_back(static_cast<uint32_t>(carry % kBase));
    };
    int fracDigits = 0;
    if (e >= 0) {
        for (; e >= 28; e -= 28) mul(1u << 28);
        if (e) mul(1u << e);
    } else {
        // m / 2^k == m * 5^k / 10^k
        fracDigits = -e;
        int k = -e;
        for (; k >= 12; k -= 12) mul(244140625);  // 5^12
        uint32_t p = 1;
        while (k--) p *= 5;
        mul(p);
    }
    std::string s = std::to_string(big.back());
    for (std::size_t i = big.size() - 1; i-- > 0;) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09u", big[i]);
        s += buf;
    }
    // Set before the zeros are cut, because the point counts them. 0.375 is 3 / 2^3, so 3 * 125 =
    // 375 with three fraction digits gives point 0; 100 gives point 3 and digits "1".
    r.point = static_cast<int>(s.size()) - fracDigits;
    s.erase(s.find_last_not_of('0') + 1);
    r.digits = std::move(s);
    return r;
}

// Keeps the first `keep` digits, rounding half to even on the exact value.
void roundDigits(Decimal& x, int keep) {
    int n = static_cast<int>(x.digits.size());
    if (keep >= n) return;
    // The first digit lies at least one place below the last one kept, so the value is under half
    // a unit and becomes zero.
    if (keep < 0) {
        x.digits.clear();
        return;
    }
    char first = x.digits[keep];
    // With no trailing zeros stored, a '5' followed by more digits is above the half. A final '5'
    // is a tie and goes to the even side: 2.5 gives 2, 3.5 gives 4, 0.5 with keep 0 gives 0.
    bool up = first > '5' ||
              (first == '5' && (keep + 1 < n || (keep > 0 && (x.digits[keep - 1] - '0') % 2)));
    x.digits.resize(keep);
    if (up) {
        int i = keep - 1;
        while (i >= 0 && x.digits[i] == '9') x.digits[i--] = '0';
        // The carry passed the first digit, or none were kept: 9.75 to one digit turns into "10"
        // with point 2.
        if (i < 0) {
            x.digits.insert(x.digits.begin(), '1');
            ++x.point;
        } else {
            ++x.digits[i];
        }
    }
    x.digits.erase(x.digits.find_last_not_of('0') + 1);
}

std::string exponentText(int e, char letter) {
    std::string s(1, letter);
    s += e < 0 ? '-' : '+';
    if (std::abs(e) < 10) s += '0';
    s += std::to_string(std::abs(e));
    return s;
}

std::string formatFloat(double v, char type, int prec, bool alt) {
    bool upper = type >= 'A' && type <= 'Z';
    char t = static_cast<char>(upper ? type - 'A' + 'a' : type);
    std::string body;
    bool neg = std::signbit(v);
    if (std::isnan(v)) {
        body = "nan";
        neg = false;
    } else if (std::isinf(v)) {
        body = "inf";
    } else {
        Decimal d = exactDecimal(std::fabs(v));
        if (t == 'f') {
            roundDigits(d, d.point + prec);
            body = fixedDigits(d, prec);
            if (alt && prec == 0) body += '.';
        } else if (t == 'e') {
            roundDigits(d, prec + 1);
            body = sciDigits(d, prec, alt, 'e');
        } else {
            if (prec == 0) prec = 1;
            roundDigits(d, prec);
            // Taken after rounding, since a carry can raise it: 9.75 with prec 1 has exponent 1 by
            // now and comes out as "1e+01", not "10".
            int exp = d.digits.empty() ? 0 : d.point - 1;
            if (exp >= -4 && exp < prec) {
                body = fixedDigits(d, prec - 1 - exp);
                if (alt && body.find('.') == std::string::npos) body += '.';
            } else {
                body = sciDigits(d, prec - 1, alt, 'e');
            }
            if (!alt) {
                // Trailing zeros of the fraction go, and the point with them.
                std::size_t epos = body.find('e');
                std::string mant = body.substr(0, epos);
                std::string rest = epos == std::string::npos ? "" : body.substr(epos);
                // Without a point the zeros belong to the integer, as in "100", and must stay. The
                // exponent was split off first so that "e+10" keeps its zero.
                if (mant.find('.') != std::string::npos) {
                    mant.erase(mant.find_last_not_of('0') + 1);
                    if (mant.back() == '.') mant.pop_back();
                }
                body = mant + rest;
            }
        }
    }
    if (upper) std::transform(body.begin(), body.end(), body.begin(), ::toupper);
    return neg ? "-" + body : body;
}

// Digits of the integer part of |v| (v finite).
std::string truncatedDigits(double v) {
    // Cutting the fraction first means a nonzero value has point 1 or more; the loop then puts
    // back the zeros that the digits leave out.
    Decimal d = exactDecimal(std::trunc(std::fabs(v)));
    if (d.digits.empty()) return "0";
    std::string s;
    for (int i = 0; i < d.point; ++i) s += digitAt(d, i);
    return s;
}

}  // namespace detail

std::string floatRepr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back to the same double;
    // the layout below only rearranges them.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    std::size_t epos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, epos))
        if (c != '.') digits += c;
    std::string_view es = s.substr(epos + 1);
    // The sign is read by hand because from_chars accepts no '+'.
    bool eneg = es.front() == '-';
    es.remove_prefix(1);
    int exp = 0;
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (eneg) exp = -exp;

    int n = static_cast<int>(digits.size());
    // Fixed notation covers exponents -4 to 15: 1e15 is written out in full with ".0", 1e16
    // becomes "1e+16".
    if (exp >= -4 && exp < 16) {
        int decpt = exp + 1;
        // 0.00015 has digits "15" and exponent -4, so decpt is -3 and three zeros follow "0.".
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    return out + exponentText(exp, 'e');
}

}  // namespace qrn::py
