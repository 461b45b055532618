// The %-operator of text.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/pycompat/internal.h"

namespace qrn::py {

using namespace detail;

namespace {

enum : unsigned { kLeft = 1, kSign = 2, kBlank = 4, kAlt = 8, kZero = 16 };

struct FormatArg {
    unsigned flags = 0;
    // -1 means not given, for width and precision alike; a precision of 0 is a different case.
    int64_t width = -1;
    int64_t prec = -1;
    char32_t ch = 0;
    bool sign = false;  // numeric: the text may carry a sign that padding must respect
};

// Decimal digits (with '-') of an int-like or BigInt value, converted to another base.
std::string toBase(std::string mag, int base) {
    if (base == 10) return mag;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Each pass divides the whole decimal text by base and keeps the remainder as the next lowest
    // digit, so numbers beyond 64 bits work. 255 in base 16 gives quotient 15 with remainder 15,
    // then 0 with remainder 15: ff.
    while (!(mag.size() == 1 && mag[0] == '0')) {
        std::string q;
        int rem = 0;
        for (char c : mag) {
            int cur = rem * 10 + (c - '0');
            if (!q.empty() || cur / base) q += static_cast<char>('0' + cur / base);
            rem = cur % base;
        }
        out += kHex[rem];
        mag = q.empty() ? "0" : q;
    }
    if (out.empty()) out = "0";
    std::reverse(out.begin(), out.end());
    return out;
}

// The text of %d, %i, %u, %o, %x and %X: sign, "0x"/"0o" with '#', precision as zeros.
std::string formatLong(const Value& v, const FormatArg& a) {
    const char t = static_cast<char>(a.ch);
    const bool intOnly = t == 'o' || t == 'x' || t == 'X';
    bool neg = false;
    std::string mag;
    if (v.isFloat() && !intOnly) {
        double d = v.asFloat();
        if (std::isnan(d)) raise(Error::Kind::ValueError, "cannot convert float NaN to integer");
        if (std::isinf(d))
            raise(Error::Kind::OverflowError, "cannot convert float infinity to integer");
        mag = truncatedDigits(d);
        // -0.5 truncates to 0 and must not print a minus.
        neg = d < 0 && mag != "0";
    } else if (v.kind() == Kind::BigInt) {
        std::string_view s = v.asBigInt().digits;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            neg = s[0] == '-';
            s.remove_prefix(1);
        }
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        mag = s.empty() ? "0" : std::string(s);
        if (mag == "0") neg = false;
    } else if (isIntLike(v)) {
        int64_t i = v.isEnum() ? v.asEnum().value : v.asInt();
        neg = i < 0;
        // Negating as unsigned gives INT64_MIN its magnitude 2^63, which int64_t cannot hold.
        mag = std::to_string(neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i));
    } else if (intOnly) {
        typeError(std::string("%") + t + " format: an integer is required, not " + typeName(v));
    } else {
        typeError(std::string("%") + t + " format: a real number is required, not " + typeName(v));
    }
    std::string digits = toBase(mag, t == 'o' ? 8 : intOnly ? 16 : 10);
    std::string out = neg ? "-" : "";
    // When kAlt is set, writeArg counts on exactly these two characters after the sign and skips
    // them to write its own.
    if (intOnly && (a.flags & kAlt)) out += t == 'o' ? "0o" : "0x";
    // Precision counts digits, not sign or prefix: %.5d of -42 gives -00042.
    if (a.prec > static_cast<int64_t>(digits.size()))
        out.append(static_cast<std::size_t>(a.prec) - digits.size(), '0');
    out += digits;
    if (t == 'X') std::transform(out.begin(), out.end(), out.begin(), ::toupper);
    return out;
}

double floatArg(const Value& v) {
    if (v.isNumber() || v.kind() == Kind::BigInt || isIntEnum(v)) return v.asFloat();
    typeError("must be real number, not " + typeName(v));
}

