/*
 * Carries commands and raw data over one TCP socket that is opened again when it is lost.
 * Exchanges hold the exchange lock from start to end; when the lock refuses them they leave the
 * socket alone and answer with an error, false, an empty result or a raised error. A command goes
 * through reconnecting if needed, dropping stale input, sending, reading one reply and turning it
 * into a value of the requested type. Inside, failures travel as SockError or OtherError and
 * become a result at the outer methods; in a command exchange a SockError also closes the socket,
 * so that the next attempt starts on a new one. Bytes received beyond a reply's line end wait in
 * pending_ for the next read of the same command. The connection must have been opened once before
 * commands are accepted; after that, they reopen it themselves.
 */
#include "comm/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "comm/socket_util.h"
#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::comm {

namespace {

using namespace sock;

// Any other failure of an exchange (a wrong kind of command, an undecodable reply).
struct OtherError {
    // Class name, ": " and text, e.g. "ValueError: negative buffersize in recv"; recvRawBytes()
    // relies on that separator.
    std::string trace;
};

// Biggest single receive buffer we allocate, whatever size is asked for.
constexpr int64_t kMaxRecv = 16 << 20;
// Most stale input discarded before one write.
constexpr std::size_t kMaxDrain = 1 << 20;

// bytes.strip() / bytes.rstrip(): ASCII white space only.
std::string stripBytes(std::string_view s, bool left = true) {
    // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
    // return.
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t b = 0, e = s.size();
    while (left && b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Serves log lines and error messages only; what goes to the device is the unstripped command. The
// command must already be known to be str or bytes.
Value stripCmd(const Value& cmd, bool left) {
    if (cmd.isStr()) return Value(left ? py::strip(cmd.asStr()) : py::rstrip(cmd.asStr()));
    return Value(Bytes{stripBytes(cmd.asBytes().data, left)});
}

// Unsigned big-endian integer of all bytes; a BigInt past 63 bits.
Value bigEndian(std::string_view data) {
    // Leading zero bytes add nothing to the value, so they must not count towards the size test
    // below. Empty or all-zero data leaves nothing over and gives 0.
    std::size_t i = 0;
    while (i < data.size() && data[i] == '\0') ++i;
    std::string_view sig = data.substr(i);
    // Eight bytes fit a signed 64-bit integer only with the top bit clear: 7F FF .. FF is the
    // largest, while 80 00 .. 00 takes the long way.
    if (sig.size() < 8 || (sig.size() == 8 && static_cast<unsigned char>(sig[0]) < 0x80)) {
        int64_t v = 0;
        for (char c : sig) v = (v << 8) | static_cast<unsigned char>(c);
        return Value(v);
    }
    std::vector<uint32_t> limbs;  // base 1e9, least significant first
    for (char c : sig) {
        // Each byte multiplies the whole number by 256 and is added, with the overflow of one limb
        // carried into the next. 01 followed by eight zero bytes ends as the limbs 709551616,
        // 446744073, 18, which is 18446744073709551616.
        uint64_t carry = static_cast<unsigned char>(c);
        for (auto& l : limbs) {
            uint64_t x = static_cast<uint64_t>(l) * 256 + carry;
            l = static_cast<uint32_t>(x % 1000000000);
            carry = x / 1000000000;
        }
        // What is left of the carry opens new limbs. The first byte is not zero, so at least one
        // limb exists after it and limbs.back() below is valid.
        while (carry) {
            limbs.push_back(static_cast<uint32_t>(carry % 1000000000));
            carry /= 1000000000;
        }
    }
    std::string digits = std::to_string(limbs.back());
    for (std::size_t k = limbs.size() - 1; k-- > 0;) {
        // Every limb but the highest stands for nine digits, so its leading zeros have to be
        // written: 5 becomes "000000005".
        std::string part = std::to_string(limbs[k]);
        digits += std::string(9 - part.size(), '0') + part;
    }
    return Value(BigInt{digits});
}

// A refusal is the value 255: 0xFF, possibly after zero bytes.
bool isRefusal(std::string_view data) {
    // 00 00 FF is a refusal; 01 FF and FF 00 are not, and neither is empty data.
    std::size_t i = 0;
    while (i < data.size() && data[i] == '\0') ++i;
    return data.size() - i == 1 && static_cast<unsigned char>(data[i]) == 0xFF;
}

// The "unicode-escape" decoding of the host: bytes are Latin-1, backslash escapes are
// replaced. Named escapes (\N{...}) are not resolved: they fail as an unknown name.
std::string unicodeEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Throws, so nothing after a call to it runs. `from` and `to` bound the faulty bytes, with
    // `to` just past the last one.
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
            // A byte from 0x80 up is a Latin-1 character and takes two bytes in the UTF-8 output:
            // E9 becomes C3 A9.
            py::appendUtf8(out, c);
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) fail(i, i + 1, "\\ at end of string");
        char e = s[i + 1];
        std::size_t start = i;
        // From here `i` is just past the escape letter, while `start` keeps the backslash for
        // error ranges.
        i += 2;
        switch (e) {
            // A backslash before a line feed joins the lines: both characters vanish.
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
                // Takes up to two more octal digits, three in all: \101 is 65 ('A'), and in \1018
                // the 8 stays ordinary text.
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
                // All digits must be there. The error range ends at the first character that is
                // not one: for \x4g it covers the three characters \x4.
                for (int k = 0; k < digits; ++k, ++i) {
                    int h = i < s.size() ? hexVal(s[i]) : -1;
                    if (h < 0)
                        fail(start, i,
                             e == 'x'   ? "truncated \\xXX escape"
                             : e == 'u' ? "truncated \\uXXXX escape"
                                        : "truncated \\UXXXXXXXX escape");
                    v = v * 16 + static_cast<uint32_t>(h);
                }
                // Only the eight-digit form can get above the last Unicode code point; its eight
                // digits still fit 32 bits.
                if (v > 0x10FFFF) fail(start, i, "illegal Unicode character");
                py::appendUtf8(out, v);
                break;
            }
            case 'N': {
                std::size_t close = s.find('}', i);
                // A missing brace, a missing closing brace and an empty name are malformed; any
                // other name is reported as unknown up to and including its '}'.
                if (i >= s.size() || s[i] != '{' || close == std::string_view::npos ||
                    close == i + 1)
                    fail(start, i, "malformed \\N character escape");
                fail(start, close + 1, "unknown Unicode character name");
                break;
            }
            default:
                // Unknown escapes stay as written.
                out += '\\';
                // Thus \q stays two characters. A letter from 0x80 up is converted like any other
                // Latin-1 byte.
                py::appendUtf8(out, static_cast<unsigned char>(e));
        }
    }
    return out;
}

