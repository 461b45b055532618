// Digests of firmware images (OpenSSL libcrypto).
#pragma once

#include <string>
#include <string_view>

namespace qrn::dfu {

// MD5 of `data` as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view data);
// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal text of raw bytes.
std::string toHex(std::string_view raw);
// Equality that takes the same time wherever the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qrn::dfu
