// Whether a device's reply reads as a version, before it is kept as one.
#pragma once

#include <string_view>

namespace qrn {

// True when `text` reads as a version: dotted decimal numbers, optionally after one "v" or
// "V" ("1.0.0.2", "v0.2.4.4"), none longer than VER reads as a number (a longer one would
// count as 0). A plain scan, so any length of device reply is safe.
bool isVersionText(std::string_view text);

}  // namespace qrn
