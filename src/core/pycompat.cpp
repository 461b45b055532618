/*
 * Reproduces CPython's text and number behaviour on the core's Value type: repr and str, rounding
 * and floor arithmetic, number parsing, %-formatting, JSON in both directions and UTF-8 checks.
 * Formatting and JSON decode UTF-8 to code points first, so widths, quotes and error positions
 * count characters, and encode again on output. Floats that need a set number of digits go through
 * an exact decimal expansion that is rounded once. Errors are raised as Error kinds with Python's
 * message texts. Cycle and depth tracking lives in an object made for one call, so nothing mutable
 * is shared between calls.
 */
#include "core/pycompat.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>

#include "core/enums.h"
#include "core/errors.h"

namespace qrn::py {

namespace {

using Kind = Value::Kind;

// Being [[noreturn]], this lets functions such as floatArg and pyLess end in the call without a
// return statement.
[[noreturn]] void typeError(const std::string& msg) {
    raise(Error::Kind::TypeError, msg);
}
[[noreturn]] void valueError(const std::string& msg) {
    raise(Error::Kind::ValueError, msg);
}

// CPython's recursion budget, as seen from a top-level call: deeper nesting raises
// RecursionError instead of exhausting the C++ stack.
constexpr int kReprDepthLimit = 998;
// Shared by both JSON directions: the writer counts open containers and the reader counts nested
// ones, so 995 levels pass and the 996th raises.
constexpr int kJsonDepthLimit = 995;

// ---- UTF-8 ---------------------------------------------------------------------------------

// Bytes that are no UTF-8 decode to kRawByte + byte (like Python's surrogateescape, but
// kept apart from real surrogates so that they re-encode to the same byte).
constexpr char32_t kRawByte = 0x110000;

// Each valid sequence becomes one code point. A bad one yields just its first byte as kRawByte +
// byte, and decoding resumes at the very next byte, so no input fails and putUtf8 can restore the
// same bytes. C3 A9 gives U+00E9, while a lone C3 before 'A' gives 0x1100C3 and then 'A'.
std::u32string decodeUtf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // len stays 0 for bytes that cannot lead a sequence (80 to C1, F5 to FF). min is the
        // smallest code point that needs this length; it catches overlong forms such as E0 80 80,
        // which decodes to 0 where at least 0x800 is due.
        std::size_t len = 0;
        char32_t cp = 0, min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // The length test has to come before the loop, which reads s[i + k] without a check of its
        // own. A sequence cut off at the end of the text therefore turns into raw bytes.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        // Surrogates are accepted: lone ones from JSON escapes are stored that way.
        if (ok && (cp < min || cp > 0x10FFFF)) ok = false;
        if (!ok) {
            out.push_back(kRawByte + c);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Splits the code point into groups of six bits behind a lead byte that shows the length: U+20AC
// becomes E2 82 AC. Nothing is validated, so a surrogate gets its three-byte form. Callers that
// may hold raw-byte values must use putUtf8 instead.
void encodeUtf8(std::string& out, char32_t cp) {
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
void putUtf8(std::string& out, char32_t cp) {
    // Undoes the mapping of decodeUtf8: 0x1100C3 becomes the single byte C3 again.
    if (cp >= kRawByte) {
        out += static_cast<char>(cp - kRawByte);
    } else {
        encodeUtf8(out, cp);
    }
}

// Encodes a slice counted in code points, not bytes. The end is clamped to the size of s, and a
// start past the end gives an empty string.
std::string encodeUtf8(const std::u32string& s, std::size_t from = 0,
                       std::size_t count = std::u32string::npos) {
    std::string out;
    std::size_t end = count == std::u32string::npos ? s.size() : std::min(s.size(), from + count);
    for (std::size_t i = from; i < end; ++i) putUtf8(out, s[i]);
    return out;
}

// Writes exactly `digits` lower-case hex digits with leading zeros, and drops higher bits that do
// not fit: 0xE9 with 4 digits adds 00e9.
void putHex(std::string& out, uint32_t v, int digits) {
    static const char kHex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Ranges of code points above ASCII that str.isprintable() rejects in CPython 3.11
// (Unicode 14.0: categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than the space),
// generated from unicodedata.
constexpr char32_t kNonPrintable[][2] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x378, 0x379},     {0x380, 0x383},
    {0x38B, 0x38B},     {0x38D, 0x38D},     {0x3A2, 0x3A2},     {0x530, 0x530},
    {0x557, 0x558},     {0x58B, 0x58C},     {0x590, 0x590},     {0x5C8, 0x5CF},
    {0x5EB, 0x5EE},     {0x5F5, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70E, 0x70F},     {0x74B, 0x74C},     {0x7B2, 0x7BF},     {0x7FB, 0x7FC},
    {0x82E, 0x82F},     {0x83F, 0x83F},     {0x85C, 0x85D},     {0x85F, 0x85F},
    {0x86B, 0x86F},     {0x88F, 0x897},     {0x8E2, 0x8E2},     {0x984, 0x984},
    {0x98D, 0x98E},     {0x991, 0x992},     {0x9A9, 0x9A9},     {0x9B1, 0x9B1},
    {0x9B3, 0x9B5},     {0x9BA, 0x9BB},     {0x9C5, 0x9C6},     {0x9C9, 0x9CA},
    {0x9CF, 0x9D6},     {0x9D8, 0x9DB},     {0x9DE, 0x9DE},     {0x9E4, 0x9E5},
    {0x9FF, 0xA00},     {0xA04, 0xA04},     {0xA0B, 0xA0E},     {0xA11, 0xA12},
    {0xA29, 0xA29},     {0xA31, 0xA31},     {0xA34, 0xA34},     {0xA37, 0xA37},
    {0xA3A, 0xA3B},     {0xA3D, 0xA3D},     {0xA43, 0xA46},     {0xA49, 0xA4A},
    {0xA4E, 0xA50},     {0xA52, 0xA58},     {0xA5D, 0xA5D},     {0xA5F, 0xA65},
    {0xA77, 0xA80},     {0xA84, 0xA84},     {0xA8E, 0xA8E},     {0xA92, 0xA92},
    {0xAA9, 0xAA9},     {0xAB1, 0xAB1},     {0xAB4, 0xAB4},     {0xABA, 0xABB},
    {0xAC6, 0xAC6},     {0xACA, 0xACA},     {0xACE, 0xACF},     {0xAD1, 0xADF},
    {0xAE4, 0xAE5},     {0xAF2, 0xAF8},     {0xB00, 0xB00},     {0xB04, 0xB04},
    {0xB0D, 0xB0E},     {0xB11, 0xB12},     {0xB29, 0xB29},     {0xB31, 0xB31},
    {0xB34, 0xB34},     {0xB3A, 0xB3B},     {0xB45, 0xB46},     {0xB49, 0xB4A},
    {0xB4E, 0xB54},     {0xB58, 0xB5B},     {0xB5E, 0xB5E},     {0xB64, 0xB65},
    {0xB78, 0xB81},     {0xB84, 0xB84},     {0xB8B, 0xB8D},     {0xB91, 0xB91},
    {0xB96, 0xB98},     {0xB9B, 0xB9B},     {0xB9D, 0xB9D},     {0xBA0, 0xBA2},
    {0xBA5, 0xBA7},     {0xBAB, 0xBAD},     {0xBBA, 0xBBD},     {0xBC3, 0xBC5},
    {0xBC9, 0xBC9},     {0xBCE, 0xBCF},     {0xBD1, 0xBD6},     {0xBD8, 0xBE5},
    {0xBFB, 0xBFF},     {0xC0D, 0xC0D},     {0xC11, 0xC11},     {0xC29, 0xC29},
    {0xC3A, 0xC3B},     {0xC45, 0xC45},     {0xC49, 0xC49},     {0xC4E, 0xC54},
    {0xC57, 0xC57},     {0xC5B, 0xC5C},     {0xC5E, 0xC5F},     {0xC64, 0xC65},
    {0xC70, 0xC76},     {0xC8D, 0xC8D},     {0xC91, 0xC91},     {0xCA9, 0xCA9},
    {0xCB4, 0xCB4},     {0xCBA, 0xCBB},     {0xCC5, 0xCC5},     {0xCC9, 0xCC9},
    {0xCCE, 0xCD4},     {0xCD7, 0xCDC},     {0xCDF, 0xCDF},     {0xCE4, 0xCE5},
    {0xCF0, 0xCF0},     {0xCF3, 0xCFF},     {0xD0D, 0xD0D},     {0xD11, 0xD11},
    {0xD45, 0xD45},     {0xD49, 0xD49},     {0xD50, 0xD53},     {0xD64, 0xD65},
    {0xD80, 0xD80},     {0xD84, 0xD84},     {0xD97, 0xD99},     {0xDB2, 0xDB2},
    {0xDBC, 0xDBC},     {0xDBE, 0xDBF},     {0xDC7, 0xDC9},     {0xDCB, 0xDCE},
    {0xDD5, 0xDD5},     {0xDD7, 0xDD7},     {0xDE0, 0xDE5},     {0xDF0, 0xDF1},
    {0xDF5, 0xE00},     {0xE3B, 0xE3E},     {0xE5C, 0xE80},     {0xE83, 0xE83},
    {0xE85, 0xE85},     {0xE8B, 0xE8B},     {0xEA4, 0xEA4},     {0xEA6, 0xEA6},
    {0xEBE, 0xEBF},     {0xEC5, 0xEC5},     {0xEC7, 0xEC7},     {0xECE, 0xECF},
    {0xEDA, 0xEDB},     {0xEE0, 0xEFF},     {0xF48, 0xF48},     {0xF6D, 0xF70},
    {0xF98, 0xF98},     {0xFBD, 0xFBD},     {0xFCD, 0xFCD},     {0xFDB, 0xFFF},
    {0x10C6, 0x10C6},   {0x10C8, 0x10CC},   {0x10CE, 0x10CF},   {0x1249, 0x1249},
    {0x124E, 0x124F},   {0x1257, 0x1257},   {0x1259, 0x1259},   {0x125E, 0x125F},
    {0x1289, 0x1289},   {0x128E, 0x128F},   {0x12B1, 0x12B1},   {0x12B6, 0x12B7},
    {0x12BF, 0x12BF},   {0x12C1, 0x12C1},   {0x12C6, 0x12C7},   {0x12D7, 0x12D7},
    {0x1311, 0x1311},   {0x1316, 0x1317},   {0x135B, 0x135C},   {0x137D, 0x137F},
    {0x139A, 0x139F},   {0x13F6, 0x13F7},   {0x13FE, 0x13FF},   {0x1680, 0x1680},
    {0x169D, 0x169F},   {0x16F9, 0x16FF},   {0x1716, 0x171E},   {0x1737, 0x173F},
    {0x1754, 0x175F},   {0x176D, 0x176D},   {0x1771, 0x1771},   {0x1774, 0x177F},
    {0x17DE, 0x17DF},   {0x17EA, 0x17EF},   {0x17FA, 0x17FF},   {0x180E, 0x180E},
    {0x181A, 0x181F},   {0x1879, 0x187F},   {0x18AB, 0x18AF},   {0x18F6, 0x18FF},
    {0x191F, 0x191F},   {0x192C, 0x192F},   {0x193C, 0x193F},   {0x1941, 0x1943},
    {0x196E, 0x196F},   {0x1975, 0x197F},   {0x19AC, 0x19AF},   {0x19CA, 0x19CF},
    {0x19DB, 0x19DD},   {0x1A1C, 0x1A1D},   {0x1A5F, 0x1A5F},   {0x1A7D, 0x1A7E},
    {0x1A8A, 0x1A8F},   {0x1A9A, 0x1A9F},   {0x1AAE, 0x1AAF},   {0x1ACF, 0x1AFF},
    {0x1B4D, 0x1B4F},   {0x1B7F, 0x1B7F},   {0x1BF4, 0x1BFB},   {0x1C38, 0x1C3A},
    {0x1C4A, 0x1C4C},   {0x1C89, 0x1C8F},   {0x1CBB, 0x1CBC},   {0x1CC8, 0x1CCF},
    {0x1CFB, 0x1CFF},   {0x1F16, 0x1F17},   {0x1F1E, 0x1F1F},   {0x1F46, 0x1F47},
    {0x1F4E, 0x1F4F},   {0x1F58, 0x1F58},   {0x1F5A, 0x1F5A},   {0x1F5C, 0x1F5C},
    {0x1F5E, 0x1F5E},   {0x1F7E, 0x1F7F},   {0x1FB5, 0x1FB5},   {0x1FC5, 0x1FC5},
    {0x1FD4, 0x1FD5},   {0x1FDC, 0x1FDC},   {0x1FF0, 0x1FF1},   {0x1FF5, 0x1FF5},
    {0x1FFF, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x2072, 0x2073},
    {0x208F, 0x208F},   {0x209D, 0x209F},   {0x20C1, 0x20CF},   {0x20F1, 0x20FF},
    {0x218C, 0x218F},   {0x2427, 0x243F},   {0x244B, 0x245F},   {0x2B74, 0x2B75},
    {0x2B96, 0x2B96},   {0x2CF4, 0x2CF8},   {0x2D26, 0x2D26},   {0x2D28, 0x2D2C},
    {0x2D2E, 0x2D2F},   {0x2D68, 0x2D6E},   {0x2D71, 0x2D7E},   {0x2D97, 0x2D9F},
    {0x2DA7, 0x2DA7},   {0x2DAF, 0x2DAF},   {0x2DB7, 0x2DB7},   {0x2DBF, 0x2DBF},
    {0x2DC7, 0x2DC7},   {0x2DCF, 0x2DCF},   {0x2DD7, 0x2DD7},   {0x2DDF, 0x2DDF},
    {0x2E5E, 0x2E7F},   {0x2E9A, 0x2E9A},   {0x2EF4, 0x2EFF},   {0x2FD6, 0x2FEF},
    {0x2FFC, 0x3000},   {0x3040, 0x3040},   {0x3097, 0x3098},   {0x3100, 0x3104},
    {0x3130, 0x3130},   {0x318F, 0x318F},   {0x31E4, 0x31EF},   {0x321F, 0x321F},
    {0xA48D, 0xA48F},   {0xA4C7, 0xA4CF},   {0xA62C, 0xA63F},   {0xA6F8, 0xA6FF},
    {0xA7CB, 0xA7CF},   {0xA7D2, 0xA7D2},   {0xA7D4, 0xA7D4},   {0xA7DA, 0xA7F1},
    {0xA82D, 0xA82F},   {0xA83A, 0xA83F},   {0xA878, 0xA87F},   {0xA8C6, 0xA8CD},
    {0xA8DA, 0xA8DF},   {0xA954, 0xA95E},   {0xA97D, 0xA97F},   {0xA9CE, 0xA9CE},
    {0xA9DA, 0xA9DD},   {0xA9FF, 0xA9FF},   {0xAA37, 0xAA3F},   {0xAA4E, 0xAA4F},
    {0xAA5A, 0xAA5B},   {0xAAC3, 0xAADA},   {0xAAF7, 0xAB00},   {0xAB07, 0xAB08},
    {0xAB0F, 0xAB10},   {0xAB17, 0xAB1F},   {0xAB27, 0xAB27},   {0xAB2F, 0xAB2F},
    {0xAB6C, 0xAB6F},   {0xABEE, 0xABEF},   {0xABFA, 0xABFF},   {0xD7A4, 0xD7AF},
    {0xD7C7, 0xD7CA},   {0xD7FC, 0xF8FF},   {0xFA6E, 0xFA6F},   {0xFADA, 0xFAFF},
    {0xFB07, 0xFB12},   {0xFB18, 0xFB1C},   {0xFB37, 0xFB37},   {0xFB3D, 0xFB3D},
    {0xFB3F, 0xFB3F},   {0xFB42, 0xFB42},   {0xFB45, 0xFB45},   {0xFBC3, 0xFBD2},
    {0xFD90, 0xFD91},   {0xFDC8, 0xFDCE},   {0xFDD0, 0xFDEF},   {0xFE1A, 0xFE1F},
    {0xFE53, 0xFE53},   {0xFE67, 0xFE67},   {0xFE6C, 0xFE6F},   {0xFE75, 0xFE75},
    {0xFEFD, 0xFF00},   {0xFFBF, 0xFFC1},   {0xFFC8, 0xFFC9},   {0xFFD0, 0xFFD1},
    {0xFFD8, 0xFFD9},   {0xFFDD, 0xFFDF},   {0xFFE7, 0xFFE7},   {0xFFEF, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x1000C, 0x1000C}, {0x10027, 0x10027}, {0x1003B, 0x1003B},
    {0x1003E, 0x1003E}, {0x1004E, 0x1004F}, {0x1005E, 0x1007F}, {0x100FB, 0x100FF},
    {0x10103, 0x10106}, {0x10134, 0x10136}, {0x1018F, 0x1018F}, {0x1019D, 0x1019F},
    {0x101A1, 0x101CF}, {0x101FE, 0x1027F}, {0x1029D, 0x1029F}, {0x102D1, 0x102DF},
    {0x102FC, 0x102FF}, {0x10324, 0x1032C}, {0x1034B, 0x1034F}, {0x1037B, 0x1037F},
    {0x1039E, 0x1039E}, {0x103C4, 0x103C7}, {0x103D6, 0x103FF}, {0x1049E, 0x1049F},
    {0x104AA, 0x104AF}, {0x104D4, 0x104D7}, {0x104FC, 0x104FF}, {0x10528, 0x1052F},
    {0x10564, 0x1056E}, {0x1057B, 0x1057B}, {0x1058B, 0x1058B}, {0x10593, 0x10593},
    {0x10596, 0x10596}, {0x105A2, 0x105A2}, {0x105B2, 0x105B2}, {0x105BA, 0x105BA},
    {0x105BD, 0x105FF}, {0x10737, 0x1073F}, {0x10756, 0x1075F}, {0x10768, 0x1077F},
    {0x10786, 0x10786}, {0x107B1, 0x107B1}, {0x107BB, 0x107FF}, {0x10806, 0x10807},
    {0x10809, 0x10809}, {0x10836, 0x10836}, {0x10839, 0x1083B}, {0x1083D, 0x1083E},
    {0x10856, 0x10856}, {0x1089F, 0x108A6}, {0x108B0, 0x108DF}, {0x108F3, 0x108F3},
    {0x108F6, 0x108FA}, {0x1091C, 0x1091E}, {0x1093A, 0x1093E}, {0x10940, 0x1097F},
    {0x109B8, 0x109BB}, {0x109D0, 0x109D1}, {0x10A04, 0x10A04}, {0x10A07, 0x10A0B},
    {0x10A14, 0x10A14}, {0x10A18, 0x10A18}, {0x10A36, 0x10A37}, {0x10A3B, 0x10A3E},
    {0x10A49, 0x10A4F}, {0x10A59, 0x10A5F}, {0x10AA0, 0x10ABF}, {0x10AE7, 0x10AEA},
    {0x10AF7, 0x10AFF}, {0x10B36, 0x10B38}, {0x10B56, 0x10B57}, {0x10B73, 0x10B77},
    {0x10B92, 0x10B98}, {0x10B9D, 0x10BA8}, {0x10BB0, 0x10BFF}, {0x10C49, 0x10C7F},
    {0x10CB3, 0x10CBF}, {0x10CF3, 0x10CF9}, {0x10D28, 0x10D2F}, {0x10D3A, 0x10E5F},
    {0x10E7F, 0x10E7F}, {0x10EAA, 0x10EAA}, {0x10EAE, 0x10EAF}, {0x10EB2, 0x10EFF},
    {0x10F28, 0x10F2F}, {0x10F5A, 0x10F6F}, {0x10F8A, 0x10FAF}, {0x10FCC, 0x10FDF},
    {0x10FF7, 0x10FFF}, {0x1104E, 0x11051}, {0x11076, 0x1107E}, {0x110BD, 0x110BD},
    {0x110C3, 0x110CF}, {0x110E9, 0x110EF}, {0x110FA, 0x110FF}, {0x11135, 0x11135},
    {0x11148, 0x1114F}, {0x11177, 0x1117F}, {0x111E0, 0x111E0}, {0x111F5, 0x111FF},
    {0x11212, 0x11212}, {0x1123F, 0x1127F}, {0x11287, 0x11287}, {0x11289, 0x11289},
    {0x1128E, 0x1128E}, {0x1129E, 0x1129E}, {0x112AA, 0x112AF}, {0x112EB, 0x112EF},
    {0x112FA, 0x112FF}, {0x11304, 0x11304}, {0x1130D, 0x1130E}, {0x11311, 0x11312},
    {0x11329, 0x11329}, {0x11331, 0x11331}, {0x11334, 0x11334}, {0x1133A, 0x1133A},
    {0x11345, 0x11346}, {0x11349, 0x1134A}, {0x1134E, 0x1134F}, {0x11351, 0x11356},
    {0x11358, 0x1135C}, {0x11364, 0x11365}, {0x1136D, 0x1136F}, {0x11375, 0x113FF},
    {0x1145C, 0x1145C}, {0x11462, 0x1147F}, {0x114C8, 0x114CF}, {0x114DA, 0x1157F},
    {0x115B6, 0x115B7}, {0x115DE, 0x115FF}, {0x11645, 0x1164F}, {0x1165A, 0x1165F},
    {0x1166D, 0x1167F}, {0x116BA, 0x116BF}, {0x116CA, 0x116FF}, {0x1171B, 0x1171C},
    {0x1172C, 0x1172F}, {0x11747, 0x117FF}, {0x1183C, 0x1189F}, {0x118F3, 0x118FE},
    {0x11907, 0x11908}, {0x1190A, 0x1190B}, {0x11914, 0x11914}, {0x11917, 0x11917},
    {0x11936, 0x11936}, {0x11939, 0x1193A}, {0x11947, 0x1194F}, {0x1195A, 0x1199F},
    {0x119A8, 0x119A9}, {0x119D8, 0x119D9}, {0x119E5, 0x119FF}, {0x11A48, 0x11A4F},
    {0x11AA3, 0x11AAF}, {0x11AF9, 0x11BFF}, {0x11C09, 0x11C09}, {0x11C37, 0x11C37},
    {0x11C46, 0x11C4F}, {0x11C6D, 0x11C6F}, {0x11C90, 0x11C91}, {0x11CA8, 0x11CA8},
    {0x11CB7, 0x11CFF}, {0x11D07, 0x11D07}, {0x11D0A, 0x11D0A}, {0x11D37, 0x11D39},
    {0x11D3B, 0x11D3B}, {0x11D3E, 0x11D3E}, {0x11D48, 0x11D4F}, {0x11D5A, 0x11D5F},
    {0x11D66, 0x11D66}, {0x11D69, 0x11D69}, {0x11D8F, 0x11D8F}, {0x11D92, 0x11D92},
    {0x11D99, 0x11D9F}, {0x11DAA, 0x11EDF}, {0x11EF9, 0x11FAF}, {0x11FB1, 0x11FBF},
    {0x11FF2, 0x11FFE}, {0x1239A, 0x123FF}, {0x1246F, 0x1246F}, {0x12475, 0x1247F},
    {0x12544, 0x12F8F}, {0x12FF3, 0x12FFF}, {0x1342F, 0x143FF}, {0x14647, 0x167FF},
    {0x16A39, 0x16A3F}, {0x16A5F, 0x16A5F}, {0x16A6A, 0x16A6D}, {0x16ABF, 0x16ABF},
    {0x16ACA, 0x16ACF}, {0x16AEE, 0x16AEF}, {0x16AF6, 0x16AFF}, {0x16B46, 0x16B4F},
    {0x16B5A, 0x16B5A}, {0x16B62, 0x16B62}, {0x16B78, 0x16B7C}, {0x16B90, 0x16E3F},
    {0x16E9B, 0x16EFF}, {0x16F4B, 0x16F4E}, {0x16F88, 0x16F8E}, {0x16FA0, 0x16FDF},
    {0x16FE5, 0x16FEF}, {0x16FF2, 0x16FFF}, {0x187F8, 0x187FF}, {0x18CD6, 0x18CFF},
    {0x18D09, 0x1AFEF}, {0x1AFF4, 0x1AFF4}, {0x1AFFC, 0x1AFFC}, {0x1AFFF, 0x1AFFF},
    {0x1B123, 0x1B14F}, {0x1B153, 0x1B163}, {0x1B168, 0x1B16F}, {0x1B2FC, 0x1BBFF},
    {0x1BC6B, 0x1BC6F}, {0x1BC7D, 0x1BC7F}, {0x1BC89, 0x1BC8F}, {0x1BC9A, 0x1BC9B},
    {0x1BCA0, 0x1CEFF}, {0x1CF2E, 0x1CF2F}, {0x1CF47, 0x1CF4F}, {0x1CFC4, 0x1CFFF},
    {0x1D0F6, 0x1D0FF}, {0x1D127, 0x1D128}, {0x1D173, 0x1D17A}, {0x1D1EB, 0x1D1FF},
    {0x1D246, 0x1D2DF}, {0x1D2F4, 0x1D2FF}, {0x1D357, 0x1D35F}, {0x1D379, 0x1D3FF},
    {0x1D455, 0x1D455}, {0x1D49D, 0x1D49D}, {0x1D4A0, 0x1D4A1}, {0x1D4A3, 0x1D4A4},
    {0x1D4A7, 0x1D4A8}, {0x1D4AD, 0x1D4AD}, {0x1D4BA, 0x1D4BA}, {0x1D4BC, 0x1D4BC},
    {0x1D4C4, 0x1D4C4}, {0x1D506, 0x1D506}, {0x1D50B, 0x1D50C}, {0x1D515, 0x1D515},
    {0x1D51D, 0x1D51D}, {0x1D53A, 0x1D53A}, {0x1D53F, 0x1D53F}, {0x1D545, 0x1D545},
    {0x1D547, 0x1D549}, {0x1D551, 0x1D551}, {0x1D6A6, 0x1D6A7}, {0x1D7CC, 0x1D7CD},
    {0x1DA8C, 0x1DA9A}, {0x1DAA0, 0x1DAA0}, {0x1DAB0, 0x1DEFF}, {0x1DF1F, 0x1DFFF},
    {0x1E007, 0x1E007}, {0x1E019, 0x1E01A}, {0x1E022, 0x1E022}, {0x1E025, 0x1E025},
    {0x1E02B, 0x1E0FF}, {0x1E12D, 0x1E12F}, {0x1E13E, 0x1E13F}, {0x1E14A, 0x1E14D},
    {0x1E150, 0x1E28F}, {0x1E2AF, 0x1E2BF}, {0x1E2FA, 0x1E2FE}, {0x1E300, 0x1E7DF},
    {0x1E7E7, 0x1E7E7}, {0x1E7EC, 0x1E7EC}, {0x1E7EF, 0x1E7EF}, {0x1E7FF, 0x1E7FF},
    {0x1E8C5, 0x1E8C6}, {0x1E8D7, 0x1E8FF}, {0x1E94C, 0x1E94F}, {0x1E95A, 0x1E95D},
    {0x1E960, 0x1EC70}, {0x1ECB5, 0x1ED00}, {0x1ED3E, 0x1EDFF}, {0x1EE04, 0x1EE04},
    {0x1EE20, 0x1EE20}, {0x1EE23, 0x1EE23}, {0x1EE25, 0x1EE26}, {0x1EE28, 0x1EE28},
    {0x1EE33, 0x1EE33}, {0x1EE38, 0x1EE38}, {0x1EE3A, 0x1EE3A}, {0x1EE3C, 0x1EE41},
    {0x1EE43, 0x1EE46}, {0x1EE48, 0x1EE48}, {0x1EE4A, 0x1EE4A}, {0x1EE4C, 0x1EE4C},
    {0x1EE50, 0x1EE50}, {0x1EE53, 0x1EE53}, {0x1EE55, 0x1EE56}, {0x1EE58, 0x1EE58},
    {0x1EE5A, 0x1EE5A}, {0x1EE5C, 0x1EE5C}, {0x1EE5E, 0x1EE5E}, {0x1EE60, 0x1EE60},
    {0x1EE63, 0x1EE63}, {0x1EE65, 0x1EE66}, {0x1EE6B, 0x1EE6B}, {0x1EE73, 0x1EE73},
    {0x1EE78, 0x1EE78}, {0x1EE7D, 0x1EE7D}, {0x1EE7F, 0x1EE7F}, {0x1EE8A, 0x1EE8A},
    {0x1EE9C, 0x1EEA0}, {0x1EEA4, 0x1EEA4}, {0x1EEAA, 0x1EEAA}, {0x1EEBC, 0x1EEEF},
    {0x1EEF2, 0x1EFFF}, {0x1F02C, 0x1F02F}, {0x1F094, 0x1F09F}, {0x1F0AF, 0x1F0B0},
    {0x1F0C0, 0x1F0C0}, {0x1F0D0, 0x1F0D0}, {0x1F0F6, 0x1F0FF}, {0x1F1AE, 0x1F1E5},
    {0x1F203, 0x1F20F}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F24F}, {0x1F252, 0x1F25F},
    {0x1F266, 0x1F2FF}, {0x1F6D8, 0x1F6DC}, {0x1F6ED, 0x1F6EF}, {0x1F6FD, 0x1F6FF},
    {0x1F774, 0x1F77F}, {0x1F7D9, 0x1F7DF}, {0x1F7EC, 0x1F7EF}, {0x1F7F1, 0x1F7FF},
    {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F},
    {0x1F8AE, 0x1F8AF}, {0x1F8B2, 0x1F8FF}, {0x1FA54, 0x1FA5F}, {0x1FA6E, 0x1FA6F},
    {0x1FA75, 0x1FA77}, {0x1FA7D, 0x1FA7F}, {0x1FA87, 0x1FA8F}, {0x1FAAD, 0x1FAAF},
    {0x1FABB, 0x1FABF}, {0x1FAC6, 0x1FACF}, {0x1FADA, 0x1FADF}, {0x1FAE8, 0x1FAEF},
    {0x1FAF7, 0x1FAFF}, {0x1FB93, 0x1FB93}, {0x1FBCB, 0x1FBEF}, {0x1FBFA, 0x1FFFF},
    {0x2A6E0, 0x2A6FF}, {0x2B739, 0x2B73F}, {0x2B81E, 0x2B81F}, {0x2CEA2, 0x2CEAF},
    {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF}, {0x3134B, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// ASCII is answered without the table. Above it, a binary search over the range ends finds the one
// range that could hold c, so the table must stay sorted and free of overlaps. For U+00E9 that
// range is 0x378 to 0x379, which starts after it, so the character is printable; U+00AD falls
// inside its own range and is not.
bool isPrintable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    // Raw-byte values lie past the last range of the table, so without this test they would count
    // as printable.
    if (c >= kRawByte) return false;
    // First range that ends at or after c.
    const auto* r =
        std::lower_bound(std::begin(kNonPrintable), std::end(kNonPrintable), c,
                         [](const char32_t(&range)[2], char32_t v) { return range[1] < v; });
    return r == std::end(kNonPrintable) || c < (*r)[0];
}

// Zero of each run of Unicode decimal digits (category Nd) above ASCII.
constexpr char32_t kDigitZeros[] = {
    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,
    0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
    0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
    0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
    0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC,
    0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// Returns 0 to 9, or -1 when c is in none of the runs. Each zero is followed by its nine other
// digits in order, so a subtraction is enough: U+0663 lies in the run from 0x660 and gives 3.
// ASCII digits are not listed; numberText copies them before it asks.
int unicodeDigit(char32_t c) {
    for (char32_t z : kDigitZeros)
        if (c >= z && c < z + 10) return static_cast<int>(c - z);
    return -1;
}

// Covers only white space above ASCII. The callers add their own ASCII part, and those parts
// differ; see isAsciiSpace and isSpace.
bool isUnicodeSpace(char32_t c) {
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// What int() and float() do before parsing: non-ASCII white space becomes ' ', non-ASCII
// decimal digits become ASCII ones; anything else non-ASCII makes the text invalid.
std::optional<std::string> numberText(std::string_view text) {
    // ASCII text needs no mapping and skips the decoding below; the parser judges its characters
    // later.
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
            // Raw bytes from invalid UTF-8 end here too, being neither space nor digit. One such
            // character refuses the whole text.
            return std::nullopt;
        }
    }
    return out;
}

bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The result is a view into the caller's buffer, which must outlive it; parseInt and parseFloat
// keep `prepared` alive for this reason.
std::string_view stripSpace(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool isDigit(char32_t c) {
    return c >= '0' && c <= '9';
}

// ---- Type names ----------------------------------------------------------------------------

std::string typeNameImpl(const Value& v) {
    switch (v.kind()) {
        case Kind::None:
            return "NoneType";
        case Kind::Bool:
            return "bool";
        // The split between 64-bit and larger integers is internal, so both carry Python's single
        // type name.
        case Kind::Int:
        case Kind::BigInt:
            return "int";
        case Kind::Float:
            return "float";
        case Kind::Str:
            return "str";
        case Kind::Bytes:
            return "bytes";
        case Kind::List:
            return "list";
        case Kind::Tuple:
            return "tuple";
        case Kind::Dict:
            return "dict";
        // A member without a descriptor is named like the plain integer it holds, and a null
        // object like None, which matches how reprInto prints them.
        case Kind::Enum:
            return v.asEnum().type ? v.asEnum().type->name : "int";
        case Kind::Object:
            return v.asObject() ? v.asObject()->typeName() : "NoneType";
    }
    return "object";
}

// Plain Enum and Flag members fail this test, so %d and JSON refuse them, while an IntEnum member
// passes as its integer.
bool isIntEnum(const Value& v) {
    return v.isEnum() && v.asEnum().type && v.asEnum().type->base == EnumInfo::Base::IntEnum;
}

// int or a subclass of it (bool, IntEnum members).
bool isIntLike(const Value& v) {
    return v.isInt() || v.isBool() || v.kind() == Kind::BigInt || isIntEnum(v);
}

// ---- Exact decimal expansion of doubles ----------------------------------------------------

// value = 0.DIGITS x 10^point; no leading or trailing zeros in digits, "" for zero.
struct Decimal {
    // The point may lie outside the digits: 100 is "1" with point 3, and 0.03125 is "3125" with
    // point -1.
    std::string digits;
    int point = 0;
};

// Expects a finite value of zero or more. The double is split into an integer m and a power of two
// e, and the product is worked out in whole numbers, so the digits are exactly the stored value
// and later rounding sees only real ties. For 0.375, m is 3 and e is -3; 3 * 125 = 375 with three
// fraction digits gives digits 375 and point 0.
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
    // Multiplies the whole number by k in place. A limb below 10^9 times a 32-bit k plus the carry
    // stays under 2^64, so a uint64_t holds every intermediate result.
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
        // Powers are applied in chunks that fit the 32-bit factor of mul: 2^28 at a time here,
        // 5^12 at a time below, each followed by one smaller factor for the rest.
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
    // The top limb is printed without padding, but each lower limb must fill nine places: the
    // limbs {5, 1} stand for 1000000005, and without %09u the zeros in the middle would vanish.
    std::string s = std::to_string(big.back());
    for (std::size_t i = big.size() - 1; i-- > 0;) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09u", big[i]);
        s += buf;
    }
    // The point depends on the full length, so it is set before trailing zeros are dropped: 100
    // has three digits and no fraction, which gives point 3, and only then becomes "1".
    r.point = static_cast<int>(s.size()) - fracDigits;
    s.erase(s.find_last_not_of('0') + 1);
    r.digits = std::move(s);
    return r;
}

// Keeps the first `keep` digits, rounding half to even on the exact value.
void roundDigits(Decimal& x, int keep) {
    // `keep` counts from the first significant digit, so callers add `point` to a number of
    // fraction digits. A negative keep means the value is less than a tenth of the last place
    // kept, so it rounds to zero.
    int n = static_cast<int>(x.digits.size());
    if (keep >= n) return;
    if (keep < 0) {
        x.digits.clear();
        return;
    }
    // Digits never end in zeros, so a 5 with more digits behind it is above the half and goes up.
    // A 5 that ends the number is a tie and goes up only after an odd digit: 2.5 cut to one digit
    // gives 2, 3.5 gives 4, and 0.5 with keep 0 gives zero.
    char first = x.digits[keep];
    bool up = first > '5' ||
              (first == '5' && (keep + 1 < n || (keep > 0 && (x.digits[keep - 1] - '0') % 2)));
    x.digits.resize(keep);
    if (up) {
        int i = keep - 1;
        while (i >= 0 && x.digits[i] == '9') x.digits[i--] = '0';
        // The carry ran through all kept digits, so the value gains a place: 9.5 cut to one digit
        // turns into "0" and then "10" with point 2. With keep 0 the same branch makes a lone 1,
        // as when 0.6 rounds to 1.
        if (i < 0) {
            x.digits.insert(x.digits.begin(), '1');
            ++x.point;
        } else {
            ++x.digits[i];
        }
    }
    // Restores the rule that digits do not end in zeros. The tie test above relies on it, and so
    // do the callers that take empty digits for zero.
    x.digits.erase(x.digits.find_last_not_of('0') + 1);
}

// Digit at a decimal position (0 = first digit after the point of 0.DIGITS).
char digitAt(const Decimal& x, int i) {
    // Reading outside the stored digits gives a zero on either side: before them for small
    // numbers, after them for padding. fixedDigits and sciDigits depend on this.
    return i >= 0 && i < static_cast<int>(x.digits.size()) ? x.digits[i] : '0';
}

// Fixed notation with `prec` fraction digits of an already rounded value.
std::string fixedDigits(const Decimal& x, int prec) {
    std::string s;
    // A value below one has no integer digits, so a 0 is written. Its fraction may then start at a
    // negative index, which digitAt reads as zero: digits 5 with point -1 and prec 2 gives 0.05.
    if (x.digits.empty() || x.point <= 0)
        s += '0';
    else
        for (int i = 0; i < x.point; ++i) s += digitAt(x, i);
    if (prec > 0) {
        s += '.';
        int base = x.digits.empty() ? 0 : x.point;
        for (int i = 0; i < prec; ++i) s += digitAt(x, base + i);
    }
    return s;
}

// The exponent has at least two digits and its sign is shown both ways, as in Python: 5 gives e+05
// and -120 gives e-120.
std::string exponentText(int e, char letter) {
    std::string s(1, letter);
    s += e < 0 ? '-' : '+';
    if (std::abs(e) < 10) s += '0';
    s += std::to_string(std::abs(e));
    return s;
}

// Scientific notation with `prec` fraction digits of an already rounded value.
std::string sciDigits(const Decimal& x, int prec, bool alt, char letter) {
    std::string s(1, digitAt(x, 0));
    if (prec > 0 || alt) s += '.';
    for (int i = 1; i <= prec; ++i) s += digitAt(x, i);
    // The stored form has its first digit after the point, hence the exponent point - 1: 1234.5
    // has point 4 and prints as 1.2345e+03. For zero the exponent is set to 0, because point means
    // nothing then.
    return s + exponentText(x.digits.empty() ? 0 : x.point - 1, letter);
}

// printf-style 'e', 'f' and 'g' (either case) as CPython's float formatting does them.
std::string formatFloat(double v, char type, int prec, bool alt) {
    // Works on the exact decimal of |v| and adds the minus last, so a value that rounds to zero
    // keeps it: -0.001 with %.2f gives -0.00. The sign of a NaN is dropped. A plus, a blank and
    // the padding are left to writeArg.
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
            // The digits to keep are the integer ones plus prec: 1234.56 has point 4, so %.1f
            // keeps five digits, 12346, and prints 1234.6.
            roundDigits(d, d.point + prec);
            body = fixedDigits(d, prec);
            if (alt && prec == 0) body += '.';
        } else if (t == 'e') {
            roundDigits(d, prec + 1);
            body = sciDigits(d, prec, alt, 'e');
        } else {
            // For 'g' prec counts significant digits, with 0 taken as 1. The exponent is read
            // after rounding because rounding can raise it: 999999.5 at 6 digits becomes 1 with
            // exponent 6, leaves fixed notation and prints as 1e+06.
            if (prec == 0) prec = 1;
            roundDigits(d, prec);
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
                // The exponent is set aside so that only zeros of the mantissa are cut:
                // 1.00000e+10 becomes 1e+10 and keeps the 0 of its exponent.
                std::string mant = body.substr(0, epos);
                std::string rest = epos == std::string::npos ? "" : body.substr(epos);
                if (mant.find('.') != std::string::npos) {
                    mant.erase(mant.find_last_not_of('0') + 1);
                    if (mant.back() == '.') mant.pop_back();
                }
                body = mant + rest;
            }
        }
    }
    // Changes inf and nan as well as the exponent letter; the upper-case types differ from the
    // lower-case ones only here.
    if (upper) std::transform(body.begin(), body.end(), body.begin(), ::toupper);
    return neg ? "-" + body : body;
}

