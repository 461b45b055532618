#include "comm/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::comm {

namespace {

using Clock = std::chrono::steady_clock;

// A socket or operating-system error, described as the host language shows it.
struct SockError {
    std::string desc;  // str(error), e.g. "[Errno 111] Connection refused"
    std::string type;  // exception class name, e.g. "ConnectionRefusedError"
    bool timeout = false;
    std::string trace() const { return type + ": " + desc; }
};

// Any other failure of an exchange (a wrong kind of command, an undecodable reply).
struct OtherError {
    std::string trace;
};

// Biggest single receive buffer we allocate, whatever size is asked for.
constexpr int64_t kMaxRecv = 16 << 20;
// Most stale input discarded before one write.
constexpr std::size_t kMaxDrain = 1 << 20;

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

SockError errnoError(int e) {
    return {"[Errno " + std::to_string(e) + "] " + errnoText(e), errnoType(e)};
}
SockError timeoutError() {
    return {"timed out", "TimeoutError", true};
}
// A zero-byte read: the device closed its end.
SockError peerClosedError() {
    return {"Connection closed by peer", "ConnectionResetError"};
}

Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits for `events` until the deadline; false on time-out. Error and hang-up states
// count as ready: the following call reports them.
bool waitFd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        if (left > 1 << 30) left = 1 << 30;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) throw errnoError(errno);
    }
}

// bytes.strip() / bytes.rstrip(): ASCII white space only.
std::string stripBytes(std::string_view s, bool left = true) {
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t b = 0, e = s.size();
    while (left && b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

Value stripCmd(const Value& cmd, bool left) {
    if (cmd.isStr()) return Value(left ? py::strip(cmd.asStr()) : py::rstrip(cmd.asStr()));
    return Value(Bytes{stripBytes(cmd.asBytes().data, left)});
}

// Unsigned big-endian integer of all bytes; a BigInt past 63 bits.
Value bigEndian(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size() && data[i] == '\0') ++i;
    std::string_view sig = data.substr(i);
    if (sig.size() < 8 || (sig.size() == 8 && static_cast<unsigned char>(sig[0]) < 0x80)) {
        int64_t v = 0;
        for (char c : sig) v = (v << 8) | static_cast<unsigned char>(c);
        return Value(v);
    }
    std::vector<uint32_t> limbs;  // base 1e9, least significant first
    for (char c : sig) {
        uint64_t carry = static_cast<unsigned char>(c);
        for (auto& l : limbs) {
            uint64_t x = static_cast<uint64_t>(l) * 256 + carry;
            l = static_cast<uint32_t>(x % 1000000000);
            carry = x / 1000000000;
        }
        while (carry) {
            limbs.push_back(static_cast<uint32_t>(carry % 1000000000));
            carry /= 1000000000;
        }
    }
    std::string digits = std::to_string(limbs.back());
    for (std::size_t k = limbs.size() - 1; k-- > 0;) {
        std::string part = std::to_string(limbs[k]);
        digits += std::string(9 - part.size(), '0') + part;
    }
    return Value(BigInt{digits});
}

// A refusal is the value 255: 0xFF, possibly after zero bytes.
bool isRefusal(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size() && data[i] == '\0') ++i;
    return data.size() - i == 1 && static_cast<unsigned char>(data[i]) == 0xFF;
}