std::string formatChar(const Value& v) {
    std::string out;
    if (v.isStr()) {
        std::u32string s = decodeUtf8(v.asStr());
        if (s.size() != 1) typeError("%c requires int or char");
        putUtf8(out, s[0]);
        return out;
    }
    if (!isIntLike(v)) typeError("%c requires int or char");
    bool inRange = v.kind() != Kind::BigInt;
    // A BigInt is mapped to -1 so that it fails the range test.
    int64_t c = inRange ? (v.isEnum() ? v.asEnum().value : v.asInt()) : -1;
    if (c < 0 || c > 0x10FFFF) raise(Error::Kind::OverflowError, "%c arg not in range(0x110000)");
    putUtf8(out, static_cast<char32_t>(c));
    return out;
}

// Pads and signs one converted argument as CPython does.
void writeArg(std::string& out, FormatArg& a, const std::string& text) {
    std::u32string s = decodeUtf8(text);
    // Width and precision count code points, not bytes, which is why the text is decoded first.
    auto len = static_cast<int64_t>(s.size());
    if ((a.ch == 's' || a.ch == 'r' || a.ch == 'a') && a.prec >= 0 && len > a.prec) len = a.prec;
    // Must be chosen before a.sign is cleared below. Text conversions pad with spaces even under
    // the 0 flag.
    const char32_t fill = a.sign && (a.flags & kZero) ? '0' : ' ';
    std::size_t pindex = 0;
    char32_t signchar = 0;
    if (a.sign) {
        if (len > 0 && (s[0] == '-' || s[0] == '+')) {
            signchar = s[0];
            --len;
            ++pindex;
        } else if (a.flags & kSign) {
            signchar = '+';
        } else if (a.flags & kBlank) {
            signchar = ' ';
        } else {
            // From here on a.sign means that a sign has to be written.
            a.sign = false;
        }
    }
    int64_t width = std::max(a.width, len);
    if (a.sign) {
        // With zero fill the sign goes out before the padding and uses one column: %+06d of 42
        // lowers width from 6 to 5, then adds three zeros, giving +00042.
        if (fill != ' ') putUtf8(out, signchar);
        if (width > len) --width;
    }
    const bool prefix = (a.flags & kAlt) && (a.ch == 'x' || a.ch == 'X' || a.ch == 'o');
    if (prefix) {
        if (fill != ' ') {
            out += '0';
            putUtf8(out, a.ch);
        }
        // The prefix is cut from the text and written separately, at a cost of two columns: %#06x
        // of 255 has len 4 - 2 = 2 and width 6 - 2 = 4, hence 0x00ff.
        pindex += 2;
        len -= 2;
        if (width > len) --width;
        if (width > len) --width;
    }
    if (width > len && !(a.flags & kLeft)) {
        std::string pad;
        putUtf8(pad, fill);
        for (int64_t i = 0; i < width - len; ++i) out += pad;
        // Marks the padding as done, so the last step adds none on the right.
        width = len;
    }
    // With blank fill the sign and prefix follow the padding, next to the digits.
    if (fill == ' ') {
        if (a.sign) putUtf8(out, signchar);
        if (prefix) {
            out += '0';
            putUtf8(out, a.ch);
        }
    }
    out += encodeUtf8(s, pindex, static_cast<std::size_t>(len));
    if (width > len) out.append(static_cast<std::size_t>(width - len), ' ');
}

}  // namespace

