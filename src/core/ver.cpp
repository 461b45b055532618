#include "core/ver.h"

#include "core/pycompat.h"
#include "core/version_text.h"

namespace qrn {

Ver::Ver(std::string_view text, bool excludeZeroPatch) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != 'v') s += c;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        verS_.push_back(
            s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    ver_.reserve(verS_.size());
    for (const auto& part : verS_) ver_.push_back(py::parseInt(part).value_or(0));
    if (excludeZeroPatch && ver_.size() == 4 && ver_[3] == 0) verS_.pop_back();
}

std::string Ver::str() const {
    std::string out = "v";
    for (std::size_t i = 0; i < verS_.size(); ++i) {
        if (i) out += '.';
        out += verS_[i];
    }
    // Only an empty first part can put a dot right after the leading v.
    if (out.size() > 1 && out[1] == '.') out.erase(1, 1);
    return out;
}

Ver Ver::fromParts(std::vector<int64_t> ver, std::vector<std::string> verS) {
    Ver v("");
    v.ver_ = std::move(ver);
    v.verS_ = std::move(verS);
    return v;
}

bool isVersionText(std::string_view t) {
    std::size_t i = (!t.empty() && (t[0] == 'v' || t[0] == 'V')) ? 1 : 0;
    bool digit = false;
    for (; i < t.size(); ++i) {
        if (t[i] >= '0' && t[i] <= '9') {
            digit = true;
        } else if (t[i] == '.' && digit) {
            digit = false;
        } else {
            return false;
        }
    }
    return digit;
}

}  // namespace qrn
