// A simulated LAN device going through a firmware update: NORMAL (command port 5025,
// discovery "SN,IP,TYPE") -> reboot -> DFU (no command port, discovery ends ",DFU", TFTP
// server on its own address) -> FLASH -> NORMAL with the version the image carries
// (a line "SIMFW:<version>" at its start).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/services/tftp_server.h"
#include "sim/transports/lan_responder.h"
#include "sim/transports/tcp_device.h"

namespace qrn::sim {

class DfuDevice {
  public:
    enum class State { Normal, Rebooting, Dfu, Flashing, Gone };
    enum class Fault {
        None,
        BadVersionReply,  // the version query answers "garbage"
        SilentVersion,    // the version query is not answered
        IapRefused,       // "IAPEnable 1" answers "ERROR"
        SilentReboot,     // "SystemReboot" gets no answer (the device still reboots)
        NoDfuEntry,       // the reboot comes back in NORMAL mode
        NeverBack,        // after flashing the device stays silent
        OldVersionBack,   // after flashing the device reports its old version
    };
    struct Options {
        std::string sn = "DFUSIM-0001";
        int devType = 5;
        std::string version = "1.0.0";
        bool startInDfu = false;
        double rebootDelay = 0.2;  // seconds silent while rebooting
        double flashDelay = 0.2;   // seconds silent while flashing
        std::string address;       // empty: a free 127.x.y.z
        int tftpPort = 69;
        // Discovery on another address (for instance "0.0.0.0" inside a test namespace).
        std::string discoveryAddress;
        bool allowNonLoopback = false;
    };

    explicit DfuDevice(Options options);
    ~DfuDevice();
    DfuDevice(const DfuDevice&) = delete;
    DfuDevice& operator=(const DfuDevice&) = delete;

    void start();
    void stop();

    const std::string& address() const { return tcp_->address(); }
    const std::string& discoveryAddress() const { return lan_->address(); }
    int tftpPort() const { return tftp_->port(); }
    State state() const;
    std::string version() const;
    bool waitForState(State s, double timeoutSec = 5) const;
    void setFault(Fault f);

    TcpDevice& tcp() { return *tcp_; }
    LanResponder& discovery() { return *lan_; }
    TftpServer& tftp() { return *tftp_; }
    std::vector<std::string> commands() const { return tcp_->commands(); }

    // An image of `size` bytes (at least the marker) that flashes version `version`.
    static std::string image(const std::string& version, std::size_t size);

  private:
    std::optional<TcpReply> respond(const std::string& raw);
    void worker();
    void enter(State s);
    void setDiscovery(bool dfu, bool silent);

    Options opt_;
    std::unique_ptr<TcpDevice> tcp_;
    std::unique_ptr<LanResponder> lan_;
    std::unique_ptr<TftpServer> tftp_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    State state_ = State::Normal;
    Fault fault_ = Fault::None;
    std::string version_;
    bool iap_ = false;
    bool rebootAsked_ = false;
    bool flashAsked_ = false;
    std::string flashed_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qrn::sim
