// Helpers shared by the converter module's source files.
#pragma once

#include <cstdint>
#include <vector>

#include "core/value.h"

namespace qrn::devices::lxm {

// A Python int past 64 bits.
inline bool isBigInt(const Value& v) {
    return v.kind() == Value::Kind::BigInt;
}
// A reply's data as bytes: TypeError unless a list of ints, ValueError outside 0..255.
std::vector<uint8_t> replyBytes(const Value& data);
// The unsigned number of bytes [from, to) (cut to what is there; none gives 0).
uint64_t unsignedOf(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t to,
                    bool little);

}  // namespace qrn::devices::lxm
