// Checks of text that comes from outside (device replies, tool output). Plain scans: time
// and stack stay bounded whatever the length of the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qrn::dfu {

// Longer replies are no version, whatever they hold.
inline constexpr std::size_t kMaxVersionText = 64;

// A version text (see core/version_text.h) of at most kMaxVersionText characters.
bool looksLikeVersion(std::string_view text);

// The state letter of a firewall profile in netsh's output: after the first "State", any
// blanks, then a run of letters; the run's last letter ('N' for ON), or none without one.
std::optional<char> firewallStateLetter(std::string_view output);

}  // namespace qrn::dfu
