// A small TFTP client for one write transfer from memory (RFC 1350 with option
// negotiation, RFC 2347-2349). General clients cannot send the device's own "md5" option.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrn::dfu {

// Every failure of a transfer: ERROR packets (code from the server), time-outs (code -1),
// malformed or unexpected packets (-2), socket errors (-3).
class TftpError : public std::runtime_error {
  public:
    TftpError(int code, const std::string& msg) : std::runtime_error(msg), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

struct TftpWrite {
    std::string host;  // IPv4 address
    int port = 69;
    std::string filename;
    std::vector<std::pair<std::string, std::string>> options;  // sent in this order
    // Longest wait for one answer; within it the last packet is resent maxResends times
    // at equal intervals.
    double timeout = 14;
    int maxResends = 4;
};

struct TftpStats {
    uint64_t blocks = 0;
    uint64_t resends = 0;
    int blockSize = 512;
    bool optionsAcknowledged = false;  // OACK (true) or a plain ACK 0 (false)
};

// Sends `data` with a write request; returns when the server acknowledged the last block.
// Throws TftpError.
TftpStats tftpWrite(const TftpWrite& request, std::string_view data);

}  // namespace qrn::dfu
