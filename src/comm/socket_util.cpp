/*
 * Wraps the system's socket calls for the TCP connection and turns most of their failures into
 * thrown SockError values that carry both a text and an exception class name. The functions keep
 * no state and do not own the descriptor: none of them closes it, so after a throw the caller
 * still has to. A bounded connect expects a non-blocking socket, takes a deadline, waits for it
 * through the same poll loop that reply reading uses, and hands the socket back blocking. The
 * check for established connections needs no descriptor, since it reads the kernel's tables under
 * /proc/net.
 */
#include "comm/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/errors.h"

namespace qrn::comm::sock {

namespace {

// Codes that share a class are grouped; any code not listed, such as EBADF, falls back to
// "OSError".
const char* errnoType(int e) {
    switch (e) {
        case EAGAIN:
        case EALREADY:
        case EINPROGRESS:
            return "BlockingIOError";
        case EPIPE:
        case ESHUTDOWN:
            return "BrokenPipeError";
        case ECONNABORTED:
            return "ConnectionAbortedError";
        case ECONNREFUSED:
            return "ConnectionRefusedError";
        case ECONNRESET:
            return "ConnectionResetError";
        case EINTR:
            return "InterruptedError";
        case EACCES:
        case EPERM:
            return "PermissionError";
        case ETIMEDOUT:
            return "TimeoutError";
        default:
            return "OSError";
    }
}

std::string errnoText(int e) {
    char buf[256];
    return strerror_r(e, buf, sizeof buf);  // GNU form: returns the text
}

// Address text of a /proc/net/tcp{,6} field "HEX:PORT"; false when malformed.
bool parseProcAddr(const std::string& field, bool v6, std::string& addr, int& port) {
    auto colon = field.find(':');
    if (colon == std::string::npos) return false;
    std::string hex = field.substr(0, colon);
    // The port is hexadecimal as well, but already in plain number order: "1F90" gives 8080.
    port = static_cast<int>(std::strtol(field.c_str() + colon + 1, nullptr, 16));
    char text[INET6_ADDRSTRLEN] = {};
    if (!v6) {
        if (hex.size() != 8) return false;
        // The kernel prints the address word as a host-order integer.
        uint32_t w = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        in_addr a;
        // Copying the word as memory restores the network byte order. On a little-endian host
        // "0100007F" is stored as 7F 00 00 01, which prints as 127.0.0.1.
        std::memcpy(&a.s_addr, &w, 4);
        if (!inet_ntop(AF_INET, &a, text, sizeof text)) return false;
    } else {
        if (hex.size() != 32) return false;
        in6_addr a;
        // An IPv6 address is printed as four such words of eight digits, so each word is restored
        // by itself; their order already is that of the address.
        for (int k = 0; k < 4; ++k) {
            uint32_t w = static_cast<uint32_t>(std::stoul(hex.substr(k * 8, 8), nullptr, 16));
            std::memcpy(reinterpret_cast<char*>(&a) + k * 4, &w, 4);
        }
        if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return false;
    }
    addr = text;
    return true;
}

}  // namespace

SockError errnoError(int e) {
    return {"[Errno " + std::to_string(e) + "] " + errnoText(e), errnoType(e)};
}
SockError timeoutError() {
    return {"timed out", "TimeoutError", true};
}
SockError peerClosedError() {
    return {"Connection closed by peer", "ConnectionResetError"};
}

// The deadline lies on the steady clock, so setting the system's time neither stretches nor
// shortens a wait.
Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool waitFd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, because a remainder below a millisecond would otherwise become a zero wait
        // and spin: 0.4 ms left polls for 1 ms.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        // poll() takes an int, so a longer wait is cut to 2^30 ms (about 12 days) and the loop
        // goes round again for the rest.
        if (left > 1 << 30) left = 1 << 30;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        // A signal only restarts the loop, which works out the remaining time anew, so signals
        // cannot extend the wait.
        if (errno != EINTR) throw errnoError(errno);
    }
}

