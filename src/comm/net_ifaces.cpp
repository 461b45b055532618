/*
 * Reads the host's interfaces and their IPv4 addresses from the system, and keeps the process-wide
 * values that can stand in for them. lanInterfaces() is the switch: a list that was set wins,
 * otherwise the system is read anew on each call. The set values share one struct and one mutex,
 * and the getters hand out copies, so a caller holds no reference to shared state. The loopback
 * setting is separate: it is read from the environment and checked again at each call.
 */
#include "comm/net_ifaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/errors.h"

namespace qrn::comm {

namespace {

// Gives "" for a null pointer or another address family, so netmask and peer pointers can be
// passed unchecked.
std::string ipv4Text(const sockaddr* sa) {
    if (!sa || sa->sa_family != AF_INET) return std::string();
    char buf[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return std::string();
    return buf;
}

// Link state by name; none when the system has no interface of that name.
std::optional<bool> linkUp(int fd, const std::string& name) {
    // A name of IFNAMSIZ characters would leave no room for the terminating zero, which the zeroed
    // request supplies after the copy.
    if (fd < 0 || name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) return std::nullopt;
    // ifr_flags is a signed short; the cast keeps its sign from spreading into the upper bits.
    unsigned flags = static_cast<unsigned short>(req.ifr_flags);
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

struct Seams {
    std::mutex mu;
    std::optional<std::vector<NetInterface>> interfaces;
    std::optional<UdpEndpoint> destination;
    std::optional<int> portBase;
    bool allowLoopback = false;
};
Seams& seams() {
    static Seams s;
    return s;
}

}  // namespace

std::vector<NetInterface> systemInterfaces() {
    std::vector<NetInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // The socket is only a handle for the flag query. Without it the interfaces are still listed,
    // with no link state.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::map<std::string, std::size_t> index;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        std::string name = a->ifa_name;
        // getifaddrs gives one entry per address, so a name can come up repeatedly: eth0 with two
        // IPv4 addresses becomes one interface holding both. The map stores positions because
        // pointers into `out` would not survive its growth.
        auto it = index.find(name);
        if (it == index.end()) {
            it = index.emplace(name, out.size()).first;
            out.push_back(NetInterface{name, linkUp(fd, name), {}});
        }
        // Skipping comes after the interface was added, so one without IPv4 still appears, with an
        // empty list.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        Ipv4Address addr;
        addr.address = ipv4Text(a->ifa_addr);
        addr.netmask = ipv4Text(a->ifa_netmask);
        // Peer and broadcast address share storage in ifaddrs on Linux; the flags tell which one
        // it holds.
        if (a->ifa_flags & IFF_POINTOPOINT)
            addr.peer = ipv4Text(a->ifa_dstaddr);
        else if (a->ifa_flags & IFF_BROADCAST)
            addr.broadcast = ipv4Text(a->ifa_broadaddr);
        if (!addr.address.empty()) out[it->second].ipv4.push_back(std::move(addr));
    }
    if (fd >= 0) ::close(fd);
    ::freeifaddrs(list);
    return out;
}

std::vector<NetInterface> lanInterfaces() {
    {
        std::lock_guard<std::mutex> lock(seams().mu);
        if (seams().interfaces) return *seams().interfaces;
    }
    return systemInterfaces();
}

std::optional<UdpEndpoint> lanLoopbackSetting() {
    const char* raw = std::getenv(kLanLoopbackEnv);
    if (!raw || !*raw) return std::nullopt;
    const std::string text = raw;
    const std::string bad = std::string(kLanLoopbackEnv) +
                            " must be a loopback address 127.x.y.z with an optional :port, not '" +
                            text + "'";
    UdpEndpoint ep{text, 5025};
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        const std::string port = text.substr(colon + 1);
        // Checked before std::stoi: at most five digits, so 99999 is the largest value converted
        // and no sign or blank gets through.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos)
            raise(Error::Kind::ValueError, bad);
        ep.port = std::stoi(port);
        ep.address = text.substr(0, colon);
    }
    in_addr a{};
    if (ep.port < 1 || ep.port > 65535 || ::inet_pton(AF_INET, ep.address.c_str(), &a) != 1 ||
        (ntohl(a.s_addr) >> 24) != 127)
        raise(Error::Kind::ValueError, bad);
    return ep;
}

void setLanInterfaces(std::optional<std::vector<NetInterface>> interfaces) {
    std::lock_guard<std::mutex> lock(seams().mu);
    seams().interfaces = std::move(interfaces);
}

void setLanDestination(std::optional<UdpEndpoint> destination) {
    // Checked before the lock is taken, so a refused port leaves the earlier destination in place.
    if (destination && (destination->port < 0 || destination->port > 65535))
        raise(Error::Kind::ValueError, "port must be 0-65535");
    std::lock_guard<std::mutex> lock(seams().mu);
    seams().destination = std::move(destination);
}

std::optional<UdpEndpoint> lanDestination() {
    std::lock_guard<std::mutex> lock(seams().mu);
    return seams().destination;
}

void setLanSourcePortBase(std::optional<int> base) {
    if (base && (*base < 0 || *base > 65535))
        raise(Error::Kind::ValueError, "port base must be 0-65535");
    std::lock_guard<std::mutex> lock(seams().mu);
    seams().portBase = base;
}

std::optional<int> lanSourcePortBase() {
    std::lock_guard<std::mutex> lock(seams().mu);
    return seams().portBase;
}

void setLanAllowLoopback(bool allow) {
    std::lock_guard<std::mutex> lock(seams().mu);
    seams().allowLoopback = allow;
}

bool lanAllowLoopback() {
    std::lock_guard<std::mutex> lock(seams().mu);
    return seams().allowLoopback;
}

}  // namespace qrn::comm