// The "unicode-escape" decoding of the host: bytes are Latin-1, backslash escapes are
// replaced. Named escapes (\N{...}) are not resolved: they fail as an unknown name.
std::string unicodeEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto fail = [&](std::size_t from, std::size_t to, const char* reason) {
        throw OtherError{"UnicodeDecodeError: " +
                         py::decodeErrorText("unicodeescape", s, from, to, reason)};
    };
    auto hexVal = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c != '\\') {
            py::appendUtf8(out, c);
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) fail(i, i + 1, "\\ at end of string");
        char e = s[i + 1];
        std::size_t start = i;
        i += 2;
        switch (e) {
            case '\n':
                break;
            case '\\':
                out += '\\';
                break;
            case '\'':
                out += '\'';
                break;
            case '"':
                out += '"';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                uint32_t v = static_cast<uint32_t>(e - '0');
                for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k, ++i)
                    v = v * 8 + static_cast<uint32_t>(s[i] - '0');
                py::appendUtf8(out, v);
                break;
            }
            case 'x':
            case 'u':
            case 'U': {
                int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                uint32_t v = 0;
                for (int k = 0; k < digits; ++k, ++i) {
                    int h = i < s.size() ? hexVal(s[i]) : -1;
                    if (h < 0)
                        fail(start, i,
                             e == 'x'   ? "truncated \\xXX escape"
                             : e == 'u' ? "truncated \\uXXXX escape"
                                        : "truncated \\UXXXXXXXX escape");
                    v = v * 16 + static_cast<uint32_t>(h);
                }
                if (v > 0x10FFFF) fail(start, i, "illegal Unicode character");
                py::appendUtf8(out, v);
                break;
            }
            case 'N': {
                std::size_t close = s.find('}', i);
                if (i >= s.size() || s[i] != '{' || close == std::string_view::npos ||
                    close == i + 1)
                    fail(start, i, "malformed \\N character escape");
                fail(start, close + 1, "unknown Unicode character name");
                break;
            }
            default:
                // Unknown escapes stay as written.
                out += '\\';
                py::appendUtf8(out, static_cast<unsigned char>(e));
        }
    }
    return out;
}

void checkCmdKind(const Value& cmd) {
    if (!cmd.isStr() && !cmd.isBytes())
        raise(Error::Kind::TypeError,
              "cmd must be str or bytes (or a list of them), not " + py::typeName(cmd));
}

// The bytes written for a command; the kind must suit the reply type.
const std::string& commandBytes(const Value& cmd, RspType rspType) {
    if (rspType == RspType::RSP_LIST) {
        if (!cmd.isBytes())
            throw OtherError{"TypeError: a bytes-like object is required, not '" +
                             py::typeName(cmd) + "'"};
        return cmd.asBytes().data;
    }
    if (!cmd.isStr())
        throw OtherError{"AttributeError: '" + py::typeName(cmd) +
                         "' object has no attribute 'encode'"};
    return cmd.asStr();
}

// Address text of a /proc/net/tcp{,6} field "HEX:PORT"; false when malformed.
bool parseProcAddr(const std::string& field, bool v6, std::string& addr, int& port) {
    auto colon = field.find(':');
    if (colon == std::string::npos) return false;
    std::string hex = field.substr(0, colon);
    port = static_cast<int>(std::strtol(field.c_str() + colon + 1, nullptr, 16));
    char text[INET6_ADDRSTRLEN] = {};
    if (!v6) {
        if (hex.size() != 8) return false;
        // The kernel prints the address word as a host-order integer.
        uint32_t w = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        in_addr a;
        std::memcpy(&a.s_addr, &w, 4);
        if (!inet_ntop(AF_INET, &a, text, sizeof text)) return false;
    } else {
        if (hex.size() != 32) return false;
        in6_addr a;
        for (int k = 0; k < 4; ++k) {
            uint32_t w = static_cast<uint32_t>(std::stoul(hex.substr(k * 8, 8), nullptr, 16));
            std::memcpy(reinterpret_cast<char*>(&a) + k * 4, &w, 4);
        }
        if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return false;
    }
    addr = text;
    return true;
}

// Whether the machine has an established TCP connection to host:port (any process).
bool establishedTo(const std::string& host, int port) {
    bool found = false;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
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
            if (state != "01" || !parseProcAddr(remote, v6, addr, rport)) continue;
            if (addr == host && rport == port) found = true;
        }
    }
    return found;
}

}  // namespace

TcpConn::TcpConn(std::string address, int port) : host_(std::move(address)), port_(port) {}

TcpConn::~TcpConn() {
    if (fd_ >= 0) ::close(fd_);
}

