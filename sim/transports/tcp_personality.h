// What every simulated LAN device has: its loopback TCP device, a command log and the
// lock over its state. A device's replies come from the derived class's responder.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/transports/tcp_device.h"

namespace qrn::sim {

class TcpPersonality {
  public:
    TcpPersonality(const TcpPersonality&) = delete;
    TcpPersonality& operator=(const TcpPersonality&) = delete;

    void start() { dev_->start(); }
    void stop() { dev_->stop(); }
    TcpDevice& device() { return *dev_; }
    const std::string& address() const { return dev_->address(); }

    // What the device received, each command without its line ending.
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> l(mu_);
        return commands_;
    }
    void clearCommands() {
        std::lock_guard<std::mutex> l(mu_);
        commands_.clear();
    }

  protected:
    explicit TcpPersonality(std::string address)
        : dev_(std::make_unique<TcpDevice>(std::move(address))) {}
    // A derived destructor stops the device first: its thread calls the derived responder.
    ~TcpPersonality() = default;

    // Logs a received command without its line ending and gives it back so; called with
    // mu_ held.
    std::string record(const std::string& raw) {
        std::string cmd = raw;
        while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
        commands_.push_back(cmd);
        return cmd;
    }

    std::unique_ptr<TcpDevice> dev_;
    mutable std::mutex mu_;
    std::vector<std::string> commands_;
};

}  // namespace qrn::sim