// Raises to the caller rather than giving a failed result. A list within a list is refused too, as
// it is neither str nor bytes.
void checkCmdKind(const Value& cmd) {
    if (!cmd.isStr() && !cmd.isBytes())
        raise(Error::Kind::TypeError,
              "cmd must be str or bytes (or a list of them), not " + py::typeName(cmd));
}

// The bytes written for a command; the kind must suit the reply type.
const std::string& commandBytes(const Value& cmd, RspType rspType) {
    // RSP_LIST commands are bytes and those of every other reply type are str. A mismatch is found
    // only inside an attempt, so it counts against the attempts of sendOneCmd() and ends as
    // ERROR_SEND_CMD.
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

}  // namespace

TcpConn::TcpConn(std::string address, int port) : host_(std::move(address)), port_(port) {}

TcpConn::~TcpConn() {
    // Takes no lock: no other thread may still be using the object.
    if (fd_ >= 0) ::close(fd_);
}

std::string TcpConn::host() const {
    // The host has a mutex of its own, so it can be read and changed while a long exchange holds
    // the exchange lock. A new host takes effect at the next connect.
    std::lock_guard<std::mutex> lock(hostMu_);
    return host_;
}
void TcpConn::setHost(std::string host) {
    std::lock_guard<std::mutex> lock(hostMu_);
    host_ = std::move(host);
}
std::optional<bool> TcpConn::ready() const {
    // Read once, so that both tests below judge the same value even if another thread changes it.
    int r = ready_;
    if (r == kNeverOpened) return std::nullopt;
    return r == kReady;
}
int TcpConn::fd() const {
    ExchangeLock::Hold hold(mu_);
    return fd_;
}
void TcpConn::setSleepHook(std::function<void(double)> hook) {
    // Refused inside an exchange: the hook may be the one running.
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) raiseExchangeRefused();
    sleepHook_ = std::move(hook);
}