// Digits of the integer part of |v| (v finite).
std::string truncatedDigits(double v) {
    // A double can be far beyond 64 bits, so the digits come from the exact expansion: 1e20 gives
    // all 21 of them. The zeros that Decimal drops from the end come back through digitAt.
    Decimal d = exactDecimal(std::trunc(std::fabs(v)));
    if (d.digits.empty()) return "0";
    std::string s;
    for (int i = 0; i < d.point; ++i) s += digitAt(d, i);
    return s;
}

// Parses a validated ASCII float literal (digits, '.', exponent, no '_'), correctly
// rounded; overflow gives inf and underflow zero, as float() does.
double parseFloatLiteral(std::string_view s) {
    bool neg = !s.empty() && s[0] == '-';
    // std::from_chars takes no leading plus, so the sign is removed first. It is applied again at
    // the end, which also turns "-0" into -0.0.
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
            // Capped at 10^9 so that an exponent of any length cannot overflow the arithmetic.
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
                // Zeros after the point push the first significant digit below it. In 1e400 pos is
                // 1 and the sum 401 gives infinity; in 0.0001e-400 pos is -3 and the sum -403
                // gives zero.
                pos = static_cast<long long>(intLen) - static_cast<long long>(idx);
                break;
            }
            ++idx;
        }
        d = pos + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return neg ? -d : d;
}

