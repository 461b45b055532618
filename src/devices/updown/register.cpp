/*
 * Registers the "updown" family with its two drivers, tying each one to the device types it serves
 * and to the names it is known by.
 */
#include "devices/updown/register.h"

#include "devices/base/device.h"

namespace qrn::devices {

void registerUpDownFamily() {
    auto t = [](DevType d) { return static_cast<int64_t>(d); };
    registerFamily({"updown",
                    {
                        {"Mixcube",
                         {t(DevType::DEV_UD_52K), t(DevType::DEV_UD_52L)},
                         {"qrncore.vkldev.DevMixcube", "Mixcube"}},
                        {"LXM", {t(DevType::DEV_LXM_USB)}, {"qrncore.vkldev.DevLXM", "LXM"}},
                    }});
}

}  // namespace qrn::devices
