// json.loads().
#include <charconv>
#include <limits>

#include "core/pycompat/internal.h"

namespace qrn::py {

using namespace detail;

namespace {

// Recursive descent over decoded code points. Each scanning method takes the index where its part
// starts and stores in `next` the index just past it; white space between tokens is skipped by the
// caller. Syntax errors leave through fail(), except a missing value, which travels up as
// StopIteration until document() words it.
class JsonReader {
  public:
    // Decoding first makes every index a code point, so error positions count characters and not
    // bytes. n_ reads s_, so s_ has to stay declared before it.
    explicit JsonReader(std::string_view text) : s_(decodeUtf8(text)), n_(s_.size()) {}

    Value document() {
        if (n_ && s_[0] == 0xFEFF) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        std::size_t idx = skipSpace(0);
        std::size_t end = 0;
        Value v;
        // A missing value at any depth ends up here: in "[1,]" the scan after the comma meets ']'
        // and reports char 3.
        try {
            v = scanOnce(idx, end);
        } catch (const StopIteration& stop) {
            fail("Expecting value", stop.pos);
        }
        end = skipSpace(end);
        if (end != n_) fail("Extra data", end);
        return v;
    }

  private:
    // No value starts here; reported as "Expecting value" at the top.
    struct StopIteration {
        std::size_t pos;
    };

    // Lines and columns count from 1. A newline at `pos` itself is not counted, so it belongs to
    // the line it ends; with the last newline at 4, position 5 is column 1.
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

    // Just the four characters JSON allows, narrower than the library's isSpace, which this one
    // hides inside the class.
    static bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    std::size_t skipSpace(std::size_t i) const {
        while (i < n_ && isSpace(s_[i])) ++i;
        return i;
    }

    bool matches(std::size_t i, std::u32string_view word) const {
        // The subtraction is unsigned and relies on i <= n_; scanOnce has checked that before it
        // calls.
        return n_ - i >= word.size() && std::u32string_view(s_).substr(i, word.size()) == word;
    }

    // `idx` is a copy, so callers may pass one variable both as start and as `next`. A letter that
    // begins no full literal falls through to number(), which rejects it; '-' goes the same way to
    // become a negative number.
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
        // 995 nested containers pass and the next one raises. The count is not restored when an
        // exception passes through, which does no harm because each exception ends the parse.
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
        if (idx >= n_ || s_[idx] != '}') {
            for (;;) {
                // Also reached after a comma, so {"a":1,} fails here at the brace: once a comma is
                // read, a further key is required.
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
        // Both the empty and the filled object arrive with idx on the closing brace.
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

    // Has no bounds check; the callers make sure that i is below n_.
    int hexValue(std::size_t i) const {
        char32_t c = s_[i];
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
        return -1;
    }

    // Four hex digits at i; `errPos` is where json reports a bad one.
    char32_t hex4(std::size_t i, std::size_t errPos) const {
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
        // Kept so that an unterminated string is reported at its opening quote, not at the end of
        // the text.
        const std::size_t begin = end - 1;
        std::string out;
        for (;;) {
            std::size_t i = end;
            char32_t c = 0;
            for (; i < n_; ++i) {
                c = s_[i];
                if (c == '"' || c == '\\') break;
                if (c <= 0x1F) fail("Invalid control character at", i);
                // putUtf8 turns a raw byte kept by the decoder back into that same byte.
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
                // From here `end` is where the next pass resumes, so end - 2 in the error below is
                // the backslash.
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
                // Asks for one more character after the four digits, since a closing quote must
                // still come; this also keeps hex4 within the text. The error position is the 'u'.
                if (end >= n_) fail("Invalid \\uXXXX escape", i - 1);
                c = hex4(i, end - 5);
                if (c >= 0xD800 && c <= 0xDBFF && end + 6 < n_ && s_[end] == '\\' &&
                    s_[end + 1] == 'u') {
                    char32_t c2 = hex4(end + 2, end + 1);
                    if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (c2 - 0xDC00);
                        end += 6;
                    }
                } else if (c >= 0xDC80 && c <= 0xDCFF) {
                    c = kRawByte + (c - 0xDC00);
                }
            }
            putUtf8(out, c);
        }
    }

    Value number(std::size_t start, std::size_t& next) {
        std::size_t idx = start;
        if (s_[idx] == '-') {
            ++idx;
            if (idx >= n_) throw StopIteration{start};
        }
        if (s_[idx] >= '1' && s_[idx] <= '9') {
            ++idx;
            while (idx < n_ && isDigit(s_[idx])) ++idx;
        } else if (s_[idx] == '0') {
            // Nothing may follow a leading zero as a digit, so "01" ends after the 0 and
            // document() reports extra data at char 1.
            ++idx;
        } else {
            throw StopIteration{start};
        }
        bool isFloat = false;
        // A point counts only with a digit behind it; "1." stops as the int 1 and leaves the point
        // unread.
        if (idx + 1 < n_ && s_[idx] == '.' && isDigit(s_[idx + 1])) {
            isFloat = true;
            idx += 2;
            while (idx < n_ && isDigit(s_[idx])) ++idx;
        }
        if (idx + 1 < n_ && (s_[idx] == 'e' || s_[idx] == 'E')) {
            std::size_t eStart = idx++;
            if (idx + 1 < n_ && (s_[idx] == '-' || s_[idx] == '+')) ++idx;
            while (idx < n_ && isDigit(s_[idx])) ++idx;
            // With no digit after the 'e' or its sign, the index goes back to the 'e': "1e+" reads
            // as the int 1 with "e+" left over.
            if (isDigit(s_[idx - 1]))
                isFloat = true;
            else
                idx = eStart;
        }
        next = idx;
        std::string text;
        for (std::size_t i = start; i < idx; ++i) text += static_cast<char>(s_[i]);
        if (isFloat) return Value(parseFloatLiteral(text));
        // The sign is not a digit for the limit, and floats have returned already, so their length
        // is not limited here.
        std::size_t ndigits = text.size() - (text[0] == '-' ? 1 : 0);
        if (ndigits > 4300)
            valueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                       std::to_string(ndigits) +
                       " digits; use sys.set_int_max_str_digits() to increase the limit");
        int64_t i = 0;
        // Fails just when the value is out of range, as the text is already known to be an
        // integer; 9223372036854775808 therefore becomes a BigInt built from its digits.
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        if (ec == std::errc() && p == text.data() + text.size()) return Value(i);
        return Value(BigInt{text});
    }

    std::u32string s_;
    std::size_t n_;
    int depth_ = 0;
};

}  // namespace

Value jsonLoads(std::string_view text) {
    // A fresh reader for each call, so the depth count starts at zero.
    return JsonReader(text).document();
}

}  // namespace qrn::py
