/*
 * Simulates a device that takes new firmware over TFTP after rebooting into an update mode.
 * Command replies and finished uploads only set request flags under the mutex; a worker thread
 * picks them up and moves the device through rebooting, update mode, flashing and back to normal,
 * switching the TCP, TFTP and discovery services as it goes. State changes wake callers of
 * waitForState through the same condition variable. start builds the services before the worker
 * runs, and stop ends the worker before it stops them.
 */
#include "sim/services/dfu_device.h"

#include <algorithm>
#include <chrono>

namespace qrn::sim {
namespace {

std::string clean(const std::string& raw) {
    const char* ws = " \t\r\n";
    auto b = raw.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return raw.substr(b, raw.find_last_not_of(ws) - b + 1);
}

}  // namespace

// version_ must read opt_ and not options, which has been moved from by then; this relies on opt_
// being declared first.
DfuDevice::DfuDevice(Options options) : opt_(std::move(options)), version_(opt_.version) {
    tcp_ =
        std::make_unique<TcpDevice>(opt_.address, TcpDevice::kDefaultPort, opt_.allowNonLoopback);
}

DfuDevice::~DfuDevice() {
    stop();
}

// Builds a header line with the version, which the worker parses after an upload, then fills up
// with bytes from a fixed seed, so equal arguments give equal images. A size below the header's
// length returns the header whole.
std::string DfuDevice::image(const std::string& version, std::size_t size) {
    std::string img = "SIMFW:" + version + "\n";
    uint32_t x = 2463534242u;
    while (img.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img.push_back(static_cast<char>(x & 0xFF));
    }
    return img;
}

void DfuDevice::start() {
    tcp_->setResponder([this](const std::string& cmd) { return respond(cmd); });
    tcp_->start();
    const std::string& addr = tcp_->address();
    lan_ =
        std::make_unique<LanResponder>(opt_.discoveryAddress.empty() ? addr : opt_.discoveryAddress,
                                       LanResponder::kDefaultPort, opt_.allowNonLoopback);
    tftp_ = std::make_unique<TftpServer>(addr, opt_.tftpPort, opt_.allowNonLoopback);
    // Only stores the data and wakes the worker, since flashing stops this very server.
    tftp_->setOnComplete([this](const TftpServer::Upload& u) {
        std::lock_guard<std::mutex> lock(mu_);
        flashAsked_ = true;
        flashed_ = u.data;
        cv_.notify_all();
    });
    lan_->start();
    if (opt_.tftpPort == 0) {
        // Learn a free port now, so clients can be told before the update mode starts.
        tftp_->start();
        tftp_->stop();
    }
    if (opt_.startInDfu) {
        state_ = State::Dfu;
        tcp_->setAccepting(false);
        tftp_->start();
        setDiscovery(true, false);
    } else {
        setDiscovery(false, false);
    }
    // Cleared before the thread exists; after an earlier stop the worker would otherwise return at
    // once.
    stop_ = false;
    thread_ = std::thread([this] { worker(); });
}

void DfuDevice::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    // Joined with the mutex released, as the worker needs it to wake up, and before the services
    // stop, as the worker could otherwise start TFTP again.
    if (thread_.joinable()) thread_.join();
    if (tftp_) tftp_->stop();
    if (lan_) lan_->stop();
    tcp_->stop();
}

DfuDevice::State DfuDevice::state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
}

std::string DfuDevice::version() const {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
}

// Looks at the current state, not at past ones, so a state that was entered and left before this
// thread woke can be missed. Returns false on timeout.
bool DfuDevice::waitForState(State s, double timeoutSec) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(std::clamp(timeoutSec, 0.0, 3600.0)),
                        [&] { return state_ == s; });
}

void DfuDevice::setFault(Fault f) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = f;
}

void DfuDevice::setDiscovery(bool dfu, bool silent) {
    lan_->setReplies({LanResponder::record(opt_.sn, tcp_->address(), opt_.devType, dfu)});
    lan_->setSilent(silent);
}

