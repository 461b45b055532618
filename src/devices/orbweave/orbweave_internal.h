// Helpers the tile's files share; not part of the driver's interface.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"

namespace qrn::devices::orbweave_detail {

// The pieces of a text between commas, empty ones included.
std::vector<std::string> splitCommas(const std::string& text);

// The comma-separated integers of a reply, as int() reads each field; ValueError naming the
// first field that is none.
std::vector<int64_t> intsOrRaise(const std::string& text);

// A refusal, logged at error level with its message.
RetType refuse(const Logger& log, RetCode code, const std::string& msg);

// Gains and angles go into commands as the caller wrote them: only numbers may.
void requireNumber(const Value& v, const char* name);

// ERROR_INVALID_PARAMETER for the first of the named numbers that is NaN or infinite: the
// device would read its text ("nan", "inf") as some steer.
std::optional<RetType> nonFiniteRefusal(
    const Logger& log, std::initializer_list<std::pair<const char*, const Value*>> named);

}  // namespace qrn::devices::orbweave_detail
