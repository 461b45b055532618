// A bare device and a bare client for bench_cmd_overhead.py, with nothing of the library:
//   bench_cmd_peer serve          listens on 127.0.0.1 (port printed on stdout) and answers
//                                 every line: "Q..." with a 4-byte integer, any other with
//                                 "PONG\r\n"; ends when stdin closes
//   bench_cmd_peer client PORT    reads "N CMD" lines from stdin, sends CMD\r\n N times
//                                 (reading each whole reply) and prints nanoseconds per trip
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

// send may accept only part of the data, so this repeats with the rest until n reaches 0.
// MSG_NOSIGNAL turns a closed connection into a false return instead of a signal that would end
// the process.
bool sendAll(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Runs on its own thread for each connection and owns fd. TCP keeps no message boundaries, so buf
// carries an unfinished line over to the next recv: "PI" followed by "NG\r\nQ1\r\n" gives one PONG
// and then one integer.
void serveOne(int fd) {
    // Small replies go out at once instead of waiting for earlier data to be acknowledged, which
    // would distort the measured trips.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            // The first byte has to be examined before the erase below removes the line.
            bool integer = !buf.empty() && buf[0] == 'Q';
            buf.erase(0, nl + 1);
            static const char kInt[4] = {0, 0, 1, 2};
            bool ok = integer ? sendAll(fd, kInt, 4) : sendAll(fd, "PONG\r\n", 6);
            if (!ok) break;
        }
    }
    ::close(fd);
}

int serve() {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0 from the zero initialisation, so the system picks a free one; getsockname
    // then writes the chosen port back into sa for printing.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 16) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("%d\n", ntohs(sa.sin_port));
    // stdout is fully buffered when it is a pipe, so without the flush a parent process would keep
    // waiting for the port.
    std::fflush(stdout);
    // Accepting happens on a detached thread because the calling thread blocks on stdin below.
    std::thread([ls] {
        for (;;) {
            int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::thread(serveOne, fd).detach();
        }
    }).detach();
    std::string line;
    // The lines read are ignored; only end of input matters. Returning then ends main, and with it
    // the process and its detached threads.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int client(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A reply that stays away for 5 seconds makes recv fail, so the client exits with 1 instead of
    // hanging.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("connect");
        return 1;
    }
    long n;
    std::string cmd;
    // The command is read up to the next white space, so it cannot contain blanks. Input that does
    // not start with a number ends the loop.
    while (std::cin >> n >> cmd) {
        cmd += "\r\n";
        // Must follow the same rule as serveOne: the integer reply has no line end and is
        // recognised by its 4 bytes, any other reply by its newline.
        const bool integer = cmd[0] == 'Q';
        char buf[1024];
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) {
            if (!sendAll(fd, cmd.data(), cmd.size())) return 1;
            size_t got = 0;
            for (;;) {
                // Each part is appended behind the previous ones. If 1024 bytes arrive without a
                // newline, no room is left, recv returns 0 and the client gives up.
                ssize_t k = ::recv(fd, buf + got, sizeof buf - got, 0);
                if (k <= 0) return 1;
                got += static_cast<size_t>(k);
                if (integer ? got >= 4 : std::memchr(buf, '\n', got) != nullptr) break;
            }
        }
        auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                      .count();
        std::printf("%.1f\n", ns / static_cast<double>(n));
        std::fflush(stdout);
    }
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve();
    if (argc >= 3 && std::strcmp(argv[1], "client") == 0) return client(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s serve | client PORT\n", argv[0]);
    return 2;
}
