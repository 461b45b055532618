/*
 * Keeps a calibration table as nested maps that remember insertion order, and converts it to and
 * from Value trees and JSON text, plus a repr for output. A map lists its entries in entries_;
 * once it is big enough, index_ is an open-addressing hash table of positions in that list, and
 * the two must stay in step. An item is a further map or a leaf, and a leaf may be a compact quad;
 * the converters branch on this and recurse into maps. JsonWriter appends to one string, while
 * JsonReader moves one cursor and leaves values that are not objects to py::jsonLoads.
 */
#include "tables/calibration_table.h"

#include <cmath>
#include <cstdint>
#include <functional>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::tables {

// Makes an item that holds a new empty map. Copying the item copies the shared pointer, so both
// copies then refer to the same map.
CaliItem CaliItem::level() {
    return CaliItem{std::make_shared<CaliMap>(), Value(), std::nullopt};
}

// A quad takes precedence over leaf. The list is built afresh on each call, so changing it does
// not change the quad.
Value CaliItem::leafValue() const {
    if (!quad) return leaf;
    return Value::list({Value(quad->i0), Value(quad->i1), Value(quad->d0), Value(quad->d1)});
}

// ---- CaliMap ------------------------------------------------------------------------------

namespace {
constexpr std::size_t kIndexFrom = 8;  // small maps are scanned
}

// The mask works as a modulo only because index_ has a power-of-two size, and it must not be empty
// here: size() - 1 would wrap. The shift mixes high bits into the low ones that the mask keeps.
std::size_t CaliMap::hashSlot(std::string_view key) const {
    // FNV-1a: the keys are short.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 29)) & (index_.size() - 1);
}

// Sizes the index for n entries up front, so filling the map does not rebuild it on the way. For n
// = 100 the loop stops at 256, the first power of two not below 200. Below kIndexFrom only the
// entry storage is reserved.
void CaliMap::reserve(std::size_t n) {
    entries_.reserve(n);
    if (n >= kIndexFrom && index_.size() < n * 2) {
        std::size_t cap = 16;
        while (cap < n * 2) cap <<= 1;
        index_.assign(cap, 0);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            std::size_t s = hashSlot(entries_[i].key);
            while (index_[s] != 0) s = (s + 1) & (cap - 1);
            // Positions are stored plus one, because 0 marks a free place.
            index_[s] = static_cast<uint32_t>(i + 1);
        }
    }
}

// Gives at least 16 places and at least two per entry: 8 entries get 16, 9 get 32. The free places
// that remain are what ends each probe loop.
void CaliMap::rebuildIndex() {
    std::size_t cap = 16;
    while (cap < entries_.size() * 2) cap <<= 1;
    index_.assign(cap, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t s = hashSlot(entries_[i].key);
        while (index_[s] != 0) s = (s + 1) & (cap - 1);
        index_[s] = static_cast<uint32_t>(i + 1);
    }
}

// Without an index the entries are scanned in order. With one, probing starts at the key's hash
// place and steps forward, wrapping at the end, until the key or a free place turns up; a free
// place proves the key is absent.
const CaliItem* CaliMap::find(std::string_view key) const {
    if (index_.empty()) {
        for (const auto& e : entries_)
            if (e.key == key) return &e.item;
        return nullptr;
    }
    std::size_t s = hashSlot(key);
    while (uint32_t pos = index_[s]) {
        const Entry& e = entries_[pos - 1];
        if (e.key == key) return &e.item;
        s = (s + 1) & (index_.size() - 1);
    }
    return nullptr;
}

CaliItem* CaliMap::find(std::string_view key) {
    return const_cast<CaliItem*>(static_cast<const CaliMap*>(this)->find(key));
}

// Gets the item for a key, adding an empty one if it is missing; an existing item is left as it
// is, unlike with set. Don't hold the reference across later inserts, since adding an entry may
// move the others.
CaliItem& CaliMap::slot(std::string_view key, bool* created) {
    return emplace(key, CaliItem{}, created, false);
}

CaliItem& CaliMap::set(std::string_view key, CaliItem item) {
    return emplace(key, std::move(item), nullptr, true);
}