std::string TcpConn::host() const {
    std::lock_guard<std::mutex> lock(hostMu_);
    return host_;
}
void TcpConn::setHost(std::string host) {
    std::lock_guard<std::mutex> lock(hostMu_);
    host_ = std::move(host);
}
std::optional<bool> TcpConn::ready() const {
    int r = ready_;
    if (r == kNeverOpened) return std::nullopt;
    return r == kReady;
}
int TcpConn::fd() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return fd_;
}
void TcpConn::setSleepHook(std::function<void(double)> hook) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    sleepHook_ = std::move(hook);
}

void TcpConn::pause(double seconds) {
    if (std::isnan(seconds)) throw OtherError{"ValueError: Invalid value NaN (not a number)"};
    if (seconds < 0) throw OtherError{"ValueError: sleep length must be non-negative"};
    if (seconds > 1e9) throw OtherError{"OverflowError: sleep length is too large"};
    if (sleepHook_) {
        sleepHook_(seconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void TcpConn::closeSocketQuietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
}

void TcpConn::createSocket() {
    closeSocketQuietly();
    hasSocket_ = false;
    sockTimeout_ = -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw errnoError(errno);
    fd_ = fd;
    hasSocket_ = true;
}

void TcpConn::applyTimeout() {
    if (fd_ >= 0) setSockTimeout(timeout_);
}

// Sends and receives block in the kernel for at most the time-out: one system call per
// operation, nothing spent on polling.
void TcpConn::setSockTimeout(double seconds) {
    sockTimeout_ = seconds;
    if (fd_ < 0) return;
    auto us = static_cast<int64_t>(std::ceil(seconds * 1e6));
    if (us < 1) us = 1;  // zero would mean no time-out at all
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TcpConn::connectSocket(const std::string& host, int port) {
    if (port < 0 || port > 65535)
        throw OtherError{"OverflowError: connect(): port must be 0-65535."};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) throw errnoError(errno);
        throw SockError{"[Errno " + std::to_string(rc) + "] " + gai_strerror(rc),
                        "socket.gaierror"};
    }
    sockaddr_storage addr{};
    socklen_t len = static_cast<socklen_t>(res->ai_addrlen);
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    // The connect runs non-blocking so that the time-out bounds it; the connected
    // socket then blocks with its time-outs.
    auto deadline = deadlineAfter(sockTimeout_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) throw errnoError(errno);
        if (!waitFd(fd_, POLLOUT, deadline)) throw timeoutError();
        int err = 0;
        socklen_t errLen = sizeof err;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) throw errnoError(errno);
        if (err != 0) throw errnoError(err);
    }
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) throw errnoError(errno);
}

bool TcpConn::initConnection(int retry) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    for (int i = 0; i < retry; ++i) {
        const std::string host = this->host();
        const int port = port_;
        try {
            createSocket();
            int one = 1;
            if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
                throw errnoError(errno);
            setConnTimeout(std::nullopt);
            connectSocket(host, port);
            connected_ = true;
            ready_ = kReady;
            logger_.info("%d) TCP connected to %s:%d", {i, host, port});
            keepalive(10, 5, 4);
            pause(0.005);
            return true;
        } catch (const SockError& e) {
            lastConnectError_ = e.desc;
            logger_.exception("TCP exception while connecting to %s:%d", {host, port}, e.trace());
        } catch (const OtherError& e) {
            lastConnectError_ = e.trace;
            logger_.exception("Other exception while connecting to %s:%d", {host, port}, e.trace);
        } catch (const Error& e) {
            lastConnectError_ = e.what();
            logger_.exception("Other exception while connecting to %s:%d", {host, port},
                              std::string(Error::kindName(e.kind())) + ": " + e.what());
        }
    }
    return false;
}

