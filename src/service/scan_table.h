// The facade's scan table: serial number to (address, device type, in update mode), built
// from the scanners' records, which it rewrites to their normal form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/enums.h"
#include "core/value.h"

namespace qrn::service {

struct ScanEntry {
    std::string address;
    int64_t devType = 0;
    bool inDfu = false;
    bool operator==(const ScanEntry&) const = default;
    // (address, dev_type, in_dfu)
    Value toValue() const;
};

// Insertion-ordered; setting an existing serial number keeps its place.
class ScanTable {
  public:
    using Item = std::pair<std::string, ScanEntry>;
    void set(const std::string& sn, ScanEntry e);
    const ScanEntry* find(const std::string& sn) const;
    const std::vector<Item>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // sn -> (address, dev_type, in_dfu), a new map.
    Value toValue() const;

  private:
    std::vector<Item> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

// One record taken apart; none for a record that can give no entry (no address field, or
// a device-type field that is no decimal integer).
struct ParsedRecord {
    std::string sn;
    ScanEntry entry;
    std::string normalised;  // "SN,address,dev_type" with ",DFU" when in update mode
};
std::optional<ParsedRecord> parseScanRecord(std::string_view record);

// The host's str.strip() of UTF-8 text.
std::string stripText(std::string_view text);

// Selection by update state; any other filter (none) keeps everything.
ScanTable filterScan(const ScanTable& selection, std::optional<ScanFilter> filter);

}  // namespace qrn::service
