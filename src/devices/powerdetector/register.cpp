/*
 * Registers a family with a single edition, tying the detector's device type to the module and
 * class name of its driver.
 */
#include "devices/powerdetector/register.h"

#include "devices/base/device.h"

namespace qrn::devices {

void registerPowerDetectorFamily() {
    registerFamily({"powerdetector",
                    {
                        {"PD",
                         {static_cast<int64_t>(DevType::DEV_PD_COMPORT)},
                         {"qrncore.vkldev.DevPowerProbe", "PD"}},
                    }});
}

}  // namespace qrn::devices
