// Asking a device for its firmware or FPGA version where one garbled reply must not settle
// it for the device's whole life.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/rettype.h"
#include "core/ver.h"

namespace qrn::devices {

// Asks in all, at most, while the replies read as no version.
inline constexpr int kVersionAsks = 3;

struct VersionAnswer {
    RetType reply;  // the last reply
    // Its version text when it reads as one: stripped, without a leading "v" or "V".
    std::optional<std::string> text;
    // An OK reply that is no version ("ERR busy").
    bool garbled() const { return reply.isOk() && !text; }
};

// Asks with `ask` until a reply reads as a version, at most kVersionAsks times. A failed
// query ends it at once: asking again would only wait out more time-outs. When `keep` is
// given and the last reply was garbled, a warning names the reply and the kept version.
VersionAnswer askVersion(const std::function<RetType()>& ask, const Logger& log,
                         std::string_view what, const Ver* keep);

}  // namespace qrn::devices
