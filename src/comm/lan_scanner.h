// LAN discovery: for every IPv4 address of an up interface, one task binds a UDP socket
// to it, sends the query "IP? \n\r" to the limited-broadcast address (port 5025) and keeps
// every reply that arrives in the listening window as a scan record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comm/net_ifaces.h"
#include "comm/scanner.h"

namespace qrn::comm {

class LANScanner : public DevScanner {
  public:
    static constexpr int kSrcPort = 7025;
    // Listening window in seconds, by scan mode value (normal, fast).
    static constexpr double kRecvTimeout[2] = {2, 0.6};
    static constexpr int kBufSize = 256;
    static constexpr const char* kBroadcastAddress = "255.255.255.255";
    static constexpr int kBroadcastPort = 5025;
    static constexpr std::string_view kCmd = "IP? \n\r";
    // Longest single wait; the unit of the time-out count in the debug lines.
    static constexpr double kSlice = 0.1;

    LANScanner() = default;
    std::string typeName() const override { return "_LANScanner"; }

    // Scans every up address at once and returns after one listening window. A failed
    // address gives the scan its code and message; the data keeps every record found.
    RetType scan(ScanMode mode = ScanMode::SCAN_NORMAL) override;

    // The address table: IPv4 address text to up flag, in enumeration order, without
    // loopback (127.0.0.0/8, unless the seam allows it) and link-local (169.254.0.0/16)
    // addresses. An interface missing from the link-state table counts as down. With the
    // loopback setting (lanLoopbackSetting) the table is that one address, up.
    std::vector<std::pair<std::string, bool>> getNICs() const;

    static double listenWindow(ScanMode mode);

  private:
    std::vector<std::pair<std::string, bool>> addressTable(
        const std::optional<UdpEndpoint>& loopback) const;
    RetType udpScanning(const std::string& bindIP, int bindPort, double window,
                        const UdpEndpoint& dest);
};

}  // namespace qrn::comm