void TcpConn::setConnTimeout(std::optional<double> timeout) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (timeout && *timeout != 0) {
        double t = *timeout;
        if (std::isnan(t)) raise(Error::Kind::ValueError, "Invalid value NaN (not a number)");
        if (t < 0) raise(Error::Kind::ValueError, "Timeout value out of range");
        if (t > 1e9)
            raise(Error::Kind::OverflowError, "timestamp out of range for platform time_t");
        // Without an open socket the value is held and applied at the next open.
        if (fd_ >= 0) setSockTimeout(t);
        timeout_ = t;
    } else {
        applyTimeout();
    }
    logger_.debug("Setting timeout to %d sec", {fd_ >= 0 ? sockTimeout_ : timeout_.load()});
}

void TcpConn::setTcpKeepalive(int afterIdleSec, int intervalSec, int maxFails) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    try {
        keepalive(afterIdleSec, intervalSec, maxFails);
    } catch (const SockError& e) {
        raise(Error::Kind::OSError, e.desc);
    }
}

void TcpConn::keepalive(int afterIdleSec, int intervalSec, int maxFails) {
    auto set = [this](int level, int opt, int value) {
        if (fd_ < 0) throw errnoError(EBADF);
        if (::setsockopt(fd_, level, opt, &value, sizeof value) != 0) throw errnoError(errno);
    };
    utsname u{};
    std::string sys = ::uname(&u) == 0 ? u.sysname : "";
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    logger_.info("Enable keepalive");
    if (sys == "Linux") {
#ifdef __linux__
        set(IPPROTO_TCP, TCP_KEEPIDLE, afterIdleSec);
        set(IPPROTO_TCP, TCP_KEEPINTVL, intervalSec);
        set(IPPROTO_TCP, TCP_KEEPCNT, maxFails);
#endif
    }
#ifdef __APPLE__
    if (sys == "Darwin") set(IPPROTO_TCP, TCP_KEEPALIVE, intervalSec);
#endif
    (void)maxFails;
    logger_.debug("[%s] Setting TCP keepalive: idle=%ds, interval=%ds",
                  {sys, afterIdleSec, intervalSec});
}

bool TcpConn::closeConnection() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!everOpened()) {
        logger_.debug("Socket not init, skip closing");
        return true;
    }
    if (fd_ >= 0) {
        int r = ::close(fd_);
        int err = errno;
        fd_ = -1;
        connected_ = false;
        // The descriptor is gone either way; a reset peer is no failure to close.
        if (r != 0 && err != EINTR && err != ECONNRESET) {
            SockError e = errnoError(err);
            logger_.exception("exception: %s", {e.desc}, e.trace());
            return false;
        }
    }
    logger_.debug("Closed socket");
    ready_ = kClosed;
    return true;
}

std::string TcpConn::socketDescription() const {
    if (!hasSocket_) return "None";
    if (fd_ < 0) return "<socket.socket [closed] fd=-1, family=2, type=1, proto=0>";
    auto name = [](const sockaddr_in& a) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return "('" + std::string(text) + "', " + std::to_string(ntohs(a.sin_port)) + ")";
    };
    std::string out = "<socket.socket fd=" + std::to_string(fd_) + ", family=2, type=1, proto=0";
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) out += ", laddr=" + name(a);
    len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) out += ", raddr=" + name(a);
    return out + ">";
}

std::optional<bool> TcpConn::getConnAvailable() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    const std::string host = this->host();
    const int port = port_;
    if (!establishedTo(host, port)) {
        logger_.error("Remote connection(%s:%d) not found", {host, port});
        closeConnection();
        logger_.debug(socketDescription());
    }
    return ready();
}

void TcpConn::drainInput(bool failOnClose) {
    if (fd_ < 0 || !connected_) return;
    char buf[4096];
    std::size_t total = 0;
    std::string shown;
    const bool debug = logger_.enabled(LogLevel::Debug);
    while (total < kMaxDrain) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            if (debug && shown.size() < kBufSize)
                shown.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                        kBufSize - shown.size()));
            continue;
        }
        if (n == 0) {
            if (failOnClose) throw peerClosedError();
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (failOnClose) throw errnoError(errno);
        break;
    }
    if (total && debug)
        logger_.debug("Discarded %d stale bytes: %s",
                      {static_cast<int64_t>(total), Value(Bytes{shown})});
}

