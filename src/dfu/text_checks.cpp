#include "dfu/text_checks.h"

namespace qrn::dfu {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool looksLikeVersion(std::string_view t) {
    if (t.size() > kMaxVersionText) return false;
    if (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
    bool digitBefore = false;  // each group needs a digit, so no leading, trailing or double dot
    for (char c : t) {
        if (isDigit(c)) {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

std::optional<char> firewallStateLetter(std::string_view out) {
    const std::size_t at = out.find("State");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 5;
    while (i < out.size() && out[i] == ' ') ++i;
    std::optional<char> last;
    for (; i < out.size() && isLetter(out[i]); ++i) last = out[i];
    return last;
}

}  // namespace qrn::dfu