// One hash per call: the probe that misses ends at the free place the key goes to.
CaliItem& CaliMap::emplace(std::string_view key, CaliItem&& item, bool* created, bool replace) {
    // Filled in only when an index exists. Without one, the first insert that needs an index goes
    // through rebuildIndex, so this value is never used as a place.
    std::size_t freeSlot = SIZE_MAX;
    if (index_.empty()) {
        for (auto& e : entries_)
            if (e.key == key) {
                if (created) *created = false;
                // The item is replaced where it stands, so the key keeps its original position in
                // the order.
                if (replace) e.item = std::move(item);
                return e.item;
            }
    } else {
        std::size_t s = hashSlot(key);
        while (uint32_t pos = index_[s]) {
            Entry& e = entries_[pos - 1];
            if (e.key == key) {
                if (created) *created = false;
                if (replace) e.item = std::move(item);
                return e.item;
            }
            s = (s + 1) & (index_.size() - 1);
        }
        freeSlot = s;
    }
    if (created) *created = true;
    entries_.push_back(Entry{std::string(key), std::move(item)});
    if (entries_.size() >= kIndexFrom || !index_.empty()) {
        // The entry is already in the list, so a rebuild covers it too. With 16 places the eighth
        // entry still fits (8 * 2 = 16), while the ninth makes 18 and forces a rebuild to 32.
        if (index_.empty() || entries_.size() * 2 > index_.size())
            rebuildIndex();
        else
            index_[freeSlot] = static_cast<uint32_t>(entries_.size());
    }
    return entries_.back().item;
}

// The error text is the key's repr, quotes included, as a Python KeyError shows it.
const CaliItem& CaliMap::at(std::string_view key) const {
    if (const CaliItem* it = find(key)) return *it;
    throw Error(Error::Kind::KeyError, py::strRepr(key));
}

const CaliMap& CaliMap::mapAt(std::string_view key) const {
    const CaliItem& it = at(key);
    if (!it.isMap())
        throw Error(Error::Kind::TypeError,
                    "entry " + py::strRepr(key) + " is not a map but " + py::typeName(it.leaf));
    return *it.map;
}

// ---- Values ---------------------------------------------------------------------------------

Value toValue(const CaliMap& map) {
    Dict d;
    for (const auto& e : map.entries()) d.set(Value(e.key), toValue(e.item));
    return Value(std::move(d));
}

Value toValue(const CaliItem& item) {
    return item.isMap() ? toValue(*item.map) : item.leafValue();
}

// Only dicts become maps, and an empty dict becomes an empty map rather than a leaf. Lists go
// whole to CaliItem::of; this function does not look inside them. A key that is not a string
// throws at whatever depth it is found.
CaliItem fromValue(const Value& v) {
    if (!v.isDict()) return CaliItem::of(v);
    CaliItem out = CaliItem::level();
    for (const auto& [k, val] : v.asDict()) {
        if (!k.isStr())
            throw Error(Error::Kind::TypeError,
                        "calibration table keys must be str, not " + py::typeName(k));
        out.map->set(k.asStr(), fromValue(val));
    }
    return out;
}

// ---- repr -----------------------------------------------------------------------------------

namespace {
// Declared ahead because the map and item overloads call each other.
void appendRepr(std::string& out, const CaliItem& item);

void appendRepr(std::string& out, const CaliMap& map) {
    out += '{';
    bool first = true;
    for (const auto& e : map.entries()) {
        if (!first) out += ", ";
        first = false;
        out += py::strRepr(e.key);
        out += ": ";
        appendRepr(out, e.item);
    }
    out += '}';
}

void appendRepr(std::string& out, const CaliItem& item) {
    if (item.isMap())
        appendRepr(out, *item.map);
    else
        out += py::repr(item.leafValue());
}
}  // namespace

std::string reprOf(const CaliMap& map) {
    std::string out;
    appendRepr(out, map);
    return out;
}

std::string reprOf(const CaliItem& item) {
    std::string out;
    appendRepr(out, item);
    return out;
}

// ---- JSON writer ----------------------------------------------------------------------------

namespace {

struct JsonWriter {
    // Negative means one line with ", " between elements. Zero or more puts each element on its
    // own line, indented by this many spaces per level; 0 still breaks lines.
    int indent;
    std::string out;

    // Call only with indent >= 0: a negative product would turn into a huge count in the cast.
    void newline(int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    }

    // Nothing is appended until the whole string has been checked, so switching to the exact
    // writer cannot leave a half-written copy behind.
    void str(std::string_view s) {
        for (unsigned char c : s) {
            if (c < 0x20 || c == '"' || c == '\\') {
                // Rare: let the exact writer escape it.
                py::JsonOptions o;
                o.ensureAscii = false;
                out += py::jsonDumps(Value(s), o);
                return;
            }
        }
        out += '"';
        out += s;
        out += '"';
    }

