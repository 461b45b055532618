// Process-wide working directories, caller text as paths and the operation label used in
// log lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qrn::utils {

// Defaults are taken from the working directory when first read; the extension reads them
// once at import, so they reflect the directory of that moment.
std::filesystem::path root();
std::filesystem::path filesDir();
std::filesystem::path logDir();
// Stores all three as absolute paths (lexically, without resolving links). The caller has
// validated them; this never touches the disk.
void initRoot(const std::filesystem::path& root, const std::filesystem::path& files,
              const std::filesystem::path& log);
// Each setter stores one directory (absolute); used where the host assigns them in order.
void setRoot(const std::filesystem::path& p);
void setFilesDir(const std::filesystem::path& p);
void setLogDir(const std::filesystem::path& p);

// Absolute form: joined to the current directory when relative; no link resolution.
std::filesystem::path absolute(const std::filesystem::path& p);

// Caller text as a filesystem path, refused as the host's own file functions refuse it:
// ValueError "embedded null byte" for text holding a NUL (the system would end the name
// there and act on another file), and ValueError with the host's encoding error for a lone
// surrogate that no bytes decode to (its three bytes ED A0..BF xx, which a name decoded
// from those very bytes also gives: such a name is refused too).
std::filesystem::path fsPath(std::string_view text);

// The one process-wide operation label.
void setFuncName(std::string name);
const std::string& funcName();

}  // namespace qrn::utils