void TcpConn::pause(double seconds) {
    // NaN has to be tested first: it compares false with everything and would slip through the
    // range checks below.
    if (std::isnan(seconds)) throw OtherError{"ValueError: Invalid value NaN (not a number)"};
    if (seconds < 0) throw OtherError{"ValueError: sleep length must be non-negative"};
    // Tested before the cap so that an absurd length is reported as an overflow.
    if (seconds > 1e9) throw OtherError{"OverflowError: sleep length is too large"};
    if (seconds > kMaxUserDelay)
        throw OtherError{"ValueError: a pause of " + py::floatRepr(seconds) + " s is over the " +
                         py::floatRepr(kMaxUserDelay) + " s cap"};
    // The hook stands in for the sleep, and sees only lengths that passed the checks above.
    if (sleepHook_) {
        sleepHook_(seconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Leaves ready_ alone and logs nothing, unlike closeLocked(). Resetting fd_ matters because the
// system may hand the same number out again, and a second close would then hit a stranger's
// descriptor.
void TcpConn::closeSocketQuietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
}

void TcpConn::createSocket() {
    closeSocketQuietly();
    // Stays false if socket() fails, so that the description is then "None" and not that of a
    // closed socket.
    hasSocket_ = false;
    // A new socket has no time-out yet. The negative value marks that until setSockTimeout() is
    // called, which has to happen before the connect.
    sockTimeout_ = -1;
    // Non-blocking, as connectWithin() requires; that call makes the socket blocking once it is
    // connected. SOCK_CLOEXEC keeps the descriptor out of programs started later.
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
    setTimeouts(fd_, seconds);
}

void TcpConn::connectSocket(const std::string& host, int port) {
    // Checked here because connectWithin() passes the port on as text to the resolver.
    if (port < 0 || port > 65535)
        throw OtherError{"OverflowError: connect(): port must be 0-65535."};
    connectWithin(fd_, host, port, sockTimeout_);
}

bool TcpConn::initConnection(int retry) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return false;
    return initLocked(retry);
}

// Expects the exchange lock to be held. Each round starts with a fresh socket, since one whose
// connect failed is not used again. With `retry` at 0 or below nothing is tried and the result is
// false.
bool TcpConn::initLocked(int retry) {
    for (int i = 0; i < retry; ++i) {
        // Copied once per round, so that the connect and its log lines name the same host even if
        // setHost() is called meanwhile.
        const std::string host = this->host();
        const int port = port_;
        try {
            createSocket();
            setIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
            // Puts the remembered time-out on the new socket. It must come before the connect,
            // which is bounded by sockTimeout_, and createSocket() has just reset that.
            setTimeoutLocked(std::nullopt);
            connectSocket(host, port);
            connected_ = true;
            ready_ = kReady;
            logger_.info("%d) TCP connected to %s:%d", {i, host, port});
            keepalive(10, 5, 4);
            pause(0.005);
            return true;
        } catch (const SockError& e) {
            // Kept for sendOneCmd() and sendRawText(), which put it into their result when
            // reconnecting fails.
            lastConnectError_ = e.desc;
            logger_.exception("TCP exception while connecting to %s:%d", {host, port}, e.trace());
        } catch (const OtherError& e) {
            lastConnectError_ = e.trace;
            logger_.exception("Other exception while connecting to %s:%d", {host, port}, e.trace);
        } catch (const Error& e) {
            lastConnectError_ = e.message();
            logger_.exception("Other exception while connecting to %s:%d", {host, port},
                              std::string(Error::kindName(e.kind())) + ": " + e.message());
        }
    }
    return false;
}

void TcpConn::setConnTimeout(std::optional<double> timeout) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) raiseExchangeRefused();
    setTimeoutLocked(timeout);
}

