// The serial ports of the host, each with a description and a hardware identifier that
// names USB ports as "USB VID:PID=1A86:7523 SER=... LOCATION=...".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qrn::comm {

struct SerialPortInfo {
    std::string device;       // the name the port is opened by, e.g. "/dev/ttyUSB0"
    std::string description;  // "n/a" when the system has none
    std::string hwid;         // "n/a" for ports that are neither USB nor PCI
    bool operator==(const SerialPortInfo&) const = default;
};

// The ports that discovery sees: the list set through setSerialPortList when there is
// one, else the system's.
std::vector<SerialPortInfo> listSerialPorts();

// Reads the ports from sysfs (`sysRoot`/class/tty/*/device); device names are `devDir`
// + "/" + the tty's name. Ttys without a device (consoles, pseudo-terminals) and the
// placeholder ports of the legacy UART driver are left out. Unsorted.
std::vector<SerialPortInfo> enumerateSerialPorts(const std::string& sysRoot = "/sys",
                                                 const std::string& devDir = "/dev");

// Process-wide seam for tests: a fixed port list (std::nullopt: the system's again).
// Returns the previous setting.
std::optional<std::vector<SerialPortInfo>> setSerialPortList(
    std::optional<std::vector<SerialPortInfo>> ports);

}  // namespace qrn::comm
