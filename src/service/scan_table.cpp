/*
 * Takes scanner records apart, cleans their text and keeps the entries in a table ordered by first
 * insertion. parseScanRecord splits at commas and strips the text fields with stripText, which
 * works on whole UTF-8 code points. The table pairs a vector, which holds the order, with a hash
 * index of positions in it; no method removes items, so a stored position stays valid. filterScan
 * copies matching entries into a new table.
 */
#include "service/scan_table.h"

#include "core/pycompat.h"

namespace qrn::service {

Value ScanEntry::toValue() const {
    return Value(Tuple{{Value(address), Value(devType), Value(inDfu)}});
}

void ScanTable::set(const std::string& sn, ScanEntry e) {
    if (auto it = index_.find(sn); it != index_.end()) {
        items_[it->second].second = std::move(e);
        return;
    }
    // The size before the append is the new item's position, so the index entry is made first.
    index_.emplace(sn, items_.size());
    items_.emplace_back(sn, std::move(e));
}

// The pointer leads into the vector, so a later set that adds an entry can leave it dangling.
const ScanEntry* ScanTable::find(const std::string& sn) const {
    auto it = index_.find(sn);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

Value ScanTable::toValue() const {
    Dict d;
    for (const auto& [sn, e] : items_) d.set(Value(sn), e.toValue());
    return Value(std::move(d));
}

namespace {
// Decodes the code point starting at s[i]; sets its length. A byte that starts no whole
// UTF-8 sequence is one character of its own and never white space, wherever it stands,
// so stripping twice gives what stripping once gave.
char32_t codePointAt(std::string_view s, std::size_t i, std::size_t& len) {
    constexpr char32_t kStray = 0xFFFD;
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    if (b < 0xC2 || b > 0xF4) return kStray;
    int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + n > s.size()) return kStray;
    // The mask keeps the lead byte's payload bits: 0x0F for three bytes. E3 80 80 gives 3, then
    // 0xC0, then 0x3000, a white space.
    char32_t cp = b & (0x3F >> (n - 1));
    for (int k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return kStray;
        cp = (cp << 6) | (c & 0x3F);
    }
    len = static_cast<std::size_t>(n);
    return cp;
}

bool isPyWhite(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string stripText(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len;
        if (!isPyWhite(codePointAt(text, begin, len))) break;
        begin += len;
    }
    // From the end: walk back to the start byte of each code point.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len;
        // The length test keeps stray continuation bytes: in "a", space, 0x80 the walk back lands
        // on the space, whose end is 2 and not 3, so stripping stops.
        if (!isPyWhite(codePointAt(text, start, len)) || start + len != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<ParsedRecord> parseScanRecord(std::string_view record) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (true) {
        std::size_t j = record.find(',', i);
        fields.push_back(record.substr(i, j == std::string_view::npos ? record.npos : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    if (fields.size() < 2) return std::nullopt;
    ParsedRecord r;
    r.sn = stripText(fields[0]);
    r.entry.address = stripText(fields[1]);
    if (fields.size() == 3 || fields.size() == 4) {
        auto type = py::parseInt(fields[2]);
        if (!type) return std::nullopt;
        r.entry.devType = *type;
        r.entry.inDfu = fields.size() == 4 && stripText(fields[3]) == "DFU";
    }
    r.normalised = r.sn + "," + r.entry.address + "," + std::to_string(r.entry.devType);
    if (r.entry.inDfu) r.normalised += ",DFU";
    return r;
}

ScanTable filterScan(const ScanTable& selection, std::optional<ScanFilter> filter) {
    if (filter == ScanFilter::NONE) return {};
    // An absent filter differs from both values and so returns the whole selection, while
    // ScanFilter::NONE has already returned an empty table.
    if (filter != ScanFilter::NORMAL && filter != ScanFilter::DFU) return selection;
    bool wantDfu = filter == ScanFilter::DFU;
    ScanTable out;
    for (const auto& [sn, e] : selection.items())
        if (e.inDfu == wantDfu) out.set(sn, e);
    return out;
}

}  // namespace qrn::service
