/*
 * Wraps OpenSSL's one-shot MD5 and HMAC-SHA256 calls, turning a library failure into a
 * RuntimeError. The MD5 result leaves as text through the hex encoder, the HMAC as raw bytes. No
 * state is kept between calls.
 */
#include "dfu/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "core/errors.h"

namespace qrn::dfu {

std::string toHex(std::string_view raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        // High half first, so the byte 0xAF becomes "af". The loop variable is unsigned, which
        // keeps the index between 0 and 15.
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string md5Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1)
        raise(Error::Kind::RuntimeError, "MD5 digest failed");
    return toHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC() takes a null key as "no key"; an empty key needs a valid pointer.
    static const unsigned char empty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
    // HMAC() takes the key length as an int, so a key must not exceed that range.
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
        raise(Error::Kind::RuntimeError, "HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(md), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths have to end
    // here.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qrn::dfu
