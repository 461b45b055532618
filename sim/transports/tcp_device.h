// A simulated LAN device: listens on a loopback address (port 5025 by default), answers
// every command with a programmable reply, records what it received and injects faults.
//
// A command is what one read delivered, cut after each "\n"; a trailing rest without
// "\n" is a command of its own. A framer set with setFramer cuts commands instead (binary
// blocks whose bytes may hold "\n"). Replies are chosen in this order: the queue of one-shot
// replies, the table (keyed by the command with surrounding white space removed), the
// default reply (a refusal, 0xFF, until set).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qrn::sim {

struct TcpReply {
    enum class Action {
        Send,     // write `data` (after the modifiers below)
        Silence,  // write nothing
        Close,    // close the connection (orderly)
        Reset,    // close the connection with a reset (SO_LINGER 0)
    };
    Action action = Action::Send;
    std::string data;
    double delay = 0;         // seconds before anything is written
    int emptyFirst = 0;       // empty text replies ("\r\n") written before `data`
    double emptyGap = 0.05;   // pause after each empty reply
    std::size_t splitAt = 0;  // > 0: write data[0, splitAt), pause, then the rest
    double splitPause = 0.05;
    std::string extra;  // unsolicited second reply, written after `extraGap`
    double extraGap = 0.02;
    bool closeAfter = false;  // close the connection once everything is written

    static TcpReply bytes(std::string b);
    // A text reply ends with a line end, as a device's do: "\r\n" is added unless the
    // text ends with "\n" already. Use bytes() for a reply without one.
    static TcpReply text(std::string t);
    // Unsigned big-endian integer in `width` bytes (1..8).
    static TcpReply integer(uint64_t value, int width);
    static TcpReply status(uint8_t byte) { return bytes(std::string(1, static_cast<char>(byte))); }
    static TcpReply refusal() { return status(0xFF); }
    static TcpReply silence();
    static TcpReply close();
    static TcpReply reset();

    TcpReply withDelay(double seconds) const;
    TcpReply withEmptyFirst(int n, double gap = 0.05) const;
    TcpReply withSplit(std::size_t at, double pause = 0.05) const;
    TcpReply withExtra(std::string bytes, double gap = 0.02) const;
    TcpReply withCloseAfter() const;
};

class TcpDevice {
  public:
    static constexpr int kDefaultPort = 5025;

    // An empty address picks a free 127.x.y.z on `port`. Addresses outside loopback need
    // allowNonLoopback: only for tests inside a network namespace of their own.
    explicit TcpDevice(std::string address = "", int port = kDefaultPort,
                       bool allowNonLoopback = false);
    ~TcpDevice();
    TcpDevice(const TcpDevice&) = delete;
    TcpDevice& operator=(const TcpDevice&) = delete;

    // Binds and starts the serving thread; throws std::runtime_error when no address
    // could be bound.
    void start();
    // Stops the thread and closes every socket; waits at most for the reply in progress.
    void stop();
    bool running() const;

    const std::string& address() const { return address_; }
    int port() const { return port_; }

    // Replies.
    void setReply(const std::string& command, TcpReply reply);
    void setDefaultReply(TcpReply reply);
    void queueReply(TcpReply reply);  // one-shot, for the next command
    // A device personality: asked after the one-shot queue and before the table, with the
    // command as received; none passes the command on to the table. Called with the
    // device's lock held, so it must not call back into this object.
    using Responder = std::function<std::optional<TcpReply>(const std::string& cmd)>;
    void setResponder(Responder responder);
    void clearReplies();

    // Cuts commands out of the bytes received on a connection and not handed on yet: the
    // length of the first whole command, or 0 while it needs more bytes. Bytes that stay
    // incomplete for kFrameQuiet after their last read are handed on as one command.
    using Framer = std::function<std::size_t(std::string_view pending)>;
    static constexpr double kFrameQuiet = 0.2;
    void setFramer(Framer framer);
    // A framer for text lines that may carry one definite-length block "#<d><N><N bytes>":
    // the block is kept whole, and the command ends at the first "\n" after it.
    static std::size_t blockFramer(std::string_view pending);

    // What the device received: every command's bytes, in order.
    std::vector<std::string> commands() const;
    std::size_t commandCount() const;
    void clearCommands();
    // Connections accepted so far, and commands whose reply (or fault) is complete.
    std::size_t connectionsAccepted() const;
    std::size_t handledCount() const;
    // Bounded waits: true when the count was reached before the time-out (clamped to
    // 0..3600 s; NaN is 0).
    bool waitForHandled(std::size_t n, double timeoutSec = 5) const;
    bool waitForConnections(std::size_t n, double timeoutSec = 5) const;

    // For benchmarks: after each wake-up the serving thread keeps polling without sleeping
    // for up to this long (0, the default: it sleeps at once), as a dedicated device
    // would, so a round trip does not include the host waking a sleeping thread.
    void setBusyPoll(std::chrono::microseconds window);

    // Faults of the device as a whole.
    // false: stop listening, so connection attempts are refused; true: listen again.
    void setAccepting(bool accepting);
    // Closes every open connection (orderly, or with a reset).
    void dropConnections(bool reset = false);

  private:
    void bindListener();
    void applyRequests();
    void request(bool accepting, int drop);
    void serve();
    void handleReadable(int fd);
    bool handleCommand(int fd, const std::string& cmd);  // false when the connection closed
    void flushStalePending();
    bool runReply(int fd, const TcpReply& reply);  // false when the connection was closed
    bool pauseFor(double seconds);                 // false when stopping
    void closeClient(int fd, bool reset);
    void wakeLocked();  // caller holds mu_

    std::string address_;
    bool autoAddress_;
    int port_;
    bool allowNonLoopback_ = false;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, TcpReply> table_;
    TcpReply default_ = TcpReply::refusal();
    std::deque<TcpReply> queue_;
    Responder responder_;
    Framer framer_;
    // Serving thread only: bytes of a framed connection awaiting the rest of a command.
    struct Pending {
        std::string bytes;
        std::chrono::steady_clock::time_point last;
    };
    std::map<int, Pending> pending_;
    std::vector<std::string> commands_;
    std::size_t accepted_ = 0;
    std::size_t handled_ = 0;
    std::atomic<int64_t> busyPollUs_{0};

    // Requests for the serving thread, made and taken under mu_.
    bool wantAccepting_ = true;
    int pendingDrop_ = 0;  // 0 none, 1 orderly, 2 reset
    uint64_t requestGen_ = 0, doneGen_ = 0;

    std::atomic<bool> stop_{false};
    // Under mu_: other threads' requests read them while stop() tears the thread down.
    bool running_ = false;
    bool stopping_ = false;
    int wakeFd_ = -1;
    int listenFd_ = -1;
    std::vector<int> clients_;
    std::thread thread_;
};

}  // namespace qrn::sim
