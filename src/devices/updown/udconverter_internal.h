// Helpers shared by the converter driver's source files.
#pragma once

#include <optional>
#include <string>

#include "core/enums.h"
#include "core/value.h"

namespace qrn::devices::ud {

using Int128 = __int128;

// {"min": mn, "max": mx}
Value minMax(Value mn, Value mx);
// TypeError unless an int (of any size), bool or float.
void requireNumber(const Value& v, const char* name);
std::string digits128(Int128 v);
// An int of any size (Int, Bool, BigInt) within 36 digits; none otherwise.
std::optional<Int128> exactInt(const Value& v);
// kHz to whole Hz, rounded to nearest (even) or truncated toward zero; none when not finite
// or beyond any frequency.
std::optional<Int128> scaled(const Value& kHz, bool roundToNearest);
// int(v) in decimal (truncated toward zero), exact at any size.
std::string truncText(const Value& v);
// int(text) with Python's rules and messages (an int passes unchanged); ValueError "number
// out of range" for an integer past 64 bits.
int64_t intOfText(const Value& text);
// The text split at every "," with each piece read by intOfText.
List splitInts(const Value& text);
// UD_REF member of a member or its value; ValueError otherwise.
UDRef refOf(const Value& source);
std::string refName(UDRef r);

}  // namespace qrn::devices::ud
