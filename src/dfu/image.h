// Firmware image layouts: a pure image (".bin", the firmware alone) and a container
// (".tbin": an 80-byte prefix of big-endian lengths and two HMAC-SHA256 digests, a JSON
// header area and the firmware).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"

namespace qrn::dfu {

inline constexpr std::size_t kPrefixSize = 80;

struct ParsedImage {
    bool hasHeader = false;
    Value header;             // the decoded JSON object (dict) of a container
    int64_t imageLength = 0;  // the container's field, or the file size
    std::string imageHash;    // MD5 of the firmware bytes, 32 hex digits
    std::string imageData;    // the firmware bytes
};

// The digest key of a container's device types: "%03d" of each, ascending, joined.
std::string deviceTypeDigits(const Value& devType);

ParsedImage parsePureImage(std::string bytes);

// Checks a container against the target's device type (none: any type the header names,
// for a check before the device is known) and the key prefix (none: not configured).
// Rejections come back as ERROR_DFU_HEADER results and leave `out` alone; malformed
// content (too short, header past the end, not UTF-8 or not a JSON object, no "dev_type")
// throws qrn::Error. Logs through `logger` unless it is null. Never reads outside `file`.
RetType parseContainer(std::string_view file, std::optional<int64_t> devType,
                       const std::optional<std::string>& keyPrefix, ParsedImage& out,
                       const Logger* logger);

// Builds a container (tests, benchmarks and the simulator's images).
std::string buildContainer(const std::string& headerJson, const std::string& image,
                           const std::string& key, std::size_t headerPad = 0);

}  // namespace qrn::dfu
