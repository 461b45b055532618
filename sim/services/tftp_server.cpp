/*
 * Receives files over TFTP write requests on one background thread. serve() watches the listening
 * socket and hands each write request to transfer(), which answers from a second socket, agrees
 * the options, collects the data blocks and records the result as an Upload. A transfer runs
 * inside the serve loop, so another client's request waits in the listening socket until the
 * current one ends. Settings and the upload list are shared with callers under mu_; a transfer
 * copies its settings at the start, so a change counts from the next request.
 */
#include "sim/services/tftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "dfu/crypto.h"

namespace qrn::sim {
namespace {

enum : uint16_t { WRQ = 2, DATA = 3, ACK = 4, ERR = 5, OACK = 6 };

void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xFF));
}
// A packet too short gives 0, which equals none of the opcodes, so it ends up where wrong opcodes
// are handled. The casts to unsigned char keep bytes from 0x80 up from being sign-extended.
uint16_t get16(const std::string& s, std::size_t at) {
    if (s.size() < at + 2) return 0;
    return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                 static_cast<unsigned char>(s[at + 1]));
}
std::string ack(uint16_t block) {
    std::string p;
    put16(p, ACK);
    put16(p, block);
    return p;
}
std::string errorPacket(uint16_t code, const std::string& msg) {
    std::string p;
    put16(p, ERR);
    put16(p, code);
    p += msg;
    p.push_back('\0');
    return p;
}

int udpSocket(const std::string& address, int port, bool allowNonLoopback, int* boundPort) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        (!allowNonLoopback && (ntohl(sa.sin_addr.s_addr) >> 24) != 127)) {
        ::close(fd);
        throw std::runtime_error("the simulator listens on loopback only: " + address);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(err));
    }
    // With port 0 the kernel chooses the port, so it has to be read back.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (boundPort) *boundPort = ntohs(sa.sin_port);
    return fd;
}