// ---- repr / str ----------------------------------------------------------------------------

struct ReprState {
    // Pushed on entry and popped on exit, so this is the path from the top value to the current
    // one. A container met twice side by side is printed twice; only one that holds itself is
    // shortened.
    std::vector<const void*> active;  // containers being printed, for "[...]"
    int depth = 0;
};

void reprInto(std::string& out, const Value& v, ReprState& st);

// Shared by lists and tuples. `id` must be the same address each time the container is met, since
// the test for self-reference compares nothing else.
void reprSeq(std::string& out, const std::vector<Value>& items, const void* id, char open,
             char close, bool tuple, ReprState& st) {
    if (std::find(st.active.begin(), st.active.end(), id) != st.active.end()) {
        out += open;
        out += "...";
        out += close;
        return;
    }
    st.active.push_back(id);
    out += open;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        reprInto(out, items[i], st);
    }
    // A tuple of one item needs the comma, as in (1,); without it the text would read as a value
    // in parentheses.
    if (tuple && items.size() == 1) out += ',';
    out += close;
    st.active.pop_back();
}

void reprInto(std::string& out, const Value& v, ReprState& st) {
    // Every value counts, leaves included, so a number inside 998 nested lists is already one
    // level too deep. The count goes back down only on the normal path, which is enough because
    // the state is dropped when this throws.
    if (++st.depth > kReprDepthLimit)
        raise(Error::Kind::RecursionError,
              "maximum recursion depth exceeded while getting the repr of an object");
    switch (v.kind()) {
        case Kind::None:
            out += "None";
            break;
        case Kind::Bool:
            out += v.asBool() ? "True" : "False";
            break;
        case Kind::Int:
            out += std::to_string(v.asInt());
            break;
        case Kind::BigInt:
            out += v.asBigInt().digits;
            break;
        case Kind::Float:
            out += floatRepr(v.asFloat());
            break;
        case Kind::Str:
            out += strRepr(v.asStr());
            break;
        case Kind::Bytes:
            out += bytesRepr(v.asBytes().data);
            break;
        case Kind::List:
            reprSeq(out, v.asList(), &v.asList(), '[', ']', false, st);
            break;
        case Kind::Tuple:
            reprSeq(out, v.asTuple().items, &v.asTuple(), '(', ')', true, st);
            break;
        case Kind::Dict: {
            const Dict& d = v.asDict();
            // Dictionaries share the same stack with lists and tuples, so a loop that runs through
            // several kinds of container is caught wherever it closes.
            if (std::find(st.active.begin(), st.active.end(), &d) != st.active.end()) {
                out += "{...}";
                break;
            }
            st.active.push_back(&d);
            out += '{';
            bool first = true;
            for (const auto& [k, val] : d) {
                if (!first) out += ", ";
                first = false;
                reprInto(out, k, st);
                out += ": ";
                reprInto(out, val, st);
            }
            out += '}';
            st.active.pop_back();
            break;
        }
        case Kind::Enum: {
            const EnumMember& e = v.asEnum();
            out += e.type ? e.type->repr(e.value) : std::to_string(e.value);
            break;
        }
        case Kind::Object:
            out += v.asObject() ? v.asObject()->repr() : "None";
            break;
    }
    --st.depth;
}

