// The host's network interfaces as LAN discovery sees them (link state and IPv4
// addresses), and the process-wide seams through which tests replace what discovery
// uses: the interface list, the discovery destination, the source-port base and whether
// loopback source addresses are probed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qrn::comm {

struct Ipv4Address {
    std::string address;    // dotted decimal
    std::string netmask;    // "" when unknown
    std::string broadcast;  // "" when none
    std::string peer;       // point-to-point peer, "" when none
};

struct NetInterface {
    std::string name;
    // Link up (administratively up and with carrier); none when the interface is missing
    // from the link-state table.
    std::optional<bool> up;
    std::vector<Ipv4Address> ipv4;  // in the order the system lists them
};

// The system's interfaces: names in the order getifaddrs gives them, link state from
// SIOCGIFFLAGS (IFF_UP and IFF_RUNNING) by name.
std::vector<NetInterface> systemInterfaces();

// What discovery uses: the seam's list when set, else systemInterfaces().
std::vector<NetInterface> lanInterfaces();

struct UdpEndpoint {
    std::string address;
    int port = 0;
};

// The one user setting of discovery: QRNCORE_LAN_LOOPBACK="127.x.y.z" or "127.x.y.z:port"
// keeps a LAN scan on loopback. It probes from that address alone and sends the query
// to it (port 5025 unless given), never to the machine's interfaces. Unset or empty:
// none. Any other value raises ValueError, so a mistyped setting never becomes a scan of
// the real interfaces.
inline constexpr const char* kLanLoopbackEnv = "QRNCORE_LAN_LOOPBACK";
std::optional<UdpEndpoint> lanLoopbackSetting();

// ---- Seams, for tests only. Unset (none / false) means the real behaviour. ----
void setLanInterfaces(std::optional<std::vector<NetInterface>> interfaces);
// Destination of the discovery query (default: limited broadcast, port 5025).
void setLanDestination(std::optional<UdpEndpoint> destination);
std::optional<UdpEndpoint> lanDestination();
// Base of the source ports (default 7025): tests running in parallel each take their own.
void setLanSourcePortBase(std::optional<int> base);
std::optional<int> lanSourcePortBase();
// Probe loopback source addresses too, so tests can scan a responder on loopback.
void setLanAllowLoopback(bool allow);
bool lanAllowLoopback();

}  // namespace qrn::comm
