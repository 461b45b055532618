// The command line's choice of the device to update, from the LAN scan's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/value.h"

namespace qrn::dfu {

struct ScanEntry {
    std::string sn;
    std::string address;
    int64_t devType = 0;
    bool inDfu = false;
    // Another record gave the same serial number with another address.
    bool conflicting = false;
};

// Parses "sn,address,type[,DFU]" records (fields trimmed, the type a decimal integer,
// the mark only as an exact fourth field) into entries in first-seen order of serial
// number (a later record replaces the entry in place), logs the listing and rewrites
// `records` with the normalised records. Records with fewer than three fields or a type
// that is no integer are skipped with a warning.
std::vector<ScanEntry> parseScanRecords(List& records, const Logger& logger);

struct TargetChoice {
    std::optional<ScanEntry> entry;
    std::string how;    // "sn" or "ip" when found
    std::string error;  // why none was chosen
};

// "--sn" matches a serial number exactly, over all entries, first; "--ip" matches an
// address exactly. With both, the entry must match both. An address shared by several
// entries is refused. Empty texts count as absent.
TargetChoice chooseTarget(const std::vector<ScanEntry>& entries,
                          const std::optional<std::string>& sn,
                          const std::optional<std::string>& ip);

}  // namespace qrn::dfu