// Copies plain text and, for each specification, reads flags, width, precision and type in that
// order. Arguments are used from left to right; each is converted to text here, and writeArg adds
// sign and padding.
std::string percentFormat(std::string_view fmt, const std::vector<Value>& args) {
    const std::u32string f = decodeUtf8(fmt);
    const std::size_t n = f.size();
    std::size_t pos = 0, argIndex = 0;
    std::string out;
    auto nextArg = [&]() -> const Value& {
        if (argIndex >= args.size()) typeError("not enough arguments for format string");
        return args[argIndex++];
    };
    // Text that ends inside a specification, such as a lone % at the end, fails here.
    auto read = [&](char32_t& c) {
        if (pos >= n) valueError("incomplete format");
        c = f[pos++];
    };
    // Expects the first digit in c and leaves the first character after the number there. The
    // limit is tested before multiplying, so value stays within INT_MAX.
    auto readNumber = [&](char32_t& c, int64_t& value, const char* tooBig) {
        value = c - '0';
        for (read(c); isDigit(c); read(c)) {
            if (value > (INT_MAX - static_cast<int64_t>(c - '0')) / 10) valueError(tooBig);
            value = value * 10 + (c - '0');
        }
    };
    auto starArg = [&]() {
        const Value& v = nextArg();
        if (!isIntLike(v)) typeError("* wants int");
        int64_t i = v.kind() == Kind::BigInt ? INT64_MAX
                    : v.isEnum()             ? v.asEnum().value
                                             : v.asInt();
        // The lower bound is -INT_MAX, so a negative width can be negated and still fit an int.
        if (i > INT_MAX || i < -INT_MAX)
            raise(Error::Kind::OverflowError, "Python int too large to convert to C int");
        return i;
    };

    while (pos < n) {
        if (f[pos] != '%') {
            putUtf8(out, f[pos++]);
            continue;
        }
        ++pos;
        FormatArg a;
        char32_t c = 0;
        read(c);
        if (c == '%') {
            out += '%';
            continue;
        }
        if (c == '(') typeError("format requires a mapping");
        // Flags may come in any order and repeat. A 0 here is a flag, so a width starts with
        // another digit.
        for (;; read(c)) {
            if (c == '-')
                a.flags |= kLeft;
            else if (c == '+')
                a.flags |= kSign;
            else if (c == ' ')
                a.flags |= kBlank;
            else if (c == '#')
                a.flags |= kAlt;
            else if (c == '0')
                a.flags |= kZero;
            else
                break;
        }
        if (c == '*') {
            a.width = starArg();
            if (a.width < 0) {
                a.flags |= kLeft;
                a.width = -a.width;
            }
            read(c);
        } else if (isDigit(c)) {
            readNumber(c, a.width, "width too big");
        }
        if (c == '.') {
            // A point without a number means precision 0; a negative * precision counts as 0 too.
            a.prec = 0;
            read(c);
            if (c == '*') {
                a.prec = std::max<int64_t>(starArg(), 0);
                read(c);
            } else if (isDigit(c)) {
                readNumber(c, a.prec, "precision too big");
            }
        }
        // One C length letter is accepted and has no effect.
        if (c == 'h' || c == 'l' || c == 'L') read(c);
        a.ch = c;

        // Taken after any * arguments and before the type is looked at, so %y without an argument
        // reports the missing argument first.
        const Value& v = nextArg();
        std::string text;
        switch (c) {
            case 's':
                text = str(v);
                break;
            case 'r':
                text = repr(v);
                break;
            case 'a':
                text = asciiEscape(repr(v));
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                text = formatLong(v, a);
                // Tells writeArg that the text is a number, so sign handling and zero fill apply.
                a.sign = true;
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
                text = formatFloat(floatArg(v), static_cast<char>(c),
                                   a.prec < 0 ? 6 : static_cast<int>(a.prec), a.flags & kAlt);
                a.sign = true;
                break;
            case 'c':
                text = formatChar(v);
                break;
            default: {
                std::string msg = "unsupported format character '";
                msg += c >= 31 && c <= 126 ? static_cast<char>(c) : '?';
                char hex[48];
                std::snprintf(hex, sizeof hex, "' (0x%x) at index ", static_cast<unsigned>(c));
                // pos already stands behind the type character, so pos - 1 is its index, in code
                // points.
                valueError(msg + hex + std::to_string(pos - 1));
            }
        }
        writeArg(out, a, text);
    }
    // Surplus arguments are an error, which shows only once the whole format has been read.
    if (argIndex < args.size()) typeError("not all arguments converted during string formatting");
    return out;
}

}  // namespace qrn::py
