// What the simulated LAN devices share when they read a command and answer it: integer
// parameters, prefixes, and the status and text replies the host decodes.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/transports/tcp_device.h"

namespace qrn::sim::replies {

// Comma-separated decimal integers, nothing else; none for anything malformed.
inline std::optional<std::vector<int>> ints(const std::string& text) {
    std::vector<int> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = text.find(',', pos);
        std::string field =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int v = 0;
        auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
        if (field.empty() || ec != std::errc() || p != field.data() + field.size())
            return std::nullopt;
        out.push_back(v);
        if (comma == std::string::npos) return out;
        pos = comma + 1;
    }
}

// The whole text as a decimal integer; none otherwise.
inline std::optional<int64_t> integer(const std::string& s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

inline bool startsWith(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}

inline TcpReply ok() {
    return TcpReply::status(0);
}
// The devices' "malformed parameters" code.
inline TcpReply bad() {
    return TcpReply::status(2);
}
inline TcpReply text(const std::string& t) {
    return TcpReply::text(t + "\r\n");
}

}  // namespace qrn::sim::replies