// ascii(): repr with every non-ASCII character escaped.
std::string asciiEscape(std::string_view text) {
    std::string out;
    for (char32_t c : decodeUtf8(text)) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c >= kRawByte) {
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
    return out;
}

}  // namespace

std::string repr(const Value& v) {
    std::string out;
    ReprState st;
    reprInto(out, v, st);
    return out;
}

// Only strings, enum members and objects get a text that can differ from repr. Containers go
// through repr, so the strings inside them appear with quotes.
std::string str(const Value& v) {
    switch (v.kind()) {
        case Kind::Str:
            return v.asStr();
        case Kind::Enum: {
            const EnumMember& e = v.asEnum();
            return e.type ? e.type->str(e.value) : std::to_string(e.value);
        }
        case Kind::Object:
            return v.asObject() ? v.asObject()->str() : "None";
        default:
            return repr(v);
    }
}

void appendStr(std::string& out, const Value& v) {
    if (!v.isInt()) {
        out += str(v);
        return;
    }
    // A shortcut for 64-bit integers that needs no temporary string. INT64_MIN takes 20
    // characters, so the buffer is large enough.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v.asInt());
    out.append(buf, res.ptr);
}

std::string floatRepr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // which is also what Python's repr shows. The scientific form makes it easy to take digits and
    // exponent apart and lay them out by Python's rules below.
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
    bool eneg = es.front() == '-';
    // Drops the sign of the exponent, since from_chars would not accept a plus.
    es.remove_prefix(1);
    int exp = 0;
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (eneg) exp = -exp;

    int n = static_cast<int>(digits.size());
    // Exponents from -4 to 15 use fixed notation: 1e15 prints as 1000000000000000.0 and 1e16 as
    // 1e+16. decpt is the number of digits before the point; 0.0001 has exponent -4 and decpt -3,
    // so three zeros follow "0.".
    if (exp >= -4 && exp < 16) {
        int decpt = exp + 1;
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt - n), '0');
            // A whole number keeps ".0" so that it still reads as a float.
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

