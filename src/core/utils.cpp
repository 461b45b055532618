#include "core/utils.h"

#include "core/errors.h"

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

std::filesystem::path fsPath(std::string_view text) {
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
