/*
 * Plays a scripted instrument on a TCP socket, with one thread doing the network work. That thread
 * loops over poll: it takes pending requests, accepts clients, cuts received bytes into commands
 * and writes the chosen reply, so a slow reply to one client delays the others. Scripts, counters
 * and request flags are shared with callers under one mutex, while the client list and
 * half-received commands belong to the serving thread until it has been joined. Callers change
 * listening or drop clients by raising a request number and waking the thread through an eventfd,
 * then waiting until that number is reported done.
 */
#include "sim/transports/tcp_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "sim/transports/loopback.h"

namespace qrn::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Any time given from outside, made safe to add to a clock reading.
Clock::duration safeDuration(double seconds) {
    // Written as a negated test so that NaN lands here too, along with zero and negative times.
    // The one-hour cap below keeps the conversion to clock ticks from overflowing: 1e300 becomes
    // 3600 s.
    if (!(seconds > 0)) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 3600.0)));
}

// Writes everything or gives up quietly: a client that went away is not our failure.
void writeAll(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return, where SIGPIPE would end the process. A send that times
        // out also ends here, dropping the rest.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

std::string trimmed(std::string_view s) {
    // The range from tab to carriage return also covers line feed, vertical tab and form feed,
    // without depending on the locale.
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t b = 0, e = s.size();
    while (b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Commands of one read: cut after each "\n"; a trailing rest is a command too.
std::vector<std::string> splitCommands(std::string_view data) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < data.size()) {
        // Each piece keeps its newline: "A\nB\nC" gives "A\n", "B\n" and "C". Empty input gives no
        // commands.
        std::size_t nl = data.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
        out.emplace_back(data.substr(start, end - start));
        start = end;
    }
    return out;
}

}  // namespace

// ---- TcpReply --------------------------------------------------------------------------

TcpReply TcpReply::bytes(std::string b) {
    TcpReply r;
    r.data = std::move(b);
    return r;
}

TcpReply TcpReply::text(std::string t) {
    // Adds a line end only where none is present: "OK" becomes "OK\r\n", "OK\n" stays as it is,
    // and an empty text becomes a bare line end.
    if (t.empty() || t.back() != '\n') t += "\r\n";
    return bytes(std::move(t));
}

TcpReply TcpReply::integer(uint64_t value, int width) {
    if (width < 1 || width > 8) throw std::invalid_argument("width must be 1..8");
    std::string b(static_cast<std::size_t>(width), '\0');
    // Fills from the last byte backwards, so the most significant byte goes out first: 0x1234 with
    // width 2 gives 12 34. Higher bytes that don't fit are dropped, so 300 with width 1 gives 44.
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        b[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    return bytes(std::move(b));
}

TcpReply TcpReply::silence() {
    TcpReply r;
    r.action = Action::Silence;
    return r;
}
TcpReply TcpReply::close() {
    TcpReply r;
    r.action = Action::Close;
    return r;
}
TcpReply TcpReply::reset() {
    TcpReply r;
    r.action = Action::Reset;
    return r;
}
// Like the other with... methods, changes a copy and returns it, so calls can be chained and a
// shared base reply stays untouched.
TcpReply TcpReply::withDelay(double seconds) const {
    TcpReply r = *this;
    r.delay = seconds;
    return r;
}
TcpReply TcpReply::withEmptyFirst(int n, double gap) const {
    TcpReply r = *this;
    r.emptyFirst = n;
    r.emptyGap = gap;
    return r;
}
// Takes effect only when the split point lies strictly inside the data; 0 or a point at or past
// the end sends it in one piece.
TcpReply TcpReply::withSplit(std::size_t at, double pause) const {
    TcpReply r = *this;
    r.splitAt = at;
    r.splitPause = pause;
    return r;
}
TcpReply TcpReply::withExtra(std::string bytes, double gap) const {
    TcpReply r = *this;
    r.extra = std::move(bytes);
    r.extraGap = gap;
    return r;
}

TcpReply TcpReply::withCloseAfter() const {
    TcpReply r = *this;
    r.closeAfter = true;
    return r;
}

// ---- TcpDevice -------------------------------------------------------------------------

TcpDevice::TcpDevice(std::string address, int port, bool allowNonLoopback)
    : address_(std::move(address)),
      autoAddress_(address_.empty()),
      port_(port),
      allowNonLoopback_(allowNonLoopback) {}

// The thread must be joined before its std::thread member is destroyed, or the program would
// terminate.
TcpDevice::~TcpDevice() {
    stop();
}

bool TcpDevice::running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
}