void TcpConn::sendAll(const std::string& data) {
    if (fd_ < 0) throw errnoError(EBADF);
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n >= 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw timeoutError();
        throw errnoError(errno);
    }
}

std::string TcpConn::recvOnce(int64_t bufSize) {
    if (fd_ < 0) throw errnoError(EBADF);
    if (bufSize < 0) throw OtherError{"ValueError: negative buffersize in recv"};
    std::string buf(static_cast<std::size_t>(std::min(bufSize, kMaxRecv)), '\0');
    if (buf.empty()) return buf;
    for (;;) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw timeoutError();
        throw errnoError(errno);
    }
}

double TcpConn::quietInterval() const {
    const double timeout = sockTimeout_ > 0 ? sockTimeout_ : timeout_.load();
    return std::min(kQuietInterval, timeout);
}

// One text reply: the bytes up to and including its first line feed. A device may split a
// reply over several segments, so a reply without a line end is joined up until the link
// stays quiet; a lone refusal byte needs no line end. The first byte must come within the
// time-out, and so must the rest after it: a reply that is still arriving then is a
// time-out like any other.
TcpConn::TextReply TcpConn::recvTextReply() {
    std::string buf = std::move(pending_);
    pending_.clear();
    Clock::time_point endBy{};
    bool started = false;
    if (!buf.empty()) {
        started = true;
        endBy = deadlineAfter(sockTimeout_);
    }
    for (;;) {
        if (isRefusal(buf)) return {TextReply::Kind::Refusal, std::move(buf)};
        const std::size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            pending_ = buf.substr(nl + 1);
            buf.resize(nl + 1);
            if (buf.size() > kMaxTextReply) return {TextReply::Kind::OverCap, std::move(buf), true};
            return {TextReply::Kind::Line, std::move(buf)};
        }
        if (buf.size() > kMaxTextReply) return {TextReply::Kind::OverCap, std::move(buf), false};
        if (!started) {
            std::string chunk = recvOnce(kBufSize);
            if (chunk.empty()) throw peerClosedError();
            buf += chunk;
            started = true;
            endBy = deadlineAfter(sockTimeout_);
            continue;
        }
        if (Clock::now() >= endBy) throw timeoutError();
        const auto quietEnd = std::min(deadlineAfter(quietInterval()), endBy);
        if (!waitFd(fd_, POLLIN, quietEnd)) return {TextReply::Kind::Unended, std::move(buf)};
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            throw peerClosedError();
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw errnoError(errno);
        }
    }
}

// Drops the rest of an over-long reply so that the next command reads its own reply: up
// to its line end, or until the link stays quiet. A device that goes on sending past the
// bounds gets a new connection instead.
void TcpConn::discardRestOfReply() {
    pending_.clear();
    const auto giveUpAt = deadlineAfter(kResyncMaxSeconds);
    std::size_t total = 0;
    std::vector<char> buf(65536);
    bool synced = false;
    try {
        while (total <= kResyncMaxBytes) {
            const auto quietEnd = std::min(deadlineAfter(quietInterval()), giveUpAt);
            if (!waitFd(fd_, POLLIN, quietEnd)) {
                synced = Clock::now() < giveUpAt;
                break;
            }
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;  // closed or failed: a new connection either way
            total += static_cast<std::size_t>(n);
            if (std::memchr(buf.data(), '\n', static_cast<std::size_t>(n))) {
                synced = true;
                break;
            }
        }
    } catch (const SockError&) {
        synced = false;
    }
    logger_.debug("Discarded %d bytes of an over-long reply", {static_cast<int64_t>(total)});
    if (!synced) {
        logger_.warning("The device goes on sending; reconnecting for the next command");
        closeConnection();
    }
}

