// repr(), str(), type names and truth values of values.
#include <algorithm>
#include <charconv>
#include <vector>

#include "core/pycompat/internal.h"

namespace qrn::py {

using namespace detail;

namespace {

// One ReprState serves one repr() call and is handed by reference through the mutual recursion of
// reprInto and reprSeq. The active list works as a stack: a container's address is pushed before
// its elements and popped after them. A container that appears twice side by side is therefore
// printed in full both times, and only one nested inside itself is cut short.
struct ReprState {
    std::vector<const void*> active;  // containers being printed, for "[...]"
    // Raised on entry to reprInto and lowered on its normal exit. A throw skips the decrement, but
    // the state ends with the repr() call anyway.
    int depth = 0;
};

void reprInto(std::string& out, const Value& v, ReprState& st);

// The id is the address of the shared container, not of the Value holding it, so two Values that
// share one container count as the same one.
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
    // A one-element tuple needs the trailing comma: (1,) is a tuple, while (1) would read as a
    // number in parentheses.
    if (tuple && items.size() == 1) out += ',';
    out += close;
    st.active.pop_back();
}

void reprInto(std::string& out, const Value& v, ReprState& st) {
    // Every value takes one level, scalars too, so [[1]] reaches depth 3. This stops deep nesting
    // without a cycle, which the active list cannot catch.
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
            // Since v is const, this picks the const asList(), which returns the shared box
            // without detaching a copy. Its address is thus stable enough to identify the list.
            reprSeq(out, v.asList(), &v.asList(), '[', ']', false, st);
            break;
        case Kind::Tuple:
            reprSeq(out, v.asTuple().items, &v.asTuple(), '(', ')', true, st);
            break;
        case Kind::Dict: {
            const Dict& d = v.asDict();
            // The same cycle test as in reprSeq, repeated here because a dict prints pairs rather
            // than single items.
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
            // A member without type information prints as its bare number; str() and typeName()
            // treat it as an int too.
            out += e.type ? e.type->repr(e.value) : std::to_string(e.value);
            break;
        }
        case Kind::Object:
            out += v.asObject() ? v.asObject()->repr() : "None";
            break;
    }
    --st.depth;
}

}  // namespace

std::string repr(const Value& v) {
    std::string out;
    ReprState st;
    reprInto(out, v, st);
    return out;
}

// Only strings, enum members and objects have a text that differs from their repr. Strings inside
// a container still go through repr, so the list holding a prints as ['a'], with quotes.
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

// Gives the same text as appending str(v), but writes plain integers straight from a stack buffer
// without a temporary string.
void appendStr(std::string& out, const Value& v) {
    if (!v.isInt()) {
        out += str(v);
        return;
    }
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v.asInt());
    out.append(buf, res.ptr);
}

std::string strRepr(std::string_view utf8) {
    // Decoded first so that printability is judged, and escapes are written, per code point and
    // not per byte.
    std::u32string cps = decodeUtf8(utf8);
    bool single = false, dbl = false;
    for (char32_t c : cps) {
        if (c == '\'') single = true;
        if (c == '"') dbl = true;
    }
    // Double quotes are used only when the text holds a single quote and no double one: it's
    // becomes "it's". With both kinds present, single quotes win and the inner single quotes get a
    // backslash.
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
        } else if (isPrintable(c)) {
            putUtf8(out, c);
        } else {
            putEscape(out, c);
        }
    }
    out += static_cast<char>(quote);
    return out;
}

// Follows the quote rule of strRepr but works on raw bytes: with no encoding to judge by, whatever
// lies outside 0x20 to 0x7E and has no short escape is written in hex.
std::string bytesRepr(std::string_view data) {
    bool single = data.find('\'') != std::string_view::npos;
    bool dbl = data.find('"') != std::string_view::npos;
    const char quote = single && !dbl ? '"' : '\'';
    std::string out = "b";
    out += quote;
    for (char ch : data) {
        // Through unsigned char, bytes from 0x80 up are 128 to 255 here and in putHex, even where
        // plain char is signed.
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
            // Decides without parsing: any character besides signs and zeros makes the number
            // non-zero, so "-000" is false and "+007" is true.
            return d.find_first_not_of("+-0") != std::string::npos;
        }
        case Kind::Float:
            // NaN differs from 0.0 and is true, as in Python; -0.0 equals 0.0 and is false.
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
            // A null object pointer is false, in line with its printing as None.
            return v.asObject() && v.asObject()->truthy();
    }
    return true;
}

// Supplies the type names for error messages, such as those of RetType::reload and the Value
// accessors. Int and BigInt share one name because Python has a single integer type.
std::string typeName(const Value& v) {
    switch (v.kind()) {
        case Kind::None:
            return "NoneType";
        case Kind::Bool:
            return "bool";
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
        case Kind::Enum:
            return v.asEnum().type ? v.asEnum().type->name : "int";
        case Kind::Object:
            return v.asObject() ? v.asObject()->typeName() : "NoneType";
    }
    return "object";
}

}  // namespace qrn::py