void TcpDevice::bindListener() {
    // Returns -1 only when the address is taken, so the caller can tell that case from errors no
    // other address would cure; those throw.
    auto tryBind = [this](const std::string& addr) -> int {
        // Non-blocking, so accept can't hang the serving thread when a connection vanishes between
        // poll and accept.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        // Lets a restarted device bind the same address and port while old connections still
        // linger in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
            (!allowNonLoopback_ && (ntohl(sa.sin_addr.s_addr) >> 24) != 127)) {
            ::close(fd);
            throw std::runtime_error("the simulator listens on loopback only: " + addr);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 16) == 0)
            return fd;
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        if (err == EADDRINUSE) return -1;
        throw std::runtime_error("bind " + addr + ": " + std::strerror(err));
    };
    if (!address_.empty()) {
        int fd = tryBind(address_);
        if (fd < 0) throw std::runtime_error("address in use: " + address_);
        listenFd_ = fd;
        return;
    }
    listenFd_ = bindRandomLoopback(tryBind, port_, address_);
}

void TcpDevice::start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    // Binds even while not accepting if no address is settled yet, so that one gets picked.
    if (wantAccepting_ || address_.empty()) bindListener();
    if (!wantAccepting_ && listenFd_ >= 0) {
        // The address is reserved now; it only starts listening when asked to.
        ::close(listenFd_);
        listenFd_ = -1;
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    // Must be cleared before the thread starts: a previous stop left it set, and the serving loop
    // would end at once.
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
    running_ = true;
}

void TcpDevice::stop() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!running_) return;
        if (stopping_) {
            // Another thread is stopping it: return once it has.
            cv_.wait(lock, [&] { return !running_; });
            return;
        }
        stopping_ = true;
        stop_ = true;
        wakeLocked();
    }
    // Joined without the lock, since the serving thread takes the same mutex to finish its current
    // step and would otherwise deadlock. After the join nothing else uses the client list, so it
    // is closed without locking.
    thread_.join();
    for (int fd : clients_) ::close(fd);
    clients_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    // Closed under the lock, so a concurrent request never writes to a reused descriptor.
    ::close(wakeFd_);
    wakeFd_ = -1;
    running_ = false;
    stopping_ = false;
    // Marks outstanding requests as done, so callers waiting in request return now and don't sit
    // out their timeout.
    doneGen_ = requestGen_;
    cv_.notify_all();
}

// Call with the mutex held, which keeps stop from closing the descriptor in between. The write
// result can be ignored: it would fail on a full counter only when the descriptor is already
// readable.
void TcpDevice::wakeLocked() {
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd_, &one, sizeof one);
        (void)r;
    }
}

void TcpDevice::setReply(const std::string& command, TcpReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored trimmed and looked up trimmed, so a reply set for "IDN?" also answers "IDN?\r\n".
    // Setting the same command again replaces its reply.
    table_[trimmed(command)] = std::move(reply);
}
void TcpDevice::setResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(mu_);
    responder_ = std::move(responder);
}

void TcpDevice::setDefaultReply(TcpReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(reply);
}
void TcpDevice::queueReply(TcpReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(reply));
}
// Leaves the responder in place; it still answers ahead of the emptied table.
void TcpDevice::clearReplies() {
    std::lock_guard<std::mutex> lock(mu_);
    table_.clear();
    queue_.clear();
    default_ = TcpReply::refusal();
}