void connectWithin(int fd, const std::string& host, int port, double timeout) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM says that the real cause is in errno; the other resolver codes have their own
        // numbers and texts.
        if (rc == EAI_SYSTEM) throw errnoError(errno);
        throw SockError{"[Errno " + std::to_string(rc) + "] " + gai_strerror(rc),
                        "socket.gaierror"};
    }
    // The first address is copied out so that the list can be freed before any of the throws
    // below.
    sockaddr_storage addr{};
    socklen_t len = static_cast<socklen_t>(res->ai_addrlen);
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    // The connect runs non-blocking so that the time-out bounds it; the connected
    // socket then blocks with its time-outs.
    auto deadline = deadlineAfter(timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // An interrupted connect goes on in the background just like one in progress, so both are
        // waited for rather than started again.
        if (errno != EINPROGRESS && errno != EINTR) throw errnoError(errno);
        if (!waitFd(fd, POLLOUT, deadline)) throw timeoutError();
        // Being writable only says that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, else the error code of the failure.
        int err = 0;
        socklen_t errLen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) throw errnoError(errno);
        if (err != 0) throw errnoError(err);
    }
    // F_SETFL replaces the whole flag set, so the present flags are read first and only O_NONBLOCK
    // is cleared.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw errnoError(errno);
}

void setTimeouts(int fd, double seconds) {
    auto us = static_cast<int64_t>(std::ceil(seconds * 1e6));
    if (us < 1) us = 1;  // zero would mean no time-out at all
    // Split into whole seconds and the rest: 2.5 s is 2500000 us, hence 2 s and 500000 us.
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void setIntOption(int fd, int level, int opt, int value) {
    if (fd < 0) throw errnoError(EBADF);
    if (::setsockopt(fd, level, opt, &value, sizeof value) != 0) throw errnoError(errno);
}

std::string systemName() {
    utsname u{};
    return ::uname(&u) == 0 ? u.sysname : "";
}

void setKeepaliveTimes(int fd, const std::string& sys, int afterIdleSec, int intervalSec,
                       int maxFails) {
    if (sys == "Linux") {
#ifdef __linux__
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, afterIdleSec);
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSec);
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, maxFails);
#endif
    }
#ifdef __APPLE__
    if (sys == "Darwin") setIntOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, intervalSec);
#endif
    // Options another system lacks go unused there.
    (void)fd, (void)afterIdleSec, (void)intervalSec, (void)maxFails;
}

std::string describe(int fd) {
    // Family 2 and type 1 are the Linux values of AF_INET and SOCK_STREAM, the kind of socket
    // TcpConn creates.
    if (fd < 0) return "<socket.socket [closed] fd=-1, family=2, type=1, proto=0>";
    auto name = [](const sockaddr_in& a) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return "('" + std::string(text) + "', " + std::to_string(ntohs(a.sin_port)) + ")";
    };
    std::string out = "<socket.socket fd=" + std::to_string(fd) + ", family=2, type=1, proto=0";
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) out += ", laddr=" + name(a);
    // getsockname() writes the length back, so it is set again before the next call. Without a
    // peer getpeername() fails and raddr is left out.
    len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) out += ", raddr=" + name(a);
    return out + ">";
}

// Whether the machine has an established TCP connection to host:port (any process).
bool establishedTo(const std::string& host, int port) {
    bool found = false;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // "/proc/net/tcp" has 13 characters, so index 13 is either the '6' or the closing zero
        // byte.
        bool v6 = path[13] == '6';
        std::ifstream in(path);
        if (!in) {
            if (v6) continue;  // no IPv6 on this host
            raise(Error::Kind::OSError,
                  std::string("[Errno 2] No such file or directory: '") + path + "'");
        }
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (!(fields >> slot >> local >> remote >> state)) continue;
            std::string addr;
            int rport = 0;
            // State 01 is an established connection; listening, closing and malformed entries are
            // passed over.
            if (state != "01" || !parseProcAddr(remote, v6, addr, rport)) continue;
            if (addr == host && rport == port) found = true;
        }
    }
    return found;
}

}  // namespace qrn::comm::sock
