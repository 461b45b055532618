// The device-class registry: which driver module and class serve a device type, and the
// editions each family declares. Families register themselves through registerFamily,
// called from an explicit list (each family's binding unit; tests call what they need).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qrn::devices {

struct DevClassInfo {
    std::string module;     // import path of the driver module
    std::string className;  // class name inside it
    bool operator==(const DevClassInfo&) const = default;
};

// One edition of a family: the device types that are it, its driver, and what sets it
// apart as data (unset where the family has not declared it).
struct Edition {
    std::string name;
    std::vector<int64_t> devTypes;
    DevClassInfo driver;
    struct Geometry {
        int64_t boards = 1, icsPerBoard = 1, channelsPerIc = 1;
    };
    std::optional<Geometry> geometry;
    std::optional<double> bandGHz;
    // Operations the edition does not offer.
    std::vector<std::string> disabled;
};

struct Family {
    std::string name;  // the folder name under devices/
    std::vector<Edition> editions;
};

// Registers every edition's device types with its driver (replacing earlier entries), and
// keeps the editions for editionOf. Registering a family again refreshes it.
void registerFamily(const Family& family);
// The edition a device type belongs to; none when no registered family names it.
std::optional<Edition> editionOf(int64_t devType);

// The entry for a device type; none when the type has no driver.
std::optional<DevClassInfo> devClassInfo(int64_t devType);
// Adds or replaces an entry; returns the one it replaced.
std::optional<DevClassInfo> registerDevClass(int64_t devType, DevClassInfo info);
// Removes an entry; returns it.
std::optional<DevClassInfo> unregisterDevClass(int64_t devType);

}  // namespace qrn::devices
