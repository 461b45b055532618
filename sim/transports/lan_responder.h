// A simulated discovery responder: a UDP socket (on a loopback address, port 5025 by
// default) that answers each query "IP? \n\r" with scripted datagrams, usually scan
// records "SN,address,devtype[,DFU]", and records every datagram it receives.
//
// Faults are scripted through the replies themselves (non-UTF-8 bytes, datagrams over
// 256 bytes, trailing NULs or "\n", many records, odd serial numbers) and through timing
// (a delay before the first reply, a gap between replies) or silence. Replies go to the
// sender of the query; replies to several queries are scheduled independently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qrn::sim {

class LanResponder {
  public:
    static constexpr int kDefaultPort = 5025;
    static constexpr std::string_view kQuery = "IP? \n\r";

    struct Query {
        std::string address;  // sender
        int port = 0;
        std::string data;
    };

    // An empty address picks a free 127.x.y.z. Addresses outside loopback (such as
    // "0.0.0.0", which also receives broadcasts) need allowNonLoopback: only for tests
    // inside a network namespace of their own.
    explicit LanResponder(std::string address = "", int port = kDefaultPort,
                          bool allowNonLoopback = false);
    ~LanResponder();
    LanResponder(const LanResponder&) = delete;
    LanResponder& operator=(const LanResponder&) = delete;

    // Binds and starts the serving thread; throws std::runtime_error when it cannot bind.
    void start();
    void stop();
    bool running() const;

    const std::string& address() const { return address_; }
    int port() const { return port_; }

    // "SN,address,devtype", with ",DFU" when the device is in update mode.
    static std::string record(const std::string& sn, const std::string& address, int devType,
                              bool dfu = false);

    // Datagrams sent for each query, in order. Default: one record "LANSIM-0001,<address>,1".
    void setReplies(std::vector<std::string> datagrams);
    // Seconds before the first reply and between consecutive replies.
    void setTiming(double delay, double interval = 0);
    // Silent: queries are recorded, never answered.
    void setSilent(bool silent);

    std::vector<Query> queries() const;
    std::size_t queryCount() const;
    void clearQueries();
    // Bounded wait: true when n queries arrived before the time-out.
    bool waitForQueries(std::size_t n, double timeoutSec = 5) const;
    std::size_t repliesSent() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        uint32_t address;  // network order
        uint16_t port;     // network order
        std::string data;
    };

    void bindSocket();
    void serve();
    void wake();

    std::string address_;
    bool autoAddress_;
    int port_;
    bool allowNonLoopback_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> replies_;
    bool repliesSet_ = false;
    double delay_ = 0, interval_ = 0;
    bool silent_ = false;
    std::vector<Query> queries_;
    std::size_t sent_ = 0;

    std::vector<Pending> pending_;  // serving thread only
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace qrn::sim
