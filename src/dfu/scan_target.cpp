/*
 * Turns the text records of a LAN scan into device entries and picks the one the user asked for.
 * parseScanRecords merges records by serial number and marks a serial seen at different addresses;
 * chooseTarget relies on that merging and on the mark. A failed choice is returned as an error
 * text, not thrown.
 */
#include "dfu/scan_target.h"

#include <cerrno>
#include <cstdlib>

#include "core/pycompat.h"

namespace qrn::dfu {
namespace {

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Empty fields are kept, and even an empty string yields one field, so the field count always
// equals the separators plus one.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// The digits are checked first because strtoll itself would skip leading blanks and ignore
// trailing text: "12x" is refused here, "+7" gives 7.
std::optional<int64_t> decimal(const std::string& t) {
    if (t.empty()) return std::nullopt;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno) return std::nullopt;
    return v;
}

}  // namespace

std::vector<ScanEntry> parseScanRecords(List& records, const Logger& logger) {
    // The loop reads this copy while `records` is emptied and refilled with the accepted records.
    List copy = records;
    records.clear();
    std::vector<ScanEntry> entries;
    for (const auto& rec : copy) {
        if (!rec.isStr()) {
            logger.warning("Skipping scan record that is not text: %s", {Value(py::repr(rec))});
            continue;
        }
        auto f = split(rec.asStr(), ',');
        std::optional<int64_t> type = f.size() >= 3 ? decimal(trim(f[2])) : std::nullopt;
        if (!type) {
            logger.warning("Skipping malformed scan record: %s", {Value(py::repr(rec))});
            continue;
        }
        // " SN1, hostA ,+7, DFU" is rewritten as "SN1,hostA,7,DFU". A fifth field does not reject
        // the record, but it drops the DFU mark.
        ScanEntry e{trim(f[0]), trim(f[1]), *type, f.size() == 4 && trim(f[3]) == "DFU"};
        // Repeated serial numbers each keep their record here, although `entries` holds a single
        // merged one.
        records.push_back(Value(e.sn + "," + e.address + "," + std::to_string(e.devType) +
                                (e.inDfu ? ",DFU" : "")));
        bool replaced = false;
        for (auto& old : entries) {
            if (old.sn == e.sn) {
                // Computed before the assignment overwrites `old`, and sticky: for addresses A, B,
                // B the third record agrees with the second, yet the conflict stays marked.
                const bool conflicting = old.conflicting || old.address != e.address;
                old = e;
                old.conflicting = conflicting;
                replaced = true;
            }
        }
        if (!replaced) entries.push_back(e);
        logger.info("[SCAN] SN          : %s", {Value(e.sn)});
        logger.info("[SCAN] ADDRESS     : %s", {Value(e.address)});
        logger.info("[SCAN] DEVICE_TYPE : %d", {Value(e.devType)});
        logger.info("[SCAN] DFU_STATUS  : %s", {Value(e.inDfu ? "True" : "False")});
    }
    return entries;
}

TargetChoice chooseTarget(const std::vector<ScanEntry>& entries,
                          const std::optional<std::string>& snIn,
                          const std::optional<std::string>& ipIn) {
    TargetChoice c;
    const bool haveSn = snIn && !snIn->empty(), haveIp = ipIn && !ipIn->empty();
    if (!haveSn && !haveIp) {
        c.error = "No --sn or --ip given";
        return c;
    }
    // A given serial number settles the outcome in this block; when it matches nothing, there is
    // no fallback to the address.
    if (haveSn) {
        for (const auto& e : entries) {
            if (e.sn != *snIn) continue;
            if (e.conflicting) {
                c.error = "Several devices answer with SN " + e.sn + ": use --ip as well";
                return c;
            }
            if (haveIp && e.address != *ipIn) {
                c.error = "Device " + e.sn + " is at " + e.address + ", not at " + *ipIn;
                return c;
            }
            c.entry = e;
            c.how = "sn";
            return c;
        }
        c.error = "No device with SN " + *snIn;
        return c;
    }
    // Runs over all entries instead of stopping at the first hit, since a second match must
    // withdraw the choice.
    for (const auto& e : entries) {
        if (e.address != *ipIn) continue;
        if (c.entry) {
            c.entry.reset();
            c.error = "Several devices answer at " + *ipIn + ": use --sn";
            return c;
        }
        c.entry = e;
        c.how = "ip";
    }
    if (!c.entry) c.error = "No device at " + *ipIn;
    return c;
}

}  // namespace qrn::dfu
