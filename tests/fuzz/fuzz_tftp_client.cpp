// Our TFTP client's handling of the server's packets, over a real loopback socket: a
// server socket here takes the write request and answers with the input's packets, in
// order, then an ERROR packet that ends the transfer. Input: packets, each a 2-byte
// big-endian length and its bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dfu/tftp_client.h"
#include "fuzz_common.h"

using namespace qrn;

namespace {

struct Server {
    int fd = -1;
    int port = 0;
    Server() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port = ntohs(a.sin_port);
    }
    // Answers the first packet that arrives (bounded wait) with `packets`.
    void answer(const std::vector<std::string>& packets) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        char buf[70000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
            return;
        for (const auto& pkt : packets)
            ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    static const Server* server = new Server();
    std::vector<std::string> packets = fuzz::lengthPrefixedPackets(data, size);
    packets.push_back(std::string("\0\5\0\0end\0", 8));
    dfu::TftpWrite w;
    w.host = "127.0.0.1";
    w.port = server->port;
    w.filename = "hello.txt";
    w.options = {{"blksize", "512"}, {"tsize", "1300"}, {"md5", "0123456789abcdef"}};
    w.timeout = 0.05;
    w.maxResends = 0;
    const std::string image(1300, 'x');
    std::thread t([&] { server->answer(packets); });
    try {
        (void)dfu::tftpWrite(w, image);
    } catch (const dfu::TftpError&) {
    }
    t.join();
    fuzz::drainDatagrams(server->fd);
    return 0;
}
