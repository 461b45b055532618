/*
 * Answers discovery queries over UDP from one thread that both receives and sends. serve() records
 * each datagram, turns a matching query into replies with due times in pending_, and sleeps in
 * poll() until a datagram arrives, the next reply is due or stop() wakes it through an eventfd.
 * The script, the timing and the records are shared with callers under mu_, while pending_ belongs
 * to the thread as long as it runs.
 */
#include "sim/transports/lan_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "sim/transports/loopback.h"

namespace qrn::sim {

LanResponder::LanResponder(std::string address, int port, bool allowNonLoopback)
    : address_(std::move(address)),
      autoAddress_(address_.empty()),
      port_(port),
      allowNonLoopback_(allowNonLoopback) {}

LanResponder::~LanResponder() {
    stop();
}

bool LanResponder::running() const {
    return thread_.joinable();
}

std::string LanResponder::record(const std::string& sn, const std::string& address, int devType,
                                 bool dfu) {
    return sn + "," + address + "," + std::to_string(devType) + (dfu ? ",DFU" : "");
}

void LanResponder::bindSocket() {
    // -1 when the address is taken on this port.
    auto tryBind = [this](const std::string& addr) -> int {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + addr);
        if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127 && !allowNonLoopback_)
            throw std::runtime_error("the simulator listens on loopback only: " + addr);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        // Only a taken address is worth another try elsewhere, so it alone gives -1; other errors
        // are thrown and end the search.
        if (err == EADDRINUSE) return -1;
        throw std::runtime_error("bind " + addr + ": " + std::strerror(err));
    };
    if (!autoAddress_) {
        fd_ = tryBind(address_);
        if (fd_ < 0) throw std::runtime_error("address in use: " + address_);
        return;
    }
    // Stores the chosen address in address_. autoAddress_ remembers that it was left open, so each
    // later start() picks a new one.
    fd_ = bindRandomLoopback(tryBind, port_, address_);
}

void LanResponder::start() {
    if (running()) return;
    bindSocket();
    // serve() may sleep without a time-limit, and writing to this descriptor is how stop() gets it
    // out of poll().
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    stop_ = false;
    // Replies left over from an earlier run must not go out on the new socket. No lock is needed,
    // as the thread does not exist yet.
    pending_.clear();
    thread_ = std::thread([this] { serve(); });
}

void LanResponder::stop() {
    if (!running()) return;
    // The flag comes before the wake-up, so that the woken thread sees it. The descriptors are
    // closed only after the join, because serve() uses them until it returns.
    stop_ = true;
    wake();
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    ::close(wakeFd_);
    wakeFd_ = -1;
}

void LanResponder::wake() {
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd_, &one, sizeof one);
        (void)r;
    }
}

void LanResponder::setReplies(std::vector<std::string> datagrams) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_ = std::move(datagrams);
    // Tells an empty list from no list: after setReplies({}) a query gets no answer instead of the
    // default record.
    repliesSet_ = true;
}

void LanResponder::setTiming(double delay, double interval) {
    std::lock_guard<std::mutex> lock(mu_);
    delay_ = std::max(0.0, delay);
    interval_ = std::max(0.0, interval);
}

void LanResponder::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = silent;
}

std::vector<LanResponder::Query> LanResponder::queries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
}

std::size_t LanResponder::queryCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_.size();
}

void LanResponder::clearQueries() {
    std::lock_guard<std::mutex> lock(mu_);
    queries_.clear();
}

bool LanResponder::waitForQueries(std::size_t n, double timeoutSec) const {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts every recorded datagram, also those that are not a valid query.
    return cv_.wait_for(lock, std::chrono::duration<double>(timeoutSec),
                        [&] { return queries_.size() >= n; });
}

std::size_t LanResponder::repliesSent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

void LanResponder::serve() {
    std::string buf(65536, '\0');
    while (!stop_) {
        // Send what is due, then sleep until the next datagram or the next due reply.
        auto now = Clock::now();
        std::size_t sentNow = 0;
        // The stable partition keeps the order in which replies were scheduled, so with an
        // interval of 0 they still leave in script order.
        auto firstLater = std::stable_partition(pending_.begin(), pending_.end(),
                                                [&](const Pending& p) { return p.due <= now; });
        for (auto it = pending_.begin(); it != firstLater; ++it) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            // Address and port were stored in network order, so they are copied without
            // conversion.
            to.sin_addr.s_addr = it->address;
            to.sin_port = it->port;
            if (::sendto(fd_, it->data.data(), it->data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
                ++sentNow;
        }
        pending_.erase(pending_.begin(), firstLater);
        if (sentNow) {
            std::lock_guard<std::mutex> lock(mu_);
            sent_ += sentNow;
        }

        // With nothing pending, -1 makes poll() wait until a datagram or a wake-up comes.
        int timeoutMs = -1;
        if (!pending_.empty()) {
            auto next =
                std::min_element(pending_.begin(), pending_.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; })
                    ->due;
            double ms = std::chrono::duration<double, std::milli>(next - Clock::now()).count();
            // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the reply is
            // due. A reply already overdue gives 0.
            timeoutMs = std::max(0, static_cast<int>(std::ceil(ms)));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int pr = ::poll(fds, 2, timeoutMs);
        // On a time-out the next round sends what has become due.
        if (pr <= 0) continue;
        if (fds[1].revents & POLLIN) {
            // Reading resets the eventfd; otherwise poll() would return at once in every later
            // round.
            uint64_t v;
            ssize_t r = ::read(wakeFd_, &v, sizeof v);
            (void)r;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        // Takes everything that is waiting before going back to send; the socket is non-blocking,
        // so the loop ends when it is empty.
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;  // drained (non-blocking) or a transient error
            char addr[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
            std::string data(buf.data(), static_cast<std::size_t>(n));
            // The comparison is exact: a query without its final "\r" is recorded but not
            // answered.
            const bool isQuery = data == kQuery;
            std::vector<std::string> replies;
            double delay = 0, interval = 0;
            {
                std::lock_guard<std::mutex> lock(mu_);
                queries_.push_back({addr, ntohs(from.sin_port), data});
                if (isQuery && !silent_) {
                    // The default record is built here because address_ may be known only once the
                    // socket is bound.
                    replies = repliesSet_
                                  ? replies_
                                  : std::vector<std::string>{record("LANSIM-0001", address_, 1)};
                    delay = delay_;
                    interval = interval_;
                }
                cv_.notify_all();
            }
            const auto at = Clock::now();
            for (std::size_t i = 0; i < replies.size(); ++i) {
                // A delay of 0.5 and an interval of 0.2 put three replies at 0.5, 0.7 and 0.9 s
                // after the query.
                auto due = at + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(delay + interval * i));
                pending_.push_back(
                    {due, from.sin_addr.s_addr, from.sin_port, std::move(replies[i])});
            }
        }
    }
}

}  // namespace qrn::sim
