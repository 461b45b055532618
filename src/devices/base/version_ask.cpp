#include "devices/base/version_ask.h"

#include "core/pycompat.h"
#include "core/version_text.h"

namespace qrn::devices {

namespace {

// The version text an OK reply holds, stripped and without its "v" or "V", when it reads
// as one. VER removes only a lowercase v, so "V1.0.0.6" kept whole would read as 0.0.0.6.
std::optional<std::string> versionTextOf(const RetType& reply) {
    if (!reply.isOk()) return std::nullopt;
    std::string text = py::strip(py::str(reply.data));
    if (!isVersionText(text)) return std::nullopt;
    if (text[0] == 'v' || text[0] == 'V') text.erase(0, 1);
    return text;
}

}  // namespace

VersionAnswer askVersion(const std::function<RetType()>& ask, const Logger& log,
                         std::string_view what, const Ver* keep) {
    VersionAnswer a;
    for (int i = 0; i < kVersionAsks; ++i) {
        a.reply = ask();
        a.text = versionTextOf(a.reply);
        if (!a.garbled()) return a;
    }
    if (keep)
        log.warning("%s version reply is not a version: %r, keeping %s",
                    {Value(std::string(what)), a.reply.data, Value(keep->str())});
    return a;
}

}  // namespace qrn::devices
