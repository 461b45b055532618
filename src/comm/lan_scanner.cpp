/*
 * Finds devices on the network by sending a UDP query from the host's own IPv4 addresses and
 * collecting the replies that arrive within a time window. scan() builds the address table, runs
 * udpScanning() for each address that is up, normally on a thread of its own, and joins the
 * threads before it empties the queue that the probes fill through addRecord(). A probe owns its
 * socket and reports failure through its result, so one failed address does not lose the records
 * found through the others.
 */
#include "comm/lan_scanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::comm {

namespace {

using Clock = std::chrono::steady_clock;

// A failure of the operating system's socket layer, described as the host shows it.
struct SockError {
    std::string trace;
};
// Any other failure while setting up (a value the socket layer never sees).
struct SetupError {
    std::string trace;
};

// EACCES and EPERM get the more specific name: 13 gives "PermissionError: [Errno 13] Permission
// denied", other numbers start with "OSError".
std::string errnoTrace(int e) {
    const char* type = (e == EACCES || e == EPERM) ? "PermissionError" : "OSError";
    char buf[256];
    std::string text = strerror_r(e, buf, sizeof buf);  // GNU form: returns the text
    return std::string(type) + ": [Errno " + std::to_string(e) + "] " + text;
}

// Call it directly after the failed system call, before anything else can overwrite errno.
[[noreturn]] void throwErrno() {
    throw SockError{errnoTrace(errno)};
}

std::optional<uint32_t> parseIpv4(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

bool isLoopback(uint32_t a) {
    return (a >> 24) == 127;
}
// Compares the upper 16 bits with 169.254, that is 0xA9FE.
bool isLinkLocal(uint32_t a) {
    return (a >> 16) == ((169u << 8) | 254u);
}

// Strict UTF-8, as the host's decoder takes it: no overlong forms, no surrogates, nothing
// past U+10FFFF.
bool validUtf8(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        uint32_t cp;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms, and lead bytes
        // above 0xF4 because they lie past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes would be
        // read.
        if (i + static_cast<std::size_t>(len) > n) return false;
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Catches what the lead byte alone cannot: E0 80 80 decodes to 0 (overlong), ED A0 80 to
        // 0xD800 (a surrogate) and F4 90 80 80 to 0x110000 (too large).
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

Value textOrNone(const std::string& s) {
    return s.empty() ? Value() : Value(s);
}

// Text form of one address record for the enumeration's debug line.
std::string recordText(const std::string& iface, const Ipv4Address& a) {
    return py::percentFormat(
        "(interface=%r, family='AF_INET', address=%r, netmask=%r, broadcast=%r, ptp=%r)",
        {Value(iface), Value(a.address), textOrNone(a.netmask), textOrNone(a.broadcast),
         textOrNone(a.peer)});
}

// Owns a socket so that each return path of a probe closes it. Copying is disabled because two
// owners would close the same descriptor twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

double LANScanner::listenWindow(ScanMode mode) {
    // SCAN_COMM_SKIP has no window of its own: it listens as long as a normal scan.
    return mode == ScanMode::SCAN_FAST ? kRecvTimeout[1] : kRecvTimeout[0];
}

// An Error from a bad loopback setting passes to the caller here, whereas scan() turns it into a
// failed result.
std::vector<std::pair<std::string, bool>> LANScanner::getNICs() const {
    return addressTable(lanLoopbackSetting());
}

// Pairs of address and up state, in the order the interfaces are listed; scan() derives source
// ports from the positions. A loopback setting replaces the whole table with its one address,
// taken as up.
std::vector<std::pair<std::string, bool>> LANScanner::addressTable(
    const std::optional<UdpEndpoint>& loopback) const {
    if (loopback) return {{loopback->address, true}};
    const bool allowLoopback = lanAllowLoopback();
    std::vector<std::pair<std::string, bool>> table;
    for (const NetInterface& nic : lanInterfaces()) {
        // An interface whose state is unknown counts as down and is not probed.
        const bool up = nic.up.value_or(false);
        for (const Ipv4Address& a : nic.ipv4) {
            // Text that does not parse is not filtered out here; if its interface is up, the probe
            // reports it as a bind error.
            if (auto v = parseIpv4(a.address)) {
                if (isLinkLocal(*v) || (isLoopback(*v) && !allowLoopback)) continue;
            }
            logger_.debug("[%s] %s", {Value(up ? "UP" : "DOWN"), Value(recordText(nic.name, a))});
            bool seen = false;
            for (auto& entry : table) {
                if (entry.first == a.address) {
                    entry.second = up;  // a repeated address keeps its place
                    seen = true;
                    break;
                }
            }
            if (!seen) table.emplace_back(a.address, up);
        }
    }
    return table;
}

RetType LANScanner::scan(ScanMode mode) {
    logger_.info("Scan LAN");
    clearQueue();
    std::optional<UdpEndpoint> loopback;
    try {
        loopback = lanLoopbackSetting();
    } catch (const Error& e) {
        // Nothing is sent: a bad setting must not fall back to the real interfaces.
        logger_.error("%s", {Value(e.message())});
        return RetType::fail(RetCode::ERROR_SCAN, e.message());
    }
    const auto table = addressTable(loopback);
    const double window = listenWindow(mode);
    const int base = lanSourcePortBase().value_or(kSrcPort);
    // The loopback setting takes precedence over a configured destination, so with it the query
    // stays on the loopback endpoint.
    const UdpEndpoint dest =
        loopback ? *loopback
                 : lanDestination().value_or(UdpEndpoint{kBroadcastAddress, kBroadcastPort});

    struct Task {
        std::string ip;
        int port;
        RetType result;
    };
    std::vector<Task> tasks;
    List down;
    // The port offset is the position in the full table, down addresses included. With base 5000
    // and the second of three addresses down, the ports are 5000 and 5002.
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (table[k].second)
            tasks.push_back({table[k].first, base + static_cast<int>(k), RetType()});
        else
            down.push_back(Value(table[k].first));
    }

    // One thread per address: they all listen at the same time, so the scan lasts one window.
    std::vector<std::thread> threads;
    // With the room reserved, adding a thread cannot fail in a reallocation while earlier ones
    // run; destroying a joinable std::thread would end the process.
    threads.reserve(tasks.size());
    // The threads keep references to the elements, so tasks must not grow from here on. A thread
    // writes its own task's result and nobody reads it before the join, so no lock is needed.
    for (Task& t : tasks) {
        auto run = [this, &t, window, &dest] {
            try {
                t.result = udpScanning(t.ip, t.port, window, dest);
            } catch (const std::exception& e) {
                // Nothing may escape a worker thread; the address counts as failed.
                std::string msg = "UDP creation error with " + t.ip + ":" + std::to_string(t.port);
                logger_.exception(msg, {}, std::string("RuntimeError: ") + messageOf(e));
                t.result = RetType::fail(RetCode::ERROR_SOCKET, msg);
            }
        };
        try {
            threads.emplace_back(run);
        } catch (const std::system_error&) {
            // This blocks for a listening window before the next address is started, so the scan
            // takes longer than usual.
            run();  // no thread to be had: probe this address on the calling thread
        }
    }
    // Must come before the queue and the results are read, and before the locals the threads refer
    // to go out of scope.
    for (auto& th : threads) th.join();

    // Taken before the failure check so that a failed scan still returns the records.
    Value records = recvQueueValue();
    // The first failure in table order gives the code and message, whichever thread failed first
    // in time.
    for (const Task& t : tasks) {
        if (!t.result.isOk()) return RetType(t.result.code, t.result.msg, records);
    }
    RetType ret = RetType::ok(records);
    // Finding nothing is still a success; the message merely names the addresses that were not
    // probed.
    if (records.asList().empty() && !down.empty())
        ret.msg = Value("Down interfaces: " + py::repr(Value(std::move(down))));
    return ret;
}

// Sends one query from bindIP and listens until the window ends. Socket failures come back as
// ERROR_SOCKET, while a window without a reply leaves the result as constructed.
RetType LANScanner::udpScanning(const std::string& bindIP, int bindPort, double window,
                                const UdpEndpoint& dest) {
    RetType result;
    const std::string where = bindIP + ":" + std::to_string(bindPort);

    int raw = -1;
    try {
        raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (raw < 0) throwErrno();
    } catch (const SockError& e) {
        std::string msg =
            "UDP bind error with " + where + ", please check RJ45 cable or network settings";
        logger_.exception(msg, {}, e.trace);
        return RetType::fail(RetCode::ERROR_SOCKET, msg);
    }
    Fd fd(raw);

    try {
        int one = 1;
        // These must be set before the bind and the send: the system refuses a broadcast without
        // SO_BROADCAST, and the reuse options let the bind share a port with sockets that set them
        // too.
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
            throwErrno();
        // The base plus the table position can pass the limit, and the cast below would wrap:
        // 65536 would become 0, which asks the system for an arbitrary port.
        if (bindPort < 0 || bindPort > 65535)
            throw SetupError{"OverflowError: bind(): port must be 0-65535."};
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(bindPort));
        if (::inet_pton(AF_INET, bindIP.c_str(), &local.sin_addr) != 1)
            throw SockError{"OSError: not an IPv4 address: " + py::strRepr(bindIP)};
        // Done before sending so that the query carries this address and port as its source.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throwErrno();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(dest.port));
        // A bad destination is a setup error, not a socket error, so the message does not send the
        // user to check the cable.
        if (::inet_pton(AF_INET, dest.address.c_str(), &to.sin_addr) != 1)
            throw SetupError{"ValueError: not an IPv4 address: " + py::strRepr(dest.address)};
        ssize_t sent = ::sendto(fd.get(), kCmd.data(), kCmd.size(), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (sent < 0) throwErrno();
    } catch (const SockError& e) {
        std::string msg =
            "UDP bind error with " + where + ", please check RJ45 cable or network settings";
        logger_.exception(msg, {}, e.trace);
        return RetType::fail(RetCode::ERROR_SOCKET, msg);
    } catch (const SetupError& e) {
        std::string msg = "UDP creation error with " + where;
        logger_.exception(msg, {}, e.trace);
        return RetType::fail(RetCode::ERROR_SOCKET, msg);
    }

    // Listen to a deadline, not a number of datagrams: every reply in the window counts.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(window));
    const auto slice =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSlice));
    bool found = false;
    char buf[kBufSize];
    // The count i includes passes that received or skipped a datagram; it serves the time-out log
    // alone.
    for (int i = 0;; ++i) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // Capped at the time left, so the last wait does not run a whole slice past the deadline.
        const auto wait = std::min(slice, deadline - now);
        // Rounded up because a remainder of 0.4 ms cut to 0 would make poll() return at once and
        // the loop spin until the deadline.
        const int ms =
            static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(wait).count()));
        pollfd p{fd.get(), POLLIN, 0};
        int pr = ::poll(&p, 1, ms);
        if (pr == 0) {
            // Logs a quiet first slice and the one that reaches the deadline, not those between.
            if (i == 0 || Clock::now() >= deadline)
                logger_.debug("[%s] UDP Timeout at the count: %2d", {Value(bindIP), Value(i)});
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // Stays -1 when poll() itself failed, so the branch below handles its errno together with
        // that of recvfrom().
        ssize_t n = -1;
        // MSG_TRUNC returns the datagram's real length even when it exceeds the buffer, which the
        // length test below relies on. MSG_DONTWAIT prevents blocking past the deadline if the
        // datagram poll() announced is gone.
        if (pr > 0)
            n = ::recvfrom(fd.get(), buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            // Saved first, since building the result or logging may change errno.
            const int err = errno;
            // An interruption or an empty socket goes back to the deadline check. Other errors end
            // the listening, but records already added stay in the queue.
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            result = RetType::fail(RetCode::ERROR_SOCKET, "UDP recv error");
            logger_.exception("UDP recv error", {}, errnoTrace(err));
            break;
        }
        char sender[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        logger_.info("[%s] Recv info from: %s", {Value(bindIP), Value(sender)});
        // Anyone on the network can answer: a reply we cannot take is skipped, not fatal.
        if (n > kBufSize) {
            // The buffer holds just the first kBufSize bytes here, and a cut record must not be
            // taken for a whole one; a datagram of exactly kBufSize bytes still fits.
            logger_.warning(
                "[%s] Skip a datagram of %d bytes from %s: longer than %d bytes",
                {Value(bindIP), Value(static_cast<long long>(n)), Value(sender), Value(kBufSize)});
            continue;
        }
        // Built from the length, so zero bytes inside the datagram are kept for the checks below.
        std::string text(buf, static_cast<std::size_t>(n));
        if (!validUtf8(text)) {
            logger_.warning("[%s] Skip a datagram from %s that is not UTF-8 text: %s",
                            {Value(bindIP), Value(sender), Value(py::bytesRepr(text))});
            continue;
        }
        while (!text.empty() && text.back() == '\0') text.pop_back();
        // The address is what a connection is opened to later: only the record format's
        // numeric IPv4 address, never a host name to resolve.
        const std::string address = recordField(text, 1);
        if (address.find('\0') != std::string::npos || !parseIpv4(address)) {
            logger_.warning("[%s] Skip a record from %s without a numeric IPv4 address: %s",
                            {Value(bindIP), Value(sender), Value(py::strRepr(text))});
            continue;
        }
        // A record counts as found if addRecord() returns true; the flag affects the closing log
        // line, not the result.
        if (addRecord(text)) found = true;
    }
    if (!found) logger_.debug("[%s] Found nothing", {Value(bindIP)});
    return result;
}

}  // namespace qrn::comm
