// Checks of text that ends up in file names, registry keys or request paths.
#pragma once

#include <string_view>

namespace qrn {

// A plain name: one or more letters, digits, '-', '_' and '.', without "..". Safe as one
// path segment of a file name or URL.
bool isPlainName(std::string_view name);

// A serial number safe for file names: a plain name of 1 to 64 characters.
bool isPlainToken(std::string_view sn);

}  // namespace qrn
