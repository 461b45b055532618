// _ComPortConn: the connection of a device on a serial port (115200 8N1, JSON replies).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comm/connection.h"
#include "comm/exchange_lock.h"
#include "comm/serial_port.h"

namespace qrn::comm {

class ComPortConn : public DevConnection {
  public:
    // Class constants, readable through the class and its objects.
    static constexpr bool kDelay = true;
    static constexpr double kWinMinDelay = 0.015;
    static constexpr int kWorstPerfTime = 0;
    static constexpr int kBufSize = 256;
    static constexpr int kBaudrate = 115200;
    static constexpr double kDefaultTimeout = 1.0;
    static constexpr double kDefaultUserDelay = 0.01;
    // Longest reply line; a longer one fails and the rest of it is discarded, within
    // these bounds (past them the port is closed and reopened by the next command).
    static constexpr std::size_t kMaxLine = 64 * 1024;
    static constexpr std::size_t kResyncMaxBytes = 16 << 20;
    static constexpr double kResyncMaxSeconds = 5.0;

    // `timeout` is the read time-out of every new port object (the held time-out).
    explicit ComPortConn(std::optional<std::string> devPort = std::nullopt,
                         double timeout = kDefaultTimeout);
    ~ComPortConn() override;

    std::string typeName() const override { return "_ComPortConn"; }

    bool initConnection() override { return initConnection(false); }
    // `reboot`: assert DTR and wait for the device's ready line.
    bool initConnection(bool reboot);
    bool initConnectionRebooting() override { return initConnection(true); }
    // Reads the flag only: never waits for an exchange in progress.
    std::optional<bool> getConnAvailable() override;
    void setConnTimeout(std::optional<double> timeout) override;
    RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE,
                    std::optional<double> userDelay = std::nullopt) override;
    // The exchange itself; `expectReply` false writes and returns at once.
    RetType exchange(const Value& cmd, bool expectReply, double userDelay);
    bool closeConnection() override;
    std::optional<uint64_t> openCount() const override { return opens_.load(); }
    bool exchangeHeldHere() const override { return mu_.heldHere(); }

    const std::optional<std::string>& devPort() const { return devPort_; }
    int baudrate() const { return kBaudrate; }
    // The read time-out of the current port object, or what a new one would get.
    double currentTimeout() const;

  private:
    static constexpr int kNeverOpened = -1, kClosed = 0, kReady = 1;

    // The operations proper; the caller holds mu_.
    bool initLocked(bool reboot);
    bool closeLocked();
    // After a failed write: discards the bytes still queued for the port, then closes.
    void dropUnsentAndClose();
    // Reads up to five lines until one is not empty; returns it ("" when none came).
    std::string waitBootLine(bool rebootLog);

    // One operation at a time: a reconnection replaces port_ while another thread may be
    // using it. Taken only with the GIL released, since logging under it needs the GIL.
    mutable ExchangeLock mu_;
    std::unique_ptr<SerialPort> port_;
    std::optional<std::string> devPort_;
    double heldTimeout_;
    // A time-out set before the link was ever opened, applied when it opens.
    std::optional<double> earlyTimeout_;
    std::atomic<int> ready_{kNeverOpened};
    std::atomic<uint64_t> opens_{0};
};

}  // namespace qrn::comm
