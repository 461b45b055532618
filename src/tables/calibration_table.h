// The in-memory calibration table: a tree of insertion-ordered maps with text keys whose
// leaves are Values. Big tables hold ~10^5 entries per board, so maps index their keys
// with a hash once they grow (qrn::Dict looks keys up linearly).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"

namespace qrn::tables {

class CaliMap;
using CaliMapPtr = std::shared_ptr<CaliMap>;

// A common-data entry [int, int, float, float], kept unboxed: files hold ~10^5 of them per
// board, and a boxed list costs two allocations each.
struct CaliQuad {
    int64_t i0, i1;
    double d0, d1;
};

// One value of the table: a level (map) or a leaf.
struct CaliItem {
    CaliMapPtr map;  // set for a level
    Value leaf;      // otherwise, unless quad is set
    std::optional<CaliQuad> quad;
    bool isMap() const { return map != nullptr; }
    bool isNoneLeaf() const { return !map && !quad && leaf.isNone(); }
    // The leaf as a Value (a quad becomes a list).
    Value leafValue() const;
    static CaliItem level();
    static CaliItem of(Value v) { return CaliItem{nullptr, std::move(v), std::nullopt}; }
    static CaliItem of(const CaliQuad& q) { return CaliItem{nullptr, Value(), q}; }
};

class CaliMap {
  public:
    struct Entry {
        std::string key;
        CaliItem item;
    };
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const CaliItem* find(std::string_view key) const;
    CaliItem* find(std::string_view key);
    // Replaces the value of an existing key in place (order kept), else appends.
    CaliItem& set(std::string_view key, CaliItem item);
    void reserve(std::size_t n);
    // The item under `key`, appended empty (a none leaf) when absent.
    CaliItem& slot(std::string_view key, bool* created = nullptr);

    // Lookups that throw KeyError (absent) or TypeError (not a level), as the host's
    // subscripting would.
    const CaliItem& at(std::string_view key) const;
    const CaliMap& mapAt(std::string_view key) const;

  private:
    CaliItem& emplace(std::string_view key, CaliItem&& item, bool* created, bool replace);
    std::size_t hashSlot(std::string_view key) const;
    void rebuildIndex();
    std::vector<Entry> entries_;
    std::vector<uint32_t> index_;  // open addressing: entry position + 1, 0 = free
};

// A subtree as a plain Value (maps become Dicts). Meant for small subtrees: Dict inserts
// look keys up linearly.
Value toValue(const CaliItem& item);
Value toValue(const CaliMap& map);
// A Value as a table item: dicts with text keys become levels, everything else a leaf.
// Throws TypeError for a dict key that is not text.
CaliItem fromValue(const Value& v);

// repr() of a subtree, as the host prints a dict.
std::string reprOf(const CaliMap& map);
std::string reprOf(const CaliItem& item);

// json.dumps(table, indent=indent, ensure_ascii=False); indent < 0 gives the one-line
// layout with ", " and ": ".
std::string toJson(const CaliMap& map, int indent);
std::string toJson(const CaliItem& item, int indent);
// json.loads of a document whose top level is an object. Throws ValueError with the
// reader's message for invalid JSON, TypeError when the top level is not an object.
CaliMapPtr tableFromJson(std::string_view text);

}  // namespace qrn::tables