std::optional<TcpReply> DfuDevice::respond(const std::string& raw) {
    const std::string cmd = clean(raw);
    std::lock_guard<std::mutex> lock(mu_);
    // "\n\r" endings leave a lone "\r" behind the command: nothing to answer.
    if (cmd.empty()) return TcpReply::silence();
    if (cmd == "QUERY_FW_VERSION") {
        if (fault_ == Fault::SilentVersion) return TcpReply::silence();
        if (fault_ == Fault::BadVersionReply) return TcpReply::text("garbage\r\n");
        return TcpReply::text(version_ + "\r\n");
    }
    if (cmd == "IAPEnable 1") {
        if (fault_ == Fault::IapRefused) return TcpReply::text("ERROR\r\n");
        // Only arms the update mode; the next reboot acts on it.
        iap_ = true;
        return TcpReply::text("OK\r\n");
    }
    if (cmd == "SystemReboot") {
        rebootAsked_ = true;
        cv_.notify_all();
        // The reboot has been requested already, so this fault hides the reply but not the reboot.
        if (fault_ == Fault::SilentReboot) return TcpReply::close();
        return TcpReply::text("OK\r\n").withCloseAfter();
    }
    return TcpReply::text("ERROR\r\n");
}

// Takes the mutex itself, so it must be called without it.
void DfuDevice::enter(State s) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = s;
    cv_.notify_all();
}

void DfuDevice::worker() {
    // Returns true when the full time has passed and false as soon as stop is requested, on which
    // the worker returns.
    auto sleepFor = [this](double seconds) {
        std::unique_lock<std::mutex> lock(mu_);
        return !cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop_; });
    };
    for (;;) {
        bool reboot = false, flash = false;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return stop_ || rebootAsked_ || flashAsked_; });
            if (stop_) return;
            reboot = rebootAsked_;
            flash = flashAsked_;
            // Both requests are taken and cleared together; one that arrives during the work below
            // waits for the next round.
            rebootAsked_ = flashAsked_ = false;
        }
        if (reboot) {
            // Let the reply go out before the port disappears.
            if (!sleepFor(0.05)) return;
            enter(State::Rebooting);
            tcp_->setAccepting(false);
            tcp_->dropConnections();
            lan_->setSilent(true);
            if (!sleepFor(opt_.rebootDelay)) return;
            bool toDfu;
            {
                std::lock_guard<std::mutex> lock(mu_);
                toDfu = iap_ && fault_ != Fault::NoDfuEntry;
                // Used up by this reboot even when a fault prevents update mode, so a later plain
                // reboot ends in normal mode.
                iap_ = false;
            }
            if (toDfu) {
                // The services are ready before the state is announced, so a caller waiting for
                // Dfu can upload at once.
                tftp_->start();
                setDiscovery(true, false);
                enter(State::Dfu);
            } else {
                tcp_->setAccepting(true);
                setDiscovery(false, false);
                enter(State::Normal);
            }
        }
        if (flash) {
            enter(State::Flashing);
            lan_->setSilent(true);
            tftp_->stop();
            if (!sleepFor(opt_.flashDelay)) return;
            Fault fault;
            std::string data;
            {
                std::lock_guard<std::mutex> lock(mu_);
                fault = fault_;
                data = flashed_;
            }
            // Discovery stays silent and TCP stays closed, while the loop goes back to waiting so
            // that stop still works.
            if (fault == Fault::NeverBack) {
                enter(State::Gone);
                continue;
            }
            // Data starting "SIMFW:2.0" and a newline has that newline at 9, so three characters
            // from position 6 give "2.0". Without the marker the old version stays.
            if (fault != Fault::OldVersionBack && data.rfind("SIMFW:", 0) == 0) {
                auto nl = data.find('\n');
                std::lock_guard<std::mutex> lock(mu_);
                version_ = data.substr(6, nl == std::string::npos ? std::string::npos : nl - 6);
            }
            tcp_->setAccepting(true);
            setDiscovery(false, false);
            enter(State::Normal);
        }
    }
}

}  // namespace qrn::sim
