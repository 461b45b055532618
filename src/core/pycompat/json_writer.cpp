// json.dumps().
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/pycompat/internal.h"

namespace qrn::py {

using namespace detail;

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
    // Splits the decimal text into a sign flag and a magnitude without leading zeros, because the
    // tests below take a longer magnitude for a larger one.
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
        // Among negatives the larger magnitude is the smaller number: -300 < -200 because 300 >
        // 200.
        return na ? magGreater : magLess;
    }
    if (bigA || bigB) {
        // A BigInt lies beyond 64 bits, so only a float can get past it; compare as floats.
        if (a.isFloat() || b.isFloat()) return a.asFloat() < b.asFloat();
        bool neg;
        std::string mag;
        bigOf(bigA ? a : b, neg, mag);
        // The other integer fits 64 bits, so the BigInt's sign alone decides: a negative a is
        // less, and so is whatever stands against a positive b.
        return bigA ? neg : !neg;
    }
    if (!a.isFloat() && !b.isFloat()) return intOf(a) < intOf(b);
    if (a.isFloat() && b.isFloat()) return a.asFloat() < b.asFloat();
    // int against float, exactly: compare the integer with the float's floor.
    double d = a.isFloat() ? a.asFloat() : b.asFloat();
    int64_t i = a.isFloat() ? intOf(b) : intOf(a);
    // NaN is unordered, so the result is false on either side. It has to leave before the cast
    // below, which is undefined for it.
    if (std::isnan(d)) return false;
    bool intLess;     // i < d
    bool intGreater;  // i > d
    // These two tests settle infinities and floats outside int64_t's range, which leaves values
    // whose floor can be cast.
    if (d >= 9223372036854775808.0) {
        intLess = true, intGreater = false;
    } else if (d < -9223372036854775808.0) {
        intLess = false, intGreater = true;
    } else {
        double fl = std::floor(d);
        auto fi = static_cast<int64_t>(fl);
        // For 2 against 2.5 the floor is 2, so i equals fi and the fraction makes the integer
        // less. Casting i to double instead would round large values: 9007199254740993 would equal
        // 9007199254740992.0, while here it is greater.
        intLess = i < fi || (i == fi && d > fl);
        intGreater = i > fi;
    }
    // The flags describe the integer's side; when a is the float, a < b means that the integer is
    // greater.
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
            // The first unequal pair decides, by recursion, so nested items can raise the type
            // error too. If one sequence is a prefix of the other, the shorter is less: (1, 2) <
            // (1, 2, 0).
            const auto& x = a.items();
            const auto& y = b.items();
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
    // Holds pointers into the dictionary, which must stay unchanged while the result is in use.
    std::vector<const Dict::Item*> v;
    for (const auto& item : d) v.push_back(&item);
    auto less = [](const Dict::Item* x, const Dict::Item* y) {
        if (!(x->first == y->first)) return pyLess(x->first, y->first);
        return pyLess(x->second, y->second);
    };
    const std::size_t n = v.size();
    // A single key is never compared, so it passes whatever its type.
    if (n < 2) return v;
    // count_run: an initial ascending or strictly descending run.
    std::size_t run = 2;
    if (less(v[1], v[0])) {
        while (run < n && less(v[run], v[run - 1])) ++run;
        // Only a strictly descending run may be reversed, as equal items would swap their order.
        // Keys 3, 2, 1, 5 give a run of three, which becomes 1, 2, 3 before 5 is inserted.
        std::reverse(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(run));
    } else {
        while (run < n && !less(v[run], v[run - 1])) ++run;
    }
    // Binary insertion of the rest.
    for (std::size_t start = run; start < n; ++start) {
        const Dict::Item* pivot = v[start];
        std::size_t l = 0, r = start;
        // Finds the first item in the sorted part that is greater than the pivot. Equal items send
        // l past them, so the pivot lands behind them and the sort is stable.
        while (l < r) {
            std::size_t p = l + ((r - l) >> 1);
            if (less(pivot, v[p]))
                r = p;
            else
                l = p + 1;
        }
        // Opens a gap at l. The ranges overlap, so the move runs backward; it overwrites the
        // pivot's old slot, which is why the pivot was saved.
        std::move_backward(v.begin() + static_cast<std::ptrdiff_t>(l),
                           v.begin() + static_cast<std::ptrdiff_t>(start),
                           v.begin() + static_cast<std::ptrdiff_t>(start + 1));
        v[l] = pivot;
    }
    return v;
}

// Builds the text in out_ by recursion: value() picks the form by kind, array() and object() write
// the punctuation and call value() for their members. One writer serves one call: value() at level
// 0, then take(), which moves the text out.
class JsonWriter {
  public:
    explicit JsonWriter(const JsonOptions& opt) : opt_(opt) {}

    // level is the nesting depth and matters just for indentation. Kinds that break out of the
    // switch share the type error at the end.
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
                if (const ObjectPtr& obj = v.asObject()) {
                    Value data;
                    if (obj->toData(data)) {
                        // The object stays active while its data is written, so data leading back
                        // to it is reported instead of recursing without end. It adds no brackets
                        // of its own, hence the unchanged level.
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
    // active_ holds the containers from the root down to the current one, so finding an id there
    // means a cycle. A list that appears twice side by side passes, since leave() has removed it
    // by then. Testing for the cycle first gives a short one ValueError and not the depth error.
    void enter(const void* id) {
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
        if (!opt_.allowNan) valueError("Out of range float values are not JSON compliant");
        return std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    }

    void string(std::string_view s) {
        out_ += '"';
        for (char32_t c : decodeUtf8(s)) {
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
            // A surrogate's UTF-8 form is no UTF-8 either: a file's text escapes it too.
            const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
            // Control characters are escaped under every option, and ensureAscii adds those from
            // DEL up. Values from kRawByte on have their own form in the next branch.
            if (c < 0x20 || (opt_.ensureAscii && c > '~' && c < kRawByte) ||
                (opt_.escapeRawBytes && surrogate)) {
                if (c >= 0x10000) {
                    char32_t v = c - 0x10000;
                    out_ += "\\u";
                    putHex(out_, 0xD800 | (v >> 10), 4);
                    c = 0xDC00 | (v & 0x3FF);
                }
                out_ += "\\u";
                putHex(out_, c, 4);
            } else if (c >= kRawByte && (opt_.ensureAscii || opt_.escapeRawBytes)) {
                out_ += "\\udc";
                putHex(out_, c - kRawByte, 2);
            } else {
                putUtf8(out_, c);
            }
        }
        out_ += '"';
    }

    // Returns the key's text unescaped; object() passes it through string(). Keys that turn into
    // the same text, such as 1 and "1", are both written.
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

    // Needs indent >= 0, which the callers check: a negative one would turn into a huge size. An
    // indent of 0 gives line breaks without spaces.
    void newline(int level) {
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
        // An empty list gets no line break and does not enter the active stack, so it passes even
        // at the depth limit.
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        enter(id);
        out_ += '[';
        // Members sit one level deeper, and the closing bracket returns to level.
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
        // Sorting looks at the keys themselves, before key() makes text of them: 9 comes before
        // 10, while their texts would order the other way.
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

    // Held by reference, so the options must outlive the writer.
    const JsonOptions& opt_;
    std::string out_;
    std::vector<const void*> active_;
};

}  // namespace

std::string jsonDumps(const Value& v, const JsonOptions& opt) {
    JsonWriter w(opt);
    w.value(v, 0);
    return w.take();
}

}  // namespace qrn::py
