// _ComPortScanner: finds power detectors on the serial ports whose USB identifiers are
// one of two known vendor and product pairs, by asking each for its identity.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "comm/scanner.h"

namespace qrn::comm {

class ComPortScanner : public DevScanner {
  public:
    static constexpr double kReadTimeout = 0.5;
    // After a permission error, so a device that is being re-plugged can settle.
    static constexpr double kPermissionPause = 1.0;
    static constexpr int kBaudrate = 115200;
    static constexpr int kAttempts = 3;

    ComPortScanner() = default;

    std::string typeName() const override { return "_ComPortScanner"; }

    // The scan mode does not apply to serial ports. Never throws for a port failure: the
    // last failure gives the code and message, the records found are the data anyway.
    RetType scan(ScanMode mode = ScanMode::SCAN_NORMAL) override;

    // Test seams: the probe's read time-out, and what stands in for the pause after a
    // permission error (called with its length; empty: sleep).
    void setReadTimeout(double seconds);
    void setPauseHook(std::function<void(double)> hook);

  private:
    std::function<void(double)> pauseHook() const;

    mutable std::mutex seamMutex_;
    double readTimeout_ = kReadTimeout;
    std::function<void(double)> pauseHook_;
};

namespace detail {
// The error text of bytes.decode("utf-8") as the scanners log it ("UnicodeDecodeError: ..."),
// "" for valid text.
std::string utf8DecodeError(std::string_view bytes);
}  // namespace detail

}  // namespace qrn::comm