std::vector<std::string> TcpDevice::commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}
std::size_t TcpDevice::commandCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_.size();
}
void TcpDevice::clearCommands() {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.clear();
}
std::size_t TcpDevice::connectionsAccepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}
std::size_t TcpDevice::handledCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return handled_;
}

// Compares against a running total that clearCommands does not reset, so add to an earlier
// handledCount when waiting for further commands. Returns false on timeout; a zero or negative
// timeout just checks the current count.
bool TcpDevice::waitForHandled(std::size_t n, double timeoutSec) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, Clock::now() + safeDuration(timeoutSec),
                          [&] { return handled_ >= n; });
}
bool TcpDevice::waitForConnections(std::size_t n, double timeoutSec) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, Clock::now() + safeDuration(timeoutSec),
                          [&] { return accepted_ >= n; });
}

// Hands a change to the serving thread and waits for it to be applied. Drop is 0 for none, 1 for a
// normal close and 2 for a reset; taking the maximum keeps a pending reset from being weakened by
// a later request. On a stopped device the values are only stored, and the next start picks them
// up.
void TcpDevice::request(bool accepting, int drop) {
    std::unique_lock<std::mutex> lock(mu_);
    wantAccepting_ = accepting;
    pendingDrop_ = std::max(pendingDrop_, drop);
    if (!running_) return;
    uint64_t gen = ++requestGen_;
    wakeLocked();
    // Bounded: the serving thread takes requests between replies.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return doneGen_ >= gen; });
}

void TcpDevice::setAccepting(bool accepting) {
    bool drop = false;
    request(accepting, drop);
}

void TcpDevice::dropConnections(bool reset) {
    bool accepting;
    {
        // Reads the current setting so that dropping clients doesn't change whether new ones are
        // accepted. The lock is released before request, which takes it itself.
        std::lock_guard<std::mutex> lock(mu_);
        accepting = wantAccepting_;
    }
    request(accepting, reset ? 2 : 1);
}