RetType TcpConn::sendCmd(const Value& cmd, RspType rspType, std::optional<double> userDelay) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    const double delay = userDelay.value_or(kDefaultUserDelay);
    if (!everOpened()) {
        std::string msg = "TCP connection not init, please init network first";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_COMM_NOT_INIT, msg);
    }
    if (!cmd.isList()) {
        checkCmdKind(cmd);
        return sendOneCmd(cmd, rspType, delay);
    }
    // A batch is checked whole before its first element is written.
    for (const auto& c : cmd.asList()) checkCmdKind(c);
    RetType last;
    for (const auto& c : cmd.asList()) {
        last = sendOneCmd(c, rspType, delay);
        if (!last.isOk()) {
            logger_.error("[BatchCmd]: %s", {last.msg});
            return last;
        }
    }
    return last;
}

RetType TcpConn::sendOneCmd(const Value& cmd, RspType rspType, double userDelay) {
    if (logger_.enabled(LogLevel::Debug))
        logger_.debug("[CMD][SEND] \"%s\"", {stripCmd(cmd, false)});
    RetType result;
    int attempts = 0;
    while (attempts < 3) {
        try {
            if (fd_ < 0 || !connected_) {
                logger_.info("Socket disconnected, reconnecting");
                if (!initConnection(3)) {
                    // A failed reconnection is an attempt too, so a dead device ends the
                    // exchange after a bounded number of connect time-outs.
                    result = RetType::fail(RetCode::ERROR_SEND_CMD_TIMEOUT,
                                           "TCP cmd exception: " + lastConnectError_);
                    ++attempts;
                    continue;
                }
            }
            // A reply left over from an earlier command must not answer this one.
            pending_.clear();
            drainInput(true);
            sendAll(commandBytes(cmd, rspType));
            if (rspType == RspType::RSP_NONE) return RetType();
            const bool text = rspType == RspType::RSP_STRING || rspType == RspType::RSP_LIST;
            int empty = 0;
            while (empty < 3) {
                std::string data;
                if (text) {
                    TextReply reply = recvTextReply();
                    if (reply.kind == TextReply::Kind::OverCap) {
                        if (logger_.enabled(LogLevel::Debug))
                            logger_.debug("[CMD][RECV] %s ...",
                                          {Value(Bytes{reply.data.substr(0, kBufSize)})});
                        std::string msg =
                            "TCP reply longer than " + std::to_string(kMaxTextReply) +
                            " bytes, please check cmd:" + py::str(stripCmd(cmd, true));
                        logger_.error(msg);
                        if (reply.ended)
                            pending_.clear();
                        else
                            discardRestOfReply();
                        return RetType::fail(RetCode::ERROR_SEND_CMD, msg);
                    }
                    if (reply.kind == TextReply::Kind::Unended) {
                        // Taken as it stands; say so once, the device will do it again.
                        if (!warnedUnended_)
                            logger_.warning(
                                "Reply taken without a line end after %s s of quiet: the "
                                "device does not end its replies",
                                {Value(py::floatRepr(quietInterval()))});
                        warnedUnended_ = true;
                    }
                    data = std::move(reply.data);
                } else {
                    data = recvOnce(kBufSize);
                    if (data.empty()) throw peerClosedError();
                }
                if (logger_.enabled(LogLevel::Debug))
                    logger_.debug("[CMD][RECV] %s", {Value(Bytes{data})});
                if (isRefusal(data)) {
                    std::string msg =
                        "Wrong response(0xFF), please check cmd:" + py::str(stripCmd(cmd, true)) +
                        " is valid or not";
                    logger_.error(msg);
                    return RetType::fail(RetCode::ERROR_SEND_CMD, msg);
                }
                switch (rspType) {
                    case RspType::RSP_STRING:
                    case RspType::RSP_LIST: {
                        if (auto f = py::utf8Fault(data))
                            throw OtherError{
                                "UnicodeDecodeError: " +
                                py::decodeErrorText("utf-8", data, f->start, f->end, f->reason)};
                        result = RetType::ok(Value(py::strip(data)));
                        break;
                    }
                    case RspType::RSP_BOOL:
                        result = RetType::ok(Value(data[0] != '\0'));
                        break;
                    default:
                        result = RetType::ok(bigEndian(data));
                }
                if (!text || !result.data.asStr().empty()) break;
                if (logger_.enabled(LogLevel::Debug))
                    logger_.debug("retry due to zero size of recv_data: %s", {Value(Bytes{data})});
                ++empty;
                pause(userDelay);
            }
            return result;
        } catch (const SockError& e) {
            result = RetType::fail(RetCode::ERROR_SEND_CMD_TIMEOUT, "TCP cmd exception: " + e.desc);
            logger_.exception("%s, trying to disconnect then reconnnect", {e.desc}, e.trace());
            closeConnection();
            ++attempts;
        } catch (const OtherError& e) {
            std::string msg = "TCP cmd exception: " + py::str(cmd);
            result = RetType::fail(RetCode::ERROR_SEND_CMD, msg);
            logger_.exception(msg, {}, e.trace);
            ++attempts;
        }
    }
    return result;
}

