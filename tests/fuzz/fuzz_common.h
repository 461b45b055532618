// Shared set-up of the fuzz targets: logging dropped, a private files directory.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/utils.h"

namespace qrn::fuzz {

inline std::string_view asText(const uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Packets of an input: each a 2-byte big-endian length and its bytes (the last one may be
// cut short by the end of the input); at most 65000 bytes each, as a datagram takes them.
inline std::vector<std::string> lengthPrefixedPackets(const uint8_t* data, std::size_t size) {
    std::vector<std::string> packets;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t n = std::min<std::size_t>((data[at] << 8) | data[at + 1], 65000);
        at += 2;
        const std::size_t take = std::min(n, size - at);
        packets.emplace_back(asText(data + at, take));
        at += take;
    }
    return packets;
}

// Drops every datagram waiting on a socket.
inline void drainDatagrams(int fd) {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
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
