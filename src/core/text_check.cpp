/*
 * Tests text byte by byte against a fixed ASCII set, so the locale plays no part and any
 * multi-byte UTF-8 character is refused.
 */
#include "core/text_check.h"

namespace qrn {

bool isPlainName(std::string_view name) {
    if (name.empty() || name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool isPlainToken(std::string_view sn) {
    return sn.size() <= 64 && isPlainName(sn);
}

}  // namespace qrn
