// Upload throughput: VKLDFU's transmit of a 1 MiB image against a bare lock-step
// 512-byte loop to the same simulated TFTP server, in one run. Prints both and the ratio;
// exits non-zero when the library reaches less than 80 % of the bare throughput.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dfu/crypto.h"
#include "dfu/settings.h"
#include "dfu/updater.h"
#include "sim/services/dfu_device.h"
#include "sim/services/tftp_server.h"

using Clock = std::chrono::steady_clock;

namespace {

// High byte first, the network order TFTP uses for opcodes and block numbers: 513 becomes the
// bytes 2 and 1.
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xFF));
}

// The least a client can do: no resends, no checks beyond the block number.
void bareUpload(const std::string& host, int port, const std::string& data) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &server.sin_addr);
    std::string wrq;
    put16(wrq, 2);
    wrq += std::string("hello.txt\0octet\0blksize\0512\0tsize\0", 35) +
           std::to_string(data.size()) + std::string("\0md5\0", 5) + qrn::dfu::md5Hex(data) +
           std::string(1, '\0');
    ::sendto(fd, wrq.data(), wrq.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    char buf[2048];
    // A TFTP server answers from a new port chosen for the transfer. recvfrom stores that sender
    // here, and the data blocks must go to it rather than to the port that took the request.
    sockaddr_in tid{};
    socklen_t len = sizeof tid;
    // Waits up to 5 seconds for one datagram and throws if none comes. len is set again each time
    // because recvfrom overwrites it with the size of the address it stored.
    auto recvOne = [&] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("bare loop: no answer");
        len = sizeof tid;
        return ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&tid), &len);
    };
    recvOne();  // OACK
    std::string pkt;
    uint16_t block = 0;
    // A block shorter than 512 bytes marks the end of a TFTP transfer, so data that is an exact
    // multiple needs an extra empty one: 1048576 bytes are 2048 full blocks, then block 2049 with
    // n = 0. Appending from off equal to the size is allowed and adds nothing.
    for (std::size_t off = 0;; off += 512) {
        ++block;
        std::size_t n = std::min<std::size_t>(512, data.size() - off);
        pkt.clear();
        put16(pkt, 3);
        put16(pkt, block);
        pkt.append(data, off, n);
        ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&tid), sizeof tid);
        // Lock-step: the next block is not sent before an answer to this one has arrived.
        recvOne();
        if (n < 512) break;
    }
    ::close(fd);
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with the 7
// rounds of main the result is element 3, the middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::size_t kSize = 1 << 20;
    const std::string image = qrn::sim::DfuDevice::image("1.0.0", kSize);
    auto dir =
        std::filesystem::temp_directory_path() / ("qrn-bench-dfu-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "fw.bin").string();
    // The temporary stream is closed at the end of this statement, so the image is completely on
    // disk before checkDFUHeader opens it.
    std::ofstream(path, std::ios::binary) << image;

    qrn::sim::TftpServer server("127.0.0.1", 0);
    server.start();
    // Port 0 lets the system choose, so the real port is known only after start and has to be set
    // before the first transmit.
    qrn::dfu::setTftpPort(server.port());
    qrn::dfu::Updater u({"BENCH", "127.0.0.1", 5, true, std::nullopt, std::nullopt}, nullptr);
    // Set-up and transfer failures exit with 2 and 3, which keeps them apart from 1, a missed
    // target.
    if (!u.checkDFUHeader(path).isOk()) return 2;

    std::vector<double> lib, bare;
    // Both uploads run in every round, so a change in machine load during the run reaches both
    // sets of times.
    for (int round = 0; round < 7; ++round) {
        auto t0 = Clock::now();
        if (!u.transmit(false, 5).isOk()) return 3;
        auto t1 = Clock::now();
        bareUpload("127.0.0.1", server.port(), image);
        auto t2 = Clock::now();
        lib.push_back(std::chrono::duration<double>(t1 - t0).count());
        bare.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    server.stop();
    std::filesystem::remove_all(dir);
    const double mib = static_cast<double>(kSize) / (1 << 20);
    const double l = mib / median(lib), b = mib / median(bare);
    std::printf(
        "transmit 1 MiB: library %.2f MiB/s (%.1f ms), bare loop %.2f MiB/s (%.1f ms), "
        "ratio %.0f%% (target 80%%)\n",
        l, median(lib) * 1000, b, median(bare) * 1000, 100 * l / b);
    // With medians of 125 ms and 100 ms the rates are 8 and 10 MiB/s, a ratio of 0.8, which still
    // passes.
    return l / b >= 0.8 ? 0 : 1;
}