// Closes its socket on scope exit, which covers the many early returns of transfer().
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void sendTo(int fd, const std::string& p, const sockaddr_in& to) {
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Waits up to `seconds` for a datagram; false on time-out.
bool recvFrom(int fd, double seconds, std::string& out, sockaddr_in& from,
              const std::atomic<bool>& stop) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[65536];
    while (!stop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a full millisecond left already counts as a
        // time-out.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of at most 100 ms, so that `stop` is noticed soon even under a long
        // time-out.
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (r <= 0) continue;
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        out.assign(buf, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

bool samePeer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

TftpServer::TftpServer(std::string address, int port, bool allowNonLoopback)
    : address_(std::move(address)), port_(port), allowNonLoopback_(allowNonLoopback) {}

TftpServer::~TftpServer() {
    stop();
}

void TftpServer::start() {
    if (thread_.joinable()) return;
    // port_ is overwritten with the port really bound, so after port 0 a later start() asks for
    // that same port again.
    fd_ = udpSocket(address_, port_, allowNonLoopback_, &port_);
    // Cleared before the thread exists; left over from an earlier stop(), it would end serve() at
    // once.
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
}

void TftpServer::stop() {
    stop_ = true;
    // The completion callback runs on the server's thread, which cannot join itself. A stop() from
    // there skips the join, and the thread ends after the callback returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TftpServer::running() const {
    return thread_.joinable() && !stop_;
}

void TftpServer::setFault(Fault fault, int block) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = fault;
    faultBlock_ = block;
}
void TftpServer::setVerify(bool verify) {
    std::lock_guard<std::mutex> lock(mu_);
    verify_ = verify;
}
void TftpServer::setPacketTimeout(double seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    packetTimeout_ = seconds;
}
void TftpServer::setOnComplete(std::function<void(const Upload&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    onComplete_ = std::move(fn);
}

std::vector<TftpServer::Upload> TftpServer::uploads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return uploads_;
}

bool TftpServer::waitForUploads(std::size_t n, double timeoutSec) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The upper bound keeps a huge time-out from overflowing the clock arithmetic; a negative one
    // becomes a single immediate check.
    timeoutSec = std::clamp(timeoutSec, 0.0, 3600.0);
    // Refused and broken-off uploads count too, as do those recorded before the call.
    return cv_.wait_for(lock, std::chrono::duration<double>(timeoutSec),
                        [&] { return uploads_.size() >= n; });
}

void TftpServer::clearUploads() {
    std::lock_guard<std::mutex> lock(mu_);
    uploads_.clear();
}

void TftpServer::serve() {
    while (!stop_) {
        std::string pkt;
        sockaddr_in from{};
        if (!recvFrom(fd_, 0.2, pkt, from, stop_)) continue;
        if (get16(pkt, 0) != WRQ) {
            sendTo(fd_, errorPacket(4, "Only write requests"), from);
            continue;
        }
        transfer(pkt, &from);
    }
}

void TftpServer::transfer(const std::string& request, const void* peerPtr) {
    const sockaddr_in client = *static_cast<const sockaddr_in*>(peerPtr);
    Fault fault;
    int faultBlock;
    bool verify;
    double packetTimeout;
    {
        std::lock_guard<std::mutex> lock(mu_);
        fault = fault_;
        faultBlock = faultBlock_;
        verify = verify_;
        packetTimeout = packetTimeout_;
    }
    Upload u;
    u.request = request;
    std::vector<std::string> fields;
    // Skips the two opcode bytes and splits at the NULs: a file name, "octet", "tsize" and "100"
    // give four fields. Bytes after the last NUL are dropped.
    for (std::size_t i = 2; i < request.size();) {
        std::size_t z = request.find('\0', i);
        if (z == std::string::npos) break;
        fields.push_back(request.substr(i, z - i));
        i = z + 1;
    }
    // Records the result and wakes waiters under the lock, but calls the callback after releasing
    // it, so that the callback can use uploads() or the setters without deadlock.
    auto finish = [&](std::string error) {
        u.error = std::move(error);
        std::function<void(const Upload&)> cb;
        {
            std::lock_guard<std::mutex> lock(mu_);
            uploads_.push_back(u);
            cv_.notify_all();
            if (u.complete) cb = onComplete_;
        }
        if (cb) cb(u);
    };
    // File name and mode, followed by name and value pairs, so the count is even and at least 2.
    if (fields.size() < 2 || fields.size() % 2) return finish("malformed request");
    u.filename = fields[0];
    u.mode = fields[1];
    for (std::size_t k = 2; k + 1 < fields.size(); k += 2)
        u.options.emplace_back(fields[k], fields[k + 1]);
    if (fault == Fault::Silent) return finish("silent");
    int tidPort = 0;
    // The new port is this transfer's id on the server side: the client sends its data here, not
    // to the listening port.
    Fd sock{udpSocket(address_, 0, allowNonLoopback_, &tidPort)};
    if (fault == Fault::ErrorReply) {
        sendTo(sock.fd, errorPacket(2, "Access violation"), client);
        return finish("refused");
    }
    std::size_t blockSize = 512;
    int64_t tsize = -1;
    std::string md5;
    std::string oack;
    put16(oack, OACK);
    // Options not handled here are left out of the reply, which tells the client that they were
    // not accepted.
    for (const auto& [k, v] : u.options) {
        if (k == "blksize") {
            // The size is forced into range and the result is what the reply carries, so both
            // sides use the same value: 4 becomes 8, and 100000 becomes 65464.
            blockSize = std::clamp<std::size_t>(std::strtoul(v.c_str(), nullptr, 10), 8, 65464);
        } else if (k == "tsize") {
            tsize = std::strtoll(v.c_str(), nullptr, 10);
        } else if (k == "md5") {
            md5 = v;
        } else {
            continue;
        }
        oack += k;
        oack.push_back('\0');
        oack += k == "blksize" ? std::to_string(blockSize) : v;
        oack.push_back('\0');
    }
    std::string last;
    // A size of 2 means that only the opcode is there, so no option was accepted. A plain ACK 0
    // also refuses the options, hence the return to 512-byte blocks.
    if (fault == Fault::Ack0 || oack.size() == 2) {
        blockSize = 512;
        last = ack(0);
    } else {
        last = oack;
    }
    sendTo(sock.fd, last, client);
    // The block number on the wire wraps from 65535 to 0, while blockIndex keeps counting, so a
    // fault strikes only once in a long upload.
    uint16_t expected = 1;
    int idle = 0;
    bool lostOnce = false;
    int blockIndex = 0;
    while (!stop_) {
        std::string pkt;
        sockaddr_in from{};
        if (!recvFrom(sock.fd, packetTimeout, pkt, from, stop_)) {
            // Three time-outs in a row resend the last answer and the fourth gives up, after about
            // 4 s at the default of 1 s.
            if (++idle > 3) return finish("client went silent");
            sendTo(sock.fd, last, client);
            continue;
        }
        if (!samePeer(from, client)) continue;
        idle = 0;
        const uint16_t op = get16(pkt, 0);
        if (op == ERR) return finish("client error: " + pkt.substr(4, pkt.find('\0', 4) - 4));
        if (op != DATA) {
            sendTo(sock.fd, errorPacket(4, "Illegal TFTP operation"), client);
            return finish("unexpected opcode " + std::to_string(op));
        }
        const uint16_t block = get16(pkt, 2);
        // A repeat of the block before means that its ACK was lost, so the ACK is sent again and
        // the data is not appended twice. The cast matters after a wrap: with `expected` at 0 the
        // subtraction gives -1, which must become 65535.
        if (block != expected) {
            if (block == static_cast<uint16_t>(expected - 1)) sendTo(sock.fd, last, client);
            continue;
        }
        ++blockIndex;
        u.data.append(pkt, 4);
        // A short block ends the file. At 512 bytes a block, 1024 bytes of data take two full
        // blocks and an empty third one.
        const bool isLast = pkt.size() - 4 < blockSize;
        // Checked while the last block is still unacknowledged, so the client gets an ERROR in
        // place of the final ACK.
        if (isLast && verify) {
            if (tsize >= 0 && static_cast<int64_t>(u.data.size()) != tsize) {
                sendTo(sock.fd, errorPacket(0, "size mismatch"), client);
                return finish("size mismatch");
            }
            if (!md5.empty() && qrn::dfu::md5Hex(u.data) != md5) {
                sendTo(sock.fd, errorPacket(0, "md5 mismatch"), client);
                return finish("md5 mismatch");
            }
        }
        // Set before the faults act, so that after a withheld ACK a time-out or a repeated block
        // sends this one.
        last = ack(block);
        ++expected;
        const bool here = blockIndex == faultBlock;
        if (here && fault == Fault::StopAfter) return finish("stopped");
        if (here && fault == Fault::ErrorAfter) {
            sendTo(sock.fd, errorPacket(3, "Disk full"), client);
            return finish("disk full");
        }
        // Sends the same ACK from a second port first and waits up to a second for the client to
        // reject it there with ERROR 5; the real ACK follows either way.
        if (here && fault == Fault::ForeignTid) {
            int port = 0;
            Fd foreign{udpSocket(address_, 0, allowNonLoopback_, &port)};
            sendTo(foreign.fd, last, client);
            std::string reply;
            sockaddr_in rf{};
            if (recvFrom(foreign.fd, 1.0, reply, rf, stop_) && get16(reply, 0) == ERR &&
                get16(reply, 2) == 5)
                ++u.foreignErrors;
        }
        if (here && fault == Fault::LoseAck && !lostOnce) {
            lostOnce = true;
        } else {
            sendTo(sock.fd, last, client);
            if (here && fault == Fault::DuplicateAck) sendTo(sock.fd, last, client);
        }
        if (isLast) {
            u.complete = true;
            return finish("");
        }
    }
    // Reached when stop() ends the loop in the middle of a transfer.
    finish("stopped");
}

}  // namespace qrn::sim
