// Reply helpers the simulated converters share.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/transports/replies.h"
#include "sim/transports/tcp_device.h"

namespace qrn::sim::updown {

// The whole text as a decimal integer; none otherwise.

// Empty lines: what a converter with nothing to report sends. The connection reads up to
// three empty replies before it takes one as the answer; two more cover lines that arrive
// together in one read (the rest is dropped before the next command).
inline TcpReply emptyLines() {
    return TcpReply::text("\r\n").withEmptyFirst(4, 0.02);
}

}  // namespace qrn::sim::updown