std::string strRepr(std::string_view utf8) {
    std::u32string cps = decodeUtf8(utf8);
    bool single = false, dbl = false;
    for (char32_t c : cps) {
        if (c == '\'') single = true;
        if (c == '"') dbl = true;
    }
    // Double quotes are used only when the text has a single quote and no double one, as in
    // "it's". With both kinds present, single quotes enclose the text and those inside it are
    // escaped.
    const char32_t quote = single && !dbl ? '"' : '\'';
    std::string out(1, static_cast<char>(quote));
    for (char32_t c : cps) {
        if (c == quote || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= kRawByte) {
            // Tested before the general escapes, which would otherwise print the internal value of
            // a raw byte as a \U sequence.
            out += "\\udc";
            putHex(out, c - kRawByte, 2);
        } else if (isPrintable(c)) {
            putUtf8(out, c);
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
    out += static_cast<char>(quote);
    return out;
}

// Works byte by byte with no decoding, so a byte outside 0x20 to 0x7E that has no short escape is
// written as two hex digits. The quote is chosen as in strRepr.
std::string bytesRepr(std::string_view data) {
    bool single = data.find('\'') != std::string_view::npos;
    bool dbl = data.find('"') != std::string_view::npos;
    const char quote = single && !dbl ? '"' : '\'';
    std::string out = "b";
    out += quote;
    for (char ch : data) {
        auto c = static_cast<unsigned char>(ch);
        if (c == quote || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            putHex(out, c, 2);
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

// ---- Numbers -------------------------------------------------------------------------------

int64_t roundInt(double x) {
    if (std::isnan(x)) raise(Error::Kind::ValueError, "cannot convert float NaN to integer");
    if (std::isinf(x))
        raise(Error::Kind::OverflowError, "cannot convert float infinity to integer");
    // std::round sends halves away from zero, so an exact half is redone towards the even
    // neighbour: 2.5 first gives 3 and then 2 * round(1.25) = 2, while 3.5 gives 2 * round(1.75) =
    // 4.
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    // The upper bound is excluded because 2^63 is a double but not an int64_t, and casting it
    // would be undefined; -2^63 itself fits.
    if (r < -9223372036854775808.0 || r >= 9223372036854775808.0)
        raise(Error::Kind::OverflowError, "Python int too large to convert to C long");
    return static_cast<int64_t>(r);
}

double round(double x, int ndigits) {
    // Bounds past which the result is x itself or a zero, as in CPython.
    constexpr int kMaxDigits = 323, kMinDigits = -308;
    if (!std::isfinite(x) || x == 0.0 || ndigits > kMaxDigits) return x;
    // Multiplying by x rather than returning 0.0 keeps the sign of x on the zero.
    if (ndigits < kMinDigits) return 0.0 * x;
    // A whole number keeps its value at any non-negative number of digits.
    if (ndigits >= 0 && std::fabs(x) < 0x1p52 && x == std::trunc(x)) return x;
    // Far from a tie, the scaled value names the nearest decimal: n / 10^k rounds that
    // quotient once, as reading the decimal text does. The product is off the exact one by
    // at most half an ulp, so a distance to the tie of more than |scaled| * 2^-50 decides
    // the side; only values that close go the exact way.
    if (ndigits >= 0 && ndigits <= 15) {
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double scaled = x * kPow10[ndigits];
        if (std::fabs(scaled) < 0x1p50) {
            // round(2.675, 2) shows why the distance matters: the product comes out as exactly
            // 267.5, the distance to the tie is 0, and the fast way is refused. The stored value
            // is 2.67499..., so the exact way gives 2.67. For 2.71828 the product is 271.828, well
            // clear of the tie, and 272 / 100 = 2.72 is returned here.
            const double n = std::nearbyint(scaled);
            if (0.5 - std::fabs(scaled - n) > std::fabs(scaled) * 0x1p-50)
                return n == 0.0 ? std::copysign(0.0, x) : n / kPow10[ndigits];
        }
    }
    // A negative ndigits simply keeps fewer digits: 1234 at -2 has point 4, keeps "12" and is read
    // back from the text 12e2 as 1200.
    Decimal d = exactDecimal(std::fabs(x));
    roundDigits(d, d.point + ndigits);
    if (d.digits.empty()) return std::copysign(0.0, x);
    std::string text = d.digits + "e" + std::to_string(d.point - static_cast<int>(d.digits.size()));
    double r = parseFloatLiteral(text);
    // The largest double, about 1.797e308, rounded at -308 gives 2e308, which no double can hold.
    if (std::isinf(r)) raise(Error::Kind::OverflowError, "rounded value too large to represent");
    return std::copysign(r, x);
}

int64_t floorMod(int64_t a, int64_t b) {
    if (b == 0) raise(Error::Kind::ZeroDivisionError, "integer division or modulo by zero");
    if (b == -1) return 0;  // INT64_MIN % -1 would trap
    // C++ gives the remainder the sign of a. Adding b once moves it to the sign of b, as Python
    // has it: -7 mod 3 goes from -1 to 2, and 7 mod -3 from 1 to -2.
    int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

double floorMod(double a, double b) {
    if (b == 0.0) raise(Error::Kind::ZeroDivisionError, "float modulo");
    // fmod also takes the sign of a, so the same single correction applies: 5.5 mod -2.0 goes from
    // 1.5 to -0.5. A zero result takes the sign of b, so -4.0 mod 2.0 is 0.0 and not -0.0.
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

int64_t floorDiv(int64_t a, int64_t b) {
    if (b == 0) raise(Error::Kind::ZeroDivisionError, "integer division or modulo by zero");
    // The one quotient of two 64-bit integers that does not fit, as it would be 2^63. The test
    // must precede the division, which would be undefined.
    if (a == std::numeric_limits<int64_t>::min() && b == -1)
        raise(Error::Kind::OverflowError, "Python int too large to convert to C long");
    int64_t q = a / b;
    // Division cuts towards zero, so an inexact quotient of mixed signs is one too high: -7 / 2
    // gives -3 and becomes -4.
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

namespace {

// digitpart of Python's number grammar: digit (['_'] digit)*; returns the end position.
std::size_t scanDigitPart(std::string_view s, std::size_t i, std::string& out) {
    // Appends the digits to out without their underscores, and returns npos when no digit starts
    // here. An underscore counts only between two digits: "1_000" adds 1000, while "1__0" stops at
    // the first underscore and leaves the caller to notice the rest.
    if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
    out += s[i++];
    while (i < s.size()) {
        if (isDigit(s[i])) {
            out += s[i++];
        } else if (s[i] == '_' && i + 1 < s.size() && isDigit(s[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// Only a is folded, so b must be given in lower case.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

}  // namespace

std::optional<int64_t> parseInt(std::string_view text) {
    // An empty result stands for every refusal alike: bad grammar, foreign characters and values
    // beyond 64 bits.
    auto prepared = numberText(text);
    if (!prepared) return std::nullopt;
    std::string_view s = stripSpace(*prepared);
    bool neg = false;
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[i++] == '-';
    std::string digits;
    std::size_t end = scanDigitPart(s, i, digits);
    // Also catches the npos of a missing digit part, as in "" or "+", so `digits` holds at least
    // one digit from here on.
    if (end != s.size()) return std::nullopt;
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The negative range reaches one further, so 9223372036854775808 is taken only with a minus.
    // It is negated as an unsigned number, because negating it as an int64_t would overflow.
    if (mag > kMax + (neg ? 1 : 0)) return std::nullopt;
    return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

std::optional<double> parseFloat(std::string_view text) {
    auto prepared = numberText(text);
    if (!prepared) return std::nullopt;
    std::string_view s = stripSpace(*prepared);
    // Collects the text in the form parseFloatLiteral expects: sign, digits without underscores,
    // point and exponent.
    std::string lit;
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) lit += s[i++];
    std::string_view word = s.substr(i);
    if (equalsNoCase(word, "inf") || equalsNoCase(word, "infinity"))
        return lit == "-" ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
    if (equalsNoCase(word, "nan"))
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), lit == "-" ? -1.0 : 1.0);
    // At least one digit must stand before or after the point: "5." and ".5" pass, "." does not.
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
        // An exponent letter must be followed by digits, so "1e" and "1e+" are refused.
        if (i == std::string_view::npos) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    return parseFloatLiteral(lit);
}

bool truthy(const Value& v) {
    switch (v.kind()) {
        case Kind::None:
            return false;
        case Kind::Bool:
            return v.asBool();
        case Kind::Int:
            return v.asInt() != 0;
        case Kind::BigInt: {
            const std::string& d = v.asBigInt().digits;
            // A zero may be written with a sign or leading zeros, so the test looks for any
            // character other than these.
            return d.find_first_not_of("+-0") != std::string::npos;
        }
        case Kind::Float:
            return v.asFloat() != 0.0;
        case Kind::Str:
            return !v.asStr().empty();
        case Kind::Bytes:
            return !v.asBytes().data.empty();
        case Kind::List:
        case Kind::Tuple:
            return !v.items().empty();
        case Kind::Dict:
            return !v.asDict().empty();
        case Kind::Enum: {
            const EnumMember& e = v.asEnum();
            // Plain members are always true; int-based and flag members test their value.
            if (!e.type || e.type->base != EnumInfo::Base::Enum) return e.value != 0;
            return true;
        }
        case Kind::Object:
            return v.asObject() && v.asObject()->truthy();
    }
    return true;
}

// ---- %-formatting --------------------------------------------------------------------------

namespace {

// Single bits that are combined as the flag characters are read, so repeated and mixed flags do no
// harm.
enum : unsigned { kLeft = 1, kSign = 2, kBlank = 4, kAlt = 8, kZero = 16 };

struct FormatArg {
    unsigned flags = 0;
    int64_t width = -1;
    // -1 means not given, which differs from 0: %.0f asks for no fraction digits, while %f falls
    // back to 6.
    int64_t prec = -1;
    char32_t ch = 0;
    bool sign = false;  // numeric: the text may carry a sign that padding must respect
};

// Decimal digits (with '-') of an int-like or BigInt value, converted to another base.
std::string toBase(std::string mag, int base) {
    // mag must hold digits only; formatLong takes the sign off beforehand. This is long division
    // on the decimal text, so the number may have any length: each pass divides mag by base and
    // its remainder is the next digit from the right. For 255 in base 16 the first pass leaves 15
    // with remainder f, the second leaves 0 with remainder f, and the reversed result is ff.
    if (base == 10) return mag;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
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
    // %d, %i and %u cut a float towards zero and print all its digits. With %o and %x a float
    // falls through to the type error.
    if (v.isFloat() && !intOnly) {
        double d = v.asFloat();
        if (std::isnan(d)) raise(Error::Kind::ValueError, "cannot convert float NaN to integer");
        if (std::isinf(d))
            raise(Error::Kind::OverflowError, "cannot convert float infinity to integer");
        mag = truncatedDigits(d);
        // -0.5 is cut to 0, which must not print as -0.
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
        // The negation is done in unsigned arithmetic to cover INT64_MIN, whose magnitude has no
        // int64_t form.
        mag = std::to_string(neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i));
    } else if (intOnly) {
        typeError(std::string("%") + t + " format: an integer is required, not " + typeName(v));
    } else {
        typeError(std::string("%") + t + " format: a real number is required, not " + typeName(v));
    }
    std::string digits = toBase(mag, t == 'o' ? 8 : intOnly ? 16 : 10);
    std::string out = neg ? "-" : "";
    if (intOnly && (a.flags & kAlt)) out += t == 'o' ? "0o" : "0x";
    // Precision sets a least number of digits, with zeros put after the sign and prefix: %.5d of
    // -42 gives -00042.
    if (a.prec > static_cast<int64_t>(digits.size()))
        out.append(static_cast<std::size_t>(a.prec) - digits.size(), '0');
    out += digits;
    // Turns the prefix into 0X as well, which agrees with writeArg, where a.ch is written as the
    // prefix letter.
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
        // Length is counted in code points, so one accented letter passes although it takes
        // several bytes.
        if (s.size() != 1) typeError("%c requires int or char");
        putUtf8(out, s[0]);
        return out;
    }
    if (!isIntLike(v)) typeError("%c requires int or char");
    bool inRange = v.kind() != Kind::BigInt;
    // A BigInt is replaced by -1, which the test below refuses together with real negative
    // numbers.
    int64_t c = inRange ? (v.isEnum() ? v.asEnum().value : v.asInt()) : -1;
    if (c < 0 || c > 0x10FFFF) raise(Error::Kind::OverflowError, "%c arg not in range(0x110000)");
    putUtf8(out, static_cast<char32_t>(c));
    return out;
}

// Pads and signs one converted argument as CPython does.
void writeArg(std::string& out, FormatArg& a, const std::string& text) {
    // Width and precision count code points. From here on, len is how much of s is still to be
    // written, pindex is where that rest starts, and width is the room for the rest and its
    // padding. The sign and prefix steps adjust them as they go.
    std::u32string s = decodeUtf8(text);
    auto len = static_cast<int64_t>(s.size());
    if ((a.ch == 's' || a.ch == 'r' || a.ch == 'a') && a.prec >= 0 && len > a.prec) len = a.prec;
    // Must be settled before the block below, which clears a.sign when there is no sign to print.
    // Zero padding still applies then, so %05d of 42 gives 00042.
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
            a.sign = false;
        }
    }
    int64_t width = std::max(a.width, len);
    if (a.sign) {
        // Zeros go between sign and digits, so with zero fill the sign is written now; with blank
        // fill it waits until after the padding. %05d of -42 writes the minus, two zeros and 42,
        // giving -0042, while %5d writes two blanks and then -42.
        if (fill != ' ') putUtf8(out, signchar);
        if (width > len) --width;
    }
    // The text already holds the prefix from formatLong. It is skipped there and written
    // separately, for the same reason as the sign: %#06x of 255 has width 6 and text 0xff, the
    // prefix leaves width 4 and len 2, and the result is 0x00ff.
    const bool prefix = (a.flags & kAlt) && (a.ch == 'x' || a.ch == 'X' || a.ch == 'o');
    if (prefix) {
        if (fill != ' ') {
            out += '0';
            putUtf8(out, a.ch);
        }
        pindex += 2;
        len -= 2;
        // Done once for each of the two prefix characters, and only while there is padding left to
        // give up.
        if (width > len) --width;
        if (width > len) --width;
    }
    if (width > len && !(a.flags & kLeft)) {
        std::string pad;
        putUtf8(pad, fill);
        for (int64_t i = 0; i < width - len; ++i) out += pad;
        width = len;
    }
    if (fill == ' ') {
        if (a.sign) putUtf8(out, signchar);
        if (prefix) {
            out += '0';
            putUtf8(out, a.ch);
        }
    }
    out += encodeUtf8(s, pindex, static_cast<std::size_t>(len));
    // Left alignment pads with blanks even when the 0 flag is set: %-05d of 42 gives 42 and three
    // blanks.
    if (width > len) out.append(static_cast<std::size_t>(width - len), ' ');
}

}  // namespace

std::string percentFormat(std::string_view fmt, const std::vector<Value>& args) {
    // Decoded up front so that pos, and the index named in the error for an unknown format
    // character, count characters.
    const std::u32string f = decodeUtf8(fmt);
    const std::size_t n = f.size();
    std::size_t pos = 0, argIndex = 0;
    std::string out;
    // Arguments are taken strictly in order. A * for width or precision uses one too, ahead of the
    // value it applies to.
    auto nextArg = [&]() -> const Value& {
        if (argIndex >= args.size()) typeError("not enough arguments for format string");
        return args[argIndex++];
    };
    // Fails when the format ends in the middle of a specifier, as in "%" or "%5".
    auto read = [&](char32_t& c) {
        if (pos >= n) valueError("incomplete format");
        c = f[pos++];
    };
    // c comes in as the first digit and leaves as the first character after the number. The limit
    // is tested before the multiplication, so value never passes INT_MAX.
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
        // A BigInt is mapped to INT64_MAX so that the range test below refuses it, whatever its
        // sign.
        int64_t i = v.kind() == Kind::BigInt ? INT64_MAX
                    : v.isEnum()             ? v.asEnum().value
                                             : v.asInt();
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
        // Arguments are positional only, so %(name)s is refused with the error Python gives when
        // the right side is a tuple.
        if (c == '(') typeError("format requires a mapping");
        // Flags may come in any order; the loop leaves c on the first character that is none. A 0
        // here is a flag and not the start of a width, so %05d reads as flag 0 and width 5.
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
            // A negative star width asks for left alignment, so * with -6 acts like %-6.
            if (a.width < 0) {
                a.flags |= kLeft;
                a.width = -a.width;
            }
            read(c);
        } else if (isDigit(c)) {
            readNumber(c, a.width, "width too big");
        }
        if (c == '.') {
            a.prec = 0;
            read(c);
            if (c == '*') {
                // A negative star precision counts as 0, not as one that was left out.
                a.prec = std::max<int64_t>(starArg(), 0);
                read(c);
            } else if (isDigit(c)) {
                readNumber(c, a.prec, "precision too big");
            }
        }
        // One length letter, as in C's printf, is accepted and has no effect.
        if (c == 'h' || c == 'l' || c == 'L') read(c);
        a.ch = c;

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
                // Marks the text as numeric, so that writeArg looks for its sign and lets the 0
                // flag pad with zeros; %05s pads with blanks.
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
                // read has already moved past the format character, so its own index is pos - 1.
                valueError(msg + hex + std::to_string(pos - 1));
            }
        }
        writeArg(out, a, text);
    }
    // Left-over arguments are an error as well, so the format and the list must agree in number.
    if (argIndex < args.size()) typeError("not all arguments converted during string formatting");
    return out;
}

// ---- JSON ----------------------------------------------------------------------------------

namespace {

[[noreturn]] void notComparable(const Value& a, const Value& b) {
    typeError("'<' not supported between instances of '" + typeName(a) + "' and '" + typeName(b) +
              "'");
}

bool isRealNumber(const Value& v) {
    return v.isNumber() || v.kind() == Kind::BigInt || isIntEnum(v);
}

// Exact a < b for two real numbers.
bool numberLess(const Value& a, const Value& b) {
    // mag is the digits without sign and leading zeros, so two magnitudes can be ordered by length
    // first and then as text.
    auto bigOf = [](const Value& v, bool& neg, std::string& mag) {
        std::string_view s = v.asBigInt().digits;
        neg = !s.empty() && s[0] == '-';
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        mag = std::string(s);
    };
    auto intOf = [](const Value& v) { return v.isEnum() ? v.asEnum().value : v.asInt(); };
    const bool bigA = a.kind() == Kind::BigInt, bigB = b.kind() == Kind::BigInt;
    if (bigA && bigB) {
        bool na, nb;
        std::string ma, mb;
        bigOf(a, na, ma);
        bigOf(b, nb, mb);
        if (na != nb) return na;
        bool magLess = ma.size() != mb.size() ? ma.size() < mb.size() : ma < mb;
        bool magGreater = ma.size() != mb.size() ? ma.size() > mb.size() : ma > mb;
        // Of two negative numbers the one with the greater magnitude is the smaller, so the order
        // turns round.
        return na ? magGreater : magLess;
    }
    if (bigA || bigB) {
        // A BigInt lies beyond 64 bits, so only a float can get past it; compare as floats.
        if (a.isFloat() || b.isFloat()) return a.asFloat() < b.asFloat();
        bool neg;
        std::string mag;
        bigOf(bigA ? a : b, neg, mag);
        // A 64-bit integer lies above every negative BigInt and below every positive one, so the
        // sign of the big number decides.
        return bigA ? neg : !neg;
    }
    if (!a.isFloat() && !b.isFloat()) return intOf(a) < intOf(b);
    if (a.isFloat() && b.isFloat()) return a.asFloat() < b.asFloat();
    // int against float, exactly: compare the integer with the float's floor.
    double d = a.isFloat() ? a.asFloat() : b.asFloat();
    int64_t i = a.isFloat() ? intOf(b) : intOf(a);
    // Comparisons with NaN are false, as in Python. This must come before the cast below, which
    // has no defined result for NaN.
    if (std::isnan(d)) return false;
    bool intLess;     // i < d
    bool intGreater;  // i > d
    // Doubles outside the 64-bit range are settled first, because the cast to int64_t is defined
    // only within it.
    if (d >= 9223372036854775808.0) {
        intLess = true, intGreater = false;
    } else if (d < -9223372036854775808.0) {
        intLess = false, intGreater = true;
    } else {
        // Turning the integer into a double could lose its low bits, so the double is floored
        // instead. For 3 against 3.5, fi is 3 and a fraction is left, so 3 is less; for -3 against
        // -3.5, fi is -4, so -3 is greater.
        double fl = std::floor(d);
        auto fi = static_cast<int64_t>(fl);
        intLess = i < fi || (i == fi && d > fl);
        intGreater = i > fi;
    }
    return a.isFloat() ? intGreater : intLess;
}

// Python's a < b for the types dictionary keys can have.
bool pyLess(const Value& a, const Value& b) {
    if (isRealNumber(a) && isRealNumber(b)) return numberLess(a, b);
    if (a.kind() != b.kind()) notComparable(a, b);
    switch (a.kind()) {
        case Kind::Str:
            return a.asStr() < b.asStr();  // UTF-8 byte order is code point order
        case Kind::Bytes:
            return a.asBytes().data < b.asBytes().data;
        case Kind::Tuple:
        case Kind::List: {
            const auto& x = a.items();
            const auto& y = b.items();
            // The first pair that differs decides, and only that pair has to be comparable.
            // Without one, the shorter sequence is the smaller.
            for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
                if (!(x[i] == y[i])) return pyLess(x[i], y[i]);
            return x.size() < y.size();
        }
        default:
            notComparable(a, b);
    }
}

// list.sort() of the dictionary's items, comparing in the order CPython's sort does for
// short lists, so that a mixed-type failure names the same pair of types.
std::vector<const Dict::Item*> sortedItems(const Dict& d) {
    std::vector<const Dict::Item*> v;
    for (const auto& item : d) v.push_back(&item);
    // Items compare like Python's (key, value) tuples: by key, and by value only where the keys
    // are equal.
    auto less = [](const Dict::Item* x, const Dict::Item* y) {
        if (!(x->first == y->first)) return pyLess(x->first, y->first);
        return pyLess(x->second, y->second);
    };
    const std::size_t n = v.size();
    if (n < 2) return v;
    // count_run: an initial ascending or strictly descending run.
    std::size_t run = 2;
    if (less(v[1], v[0])) {
        while (run < n && less(v[run], v[run - 1])) ++run;
        // Only a strictly falling run gets here, so turning it round never swaps equal items.
        std::reverse(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(run));
    } else {
        while (run < n && !less(v[run], v[run - 1])) ++run;
    }
    // Binary insertion of the rest.
    for (std::size_t start = run; start < n; ++start) {
        const Dict::Item* pivot = v[start];
        std::size_t l = 0, r = start;
        while (l < r) {
            std::size_t p = l + ((r - l) >> 1);
            // An item equal to the pivot sends the search to the right, so the pivot lands after
            // its equals and the sort stays stable.
            if (less(pivot, v[p]))
                r = p;
            else
                l = p + 1;
        }
        // Opens the slot at l by shifting [l, start) up one place; the ranges overlap, so the move
        // has to run from the back.
        std::move_backward(v.begin() + static_cast<std::ptrdiff_t>(l),
                           v.begin() + static_cast<std::ptrdiff_t>(start),
                           v.begin() + static_cast<std::ptrdiff_t>(start + 1));
        v[l] = pivot;
    }
    return v;
}

// Appends JSON text to out_ while walking the value. `level` serves indentation alone; active_
// holds the containers still open and serves the cycle and depth tests. If a step throws, the
// partial text goes away with the writer.
class JsonWriter {
  public:
    // Only a reference to the options is kept, so they must outlive the writer; jsonDumps makes
    // and uses it within one call.
    explicit JsonWriter(const JsonOptions& opt) : opt_(opt) {}

    void value(const Value& v, int level) {
        switch (v.kind()) {
            case Kind::None:
                out_ += "null";
                return;
            case Kind::Bool:
                out_ += v.asBool() ? "true" : "false";
                return;
            case Kind::Int:
                out_ += std::to_string(v.asInt());
                return;
            case Kind::BigInt:
                out_ += v.asBigInt().digits;
                return;
            case Kind::Float:
                out_ += floatText(v.asFloat());
                return;
            case Kind::Str:
                string(v.asStr());
                return;
            case Kind::List:
                array(v.asList(), &v.asList(), level);
                return;
            case Kind::Tuple:
                array(v.asTuple().items, &v.asTuple(), level);
                return;
            case Kind::Dict:
                object(v.asDict(), level);
                return;
            case Kind::Enum:
                // IntEnum members are written as numbers; other members reach the type error
                // below.
                if (isIntEnum(v)) {
                    out_ += std::to_string(v.asEnum().value);
                    return;
                }
                break;
            case Kind::Object:
                if (!v.asObject()) {
                    out_ += "null";
                    return;
                }
                // An object is asked for plain data, which is encoded in its place at the same
                // level. Its own address stays on the stack meanwhile, so an object whose data
                // leads back to itself is reported as circular instead of recursing on. One that
                // offers no data ends in the type error.
                if (const ObjectPtr& obj = v.asObject()) {
                    Value data;
                    if (obj->toData(data)) {
                        enter(obj.get());
                        value(data, level);
                        leave();
                        return;
                    }
                }
                break;
            case Kind::Bytes:
                break;
        }
        typeError("Object of type " + typeName(v) + " is not JSON serializable");
    }

    std::string take() { return std::move(out_); }

  private:
    void enter(const void* id) {
        // The cycle test comes first, so a loop is reported as a circular reference and not as
        // excessive depth. The search stays short because the stack never holds more than
        // kJsonDepthLimit entries.
        if (std::find(active_.begin(), active_.end(), id) != active_.end())
            valueError("Circular reference detected");
        if (static_cast<int>(active_.size()) >= kJsonDepthLimit)
            raise(Error::Kind::RecursionError,
                  "maximum recursion depth exceeded while encoding a JSON object");
        active_.push_back(id);
    }
    void leave() { active_.pop_back(); }

    std::string floatText(double d) {
        if (std::isfinite(d)) return floatRepr(d);
        // Standard JSON has no form for NaN and the infinities. With allowNan they get the names
        // that JsonReader also accepts.
        if (!opt_.allowNan) valueError("Out of range float values are not JSON compliant");
        return std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    }

    void string(std::string_view s) {
        out_ += '"';
        for (char32_t c : decodeUtf8(s)) {
            // `continue` here goes on with the next character of the loop; only `break` leads to
            // the code after the switch.
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    continue;
                case '\\':
                    out_ += "\\\\";
                    continue;
                case '\n':
                    out_ += "\\n";
                    continue;
                case '\r':
                    out_ += "\\r";
                    continue;
                case '\t':
                    out_ += "\\t";
                    continue;
                case '\b':
                    out_ += "\\b";
                    continue;
                case '\f':
                    out_ += "\\f";
                    continue;
                default:
                    break;
            }
            // Control characters are escaped in either mode. With ensureAscii everything above ~
            // is escaped too, 0x7F included.
            if (c < 0x20 || (opt_.ensureAscii && c > '~' && c < kRawByte)) {
                if (c >= 0x10000) {
                    char32_t v = c - 0x10000;
                    out_ += "\\u";
                    putHex(out_, 0xD800 | (v >> 10), 4);
                    c = 0xDC00 | (v & 0x3FF);
                }
                out_ += "\\u";
                putHex(out_, c, 4);
            } else if (c >= kRawByte && opt_.ensureAscii) {
                // A raw byte has no JSON form of its own, so ensureAscii writes it as a lone low
                // surrogate. Without that option, the last branch puts the byte itself back.
                out_ += "\\udc";
                putHex(out_, c - kRawByte, 2);
            } else {
                putUtf8(out_, c);
            }
        }
        out_ += '"';
    }

    // Gives the text that goes between the quotes. Numbers, booleans and None become strings as in
    // Python, so the keys 1 and "1" can both appear in one object with the same text.
    std::string key(const Value& k) {
        switch (k.kind()) {
            case Kind::Str:
                return k.asStr();
            case Kind::Float:
                return floatText(k.asFloat());
            case Kind::Bool:
                return k.asBool() ? "true" : "false";
            case Kind::None:
                return "null";
            case Kind::Int:
                return std::to_string(k.asInt());
            case Kind::BigInt:
                return k.asBigInt().digits;
            case Kind::Enum:
                if (isIntEnum(k)) return std::to_string(k.asEnum().value);
                break;
            default:
                break;
        }
        typeError("keys must be str, int, float, bool or None, not " + typeName(k));
    }

    void newline(int level) {
        // An indent of 0 gives line breaks without blanks. A negative one must not get here, as it
        // would turn into a huge count; the callers test for it first.
        out_ += '\n';
        out_.append(static_cast<std::size_t>(opt_.indent) * static_cast<std::size_t>(level), ' ');
    }

    void separator(int level) {
        if (opt_.indent >= 0) {
            out_ += ',';
            newline(level);
        } else {
            out_ += ", ";
        }
    }

    void array(const std::vector<Value>& items, const void* id, int level) {
        // Empty containers are finished before enter, so they stay on one line and do not count
        // towards the depth limit.
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        enter(id);
        out_ += '[';
        if (opt_.indent >= 0) newline(level + 1);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) separator(level + 1);
            value(items[i], level + 1);
        }
        if (opt_.indent >= 0) newline(level);
        out_ += ']';
        leave();
    }

    void object(const Dict& d, int level) {
        if (d.empty()) {
            out_ += "{}";
            return;
        }
        enter(&d);
        std::vector<const Dict::Item*> items;
        // Sorting uses the original keys, before they become text, so numbers sort by value and a
        // mix such as 1 and "a" raises TypeError.
        if (opt_.sortKeys) {
            items = sortedItems(d);
        } else {
            for (const auto& item : d) items.push_back(&item);
        }
        out_ += '{';
        if (opt_.indent >= 0) newline(level + 1);
        bool first = true;
        for (const Dict::Item* item : items) {
            std::string k = key(item->first);
            if (!first) separator(level + 1);
            first = false;
            string(k);
            out_ += ": ";
            value(item->second, level + 1);
        }
        if (opt_.indent >= 0) newline(level);
        out_ += '}';
        leave();
    }

    const JsonOptions& opt_;
    std::string out_;
    std::vector<const void*> active_;
};

// Recursive-descent parser over decoded text. Each parsing method takes the index where its part
// starts and sets `next` to the index just after it, so positions in errors count characters.
// Beyond standard JSON it accepts NaN, Infinity and -Infinity.
class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : s_(decodeUtf8(text)), n_(s_.size()) {}

    Value document() {
        if (n_ && s_[0] == 0xFEFF) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        std::size_t idx = skipSpace(0);
        std::size_t end = 0;
        Value v;
        // StopIteration may come from any depth, so a value missing inside a container is reported
        // here with its own position: [1,] gives char 3.
        try {
            v = scanOnce(idx, end);
        } catch (const StopIteration& stop) {
            fail("Expecting value", stop.pos);
        }
        end = skipSpace(end);
        // Anything but white space after the first value is refused. This also catches text that
        // number stops short of: 01 reads as 0 with extra data at char 1.
        if (end != n_) fail("Extra data", end);
        return v;
    }

  private:
    // No value starts here; reported as "Expecting value" at the top.
    struct StopIteration {
        std::size_t pos;
    };

    [[noreturn]] void fail(const char* msg, std::size_t pos) const {
        std::size_t line = 1, lastNl = std::string::npos;
        for (std::size_t i = 0; i < pos && i < n_; ++i) {
            if (s_[i] == '\n') {
                ++line;
                lastNl = i;
            }
        }
        std::size_t col = lastNl == std::string::npos ? pos + 1 : pos - lastNl;
        valueError(std::string(msg) + ": line " + std::to_string(line) + " column " +
                   std::to_string(col) + " (char " + std::to_string(pos) + ")");
    }

    static bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    std::size_t skipSpace(std::size_t i) const {
        while (i < n_ && isSpace(s_[i])) ++i;
        return i;
    }

    bool matches(std::size_t i, std::u32string_view word) const {
        // i must not exceed n_, or the unsigned difference would wrap; scanOnce tests that before
        // it calls.
        return n_ - i >= word.size() && std::u32string_view(s_).substr(i, word.size()) == word;
    }

    // Chooses by the first character. A word that does not match goes on to number, which throws
    // StopIteration if no number starts here either. idx is passed by value, so callers may hand
    // in the same variable for both parameters.
    Value scanOnce(std::size_t idx, std::size_t& next) {
        if (idx >= n_) throw StopIteration{idx};
        switch (s_[idx]) {
            case '"':
                return Value(scanString(idx + 1, next));
            case '{':
                return nested(idx, next, true);
            case '[':
                return nested(idx, next, false);
            case 'n':
                if (matches(idx, U"null")) {
                    next = idx + 4;
                    return Value();
                }
                break;
            case 't':
                if (matches(idx, U"true")) {
                    next = idx + 4;
                    return Value(true);
                }
                break;
            case 'f':
                if (matches(idx, U"false")) {
                    next = idx + 5;
                    return Value(false);
                }
                break;
            case 'N':
                if (matches(idx, U"NaN")) {
                    next = idx + 3;
                    return Value(std::numeric_limits<double>::quiet_NaN());
                }
                break;
            case 'I':
                if (matches(idx, U"Infinity")) {
                    next = idx + 8;
                    return Value(std::numeric_limits<double>::infinity());
                }
                break;
            case '-':
                if (matches(idx, U"-Infinity")) {
                    next = idx + 9;
                    return Value(-std::numeric_limits<double>::infinity());
                }
                break;
            default:
                break;
        }
        return number(idx, next);
    }

    Value nested(std::size_t idx, std::size_t& next, bool isObject) {
        // The count goes back down only on success; after an exception the reader is not used
        // again.
        if (++depth_ > kJsonDepthLimit)
            raise(Error::Kind::RecursionError,
                  std::string("maximum recursion depth exceeded while decoding a JSON ") +
                      (isObject ? "object" : "array") + " from a unicode string");
        Value v = isObject ? object(idx + 1, next) : array(idx + 1, next);
        --depth_;
        return v;
    }

    Value object(std::size_t idx, std::size_t& next) {
        Dict d;
        idx = skipSpace(idx);
        // An empty object skips the loop with idx on its closing brace, just where the loop leaves
        // it on break, so `next` is set the same way for both.
        if (idx >= n_ || s_[idx] != '}') {
            for (;;) {
                // Also runs after each comma, so a trailing one, as in {"a":1,}, is an error at
                // the brace.
                if (idx >= n_ || s_[idx] != '"')
                    fail("Expecting property name enclosed in double quotes", idx);
                std::string key = scanString(idx + 1, idx);
                idx = skipSpace(idx);
                if (idx >= n_ || s_[idx] != ':') fail("Expecting ':' delimiter", idx);
                idx = skipSpace(idx + 1);
                Value v = scanOnce(idx, idx);
                d.set(Value(std::move(key)), std::move(v));
                idx = skipSpace(idx);
                if (idx < n_ && s_[idx] == '}') break;
                if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
                idx = skipSpace(idx + 1);
            }
        }
        next = idx + 1;
        return Value(std::move(d));
    }

    Value array(std::size_t idx, std::size_t& next) {
        List items;
        idx = skipSpace(idx);
        if (idx >= n_ || s_[idx] != ']') {
            for (;;) {
                items.push_back(scanOnce(idx, idx));
                idx = skipSpace(idx);
                if (idx < n_ && s_[idx] == ']') break;
                if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
                idx = skipSpace(idx + 1);
            }
        }
        next = idx + 1;
        return Value(std::move(items));
    }

    int hexValue(std::size_t i) const {
        char32_t c = s_[i];
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
        return -1;
    }

    // Four hex digits at i; `errPos` is where json reports a bad one.
    char32_t hex4(std::size_t i, std::size_t errPos) const {
        // Reads four places without a bounds test of its own; scanString makes sure beforehand
        // that they exist.
        char32_t c = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int h = hexValue(i + k);
            if (h < 0) fail("Invalid \\uXXXX escape", errPos);
            c = (c << 4) | static_cast<char32_t>(h);
        }
        return c;
    }

    // The body of a string whose opening quote is at end - 1.
    std::string scanString(std::size_t end, std::size_t& next) {
        // Kept for the errors about a missing closing quote, which are reported at the opening
        // one.
        const std::size_t begin = end - 1;
        std::string out;
        for (;;) {
            // Each round copies plain characters up to a quote or backslash and then deals with
            // that one; `end` is where the next round starts.
            std::size_t i = end;
            char32_t c = 0;
            for (; i < n_; ++i) {
                c = s_[i];
                if (c == '"' || c == '\\') break;
                if (c <= 0x1F) fail("Invalid control character at", i);
                putUtf8(out, c);
            }
            if (i >= n_) fail("Unterminated string starting at", begin);
            ++i;
            if (c == '"') {
                next = i;
                return out;
            }
            if (i == n_) fail("Unterminated string starting at", begin);
            c = s_[i];
            if (c != 'u') {
                end = i + 1;
                switch (c) {
                    case '"':
                    case '\\':
                    case '/':
                        break;
                    case 'b':
                        c = '\b';
                        break;
                    case 'f':
                        c = '\f';
                        break;
                    case 'n':
                        c = '\n';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    default:
                        fail("Invalid \\escape", end - 2);
                }
            } else {
                ++i;
                end = i + 4;
                // The test is >= and not >, because at least the closing quote has to follow the
                // four digits.
                if (end >= n_) fail("Invalid \\uXXXX escape", i - 1);
                c = hex4(i, end - 5);
                if (c >= 0xD800 && c <= 0xDBFF && end + 6 < n_ && s_[end] == '\\' &&
                    s_[end + 1] == 'u') {
                    char32_t c2 = hex4(end + 2, end + 1);
                    if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (c2 - 0xDC00);
                        end += 6;
                    }
                }
            }
            putUtf8(out, c);
        }
    }

    Value number(std::size_t start, std::size_t& next) {
        std::size_t idx = start;
        if (s_[idx] == '-') {
            ++idx;
            // A minus with nothing behind it is no value, and the error points at the minus.
            if (idx >= n_) throw StopIteration{start};
        }
        if (s_[idx] >= '1' && s_[idx] <= '9') {
            ++idx;
            while (idx < n_ && isDigit(s_[idx])) ++idx;
        } else if (s_[idx] == '0') {
            ++idx;
        } else {
            throw StopIteration{start};
        }
        bool isFloat = false;
        // The point belongs to the number only if a digit follows; "1." ends after the 1 and
        // leaves the point over.
        if (idx + 1 < n_ && s_[idx] == '.' && isDigit(s_[idx + 1])) {
            isFloat = true;
            idx += 2;
            while (idx < n_ && isDigit(s_[idx])) ++idx;
        }
        if (idx + 1 < n_ && (s_[idx] == 'e' || s_[idx] == 'E')) {
            // Remembered so that an exponent without digits can be given back: in 1e+ the number
            // is 1, and the rest is left for the caller to refuse.
            std::size_t eStart = idx++;
            if (idx + 1 < n_ && (s_[idx] == '-' || s_[idx] == '+')) ++idx;
            while (idx < n_ && isDigit(s_[idx])) ++idx;
            if (isDigit(s_[idx - 1]))
                isFloat = true;
            else
                idx = eStart;
        }
        next = idx;
        std::string text;
        for (std::size_t i = start; i < idx; ++i) text += static_cast<char>(s_[i]);
        if (isFloat) return Value(parseFloatLiteral(text));
        std::size_t ndigits = text.size() - (text[0] == '-' ? 1 : 0);
        // Floats have already returned, so the limit applies to integers alone, and the minus does
        // not count.
        if (ndigits > 4300)
            valueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                       std::to_string(ndigits) +
                       " digits; use sys.set_int_max_str_digits() to increase the limit");
        int64_t i = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        // An integer that does not fit 64 bits keeps its text as a BigInt, so no digit is lost.
        if (ec == std::errc() && p == text.data() + text.size()) return Value(i);
        return Value(BigInt{text});
    }

    std::u32string s_;
    // Must stay declared after s_: members are initialised in declaration order, and this one
    // reads the size of the decoded text.
    std::size_t n_;
    int depth_ = 0;
};

}  // namespace