    void leaf(const Value& v, int level) {
        switch (v.kind()) {
            case Value::Kind::None:
                out += "null";
                return;
            case Value::Kind::Bool:
                out += v.asBool() ? "true" : "false";
                return;
            case Value::Kind::Int:
                out += std::to_string(v.asInt());
                return;
            case Value::Kind::Float:
                out += floatText(v.asFloat());
                return;
            case Value::Kind::Str:
                str(v.asStr());
                return;
            case Value::Kind::List:
            case Value::Kind::Tuple: {
                const auto& items = v.items();
                if (items.empty()) {
                    out += "[]";
                    return;
                }
                out += '[';
                bool first = true;
                for (const auto& e : items) {
                    if (!first) out += indent < 0 ? ", " : ",";
                    first = false;
                    if (indent >= 0) newline(level + 1);
                    leaf(e, level + 1);
                }
                if (indent >= 0) newline(level);
                out += ']';
                return;
            }
            default: {
                // Dicts inside lists, enums, objects: the exact writer, re-indented.
                py::JsonOptions o;
                o.ensureAscii = false;
                o.indent = indent;
                std::string text = py::jsonDumps(v, o);
                if (indent < 0) {
                    out += text;
                    return;
                }
                // jsonDumps lays the text out as if at level 0, so each line after the first needs
                // the current level added: indent 2 at level 3 adds 6 spaces. Newlines inside
                // strings are escaped in JSON, so the ones found here are layout only.
                std::string pad(static_cast<std::size_t>(indent * level), ' ');
                for (char c : text) {
                    out += c;
                    if (c == '\n') out += pad;
                }
                return;
            }
        }
    }

    void map(const CaliMap& m, int level) {
        if (m.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& e : m.entries()) {
            if (!first) out += indent < 0 ? ", " : ",";
            first = false;
            if (indent >= 0) newline(level + 1);
            str(e.key);
            out += ": ";
            item(e.item, level + 1);
        }
        if (indent >= 0) newline(level);
        out += '}';
    }

    // Matches the layout leaf gives a list, without building a Value first. With a negative
    // indent, 1, 2, 0.5 and 0.25 come out as [1, 2, 0.5, 0.25].
    void quad(const CaliQuad& q, int level) {
        const std::string parts[4] = {std::to_string(q.i0), std::to_string(q.i1), floatText(q.d0),
                                      floatText(q.d1)};
        out += '[';
        for (int i = 0; i < 4; ++i) {
            if (i) out += indent < 0 ? ", " : ",";
            if (indent >= 0) newline(level + 1);
            out += parts[i];
        }
        if (indent >= 0) newline(level);
        out += ']';
    }

    // NaN and the infinities have no form in standard JSON; these are the spellings Python's json
    // module uses.
    static std::string floatText(double d) {
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
        return py::floatRepr(d);
    }

    void item(const CaliItem& it, int level) {
        if (it.isMap())
            map(*it.map, level);
        else if (it.quad)
            quad(*it.quad, level);
        else
            leaf(it.leaf, level);
    }
};

}  // namespace

std::string toJson(const CaliMap& map, int indent) {
    JsonWriter w{indent, {}};
    w.map(map, 0);
    // A member of a local is not moved implicitly on return, so the std::move saves copying the
    // text.
    return std::move(w.out);
}

std::string toJson(const CaliItem& item, int indent) {
    JsonWriter w{indent, {}};
    w.item(item, 0);
    return std::move(w.out);
}

// ---- JSON reader ----------------------------------------------------------------------------

namespace {

struct JsonReader {
    // A view, so the text must outlive the reader. Keys are copied out as std::string.
    std::string_view s;
    std::size_t pos = 0;

