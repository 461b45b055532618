// A simulated TFTP server that takes write requests (the device's update mode): option
// acknowledgement, lock-step DATA/ACK from a fresh transfer id, and the size and MD5
// checks against the "tsize" and "md5" options before the last block is acknowledged.
// Faults cover silence, errors, plain ACK 0, lost and duplicate ACKs and foreign ids.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qrn::sim {

class TftpServer {
  public:
    enum class Fault {
        None,
        Silent,        // requests are recorded, never answered
        ErrorReply,    // the request is answered with ERROR 2 "Access violation"
        Ack0,          // a plain ACK 0 instead of the option acknowledgement
        LoseAck,       // the ACK of block `faultBlock` is not sent, once
        DuplicateAck,  // the ACK of block `faultBlock` is sent twice
        ForeignTid,    // before the ACK of block `faultBlock`, a packet from another port
        StopAfter,     // after block `faultBlock` nothing more is answered
        ErrorAfter,    // after block `faultBlock` ERROR 3 "Disk full"
    };
    struct Upload {
        std::string request;  // the write request's bytes
        std::string filename, mode;
        std::vector<std::pair<std::string, std::string>> options;
        std::string data;
        bool complete = false;  // the last block was acknowledged
        std::string error;      // why it was refused, if it was
        int foreignErrors = 0;  // ERROR 5 packets the client sent to the foreign port
    };

    // Binds `address` (loopback unless allowNonLoopback) and `port`; 0 picks a free port.
    explicit TftpServer(std::string address, int port = 69, bool allowNonLoopback = false);
    ~TftpServer();
    TftpServer(const TftpServer&) = delete;
    TftpServer& operator=(const TftpServer&) = delete;

    void start();  // throws std::runtime_error when it cannot bind
    void stop();
    bool running() const;
    const std::string& address() const { return address_; }
    int port() const { return port_; }

    void setFault(Fault fault, int block = 1);
    // Checks of size and MD5 before the last ACK (on by default).
    void setVerify(bool verify);
    // Seconds the server waits for the next DATA before it resends its last answer
    // (3 times, then gives up).
    void setPacketTimeout(double seconds);
    // Called on the server's thread after a completed upload.
    void setOnComplete(std::function<void(const Upload&)> fn);

    std::vector<Upload> uploads() const;
    bool waitForUploads(std::size_t n, double timeoutSec = 5) const;
    void clearUploads();

  private:
    void serve();
    void transfer(const std::string& request, const void* peer);

    std::string address_;
    int port_;
    bool allowNonLoopback_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Fault fault_ = Fault::None;
    int faultBlock_ = 1;
    bool verify_ = true;
    double packetTimeout_ = 1.0;
    std::function<void(const Upload&)> onComplete_;
    std::vector<Upload> uploads_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace qrn::sim