void TcpConn::setTimeoutLocked(std::optional<double> timeout) {
    // No value and 0 both mean "keep what is set": the remembered time-out is put on the open
    // socket again. Zero therefore never turns the time-out off.
    if (timeout && *timeout != 0) {
        double t = *timeout;
        // Checked before the range tests, which NaN would pass.
        if (std::isnan(t)) raise(Error::Kind::ValueError, "Invalid value NaN (not a number)");
        if (t < 0) raise(Error::Kind::ValueError, "Timeout value out of range");
        if (t > 1e9)
            raise(Error::Kind::OverflowError, "timestamp out of range for platform time_t");
        // Without an open socket the value is held and applied at the next open.
        if (fd_ >= 0) setSockTimeout(t);
        // Remembered apart from the socket's own value, so that it outlives the socket and is
        // applied after every reconnect.
        timeout_ = t;
    } else {
        applyTimeout();
    }
    logger_.debug("Setting timeout to %d sec", {fd_ >= 0 ? sockTimeout_ : timeout_.load()});
}

void TcpConn::setTcpKeepalive(int afterIdleSec, int intervalSec, int maxFails) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) raiseExchangeRefused();
    try {
        // Without an open socket this throws EBADF, which callers see as an OSError. While
        // connecting, the same SockError counts as a failed round instead.
        keepalive(afterIdleSec, intervalSec, maxFails);
    } catch (const SockError& e) {
        raise(Error::Kind::OSError, e.desc);
    }
}

void TcpConn::keepalive(int afterIdleSec, int intervalSec, int maxFails) {
    const std::string sys = systemName();
    // Switched on first; the timing options that follow only have an effect while it is on.
    setIntOption(fd_, SOL_SOCKET, SO_KEEPALIVE, 1);
    logger_.info("Enable keepalive");
    setKeepaliveTimes(fd_, sys, afterIdleSec, intervalSec, maxFails);
    logger_.debug("[%s] Setting TCP keepalive: idle=%ds, interval=%ds",
                  {sys, afterIdleSec, intervalSec});
}

bool TcpConn::closeConnection() {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return false;
    return closeLocked();
}

bool TcpConn::closeLocked() {
    // Closing what was never opened succeeds and leaves the state as "never opened", so that
    // commands still ask for an initial open.
    if (!everOpened()) {
        logger_.debug("Socket not init, skip closing");
        return true;
    }
    if (fd_ >= 0) {
        int r = ::close(fd_);
        // Saved at once, before any other call can overwrite it.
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
    // Also reached when fd_ was -1 already, so closing twice succeeds.
    ready_ = kClosed;
    return true;
}

std::string TcpConn::socketDescription() const {
    // The flag survives a close, so a closed socket is described as closed, and "None" is left for
    // the case where none was created.
    if (!hasSocket_) return "None";
    return describe(fd_);
}

std::optional<bool> TcpConn::getConnAvailable() {
    ExchangeLock::Hold hold(mu_);
    // Inside an exchange the flag is answered as it stands: the check may close the socket.
    if (hold.refused()) return ready();
    const std::string host = this->host();
    const int port = port_;
    // Asks the kernel's table instead of the device, so the check puts nothing on the wire. If the
    // connection is gone the socket is closed, and the next command reconnects.
    if (!establishedTo(host, port)) {
        logger_.error("Remote connection(%s:%d) not found", {host, port});
        closeLocked();
        logger_.debug(socketDescription());
    }
    return ready();
}

// With `failOnClose` a peer that has gone away is thrown as an error, which lets a command
// reconnect before anything is written. Without it the drain just stops, and the following send
// has to report the failure.
void TcpConn::drainInput(bool failOnClose) {
    if (fd_ < 0 || !connected_) return;
    char buf[4096];
    std::size_t total = 0;
    std::string shown;
    const bool debug = logger_.enabled(LogLevel::Debug);
    // The bound keeps a device that never stops sending from holding up the write for good. The
    // last read may go past it by at most 4095 bytes.
    while (total < kMaxDrain) {
        // The socket is blocking, so MSG_DONTWAIT is what limits this to input that has already
        // arrived.
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            // The copy is for the log alone: it is made only when debugging, and holds at most
            // kBufSize bytes however much is dropped.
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
        // send() may take only part of the data, so the loop goes on from `off`. MSG_NOSIGNAL
        // turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by default end
        // the process.
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n >= 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // On a blocking socket this means that the send time-out ran out. The limit holds for each
        // call, not for the whole of the data, and part of it may have gone out by then.
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw timeoutError();
        throw errnoError(errno);
    }
}

std::string TcpConn::recvOnce(int64_t bufSize) {
    if (fd_ < 0) throw errnoError(EBADF);
    if (bufSize < 0) throw OtherError{"ValueError: negative buffersize in recv"};
    // The buffer is allocated before anything arrives, so the requested size is cut to kMaxRecv,
    // 16 MiB.
    std::string buf(static_cast<std::size_t>(std::min(bufSize, kMaxRecv)), '\0');
    // Size 0 returns without a system call. An empty result therefore means a closed peer only
    // when more than 0 bytes were asked for, and callers test for that.
    if (buf.empty()) return buf;
    for (;;) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (errno == EINTR) continue;
        // The receive time-out set by setTimeouts() shows up as this code.
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw timeoutError();
        throw errnoError(errno);
    }
}