    [[noreturn]] void fail(const std::string& what) const {
        // Line and column as json reports them.
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < pos && i < s.size(); ++i) {
            if (s[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        throw Error(Error::Kind::ValueError, what + ": line " + std::to_string(line) + " column " +
                                                 std::to_string(col) + " (char " +
                                                 std::to_string(pos) + ")");
    }

    void ws() {
        while (pos < s.size() &&
               (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
            ++pos;
    }

    // End of the string starting at `p` (at its opening quote); the position after it.
    std::size_t stringEnd(std::size_t p) {
        ++p;
        while (p < s.size()) {
            char c = s[p];
            if (c == '\\') {
                // Skips the escaped character as well, so an escaped quote does not end the
                // string. A backslash at the very end takes p past the size, which the loop
                // condition handles.
                p += 2;
                continue;
            }
            if (c == '"') return p + 1;
            ++p;
        }
        pos = s.size();
        fail("Unterminated string starting at");
    }

    // Span of one value that is not an object at this level.
    std::string_view valueSpan() {
        std::size_t start = pos;
        if (pos >= s.size()) fail("Expecting value");
        char c = s[pos];
        if (c == '"') {
            pos = stringEnd(pos);
        } else if (c == '[') {
            // Both bracket kinds share one counter, and strings are skipped whole so brackets
            // inside them don't count. For [1,[2,3]] it runs 1, 2, 1, 0. Mismatched or unclosed
            // brackets are not detected here but when jsonLoads parses the span.
            int depth = 0;
            while (pos < s.size()) {
                char d = s[pos];
                if (d == '"') {
                    pos = stringEnd(pos);
                    continue;
                }
                if (d == '[' || d == '{') ++depth;
                if (d == ']' || d == '}') {
                    if (--depth == 0) {
                        ++pos;
                        break;
                    }
                }
                ++pos;
            }
        } else {
            // A bare value ends at a delimiter or blank. If one stands right at the start, the
            // span is empty and leaf reports the missing value.
            while (pos < s.size()) {
                char d = s[pos];
                if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' ||
                    d == '\r')
                    break;
                ++pos;
            }
        }
        return s.substr(start, pos - start);
    }

    Value leaf() {
        std::size_t start = pos;
        std::string_view span = valueSpan();
        try {
            return py::jsonLoads(span);
        } catch (const Error&) {
            // jsonLoads saw only the span, so its positions would not fit the whole text; the
            // error is raised again at the value's start.
            pos = start;
            fail("Expecting value");
        }
    }

    std::string key() {
        if (pos >= s.size() || s[pos] != '"')
            fail("Expecting property name enclosed in double quotes");
        std::size_t start = pos;
        std::size_t end = stringEnd(pos);
        // Drops both quotes: a key "AB" starting at 10 ends at 14, which leaves 2 characters.
        std::string_view raw = s.substr(start + 1, end - start - 2);
        bool plain = true;
        for (unsigned char c : raw)
            if (c == '\\' || c < 0x20) plain = false;
        pos = end;
        if (plain) return std::string(raw);
        try {
            return py::jsonLoads(s.substr(start, end - start)).asStr();
        } catch (const Error&) {
            pos = start;
            fail("Invalid string");
        }
    }

    CaliItem item(int depth) {
        if (pos < s.size() && s[pos] == '{') return CaliItem{object(depth + 1), Value()};
        return CaliItem::of(leaf());
    }

    CaliMapPtr object(int depth) {
        // The root is depth 0, so objects nest through depth 500. The limit bounds the recursion
        // between object and item, so a deeply nested text gives an error instead of exhausting
        // the stack.
        if (depth > 500) fail("maximum nesting depth exceeded");
        auto m = std::make_shared<CaliMap>();
        ++pos;  // '{'
        ws();
        if (pos < s.size() && s[pos] == '}') {
            ++pos;
            return m;
        }
        while (true) {
            ws();
            std::string k = key();
            ws();
            if (pos >= s.size() || s[pos] != ':') fail("Expecting ':' delimiter");
            ++pos;
            ws();
            // Like a host dict: a repeated key keeps its first place and takes the last value.
            m->set(k, item(depth));
            ws();
            if (pos < s.size() && s[pos] == ',') {
                // Another key must follow, so a trailing comma before the closing brace fails in
                // key().
                ++pos;
                continue;
            }
            if (pos < s.size() && s[pos] == '}') {
                ++pos;
                return m;
            }
            fail("Expecting ',' delimiter");
        }
    }
};

}  // namespace

// Blank text and anything left after the closing brace are errors. Valid JSON whose top level is
// not an object gives a TypeError instead of a ValueError.
CaliMapPtr tableFromJson(std::string_view text) {
    JsonReader r{text};
    r.ws();
    if (r.pos >= text.size()) r.fail("Expecting value");
    if (text[r.pos] != '{') {
        // Validate first, so invalid JSON reports as such.
        Value v = py::jsonLoads(text);
        throw Error(Error::Kind::TypeError,
                    "a calibration table must be a JSON object, not " + py::typeName(v));
    }
    CaliMapPtr m = r.object(0);
    r.ws();
    if (r.pos != text.size()) r.fail("Extra data");
    return m;
}

}  // namespace qrn::tables
