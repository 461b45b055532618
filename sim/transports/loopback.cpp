#include "sim/transports/loopback.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>

namespace qrn::sim {

int bindRandomLoopback(const std::function<int(const std::string&)>& tryBind, int port,
                       std::string& address) {
    // The clock and the process id are mixed in so that test processes differ even where
    // random_device repeats its values.
    std::mt19937 rng(
        std::random_device{}() ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> x(1, 254), y(0, 255), z(1, 254);
    for (int tries = 0; tries < 200; ++tries) {
        std::string addr = "127." + std::to_string(x(rng)) + "." + std::to_string(y(rng)) + "." +
                           std::to_string(z(rng));
        int fd = tryBind(addr);
        if (fd >= 0) {
            address = addr;
            return fd;
        }
    }
    throw std::runtime_error("no free loopback address for port " + std::to_string(port));
}

}  // namespace qrn::sim
