// The simulated TFTP server's handling of a client's packets, over loopback: the first
// packet is sent as a write request, the others to the transfer id that answers it.
// Input: packets, each a 2-byte big-endian length and its bytes (the request's opcode is
// added here).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "sim/services/tftp_server.h"

using namespace qrn;

namespace {

struct Client {
    sim::TftpServer server{"127.0.0.1", 0};
    int fd = -1;
    Client() {
        server.setPacketTimeout(0.005);
        server.start();
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) std::abort();
    }
    void send(const std::string& pkt, int port) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The port of the server's first answer, 0 when the request ended without one (or
    // none came within a bounded wait).
    int answerPort() const {
        pollfd p{fd, POLLIN, 0};
        int ready = 0;
        for (int i = 0; i < 100 && ready <= 0; ++i) {
            if (server.waitForUploads(1, 0)) return 0;
            ready = ::poll(&p, 1, 5);
        }
        if (ready <= 0) return 0;
        char buf[70000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
            return 0;
        return ntohs(from.sin_port);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    static Client* c = new Client();
    std::vector<std::string> packets = fuzz::lengthPrefixedPackets(data, size);
    if (packets.empty()) return 0;
    c->server.clearUploads();
    c->send(std::string("\0\2", 2) + packets[0], c->server.port());
    if (const int tid = c->answerPort())
        for (std::size_t i = 1; i < packets.size(); ++i) c->send(packets[i], tid);
    // Every request ends as one upload record (complete, refused or timed out).
    if (!c->server.waitForUploads(1, 10)) std::abort();
    fuzz::drainDatagrams(c->fd);
    return 0;
}
