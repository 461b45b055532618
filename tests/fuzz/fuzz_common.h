// Shared set-up of the fuzz targets: logging dropped, a private files directory.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/utils.h"

namespace qrn::fuzz {

inline std::string_view asText(const uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Once per process: no log output (it would drown the fuzzer's) and a files directory
// of its own, removed by nobody: it lives under the temporary directory.
inline const std::filesystem::path& quietProcess() {
    static const std::filesystem::path dir = [] {
        setLogSink(nullptr);
        auto d =
            std::filesystem::temp_directory_path() / ("qrn-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d / "files");
        utils::setFilesDir(d / "files");
        return d;
    }();
    return dir;
}

}  // namespace qrn::fuzz