std::string jsonDumps(const Value& v, const JsonOptions& opt) {
    JsonWriter w(opt);
    w.value(v, 0);
    return w.take();
}

Value jsonLoads(std::string_view text) {
    return JsonReader(text).document();
}

std::string typeName(const Value& v) {
    return typeNameImpl(v);
}

void appendUtf8(std::string& out, char32_t cp) {
    // Goes to encodeUtf8 and not to putUtf8, so cp must be a code point and not one of the
    // raw-byte values used inside this file.
    encodeUtf8(out, cp);
}

// Strict check of the one sequence that starts at i, which must lie inside s. Returns its length,
// 1 to 4, or 0 when it is invalid, with the bad span [start, end) in *fault if that is given.
// Unlike decodeUtf8, it refuses surrogates.
std::size_t utf8SeqLen(std::string_view s, std::size_t i, Utf8Fault* fault) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    auto fail = [&](std::size_t end, const char* reason) -> std::size_t {
        if (fault) *fault = Utf8Fault{i, end, reason};
        return 0;
    };
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // Narrowing the first continuation byte is enough to shut out overlong forms after E0 and
        // F0, and code points past 0x10FFFF after F4.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return fail(i + 1, "invalid start byte");
    }
    // Like CPython, the bytes that are there are checked before a short end is.
    for (std::size_t k = 1; k < n; ++k) {
        // The bad span ends before the missing or wrong byte: E2 82 at the end of the text gives
        // [0, 2), while E2 followed by 'A' gives [0, 1), since 'A' is a valid character itself.
        if (i + k >= s.size()) return fail(i + k, "unexpected end of data");
        const unsigned v = b(i + k);
        if (v < (k == 1 ? lo : 0x80) || v > (k == 1 ? hi : 0xBF))
            return fail(i + k, "invalid continuation byte");
    }
    return n;
}