double TcpConn::quietInterval() const {
    // Before a time-out is set on the socket, sockTimeout_ is negative and the remembered one is
    // used. The shorter of that and kQuietInterval wins, so waiting for quiet never takes longer
    // than the time-out.
    const double timeout = sockTimeout_ > 0 ? sockTimeout_ : timeout_.load();
    return std::min(kQuietInterval, timeout);
}

// One text reply: the bytes up to and including its first line feed. A device may split a
// reply over several segments, so a reply without a line end is joined up until the link
// stays quiet; a lone refusal byte needs no line end. The first byte must come within the
// time-out, and so must the rest after it: a reply that is still arriving then is a
// time-out like any other.
TcpConn::TextReply TcpConn::recvTextReply() {
    // Starts with what the previous read left over. If "\r\nOK\r\n" arrives in one piece, the
    // first call returns the blank line and keeps "OK\r\n", which the next call returns without
    // touching the socket.
    std::string buf = std::move(pending_);
    pending_.clear();
    Clock::time_point endBy{};
    bool started = false;
    if (!buf.empty()) {
        started = true;
        // Bytes already in hand count as the first byte, so the time for the rest starts now.
        endBy = deadlineAfter(sockTimeout_);
    }
    for (;;) {
        // Tested before looking for a line end, so that a refusal is answered at once instead of
        // after the quiet interval. A lone zero byte is not one yet, and the loop reads on.
        if (isRefusal(buf)) return {TextReply::Kind::Refusal, std::move(buf)};
        const std::size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            // Everything after the line end is kept, even when the line itself turns out too long;
            // sendOneCmd() then drops it.
            pending_ = buf.substr(nl + 1);
            buf.resize(nl + 1);
            // The final true says that the line end was seen, so nothing of this reply is left on
            // the link.
            if (buf.size() > kMaxTextReply) return {TextReply::Kind::OverCap, std::move(buf), true};
            return {TextReply::Kind::Line, std::move(buf)};
        }
        if (buf.size() > kMaxTextReply) return {TextReply::Kind::OverCap, std::move(buf), false};
        if (!started) {
            // The first read blocks, bounded by the socket's own receive time-out; the clock for
            // the rest starts only once it returns.
            std::string chunk = recvOnce(kBufSize);
            if (chunk.empty()) throw peerClosedError();
            buf += chunk;
            started = true;
            endBy = deadlineAfter(sockTimeout_);
            continue;
        }
        // Without this test a device sending small pieces without a line end could renew the quiet
        // interval again and again.
        if (Clock::now() >= endBy) throw timeoutError();
        const auto quietEnd = std::min(deadlineAfter(quietInterval()), endBy);
        if (!waitFd(fd_, POLLIN, quietEnd)) return {TextReply::Kind::Unended, std::move(buf)};
        char chunk[16384];
        // MSG_DONTWAIT, because a poll that reported data is no promise that the read finds any; a
        // blocking read could then overrun the deadline.
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // A peer that closes in mid-reply makes the exchange fail, and the part received is
            // dropped.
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
                // A silent wait counts as the end of the reply only if it finished before the
                // overall limit. If the limit is what ended it, the link may not have been quiet
                // for long enough.
                synced = Clock::now() < giveUpAt;
                break;
            }
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;  // closed or failed: a new connection either way
            total += static_cast<std::size_t>(n);
            // The first line end in a piece is enough, and whatever follows it in the same piece
            // is dropped as well.
            if (std::memchr(buf.data(), '\n', static_cast<std::size_t>(n))) {
                synced = true;
                break;
            }
        }
    } catch (const SockError&) {
        // waitFd() throws when poll() fails; the answer is the same as for a device that goes on
        // sending.
        synced = false;
    }
    logger_.debug("Discarded %d bytes of an over-long reply", {static_cast<int64_t>(total)});
    if (!synced) {
        logger_.warning("The device goes on sending; reconnecting for the next command");
        // Closing is all that is needed here, as sendOneCmd() reconnects when it finds no open
        // socket.
        closeLocked();
    }
}

