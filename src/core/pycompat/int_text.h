// int() of text without the 64-bit bound, and the order of such ints (pycompat, numbers.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/value.h"

namespace qrn::py {

// The host refuses int() of texts with more digits than this.
inline constexpr std::size_t kMaxIntDigits = 4300;
// int(text) in base 10 with parseInt's rules: an Int, or a BigInt past 64 bits.
std::optional<Value> parseIntValue(std::string_view text);
// Order of two ints (Int, Bool or BigInt) as numbers: negative, zero or positive.
int compareInts(const Value& a, const Value& b);
// int(x) of a float, exactly (int(1e19) is 10000000000000000000): an Int, or a BigInt
// past 64 bits. NaN raises ValueError and an infinity OverflowError, as int() does.
Value intOfFloat(double x);
// a % b with Python's floor modulo, for an int of any size (Int, Bool or BigInt) and b > 0.
int64_t floorModInt(const Value& a, int64_t b);

}  // namespace qrn::py
