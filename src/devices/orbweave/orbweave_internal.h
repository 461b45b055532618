// Helpers the tile's files share; not part of the driver's interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/rettype.h"

namespace qrn::devices::orbweave_detail {

// The pieces of a text between commas, empty ones included.
std::vector<std::string> splitCommas(const std::string& text);

// The comma-separated integers of a reply, as int() reads each field; ValueError naming the
// first field that is none.
std::vector<int64_t> intsOrRaise(const std::string& text);

// A refusal, logged at error level with its message.
RetType refuse(const Logger& log, RetCode code, const std::string& msg);

}  // namespace qrn::devices::orbweave_detail
