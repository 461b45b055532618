// The tile family's editions and the driver classes that serve them.
#include "devices/orbweave/register.h"

#include "devices/base/device.h"

namespace qrn::devices {

// Passes the whole family to registerFamily in one call. Each entry joins a device type code to
// the module and class name of its driver, a geometry and an optional number, which the last entry
// leaves empty with std::nullopt.
void registerOrbweaveFamily() {
    // The entries hold type codes as int64_t, so the enumerators are cast here.
    auto t = [](DevType d) { return static_cast<int64_t>(d); };
    // Shared by the entries below, whose drivers differ only in class name.
    const std::string module = "qrncore.vkldev.DevOrbweaveCell";
    registerFamily({"orbweave",
                    {
                        {"OrbweaveCellEvb",
                         {t(DevType::DEV_ORBWEAVE_EVB)},
                         {module, "OrbweaveCellEvb"},
                         Edition::Geometry{1, 1, 4},
                         28.0},
                        {"OrbweaveCellElite",
                         {t(DevType::DEV_ORBWEAVE_ELITE)},
                         {module, "OrbweaveCellElite"},
                         Edition::Geometry{1, 1, 4},
                         29.5},
                        {"OrbweaveCellQnex",
                         {t(DevType::DEV_ORBWEAVE_QNEX)},
                         {module, "OrbweaveCellQnex"},
                         Edition::Geometry{1, 1, 4},
                         std::nullopt},
                    }});
}

}  // namespace qrn::devices
