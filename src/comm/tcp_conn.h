// The TCP connection to a LAN device: one client socket to its command port.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "comm/connection.h"
#include "comm/exchange_lock.h"

namespace qrn::comm {

class TcpConn : public DevConnection {
  public:
    // Class-level constants; only kBufSize is read by the exchange.
    static constexpr bool kDelay = true;
    static constexpr double kWinMinDelay = 0.015;
    static constexpr int kWorstPerfTime = 0;
    static constexpr int kBufSize = 1024;
    static constexpr double kDefaultUserDelay = 0.01;
    static constexpr double kDefaultTimeout = 3.0;
    // Callers always pass an address; the default only has to be harmless.
    static constexpr const char* kDefaultAddress = "127.0.0.1";
    static constexpr int kDefaultPort = 5025;
    // Text replies (RSP_STRING, RSP_LIST) are read up to their line end: at most this
    // many bytes; a longer reply fails and the rest of it is discarded.
    static constexpr std::size_t kMaxTextReply = 64 * 1024;
    // A text reply without a line end is taken once the link stayed quiet this long after
    // its last byte (never longer than the time-out).
    static constexpr double kQuietInterval = 1.0;
    // Discarding the rest of an over-long reply stops after this much; past it the
    // connection is closed, and the next command reconnects.
    static constexpr std::size_t kResyncMaxBytes = 16 << 20;
    static constexpr double kResyncMaxSeconds = 5.0;

    explicit TcpConn(std::string address = kDefaultAddress, int port = kDefaultPort);
    ~TcpConn() override;
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    std::string typeName() const override { return "_TCPConn"; }

    bool initConnection() override { return initConnection(3); }
    bool initConnection(int retry);
    std::optional<bool> getConnAvailable() override;
    void setConnTimeout(std::optional<double> timeout) override;
    RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE,
                    std::optional<double> userDelay = std::nullopt) override;
    bool closeConnection() override;
    bool exchangeHeldHere() const override { return mu_.heldHere(); }
    std::optional<RetType> sendRawText(const std::string& text) override;
    RawRead readUntilQuiet(double silence, double deadline, std::size_t maxBytes) override;

    // Switches on keep-alive on the open socket (throws OSError when that fails).
    void setTcpKeepalive(int afterIdleSec = 10, int intervalSec = 5, int maxFails = 4);

    // Lower-level operations: they need an open connection and never reconnect.
    std::optional<RetType> pureSendTcpCmd(const Value& cmd);
    RetType pureRecvTcp(int64_t bufSize = kBufSize);
    bool sendRawBytes(const std::string& data);
    std::string recvRawBytes(int64_t bufSize = kBufSize);

    // These five never wait for an exchange in progress, so a caller holding a lock the
    // exchange's logging needs (the GIL) cannot deadlock with it.
    std::string host() const;
    void setHost(std::string host);
    int port() const { return port_; }
    void setPort(int port) { port_ = port; }
    // The held time-out and the ready flag (none before the first successful open).
    double heldTimeout() const { return timeout_; }
    std::optional<bool> ready() const;
    // Descriptor of the current socket, -1 when there is none or it is closed.
    int fd() const;

    // Seam: the pauses of the connection (0.005 s after connecting, user_delay between
    // empty replies) go through this, so tests can see them without sleeping.
    void setSleepHook(std::function<void(double)> hook);

  private:
    // The operations proper; the caller holds mu_.
    bool initLocked(int retry);
    void setTimeoutLocked(std::optional<double> timeout);
    bool closeLocked();
    void createSocket();
    void connectSocket(const std::string& host, int port);
    void applyTimeout();
    void setSockTimeout(double seconds);
    void keepalive(int afterIdleSec, int intervalSec, int maxFails);
    void closeSocketQuietly();
    void drainInput(bool failOnClose);
    void sendAll(const std::string& data);
    std::string recvOnce(int64_t bufSize);
    struct TextReply {
        enum class Kind { Line, Refusal, Unended, OverCap } kind;
        std::string data;    // the reply; for OverCap what was read of it
        bool ended = false;  // OverCap: its line end arrived already
    };
    TextReply recvTextReply();
    void discardRestOfReply();
    double quietInterval() const;
    RetType sendOneCmd(const Value& cmd, RspType rspType, double userDelay);
    std::optional<RetType> pureSendLocked(const Value& cmd);
    void pause(double seconds);
    std::string socketDescription() const;
    bool isReady() const { return ready_ == kReady; }
    bool everOpened() const { return ready_ != kNeverOpened; }

    static constexpr int kNeverOpened = -1, kClosed = 0, kReady = 1;

    // The exchange and the socket state; held while logging.
    mutable ExchangeLock mu_;
    // Guards host_ only; never held while anything else is done.
    mutable std::mutex hostMu_;
    std::string host_;
    std::atomic<int> port_;
    int fd_ = -1;
    bool hasSocket_ = false;  // a socket object exists (it may be closed: fd_ == -1)
    bool connected_ = false;  // the socket finished its connect
    std::atomic<double> timeout_{kDefaultTimeout};
    double sockTimeout_ = -1;  // time-out applied to the current socket (-1: none yet)
    std::atomic<int> ready_{kNeverOpened};
    std::string lastConnectError_;
    // Bytes received after the line end of a text reply, kept for a re-read of the same
    // exchange and dropped before the next command is written.
    std::string pending_;
    bool warnedUnended_ = false;
    std::function<void(double)> sleepHook_;
};

}  // namespace qrn::comm