// Takes a snapshot under the lock, acts without it, then reports the snapshot's number as done. If
// request 7 arrives while 6 is being applied, only 6 is reported and the caller of 7 waits for the
// next pass.
void TcpDevice::applyRequests() {
    bool accepting;
    int drop;
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(mu_);
        accepting = wantAccepting_;
        drop = pendingDrop_;
        pendingDrop_ = 0;
        gen = requestGen_;
    }
    if (drop) {
        // Iterates over a copy because closeClient removes entries from the list.
        for (int fd : std::vector<int>(clients_)) closeClient(fd, drop == 2);
    }
    if (!accepting && listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    } else if (accepting && listenFd_ < 0) {
        // An exception leaving the thread would end the process. The listener stays closed after a
        // failure, so each later pass tries to bind again.
        try {
            bindListener();
        } catch (const std::exception&) {
            // Leave it refused; the test sees connections fail.
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    doneGen_ = std::max(doneGen_, gen);
    cv_.notify_all();
}

void TcpDevice::closeClient(int fd, bool reset) {
    if (reset) {
        // Linger on with zero time makes close send a reset instead of an orderly end of stream.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(fd);
    // Forgets half-received bytes, since the system may give the same descriptor number to the
    // next client.
    pending_.erase(fd);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
}

// Sleeps in slices of at most 10 ms so stop is noticed quickly. Returns false when the device is
// stopping, and the caller then abandons the rest of the reply.
bool TcpDevice::pauseFor(double seconds) {
    auto end = Clock::now() + safeDuration(seconds);
    while (Clock::now() < end) {
        if (stop_) return false;
        auto left = end - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
    }
    return !stop_;
}

// Returns whether the client is still open. A reply cut short by stop also returns true, because
// the descriptor is still listed and stop closes it.
bool TcpDevice::runReply(int fd, const TcpReply& r) {
    if (r.delay > 0 && !pauseFor(r.delay)) return true;
    switch (r.action) {
        case TcpReply::Action::Silence:
            return true;
        case TcpReply::Action::Close:
            closeClient(fd, false);
            return false;
        case TcpReply::Action::Reset:
            closeClient(fd, true);
            return false;
        case TcpReply::Action::Send:
            break;
    }
    for (int i = 0; i < r.emptyFirst; ++i) {
        writeAll(fd, "\r\n");
        if (!pauseFor(r.emptyGap)) return true;
    }
    // With "12.5\r\n" split at 2, the client gets "12", then after the pause ".5\r\n".
    if (r.splitAt > 0 && r.splitAt < r.data.size()) {
        writeAll(fd, std::string_view(r.data).substr(0, r.splitAt));
        if (!pauseFor(r.splitPause)) return true;
        writeAll(fd, std::string_view(r.data).substr(r.splitAt));
    } else if (!r.data.empty()) {
        writeAll(fd, r.data);
    }
    if (!r.extra.empty()) {
        if (!pauseFor(r.extraGap)) return true;
        writeAll(fd, r.extra);
    }
    if (r.closeAfter) {
        closeClient(fd, false);
        return false;
    }
    return true;
}

void TcpDevice::handleReadable(int fd) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Zero bytes means the client closed its side; other errors are treated alike.
    if (n <= 0) {
        closeClient(fd, false);
        return;
    }
    Framer framer;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Works on a copy, so the framer runs without the lock and a concurrent setFramer applies
        // from the next read on.
        framer = framer_;
    }
    if (!framer) {
        // Without a framer a read is taken as complete commands, so one arriving in two reads
        // counts as two.
        for (auto& cmd : splitCommands(std::string_view(buf, static_cast<std::size_t>(n))))
            if (!handleCommand(fd, cmd) || stop_) return;
        return;
    }
    Pending& p = pending_[fd];
    p.bytes.append(buf, static_cast<std::size_t>(n));
    p.last = Clock::now();
    while (!p.bytes.empty()) {
        // Zero from the framer means the command is incomplete and its bytes wait for more; a
        // length beyond the buffer is cut to what is there.
        const std::size_t len = std::min(framer(p.bytes), p.bytes.size());
        if (len == 0) return;
        std::string cmd = p.bytes.substr(0, len);
        p.bytes.erase(0, len);
        // When the reply closed the client, its pending entry is gone and p no longer refers to
        // anything, so return before the loop tests it again.
        if (!handleCommand(fd, cmd) || stop_) return;
    }
}

// Handles an unfinished command as it stands once no byte has followed for the quiet time.
void TcpDevice::flushStalePending() {
    const auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.bytes.empty() || now - it->second.last < safeDuration(kFrameQuiet)) {
            ++it;
            continue;
        }
        const int fd = it->first;
        std::string cmd = std::move(it->second.bytes);
        // Removed before the command is handled: the reply may close the client, which erases its
        // entry and would otherwise invalidate the iterator.
        it = pending_.erase(it);
        handleCommand(fd, cmd);
        if (stop_) return;
    }
}

bool TcpDevice::handleCommand(int fd, const std::string& cmd) {
    TcpReply reply;
    {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(cmd);
        // Queued replies go first and are used once, then the responder, then the table, then the
        // default. The responder runs with the mutex held, so it must not call back into this
        // device.
        if (!queue_.empty()) {
            reply = std::move(queue_.front());
            queue_.pop_front();
        } else if (auto answer = responder_ ? responder_(cmd) : std::nullopt) {
            reply = std::move(*answer);
        } else {
            auto it = table_.find(trimmed(cmd));
            reply = it != table_.end() ? it->second : default_;
        }
        cv_.notify_all();
    }
    bool open = runReply(fd, reply);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Counted after the reply has run, silent and closing ones included, so waitForHandled
        // returns only when the writing is over.
        ++handled_;
        cv_.notify_all();
    }
    return open;
}

