#include "service/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::service {

namespace {
// The host's getcwd: a process whose directory was removed has none, which is an error
// rather than a relative path.
std::string currentDirectory() {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec || cwd.empty()) {
        int err = ec ? ec.value() : ENOENT;
        raise(Error::Kind::OSError, "[Errno " + std::to_string(err) + "] " + std::strerror(err));
    }
    return cwd;
}

// Root ("", "/" or "//") and the components without empty and "." ones.
void splitPath(std::string_view p, std::string& root, std::vector<std::string_view>& parts) {
    root.clear();
    if (p.starts_with("//") && !p.starts_with("///"))
        root = "//";  // POSIX keeps exactly two leading slashes
    else if (p.starts_with("/"))
        root = "/";
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
}

std::string joinParts(const std::string& root, const std::vector<std::string_view>& parts) {
    std::string out = root;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

bool isDirectory(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Head and tail as the host's path split gives them.
std::pair<std::string, std::string> splitLast(const std::string& p) {
    std::size_t i = p.rfind('/');
    std::string head = i == std::string::npos ? std::string() : p.substr(0, i + 1);
    std::string tail = i == std::string::npos ? p : p.substr(i + 1);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        while (head.size() > 1 && head.back() == '/') head.pop_back();
    return {head, tail};
}
}  // namespace

std::string absolutePath(std::string_view path) {
    std::string root;
    std::vector<std::string_view> parts;
    splitPath(path, root, parts);
    if (!root.empty()) return joinParts(root, parts);
    std::string cwd = currentDirectory();
    std::string cwdRoot;
    std::vector<std::string_view> cwdParts;
    splitPath(cwd, cwdRoot, cwdParts);
    cwdParts.insert(cwdParts.end(), parts.begin(), parts.end());
    return joinParts(cwdRoot, cwdParts);
}

std::string joinPath(std::string_view base, std::string_view name) {
    if (name.starts_with("/")) return std::string(name);
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string DirError::text() const {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py::strRepr(path);
}

// The host's recursive creation: parents first, then the directory; an existing
// directory is fine, anything else in its place is not.
std::optional<DirError> makeDirectories(const std::string& dir) {
    auto [head, tail] = splitLast(dir);
    if (tail.empty()) std::tie(head, tail) = splitLast(head);
    if (!head.empty() && !tail.empty() && !exists(head)) {
        if (auto e = makeDirectories(head); e && e->err != EEXIST) return e;
        if (tail == ".") return std::nullopt;
    }
    if (::mkdir(dir.c_str(), 0777) != 0) {
        int err = errno;
        if (!isDirectory(dir)) return DirError{err, dir};
    }
    return std::nullopt;
}

}  // namespace qrn::service