RetType TcpConn::sendCmd(const Value& cmd, RspType rspType, std::optional<double> userDelay) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return exchangeRefused();
    const double delay = userDelay.value_or(kDefaultUserDelay);
    // Only the very first open is the caller's duty; a connection lost or closed later is opened
    // again by the exchange.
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
    // An empty list returns this default result, the same that a command without a reply gives.
    RetType last;
    for (const auto& c : cmd.asList()) {
        last = sendOneCmd(c, rspType, delay);
        // The batch stops at the first failure. Earlier commands have been carried out by then and
        // later ones are not sent; only the last result is returned.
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
    // Failed reconnections, socket errors and other errors share these three attempts. With a dead
    // device each attempt tries to connect three times, so the exchange ends after nine connects.
    // A command whose reply was lost is sent again, so the device may receive it more than once.
    while (attempts < 3) {
        try {
            if (fd_ < 0 || !connected_) {
                logger_.info("Socket disconnected, reconnecting");
                if (!initLocked(3)) {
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
            // A peer that closed since the last command is noticed here, before anything is
            // written, and the next attempt runs on a new connection.
            drainInput(true);
            sendAll(commandBytes(cmd, rspType));
            // Success here only means that the bytes were handed to the system. A connection that
            // breaks afterwards is noticed by the next operation.
            if (rspType == RspType::RSP_NONE) return RetType();
            const bool text = rspType == RspType::RSP_STRING || rspType == RspType::RSP_LIST;
            int empty = 0;
            // A reply that is blank after stripping is read again, without sending the command
            // again. After three blank ones the empty text is returned as a success.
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
                        // When the line end was seen, only the bytes in pending_ have to go.
                        // Otherwise the rest is still on its way and must be read off the link.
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
                    // These replies are binary and have no line end, so what one receive delivers
                    // is taken as the whole reply.
                    data = recvOnce(kBufSize);
                    if (data.empty()) throw peerClosedError();
                }
                if (logger_.enabled(LogLevel::Debug))
                    logger_.debug("[CMD][RECV] %s", {Value(Bytes{data})});
                // Comes before the decoding, so the value 255 is an error for every reply type: 00
                // FF is never returned as the number 255. There is no retry, as the device has
                // answered.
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
                        // Invalid UTF-8 is an OtherError, so the command is sent again on the same
                        // connection until the attempts are used up.
                        if (auto f = py::utf8Fault(data))
                            throw OtherError{
                                "UnicodeDecodeError: " +
                                py::decodeErrorText("utf-8", data, f->start, f->end, f->reason)};
                        result = RetType::ok(Value(py::strip(data)));
                        break;
                    }
                    case RspType::RSP_BOOL:
                        // Only the first byte counts: 00 is false, anything else true. Empty data
                        // was thrown out above, so that byte exists.
                        result = RetType::ok(Value(data[0] != '\0'));
                        break;
                    default:
                        result = RetType::ok(bigEndian(data));
                }
                // The breaks in the switch leave only the switch; this one ends the loop over
                // blank replies. `text` is tested first because only text results hold a string.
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
            // A late reply to this attempt arrives on the old connection, if at all, and so cannot
            // be mistaken for the answer to the next one.
            closeLocked();
            ++attempts;
        } catch (const OtherError& e) {
            // The connection itself is not at fault here, so it stays open; the details go to the
            // log and the result names the command.
            std::string msg = "TCP cmd exception: " + py::str(cmd);
            result = RetType::fail(RetCode::ERROR_SEND_CMD, msg);
            logger_.exception(msg, {}, e.trace);
            ++attempts;
        }
    }
    return result;
}

// An empty optional means that the text was sent; a value is always a failure. Neither retries nor
// reconnects.
std::optional<RetType> TcpConn::pureSendTcpCmd(const Value& cmd) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return exchangeRefused();
    return pureSendLocked(cmd);
}

