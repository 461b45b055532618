/*
 * Bounded checks on foreign text: the length test runs before the version scan, and the firewall
 * scan gives none when its marker is missing.
 */
#include "dfu/text_checks.h"

#include "core/version_text.h"

namespace qrn::dfu {
namespace {

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool looksLikeVersion(std::string_view t) {
    return t.size() <= kMaxVersionText && isVersionText(t);
}

std::optional<char> firewallStateLetter(std::string_view out) {
    const std::size_t at = out.find("State");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 5;
    while (i < out.size() && out[i] == ' ') ++i;
    // Stays empty when no letter follows the blanks; "State  OFF" ends with F.
    std::optional<char> last;
    for (; i < out.size() && isLetter(out[i]); ++i) last = out[i];
    return last;
}

}  // namespace qrn::dfu
