// Text and number helpers that behave exactly like CPython's, so that messages, log lines
// and JSON texts come out as the host itself would write them. The code lives in
// core/pycompat/, one file per concern (UTF-8, float formatting, repr, numbers,
// %-formatting, JSON writer, JSON reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace qrn::py {

// repr() and str() of a value.
std::string repr(const Value& v);
std::string str(const Value& v);
// Appends str(v) to `out`; an int is written in place (commands are built of them).
void appendStr(std::string& out, const Value& v);
// repr() of a float: shortest round-trip digits, "1e+16", "1e-05", "28.0", "nan", "inf".
std::string floatRepr(double d);
// repr() of a text: quotes and escapes chosen as CPython does.
std::string strRepr(std::string_view utf8);
std::string bytesRepr(std::string_view data);

// round(x) -> int, half to even; throws OverflowError for inf, ValueError for nan.
int64_t roundInt(double x);
// round(x, n) -> float, correctly rounded half to even on the exact binary value.
double round(double x, int ndigits);
// Python's floor modulo and floor division (sign follows the divisor); ZeroDivisionError.
int64_t floorMod(int64_t a, int64_t b);
double floorMod(double a, double b);
int64_t floorDiv(int64_t a, int64_t b);
// int(text) in base 10: surrounding white space, one sign, '_' between digits; none when
// the text is no integer or does not fit 64 bits.
std::optional<int64_t> parseInt(std::string_view text);
// float(text): white space, sign, "inf"/"nan" in any case, '_' between digits.
std::optional<double> parseFloat(std::string_view text);

// type(value).__name__ ("int", "list", an enum's class name, an object's type name).
std::string typeName(const Value& v);
// Appends one code point as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// Bytes that bytes.decode("utf-8") refuses: the bytes [start, end) its error names and its
// reason ("invalid start byte", "invalid continuation byte", "unexpected end of data").
struct Utf8Fault {
    std::size_t start = 0;
    std::size_t end = 0;
    const char* reason = "";
};
// Length (1 to 4) of the valid UTF-8 sequence at `i`, decoded strictly as CPython does (no
// surrogates, no overlong forms); 0 when there is none, and then the fault when asked.
std::size_t utf8SeqLen(std::string_view s, std::size_t i, Utf8Fault* fault = nullptr);
// The first fault of the bytes; none when they decode.
std::optional<Utf8Fault> utf8Fault(std::string_view s);
// str() of the UnicodeDecodeError of `codec` for the bytes [start, end) of `s`.
std::string decodeErrorText(std::string_view codec, std::string_view s, std::size_t start,
                            std::size_t end, std::string_view reason);
// The code point of the valid sequence of `n` bytes at `i` (`n` from utf8SeqLen).
char32_t utf8CodePoint(std::string_view s, std::size_t i, std::size_t n);
// str.isspace() of one code point: what str.strip() removes.
bool isSpace(char32_t cp);
// str.strip(), str.rstrip() and len() of UTF-8 text; a byte that is no UTF-8 counts as one
// code point that is no white space.
std::string strip(std::string_view utf8);
std::string rstrip(std::string_view utf8);
std::size_t strLen(std::string_view utf8);

// bool(value).
bool truthy(const Value& v);

// The %-operator of text: "%s %d" % (a, b). Supports flags "-+ #0", width, precision and
// the conversions s r a d i u f F e E g G x X o c %. Throws TypeError / ValueError with
// CPython's messages on a mismatch.
std::string percentFormat(std::string_view fmt, const std::vector<Value>& args);

struct JsonOptions {
    int indent = -1;  // < 0: one line with ", " and ": "; >= 0: indented layout
    bool ensureAscii = true;
    // Bytes that are not UTF-8 written as \udcXX escapes without ensureAscii too (json.dumps
    // of the str os.fsdecode gives for them, escaped): a file's text stays UTF-8 and reads
    // back to the same bytes.
    bool escapeRawBytes = false;
    bool allowNan = true;
    bool sortKeys = false;
};
// json.dumps(value, ...). Throws TypeError for values without a JSON form and
// ValueError for non-finite floats when allowNan is false.
std::string jsonDumps(const Value& v, const JsonOptions& opt = {});
// json.loads(text): objects keep their order, ints stay ints (BigInt past 64 bits),
// NaN/Infinity accepted. A lone \udc80..\udcff escape is the byte it stands for, as the
// str Python reads crosses into the core. Throws ValueError with json's message (e.g.
// "Expecting value: line 1 column 1 (char 0)").
Value jsonLoads(std::string_view text);

}  // namespace qrn::py