void TcpDevice::setFramer(Framer framer) {
    std::lock_guard<std::mutex> lock(mu_);
    framer_ = std::move(framer);
}

// Returns the length of the first complete command, or 0 if more bytes are needed. Newlines inside
// a counted block don't end it: in "D #15a\nbcd\n" the 1 announces one length digit, 5 the data
// bytes, the data ends at offset 10, and the newline there gives 11.
std::size_t TcpDevice::blockFramer(std::string_view pending) {
    const std::size_t nl = pending.find('\n');
    std::size_t mark = pending.find('#');
    // A mark after the first newline belongs to a later command and is ignored here.
    while (mark != std::string_view::npos && (nl == std::string_view::npos || mark < nl)) {
        if (mark + 1 >= pending.size()) return 0;
        const char d = pending[mark + 1];
        if (d >= '1' && d <= '9') {
            const std::size_t digits = static_cast<std::size_t>(d - '0');
            if (mark + 2 + digits > pending.size()) return 0;
            std::size_t len = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                const char c = pending[mark + 2 + i];
                // Not a valid length, so the text is treated as an ordinary line ending at its
                // newline.
                if (c < '0' || c > '9') return nl == std::string_view::npos ? 0 : nl + 1;
                len = len * 10 + static_cast<std::size_t>(c - '0');
            }
            const std::size_t dataEnd = mark + 2 + digits + len;
            if (dataEnd > pending.size()) return 0;
            const std::size_t end = pending.find('\n', dataEnd);
            return end == std::string_view::npos ? 0 : end + 1;
        }
        mark = pending.find('#', mark + 1);
    }
    return nl == std::string_view::npos ? 0 : nl + 1;
}

void TcpDevice::setBusyPoll(std::chrono::microseconds window) {
    // A negative window becomes 0, which turns spinning off; the upper limit is one second.
    busyPollUs_ = std::clamp<int64_t>(window.count(), 0, 1'000'000);
}

void TcpDevice::serve() {
    while (!stop_) {
        applyRequests();
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
        for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
        int r = 0;
        // Spins with zero-timeout polls before sleeping, trading processor time for a faster
        // reaction. If nothing arrives within the window, the blocking poll below takes over.
        if (const int64_t window = busyPollUs_.load()) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(window);
            while (!stop_ && (r = ::poll(fds.data(), fds.size(), 0)) == 0 &&
                   std::chrono::steady_clock::now() < until) {
            }
        }
        const bool waiting = std::any_of(pending_.begin(), pending_.end(),
                                         [](const auto& p) { return !p.second.bytes.empty(); });
        // Wakes more often while a half-received command waits, so its quiet time is checked even
        // when no more traffic comes.
        if (r == 0) r = ::poll(fds.data(), fds.size(), waiting ? 50 : 200);
        if (waiting) flushStalePending();
        if (r <= 0) continue;
        if (fds[0].revents) {
            uint64_t v;
            // Reading resets the counter; left unread, it would make each following poll return at
            // once.
            ssize_t got = ::read(wakeFd_, &v, sizeof v);
            (void)got;
            continue;  // take requests first
        }
        for (std::size_t i = 1; i < fds.size() && !stop_; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == listenFd_) {
                int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                // Sends small writes without holding them back, so the pieces of a split reply
                // aren't merged while an acknowledgement is awaited.
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Bounded writes even to a client that stopped reading.
                timeval tv{2, 0};
                ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                clients_.push_back(c);
                std::lock_guard<std::mutex> lock(mu_);
                ++accepted_;
                cv_.notify_all();
            } else if (std::find(clients_.begin(), clients_.end(), fds[i].fd) != clients_.end()) {
                handleReadable(fds[i].fd);
            }
        }
    }
}

}  // namespace qrn::sim