std::optional<RetType> TcpConn::sendRawText(const std::string& text) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return exchangeRefused();
    // A connection that was never opened skips the reconnecting and is refused by
    // pureSendLocked().
    if (everOpened()) {
        // A peer that went away since is noticed here, as the exchange notices it.
        if (fd_ >= 0 && connected_) {
            try {
                drainInput(true);
            } catch (const SockError&) {
                // The error is not passed on: closing clears connected_, which sends the code
                // below into the reconnect.
                closeLocked();
            }
        }
        if (fd_ < 0 || !connected_) {
            logger_.info("Socket disconnected, reconnecting");
            if (!initLocked(3))
                return RetType::fail(RetCode::ERROR_SEND_CMD_TIMEOUT,
                                     "TCP cmd exception: " + lastConnectError_);
        }
    }
    return pureSendLocked(Value(text));
}

std::optional<RetType> TcpConn::pureSendLocked(const Value& cmd) {
    // Expects the exchange lock to be held; both public callers take it first.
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
        // The result of the drain is of no interest here: if the peer is gone, the send fails and
        // is reported. The socket is not closed on such a failure.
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
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return exchangeRefused();
    if (!isReady()) {
        std::string msg = "TCP connection not ready, please check network status";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_COMM_NOT_INIT, msg);
    }
    std::string trace;
    try {
        std::string data = recvOnce(bufSize);
        // With a size of 0 the empty text is a valid result; otherwise it means that the peer
        // closed the connection.
        if (data.empty() && bufSize > 0) throw peerClosedError();
        return RetType::ok(Value(unicodeEscape(data)));
    } catch (const SockError& e) {
        // A time-out has the same code as the other failures, but its own message and a milder log
        // entry, since a silent device need not be a broken link.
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

DevConnection::RawRead TcpConn::readUntilQuiet(double silence, double deadline,
                                               std::size_t maxBytes) {
    using Clock = std::chrono::steady_clock;
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) raiseExchangeRefused();
    RawRead out;
    const auto start = Clock::now();
    // Whole milliseconds, cut off: 0.25 s gives 250, and anything below 1 ms gives 0, which takes
    // only what is there already.
    const int silenceMs = static_cast<int>(silence * 1000);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(deadline));
    char buf[1024];
    // Straight from the socket, never through the reply decoding, so nothing in the data
    // can change or end the read.
    while (true) {
        // Both limits are tested between reads, so the result can exceed `maxBytes` by up to 1023
        // bytes, and the deadline can be overrun by one wait for silence.
        if (out.bytes.size() >= maxBytes || Clock::now() >= end) {
            out.cut = true;
            break;
        }
        if (fd_ < 0) break;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, silenceMs);
        if (ready < 0 && errno == EINTR) continue;
        // 0 is the silence that ends a complete read; neither `cut` nor `closed` is set then.
        if (ready <= 0) break;
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // Closed or reset by the peer: the next exchange has to reconnect.
            out.closed = true;
            closeLocked();
            break;
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    // A read that was cut short leaves the device sending. The rest is dropped for up to two
    // seconds or until it falls silent, so that it does not run into the next exchange.
    if (out.cut) {
        const auto drainEnd = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < drainEnd && fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, silenceMs) <= 0) break;
            if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
        }
    }
    return out;
}

bool TcpConn::sendRawBytes(const std::string& data) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return false;
    if (!isReady()) {
        logger_.error("TCP connection not ready for sendRawBytes");
        return false;
    }
    try {
        // Old input is dropped, so that a recvRawBytes() after this does not begin with bytes that
        // came before the write.
        drainInput(false);
        sendAll(data);
        return true;
    } catch (const SockError& e) {
        logger_.exception("sendRawBytes exception: %s", {e.desc}, e.trace());
    }
    return false;
}

// Returns the bytes undecoded, unlike pureRecvTcp(). An empty result stands for a refused lock, a
// missing connection, a time-out, a closed peer or a failed read alike; apart from the refusal,
// the log tells which.
std::string TcpConn::recvRawBytes(int64_t bufSize) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return {};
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
        // Drops the class name and the two characters of ": ", which leaves "negative buffersize
        // in recv" for the message while the trace keeps the whole.
        std::string desc = e.trace.substr(e.trace.find(": ") + 2);
        logger_.exception("recvRawBytes exception: %s", {desc}, e.trace);
    }
    return {};
}

}  // namespace qrn::comm
