// Lines the library prints to standard output. The extension routes them to the host's
// own stdout object, so its capture and redirection see them.
#pragma once

#include <functional>
#include <string_view>

namespace qrn::db {

using StdoutWriter = std::function<void(std::string_view)>;
// Installs the writer (none: the process's standard output). Returns the previous one.
StdoutWriter setStdoutWriter(StdoutWriter writer);
// Writes `line` and a line break.
void printLine(std::string_view line);

}  // namespace qrn::db
