#include "core/utils.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::utils {

namespace {
struct Dirs {
    std::filesystem::path root, files, log;
    Dirs() {
        std::error_code ec;
        root = std::filesystem::current_path(ec);
        files = root / "files";
        log = root / "qrn_core_log";
    }
};
Dirs& dirs() {
    static Dirs d;
    return d;
}
std::string& label() {
    static std::string s;
    return s;
}
}  // namespace

std::filesystem::path root() {
    return dirs().root;
}
std::filesystem::path filesDir() {
    return dirs().files;
}
std::filesystem::path logDir() {
    return dirs().log;
}

std::filesystem::path absolute(const std::filesystem::path& p) {
    if (p.is_absolute()) return p;
    std::error_code ec;
    return std::filesystem::current_path(ec) / p;
}

namespace {
// The surrogate whose three bytes (as the host's text conversion keeps a lone surrogate
// that no bytes decode to) start at `i`; 0 when none does.
char32_t encodedSurrogate(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (i + 2 >= s.size() || b(i) != 0xED || (b(i + 1) & 0xE0) != 0xA0 || (b(i + 2) & 0xC0) != 0x80)
        return 0;
    return 0xD000 | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
}

// The host's encoding error for a path holding such a surrogate, positions counted in
// code points as the host's text has them (a byte that is no UTF-8 was one surrogate).
std::optional<std::string> surrogateFault(std::string_view s) {
    std::size_t i = 0, pos = 0;
    char32_t first = 0;
    while (i < s.size() && !(first = encodedSurrogate(s, i))) {
        i += std::max<std::size_t>(py::utf8SeqLen(s, i), 1);
        ++pos;
    }
    if (!first) return std::nullopt;
    // The host names the whole run of surrogates that starts there.
    std::size_t end = pos;
    while (i < s.size()) {
        if (encodedSurrogate(s, i))
            i += 3;
        else if (py::utf8SeqLen(s, i) == 0)
            ++i;
        else
            break;
        ++end;
    }
    char what[64];
    if (end - pos == 1)
        std::snprintf(what, sizeof what, "character '\\u%04x' in position %zu",
                      static_cast<unsigned>(first), pos);
    else
        std::snprintf(what, sizeof what, "characters in position %zu-%zu", pos, end - 1);
    return std::string("'utf-8' codec can't encode ") + what + ": surrogates not allowed";
}
}  // namespace

std::filesystem::path fsPath(std::string_view text) {
    // In the host's order: the encoding first, then the NUL.
    if (auto fault = surrogateFault(text)) raise(Error::Kind::ValueError, *fault);
    if (text.find('\0') != std::string_view::npos)
        raise(Error::Kind::ValueError, "embedded null byte");
    return std::filesystem::path(text);
}

void setRoot(const std::filesystem::path& p) {
    dirs().root = utils::absolute(p);
}
void setFilesDir(const std::filesystem::path& p) {
    dirs().files = utils::absolute(p);
}
void setLogDir(const std::filesystem::path& p) {
    dirs().log = utils::absolute(p);
}

void initRoot(const std::filesystem::path& r, const std::filesystem::path& f,
              const std::filesystem::path& l) {
    setRoot(r);
    setFilesDir(f);
    setLogDir(l);
}

void setFuncName(std::string name) {
    label() = std::move(name);
}
const std::string& funcName() {
    return label();
}

}  // namespace qrn::utils
