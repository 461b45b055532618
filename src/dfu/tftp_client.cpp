/*
 * Sends one in-memory buffer to a TFTP server as a single write transfer over an IPv4 UDP socket.
 * A Transfer builds the write request, settles the block size from the answer, then sends numbered
 * DATA packets in lock step, each waiting for its acknowledgement. Both phases go through
 * exchange, which does the resending, the time-outs and the sorting of incoming packets. The first
 * answer from the server's host fixes the peer port for the rest of the transfer, so the request
 * has to go first.
 */
#include "dfu/tftp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qrn::dfu {
namespace {

using Clock = std::chrono::steady_clock;

enum Op : uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5, OACK = 6 };

// Applies unless an OACK names another size; an OACK without blksize keeps it too.
constexpr int kDefaultBlock = 512;

std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the detour through unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class Socket {
  public:
    Socket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw TftpError(-3, std::string("TFTP socket: ") + std::strerror(errno));
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

struct Peer {
    sockaddr_in addr{};
    // Address and port together identify one end of a transfer; the other sockaddr_in fields play
    // no part.
    bool operator==(const Peer& o) const {
        return addr.sin_addr.s_addr == o.addr.sin_addr.s_addr && addr.sin_port == o.addr.sin_port;
    }
};

class Transfer {
  public:
    // Keeps a reference, so the request must outlive this object. A throw from the body still
    // closes the socket, because sock_ is already constructed by then.
    Transfer(const TftpWrite& req) : req_(req) {
        server_.addr.sin_family = AF_INET;
        server_.addr.sin_port = htons(static_cast<uint16_t>(req.port));
        if (req.port < 1 || req.port > 65535 ||
            ::inet_pton(AF_INET, req.host.c_str(), &server_.addr.sin_addr) != 1)
            throw TftpError(-3, "TFTP server address is not an IPv4 address: " + req.host);
        // Zero, negative, infinite or NaN time-outs become 1 ms. The whole wait is split into
        // maxResends + 1 equal parts: 14 s with 4 resends gives 14 / 5 = 2.8 s per attempt.
        const double t = std::isfinite(req.timeout) && req.timeout > 0 ? req.timeout : 0.001;
        interval_ = std::chrono::duration<double>(t / (std::max(0, req.maxResends) + 1));
        // Larger than any UDP payload over IPv4, so recvfrom cannot cut a datagram short.
        buf_.resize(65536);
    }

    TftpStats run(std::string_view data) {
        std::string wrq;
        put16(wrq, WRQ);
        wrq += req_.filename;
        wrq.push_back('\0');
        wrq += "octet";
        wrq.push_back('\0');
        int wantBlock = kDefaultBlock;
        for (const auto& [k, v] : req_.options) {
            wrq += k;
            wrq.push_back('\0');
            wrq += v;
            wrq.push_back('\0');
            // The requested size becomes the upper limit for the server's choice in acceptOptions.
            if (lower(k) == "blksize") wantBlock = std::atoi(v.c_str());
        }
        // The answer to the request: OACK, or ACK 0 from a server that ignores options.
        std::string_view pkt = exchange(wrq, server_, /*firstReply=*/true, [&](std::string_view p) {
            uint16_t op = get16(p, 0);
            return op == OACK || (op == ACK && p.size() >= 4 && get16(p, 2) == 0);
        });
        // pkt is a view into buf_ and dies with the next receive; acceptOptions is done with it
        // before the first DATA exchange. A plain ACK 0 leaves the block size at 512.
        if (get16(pkt, 0) == OACK) {
            stats_.optionsAcknowledged = true;
            stats_.blockSize = acceptOptions(pkt.substr(2), wantBlock);
        }
        const std::size_t bs = static_cast<std::size_t>(stats_.blockSize);
        std::size_t offset = 0;
        uint16_t block = 0;
        std::string dataPkt;
        // Only a block shorter than bs ends the transfer, so data that fills its last block is
        // followed by an empty one: 1024 bytes at 512 go out as 512, 512 and 0, while 1000 go out
        // as 512 and 488. Empty data sends one empty block.
        for (;;) {
            ++block;  // wraps from 65535 to 0
            const std::size_t n = std::min(bs, data.size() - offset);
            dataPkt.clear();
            put16(dataPkt, DATA);
            put16(dataPkt, block);
            dataPkt.append(data.substr(offset, n));
            exchange(dataPkt, tid_, false, [&](std::string_view p) {
                return get16(p, 0) == ACK && p.size() >= 4 && get16(p, 2) == block;
            });
            ++stats_.blocks;
            offset += n;
            if (n < bs) break;
        }
        return stats_;
    }

  private:
    static void put16(std::string& s, uint16_t v) {
        s.push_back(static_cast<char>(v >> 8));
        s.push_back(static_cast<char>(v & 0xFF));
    }
    static uint16_t get16(std::string_view s, std::size_t at) {
        // A read past the end gives 0, which matches no opcode.
        if (s.size() < at + 2) return 0;
        // Big-endian; the casts keep bytes above 0x7F from turning negative. 0x01 0xFF gives 256 +
        // 255 = 511.
        return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                     static_cast<unsigned char>(s[at + 1]));
    }

    void sendTo(const std::string& pkt, const Peer& to) {
        for (;;) {
            ssize_t n = ::sendto(sock_.fd(), pkt.data(), pkt.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr);
            if (n >= 0) return;
            if (errno == EINTR) continue;
            throw TftpError(-3, std::string("TFTP send: ") + std::strerror(errno));
        }
    }

    // Best effort: a failed send is swallowed, so the caller's own error is the one reported and a
    // foreign sender cannot end the transfer this way.
    void sendError(uint16_t code, const std::string& msg, const Peer& to) {
        std::string e;
        put16(e, ERROR);
        put16(e, code);
        e += msg;
        e.push_back('\0');
        try {
            sendTo(e, to);
        } catch (const TftpError&) {
        }
    }

    // Sends `pkt` and waits for the answer `wanted` accepts; resends on silence, ignores
    // duplicates (no resend: that would double every later block), answers foreign
    // transfer ids with ERROR 5 and fails on ERROR packets and malformed ones.
    template <class Accept>
    std::string_view exchange(const std::string& pkt, const Peer& to, bool firstReply,
                              Accept wanted) {
        sendTo(pkt, to);
        int resends = 0;
        // One deadline for the whole interval: duplicates, foreign packets and signals use it up
        // and cannot postpone the resend.
        auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(interval_);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
            int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
            pollfd p{sock_.fd(), POLLIN, 0};
            int r = ::poll(&p, 1, ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw TftpError(-3, std::string("TFTP poll: ") + std::strerror(errno));
            }
            if (r == 0) {
                // With maxResends 4 the packet goes out five times, and the fifth silent interval
                // raises the time-out.
                if (resends >= req_.maxResends)
                    throw TftpError(-1, "TFTP time-out: no answer from " + req_.host);
                ++resends;
                ++stats_.resends;
                sendTo(pkt, to);
                due = Clock::now() + std::chrono::duration_cast<Clock::duration>(interval_);
                continue;
            }
            Peer from;
            socklen_t len = sizeof from.addr;
            ssize_t n = ::recvfrom(sock_.fd(), buf_.data(), buf_.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from.addr), &len);
            if (n < 0) {
                // A port unreachable (the server not listening yet, as while a device
                // restarts into its update mode) counts as silence: resent on time.
                if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
                throw TftpError(-3, std::string("TFTP receive: ") + std::strerror(errno));
            }
            std::string_view got(buf_.data(), static_cast<std::size_t>(n));
            const bool fromServerHost = from.addr.sin_addr.s_addr == server_.addr.sin_addr.s_addr;
            // A TFTP server answers from a port of its own choosing, so only the address is
            // compared here; later packets must match both.
            if (firstReply && !haveTid_ && fromServerHost) {
                tid_ = from;
                haveTid_ = true;
            }
            if (!haveTid_ || !(from == tid_)) {
                sendError(5, "Unknown transfer ID", from);
                continue;
            }
            // Must precede the substr(4) below, which throws on a shorter view.
            if (got.size() < 4) {
                sendError(4, "Malformed packet", tid_);
                throw TftpError(-2, "TFTP malformed packet from the server");
            }
            const uint16_t op = get16(got, 0);
            if (op == ERROR) {
                std::string msg(got.substr(4));
                // Without a terminator find returns npos and the whole text is kept.
                msg = msg.substr(0, msg.find('\0'));
                throw TftpError(get16(got, 2), "TFTP error " + std::to_string(get16(got, 2)) +
                                                   " from the server: " + msg);
            }
            if (wanted(got)) return got;
            if (op == ACK || op == OACK) continue;  // a duplicate or stale answer
            sendError(4, "Illegal TFTP operation", tid_);
            throw TftpError(-2, "TFTP unexpected packet (opcode " + std::to_string(op) + ")");
        }
    }

    // Reads name and value pairs, each string ended by a NUL. Each refusal sends ERROR 8 first, so
    // the server learns that the transfer is over.
    int acceptOptions(std::string_view body, int wantBlock) {
        int block = kDefaultBlock;
        std::vector<std::string> fields;
        std::size_t i = 0;
        while (i < body.size()) {
            std::size_t z = body.find('\0', i);
            if (z == std::string_view::npos) {
                sendError(8, "Malformed option acknowledgement", tid_);
                throw TftpError(-2, "TFTP malformed option acknowledgement");
            }
            fields.emplace_back(body.substr(i, z - i));
            i = z + 1;
        }
        if (fields.size() % 2) {
            sendError(8, "Malformed option acknowledgement", tid_);
            throw TftpError(-2, "TFTP malformed option acknowledgement");
        }
        for (std::size_t k = 0; k < fields.size(); k += 2) {
            const std::string name = lower(fields[k]);
            bool asked = std::any_of(req_.options.begin(), req_.options.end(),
                                     [&](const auto& o) { return lower(o.first) == name; });
            if (!asked) {
                sendError(8, "Option not requested: " + fields[k], tid_);
                throw TftpError(-2,
                                "TFTP server acknowledged an option we did not send: " + fields[k]);
            }
            if (name == "blksize") {
                char* end = nullptr;
                long v = std::strtol(fields[k + 1].c_str(), &end, 10);
                // The server may lower the size but not raise it: with 512 requested, 8 to 512
                // pass. The empty test is needed because strtol also leaves *end at the terminator
                // for an empty text.
                if (fields[k + 1].empty() || *end || v < 8 || v > wantBlock) {
                    sendError(8, "Bad block size", tid_);
                    throw TftpError(
                        -2, "TFTP server chose a block size we cannot use: " + fields[k + 1]);
                }
                block = static_cast<int>(v);
            }
        }
        return block;
    }

    const TftpWrite& req_;
    Socket sock_;
    Peer server_, tid_;
    bool haveTid_ = false;
    std::chrono::duration<double> interval_{1};
    std::vector<char> buf_;
    TftpStats stats_;
};

}  // namespace

TftpStats tftpWrite(const TftpWrite& request, std::string_view data) {
    Transfer t(request);
    return t.run(data);
}

}  // namespace qrn::dfu
