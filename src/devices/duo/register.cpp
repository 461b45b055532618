/*
 * Registers the "duo" family, whose single driver, WavixDuo, serves the device type DEV_WAVIX_DUO.
 */
#include "devices/duo/register.h"

#include "devices/base/device.h"

namespace qrn::devices {

void registerWavixDuoFamily() {
    registerFamily({"duo",
                    {
                        {"WavixDuo",
                         {static_cast<int64_t>(DevType::DEV_WAVIX_DUO)},
                         {"qrncore.vkldev.DevWavixDuo", "WavixDuo"}},
                    }});
}

}  // namespace qrn::devices
