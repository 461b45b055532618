/*
 * Registers a family of two editions in one call. Each pairs its own device type, cast to an
 * integer code, with a driver class, and both classes come from the same module.
 */
#include "devices/surface/register.h"

#include "devices/base/device.h"

namespace qrn::devices {

void registerSurfaceFamily() {
    auto t = [](DevType d) { return static_cast<int64_t>(d); };
    registerFamily({"surface",
                    {
                        {"RISController",
                         {t(DevType::DEV_RIS_CONTROLLER)},
                         {"qrncore.vkldev.DevSurface", "RISController"}},
                        {"RISRdtool",
                         {t(DevType::DEV_RIS_RDTOOL)},
                         {"qrncore.vkldev.DevSurface", "RISRdtool"}},
                    }});
}

}  // namespace qrn::devices
