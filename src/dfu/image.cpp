/*
 * Reads and writes the two firmware layouts. parseContainer decodes the prefix, parses the JSON
 * header, derives the HMAC key from the header's device types, and only then checks both digests
 * and copies the firmware out. buildContainer writes the same layout, and deviceTypeDigits
 * supplies the part of the key that depends on the device types.
 */
#include "dfu/image.h"

#include <algorithm>

#include "core/errors.h"
#include "core/pycompat.h"
#include "dfu/crypto.h"

namespace qrn::dfu {
namespace {

// The caller must ensure that four bytes exist at `at`. Going through unsigned char stops a byte
// such as 0xFF from being sign-extended over the higher bits.
uint32_t be32(std::string_view s, std::size_t at) {
    auto b = [&](std::size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void putBe32(std::string& s, uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xFF));
}

// 7 gives "007", -5 gives "-05" and 1234 stays "1234". The magnitude is formed from v + 1 so that
// the smallest int64_t can be negated without overflow.
std::string digits3(int64_t v) {
    // Python's "%03d": the sign counts toward the width.
    std::string mag = std::to_string(v < 0 ? -(v + 1) + 1ULL : static_cast<uint64_t>(v));
    std::size_t width = v < 0 ? 2 : 3;
    if (mag.size() < width) mag.insert(0, width - mag.size(), '0');
    return v < 0 ? "-" + mag : mag;
}

int64_t intOf(const Value& v) {
    if (!v.isInt())
        raise(Error::Kind::TypeError, "dev_type entries must be integers, not " + py::repr(v));
    return v.asInt();
}

}  // namespace

// Sorting the numbers before formatting makes the key independent of list order: [12, 3] gives
// "003012". Duplicates are kept, and an empty list gives "".
std::string deviceTypeDigits(const Value& devType) {
    if (devType.isList()) {
        std::vector<int64_t> types;
        for (const auto& v : devType.asList()) types.push_back(intOf(v));
        std::sort(types.begin(), types.end());
        std::string out;
        for (int64_t t : types) out += digits3(t);
        return out;
    }
    return digits3(intOf(devType));
}

ParsedImage parsePureImage(std::string bytes) {
    ParsedImage p;
    p.imageLength = static_cast<int64_t>(bytes.size());
    // The hash is taken before the bytes are moved away.
    p.imageHash = md5Hex(bytes);
    p.imageData = std::move(bytes);
    return p;
}

// The header has to be parsed before its digest can be checked, because the key depends on its
// "dev_type". `out` is written only after the last check, which is what leaves it untouched on
// rejection.
RetType parseContainer(std::string_view file, std::optional<int64_t> devType,
                       const std::optional<std::string>& keyPrefix, ParsedImage& out,
                       const Logger* logger) {
    auto reject = [&](const std::string& msg) {
        if (logger) logger->error(msg);
        return RetType::fail(RetCode::ERROR_DFU_HEADER, msg);
    };
    auto info = [&](std::string_view fmt, const std::vector<Value>& args) {
        if (logger) logger->info(fmt, args);
    };
    if (!keyPrefix)
        return reject(std::string("DFU key prefix is not configured: set ") +
                      "QRNCORE_DFU_KEY_PREFIX to its 8 digits to check .tbin images");
    if (file.size() < kPrefixSize)
        raise(Error::Kind::ValueError,
              "container shorter than its " + std::to_string(kPrefixSize) + "-byte prefix");
    // Prefix layout: three 32-bit fields at offsets 0, 4 and 8, four bytes at 12 that are not
    // read, the header digest at 16 and the image digest at 48, ending at 80.
    const uint32_t headerLength = be32(file, 0), imageLength = be32(file, 4),
                   imageStart = be32(file, 8);
    info("header_length = %d", {Value(int64_t{headerLength})});
    info("image_length = %d", {Value(int64_t{imageLength})});
    info("image_start_addr = %d", {Value(int64_t{imageStart})});
    const std::string_view headerHash = file.substr(16, 32), imageHash = file.substr(48, 32);
    info("header_hash = %s", {Value(toHex(headerHash))});
    info("image_hash = %s", {Value(toHex(imageHash))});
    // The size check above keeps this subtraction from wrapping; a 200-byte file allows a header
    // area of up to 120 bytes.
    if (headerLength > file.size() - kPrefixSize)
        raise(Error::Kind::ValueError, "header area runs past the end of the file");
    const std::string_view area = file.substr(kPrefixSize, headerLength);
    // NUL padding is stripped for the JSON parser only. The digest below covers the whole `area`,
    // padding included.
    std::string_view text = area;
    while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (py::utf8Fault(text)) raise(Error::Kind::ValueError, "header is not UTF-8 text");
    Value header = py::jsonLoads(text);
    if (!header.isDict()) raise(Error::Kind::TypeError, "header is not a JSON object");
    info("header_json = %s", {Value(py::str(header))});
    Value* dt = header.asDict().find(Value("dev_type"));
    if (!dt) raise(Error::Kind::KeyError, "'dev_type'");
    bool match = false;
    // The sorted list replaces the original inside `header`, so the mismatch message and the
    // returned header both show ascending types.
    if (dt->isList()) {
        std::vector<int64_t> types;
        for (const auto& v : dt->asList()) types.push_back(intOf(v));
        std::sort(types.begin(), types.end());
        List sorted;
        for (int64_t t : types) sorted.push_back(Value(t));
        *dt = Value(std::move(sorted));
        match = !devType || std::find(types.begin(), types.end(), *devType) != types.end();
    } else {
        // A single value that is not an integer ends as a mismatch, whereas a bad list entry
        // throws from intOf.
        match = dt->isInt() && (!devType || dt->asInt() == *devType);
    }
    if (!match)
        return reject("DFU header device type mismatch: " +
                      (devType ? std::to_string(*devType) : std::string("None")) + " & " +
                      py::str(*dt));
    // Prefix "12345678" with types [12, 3] gives the key "12345678003012", used for both digests.
    const std::string key = *keyPrefix + deviceTypeDigits(*dt);
    if (!constantTimeEqual(hmacSha256(key, area), headerHash))
        return reject("Header hash mismatch");
    // The first test protects the subtraction in the second. In a 1000-byte file, an image
    // starting at 900 may be at most 100 bytes long.
    if (imageStart > file.size() || imageLength > file.size() - imageStart)
        return reject("Image runs past the end of the file");
    const std::string_view image = file.substr(imageStart, imageLength);
    if (!constantTimeEqual(hmacSha256(key, image), imageHash)) return reject("Image hash mismatch");
    out.hasHeader = true;
    out.header = std::move(header);
    out.imageLength = imageLength;
    out.imageData = std::string(image);
    out.imageHash = md5Hex(out.imageData);
    return RetType::ok();
}

// `key` is the complete key, prefix plus deviceTypeDigits, and must agree with the header's
// "dev_type" for parseContainer to accept the result. Both sizes must fit the 32-bit fields.
std::string buildContainer(const std::string& headerJson, const std::string& image,
                           const std::string& key, std::size_t headerPad) {
    std::string area = headerJson + std::string(headerPad, '\0');
    std::string out;
    putBe32(out, static_cast<uint32_t>(area.size()));
    putBe32(out, static_cast<uint32_t>(image.size()));
    // The image follows the padded header directly: 100 bytes of JSON with a pad of 4 puts it at
    // 80 + 104 = 184.
    putBe32(out, static_cast<uint32_t>(kPrefixSize + area.size()));
    putBe32(out, 0);
    out += hmacSha256(key, area);
    out += hmacSha256(key, image);
    out += area;
    out += image;
    return out;
}

}  // namespace qrn::dfu
