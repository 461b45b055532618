/*
 * Serves registered bodies over HTTP from one background thread that takes one connection at a
 * time. start() binds a loopback listener and launches run(), which accepts a client, lets
 * answer() read the request head and reply, then closes the connection. The entries, the request
 * log and the delay are shared with the calling threads under mu_, so replies can be changed while
 * the server runs. An atomic stop flag is checked in each waiting loop, which lets stop() join the
 * thread before it closes the listener.
 */
#include "sim/services/http_image_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "sim/transports/loopback.h"

namespace qrn::sim {
namespace {

// Loops because send() may take only part of a large image. MSG_NOSIGNAL turns a client that hung
// up into an error return rather than a SIGPIPE that would end the process; the rest of the reply
// is then dropped.
void writeAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

}  // namespace

HttpImageServer::HttpImageServer(std::string address, int port)
    : address_(std::move(address)), port_(port) {}

HttpImageServer::~HttpImageServer() {
    stop();
}

// Binding happens in the calling thread, so a bad address or a busy port throws here and the port
// is known before the call returns. A second call while the thread exists does nothing.
void HttpImageServer::start() {
    if (thread_.joinable()) return;
    auto tryBind = [this](const std::string& addr) -> int {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
            (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
            ::close(fd);
            throw std::runtime_error("the simulator listens on loopback only: " + addr);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 16) == 0) {
            // With port 0 the kernel picks the port, so it is read back for url() and port().
            socklen_t len = sizeof sa;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            port_ = ntohs(sa.sin_port);
            return fd;
        }
        ::close(fd);
        // A failed bind or listen is reported as -1 rather than thrown, which leaves the caller to
        // decide what a taken address means; for a fixed address it becomes an exception below.
        return -1;
    };
    if (address_.empty()) {
        fd_ = bindRandomLoopback(tryBind, port_, address_);
    } else {
        fd_ = tryBind(address_);
        if (fd_ < 0) throw std::runtime_error("cannot bind " + address_);
    }
    // Cleared before the thread starts, since run() would otherwise leave at once after an earlier
    // stop().
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

// The thread is joined before the descriptor is closed, because run() still polls it and the
// number could be reused by another open. Calling this twice or before start() has no effect on
// the socket.
void HttpImageServer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string HttpImageServer::url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

// A later call for the same path replaces the entry, whether serve() or redirect() made it. Paths
// are stored without a query string, as answer() strips it before the lookup.
void HttpImageServer::serve(const std::string& path, std::string body, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[path] = Entry{status, std::move(body), ""};
}

void HttpImageServer::redirect(const std::string& path, const std::string& location, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[path] = Entry{status, "", location};
}

void HttpImageServer::setDelay(double seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    delay_ = seconds;
}

std::vector<std::string> HttpImageServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void HttpImageServer::run() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms limit bounds how long an idle server takes to notice stop_.
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        answer(c);
        ::close(c);
    }
}

void HttpImageServer::answer(int fd) {
    std::string req;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reading ends at the blank line after the headers, at 64 KB, after five seconds or on stop. A
    // silent client therefore cannot hold the only serving thread for good.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 && !stop_ &&
           std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, static_cast<std::size_t>(n));
    }
    // The path lies between the first two spaces: "GET /fw.bin HTTP/1.1" gives "/fw.bin". Without
    // both spaces the connection closes with no reply and nothing is recorded.
    auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Entry e{404, "not found", ""};
    double delay;
    {
        // The entry is copied under the lock, so serve() may replace it during the delay below
        // without touching this reply. "/fw.bin?v=2" is logged in full but looked up as "/fw.bin";
        // an unknown path keeps the 404 default.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(path);
        auto q = path.find('?');
        auto it = entries_.find(q == std::string::npos ? path : path.substr(0, q));
        if (it != entries_.end()) e = it->second;
        delay = delay_;
    }
    // Sleeps in 10 ms slices without holding mu_, so stop() cuts a long delay short and other
    // threads can still read the log.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(delay);
         !stop_ && std::chrono::steady_clock::now() < end;)
        ::usleep(10000);
    std::string head = "HTTP/1.1 " + std::to_string(e.status) + " " + reason(e.status) + "\r\n";
    if (!e.location.empty()) head += "Location: " + e.location + "\r\n";
    head += "Content-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(e.body.size()) + "\r\nConnection: close\r\n\r\n";
    writeAll(fd, head + e.body);
}

}  // namespace qrn::sim
