// Helpers shared by the Python-compatible text and number routines; not part of the
// library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/enums.h"
#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::py::detail {

using Kind = Value::Kind;

[[noreturn]] inline void typeError(const std::string& msg) {
    raise(Error::Kind::TypeError, msg);
}
[[noreturn]] inline void valueError(const std::string& msg) {
    raise(Error::Kind::ValueError, msg);
}

// CPython's recursion budget, as seen from a top-level call: deeper nesting raises
// RecursionError instead of exhausting the C++ stack.
constexpr int kReprDepthLimit = 998;
constexpr int kJsonDepthLimit = 995;

// ---- UTF-8 ---------------------------------------------------------------------------------

// Bytes that are no UTF-8 decode to kRawByte + byte (like Python's surrogateescape, but
// kept apart from real surrogates so that they re-encode to the same byte).
constexpr char32_t kRawByte = 0x110000;

std::u32string decodeUtf8(std::string_view s);

inline void encodeUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Code points past Unicode stand for raw bytes kept from invalid UTF-8.
inline void putUtf8(std::string& out, char32_t cp) {
    if (cp >= kRawByte) {
        out += static_cast<char>(cp - kRawByte);
    } else {
        encodeUtf8(out, cp);
    }
}

inline std::string encodeUtf8(const std::u32string& s, std::size_t from = 0,
                              std::size_t count = std::u32string::npos) {
    std::string out;
    std::size_t end = count == std::u32string::npos ? s.size() : std::min(s.size(), from + count);
    for (std::size_t i = from; i < end; ++i) putUtf8(out, s[i]);
    return out;
}

inline void putHex(std::string& out, uint32_t v, int digits) {
    static const char kHex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The backslash escape repr() writes for a code point it does not show: \udcXX for a raw
// byte, else \xXX, \uXXXX or \UXXXXXXXX by size.
inline void putEscape(std::string& out, char32_t c) {
    if (c >= kRawByte) {
        out += "\\udc";
        putHex(out, c - kRawByte, 2);
    } else if (c < 0x100) {
        out += "\\x";
        putHex(out, c, 2);
    } else if (c < 0x10000) {
        out += "\\u";
        putHex(out, c, 4);
    } else {
        out += "\\U";
        putHex(out, c, 8);
    }
}

// str.isprintable() of one code point (a raw byte is not printable).
bool isPrintable(char32_t c);
// Unicode white space above ASCII, as str.isspace() has it.
bool isUnicodeSpace(char32_t c);
// The value of a Unicode decimal digit above ASCII; -1 for any other code point.
int unicodeDigit(char32_t c);
// ascii(): repr with every non-ASCII character escaped.
std::string asciiEscape(std::string_view text);

inline bool isDigit(char32_t c) {
    return c >= '0' && c <= '9';
}

// ---- Kinds of values -----------------------------------------------------------------------

inline bool isIntEnum(const Value& v) {
    return v.isEnum() && v.asEnum().type && v.asEnum().type->base == EnumInfo::Base::IntEnum;
}

// int or a subclass of it (bool, IntEnum members).
inline bool isIntLike(const Value& v) {
    return v.isInt() || v.isBool() || v.kind() == Kind::BigInt || isIntEnum(v);
}

// ---- Exact decimal expansion of doubles ----------------------------------------------------

// value = 0.DIGITS x 10^point; no leading or trailing zeros in digits, "" for zero.
struct Decimal {
    std::string digits;
    int point = 0;
};

Decimal exactDecimal(double ad);
// Keeps the first `keep` digits, rounding half to even on the exact value.
void roundDigits(Decimal& x, int keep);
// "e+05", "E-123": the exponent part of scientific notation.
std::string exponentText(int e, char letter);
// printf-style 'e', 'f' and 'g' (either case) as CPython's float formatting does them.
std::string formatFloat(double v, char type, int prec, bool alt);
// Digits of the integer part of |v| (v finite).
std::string truncatedDigits(double v);
// Parses a validated ASCII float literal (digits, '.', exponent, no '_'), correctly
// rounded; overflow gives inf and underflow zero, as float() does.
double parseFloatLiteral(std::string_view s);

}  // namespace qrn::py::detail
