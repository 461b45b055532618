// Path texts and directory creation as the host's path library gives them (POSIX rules).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qrn::service {

// The absolute form of a path: a relative path goes under the current directory; repeated
// separators and "." components are dropped, ".." components and links stay, no trailing
// separator remains. "" means the current directory. Error(OSError) when a relative path
// is given and the process has no current directory.
std::string absolutePath(std::string_view path);
// Joins a name to a base; a name that is an absolute path replaces the base.
std::string joinPath(std::string_view base, std::string_view name);

// Why a directory could not be made: the error number and the path that failed.
struct DirError {
    int err = 0;
    std::string path;
    // The host's text of the error: "[Errno 20] Not a directory: '/x/files'".
    std::string text() const;
};
// Creates a directory with its missing parents; an existing directory is no error.
std::optional<DirError> makeDirectories(const std::string& dir);

}  // namespace qrn::service