std::optional<Utf8Fault> utf8Fault(std::string_view s) {
    Utf8Fault f;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SeqLen(s, i, &f);
        // Only the first fault is reported; an empty result means that the whole text is strict
        // UTF-8.
        if (!n) return f;
        i += n;
    }
    return std::nullopt;
}

std::string decodeErrorText(std::string_view codec, std::string_view s, std::size_t start,
                            std::size_t end, std::string_view reason) {
    char buf[64];
    // `end` is exclusive, but the message names the last bad byte, hence end - 1: the span [3, 5)
    // reads as position 3-4. A single byte is shown by value too, so start must then lie inside s.
    if (end == start + 1)
        std::snprintf(buf, sizeof buf, "' codec can't decode byte 0x%02x in position %zu: ",
                      static_cast<unsigned char>(s[start]), start);
    else
        std::snprintf(buf, sizeof buf, "' codec can't decode bytes in position %zu-%zu: ", start,
                      end - 1);
    return "'" + std::string(codec) + buf + std::string(reason);
}

char32_t utf8CodePoint(std::string_view s, std::size_t i, std::size_t n) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    if (n == 1) return b(i);
    // n must be the non-zero length from utf8SeqLen, as nothing is checked again. The mask keeps
    // the payload bits of the lead byte: for n = 2 it is 0xFF >> 3 = 0x1F, so C3 A9 gives (3 << 6)
    // | 0x29 = 0xE9.
    char32_t cp = b(i) & (0xFFu >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    return cp;
}