std::optional<RetType> TcpConn::pureSendTcpCmd(const Value& cmd) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!isReady()) {
        std::string msg = "TCP connection not ready, please check network status";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_COMM_NOT_INIT, msg);
    }
    std::string trace;
    try {
        if (!cmd.isStr())
            throw OtherError{"AttributeError: '" + py::typeName(cmd) +
                             "' object has no attribute 'encode'"};
        drainInput(false);
        sendAll(cmd.asStr());
        return std::nullopt;
    } catch (const SockError& e) {
        trace = e.trace();
    } catch (const OtherError& e) {
        trace = e.trace;
    }
    std::string msg = "TCP cmd exception: " + py::str(cmd);
    logger_.exception(msg, {}, trace);
    return RetType::fail(RetCode::ERROR_SEND_CMD, msg);
}

RetType TcpConn::pureRecvTcp(int64_t bufSize) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!isReady()) {
        std::string msg = "TCP connection not ready, please check network status";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_COMM_NOT_INIT, msg);
    }
    std::string trace;
    try {
        std::string data = recvOnce(bufSize);
        if (data.empty() && bufSize > 0) throw peerClosedError();
        return RetType::ok(Value(unicodeEscape(data)));
    } catch (const SockError& e) {
        if (e.timeout) {
            logger_.info("TCP recv timeout");
            return RetType::fail(RetCode::ERROR_SEND_CMD, "TCP recv timeout");
        }
        trace = e.trace();
    } catch (const OtherError& e) {
        trace = e.trace;
    }
    logger_.exception("TCP recv exception", {}, trace);
    return RetType::fail(RetCode::ERROR_SEND_CMD, "TCP recv exception");
}

bool TcpConn::sendRawBytes(const std::string& data) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!isReady()) {
        logger_.error("TCP connection not ready for sendRawBytes");
        return false;
    }
    try {
        drainInput(false);
        sendAll(data);
        return true;
    } catch (const SockError& e) {
        logger_.exception("sendRawBytes exception: %s", {e.desc}, e.trace());
    }
    return false;
}

std::string TcpConn::recvRawBytes(int64_t bufSize) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!isReady()) {
        logger_.error("TCP connection not ready for recvRawBytes");
        return {};
    }
    try {
        std::string data = recvOnce(bufSize);
        if (data.empty() && bufSize > 0) throw peerClosedError();
        return data;
    } catch (const SockError& e) {
        logger_.exception("recvRawBytes exception: %s", {e.desc}, e.trace());
    } catch (const OtherError& e) {
        std::string desc = e.trace.substr(e.trace.find(": ") + 2);
        logger_.exception("recvRawBytes exception: %s", {desc}, e.trace);
    }
    return {};
}

}  // namespace qrn::comm
