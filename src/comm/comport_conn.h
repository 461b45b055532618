// _ComPortConn: the connection of a device on a serial port (115200 8N1, JSON replies).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "comm/connection.h"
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

    // `timeout` is the read time-out of every new port object (the held time-out).
    explicit ComPortConn(std::optional<std::string> devPort = std::nullopt,
                         double timeout = kDefaultTimeout);
    ~ComPortConn() override;

    std::string typeName() const override { return "_ComPortConn"; }

    bool initConnection() override { return initConnection(false); }
    // `reboot`: assert DTR and wait for the device's ready line.
    bool initConnection(bool reboot);
    std::optional<bool> getConnAvailable() override { return ready_; }
    void setConnTimeout(std::optional<double> timeout) override;
    RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE,
                    std::optional<double> userDelay = std::nullopt) override;
    // The exchange itself; `expectReply` false writes and returns at once.
    RetType exchange(const Value& cmd, bool expectReply, double userDelay);
    bool closeConnection() override;

    const std::optional<std::string>& devPort() const { return devPort_; }
    int baudrate() const { return kBaudrate; }
    // The read time-out of the current port object, or what a new one would get.
    double currentTimeout() const;

  private:
    // Reads up to five lines until one is not empty; returns it ("" when none came).
    std::string waitBootLine(bool rebootLog);

    std::unique_ptr<SerialPort> port_;
    std::optional<std::string> devPort_;
    double heldTimeout_;
    // A time-out set before the link was ever opened, applied when it opens.
    std::optional<double> earlyTimeout_;
    std::optional<bool> ready_;
};

}  // namespace qrn::comm