bool isSpace(char32_t cp) {
    // Python's str.strip also takes 0x1C to 0x1F as white space, which isAsciiSpace leaves out for
    // number text.
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || isUnicodeSpace(cp);
}

namespace {

// The bytes [from, to) that are left when white space goes from the end, and from the start
// when `left`.
std::string stripped(std::string_view s, bool left) {
    // One forward walk is enough: `to` moves to the end of each character that is not white space,
    // so it ends after the last one and inner spaces stay. With `left`, npos marks that no such
    // character has been met. Text of nothing but white space gives an empty string in both modes.
    std::size_t from = left ? std::string_view::npos : 0, to = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8SeqLen(s, i);
        const bool space = n && isSpace(utf8CodePoint(s, i, n));
        // A byte that starts no valid sequence counts as one character other than white space, so
        // it is kept and the walk still moves on.
        n = std::max<std::size_t>(n, 1);
        if (!space) {
            if (from == std::string_view::npos) from = i;
            to = i + n;
        }
        i += n;
    }
    if (from == std::string_view::npos || to <= from) return std::string();
    return std::string(s.substr(from, to - from));
}

}  // namespace

std::string strip(std::string_view utf8) {
    return stripped(utf8, true);
}

std::string rstrip(std::string_view utf8) {
    return stripped(utf8, false);
}

std::size_t strLen(std::string_view utf8) {
    std::size_t count = 0;
    // A byte that starts no valid sequence counts as one; the least step of 1 also keeps the loop
    // from standing still where utf8SeqLen returns 0.
    for (std::size_t i = 0; i < utf8.size(); ++count)
        i += std::max<std::size_t>(utf8SeqLen(utf8, i), 1);
    return count;
}

}  // namespace qrn::py
