/*
 * Finds serial ports by walking class/tty in sysfs and describes each one from the hardware above
 * it. enumerateSerialPorts() resolves a tty's device link to its real path, and describe() climbs
 * from there towards the root until a USB or PCI device supplies the ids. Attributes that cannot
 * be read count as absent, not as errors. listSerialPorts() returns the list set through
 * setSerialPortList() if there is one, and otherwise walks the tree anew.
 */
#include "comm/serial_ports.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

namespace qrn::comm {

namespace fs = std::filesystem;

namespace {

std::mutex& seamMutex() {
    static std::mutex m;
    return m;
}
std::optional<std::vector<SerialPortInfo>>& seamSlot() {
    static std::optional<std::vector<SerialPortInfo>> ports;
    return ports;
}

// First line of a sysfs attribute without surrounding blanks; none when unreadable.
std::optional<std::string> readAttr(const fs::path& p) {
    std::ifstream in(p);
    // None means the file could not be opened; a blank first line gives "" instead, and callers
    // test for both.
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    const char* blanks = " \t\r\n";
    std::size_t b = line.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string();
    return line.substr(b, line.find_last_not_of(blanks) - b + 1);
}

std::optional<unsigned> hexAttr(const fs::path& p) {
    auto text = readAttr(p);
    if (!text || text->empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        unsigned long v = std::stoul(*text, &used, 16);
        // The whole text must be a number of at most 16 bits: "0403" gives 0x0403, while "0403x"
        // stops after 4 of 5 characters and gives none. Base 16 also accepts a "0x" prefix.
        if (used != text->size() || v > 0xFFFF) return std::nullopt;
        return static_cast<unsigned>(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string vidPid(unsigned vid, unsigned pid) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "VID:PID=%04X:%04X", vid, pid);
    return buf;
}

std::string linkName(const fs::path& link) {
    std::error_code ec;
    // The subsystem entry is a link to a bus directory, so the last part of its target names the
    // bus, such as "pci".
    fs::path target = fs::canonical(link, ec);
    return ec ? std::string() : target.filename().string();
}

// Description and hardware id of the device behind a tty: the nearest USB device above
// it, else the nearest PCI device.
void describe(const fs::path& device, SerialPortInfo& info) {
    // Trails `dir` by one level, so when the USB device is found it holds the directory just
    // below, usually the interface.
    fs::path child;
    fs::path dir = device;
    // Ends at the root or after 32 levels; if nothing matched, `info` keeps the values the caller
    // gave it.
    for (int depth = 0; depth < 32 && dir.has_relative_path(); ++depth) {
        auto vid = hexAttr(dir / "idVendor");
        auto pid = hexAttr(dir / "idProduct");
        if (vid && pid) {
            std::string hwid = "USB " + vidPid(*vid, *pid);
            auto serial = readAttr(dir / "serial");
            if (serial && !serial->empty()) hwid += " SER=" + *serial;
            // The interface (named "<device>:<config>.<number>") locates the port exactly.
            std::string location = dir.filename().string();
            // From .../1-2/1-2:1.0/ttyUSB0 the ids turn up at 1-2 while child is 1-2:1.0, whose
            // colon marks it as an interface, so the location is 1-2:1.0.
            if (!child.empty() && child.filename().string().find(':') != std::string::npos)
                location = child.filename().string();
            hwid += " LOCATION=" + location;
            info.hwid = hwid;
            auto product = readAttr(dir / "product");
            auto iface = child.empty() ? std::nullopt : readAttr(child / "interface");
            if (product && !product->empty())
                info.description = *product;
            else if (iface && !iface->empty())
                info.description = *iface;
            return;
        }
        // A USB controller is often a PCI device itself, higher up the same path. Climbing from
        // the tty meets the USB device first, so its ids win.
        if (linkName(dir / "subsystem") == "pci") {
            auto v = hexAttr(dir / "vendor");
            auto d = hexAttr(dir / "device");
            if (v && d) info.hwid = "PCI " + vidPid(*v, *d);
            return;
        }
        child = dir;
        dir = dir.parent_path();
    }
}

}  // namespace

std::vector<SerialPortInfo> enumerateSerialPorts(const std::string& sysRoot,
                                                 const std::string& devDir) {
    std::vector<SerialPortInfo> out;
    std::error_code ec;
    fs::directory_iterator it(fs::path(sysRoot) / "class" / "tty", ec);
    if (ec) return out;
    for (const auto& entry : it) {
        const fs::path tty = entry.path();
        std::error_code e2;
        // describe() climbs by cutting path text, so it needs the resolved path; from the link it
        // would climb through class/tty instead.
        fs::path device = fs::canonical(tty / "device", e2);
        if (e2) continue;  // consoles and pseudo-terminals have no device
        // A UART of unknown type is a placeholder the legacy driver registers anyway.
        if (auto type = readAttr(tty / "type"); type && *type == "0") continue;
        SerialPortInfo info{devDir + "/" + tty.filename().string(), "n/a", "n/a"};
        describe(device, info);
        // Ports stay in directory order, which is not sorted.
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<SerialPortInfo> listSerialPorts() {
    {
        std::lock_guard<std::mutex> lock(seamMutex());
        // The copy is made under the lock, which is released before the slower walk below.
        if (seamSlot()) return *seamSlot();
    }
    return enumerateSerialPorts();
}

std::optional<std::vector<SerialPortInfo>> setSerialPortList(
    std::optional<std::vector<SerialPortInfo>> ports) {
    std::lock_guard<std::mutex> lock(seamMutex());
    // The swap leaves the former list in `ports`, so the caller gets it back and can restore it
    // later.
    std::swap(seamSlot(), ports);
    return ports;
}

}  // namespace qrn::comm
