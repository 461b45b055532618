/*
 * Splits version text at its dots into two lists built together: the texts, which str() joins
 * again, and the numbers, which the comparison reads. The text scan at the end uses neither list
 * and only decides whether a string has the form of a version.
 */
#include "core/ver.h"

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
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
    // A part that is no number counts as 0, so the default text "None" gives the single number 0.
    for (const auto& part : verS_) ver_.push_back(py::parseIntValue(part).value_or(Value(0)));
    if (excludeZeroPatch && ver_.size() == 4 && ver_[3] == Value(0)) verS_.pop_back();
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

std::strong_ordering operator<=>(const Ver& a, const Ver& b) {
    const std::size_t n = std::min(a.ver_.size(), b.ver_.size());
    for (std::size_t i = 0; i < n; ++i)
        if (int c = py::compareInts(a.ver_[i], b.ver_[i]); c != 0)
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    // With equal leading parts the longer list is greater: 1.2 is below 1.2.0.
    return a.ver_.size() <=> b.ver_.size();
}

Ver Ver::fromParts(std::vector<Value> ver, std::vector<std::string> verS) {
    for (const Value& p : ver)
        if (!p.isInt() && p.kind() != Value::Kind::BigInt)
            raise(Error::Kind::TypeError, "version parts are integers");
    Ver v("");
    v.ver_ = std::move(ver);
    v.verS_ = std::move(verS);
    return v;
}

bool isVersionText(std::string_view t) {
    std::size_t i = (!t.empty() && (t[0] == 'v' || t[0] == 'V')) ? 1 : 0;
    std::size_t digits = 0;  // of the current part
    for (; i < t.size(); ++i) {
        if (t[i] >= '0' && t[i] <= '9') {
            if (++digits > py::kMaxIntDigits) return false;
        } else if (t[i] == '.' && digits) {
            digits = 0;
        } else {
            return false;
        }
    }
    // Zero here means empty text, a lone v or a trailing dot, as in "1.2.".
    return digits != 0;
}

}  // namespace qrn
