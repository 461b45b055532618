// The box's editions and their drivers, registered from the family's binding unit.
#include "devices/wavix/register.h"

#include "devices/base/device.h"

namespace qrn::devices {

// Registers the wavix family, tying each listed driver to the integer device types it serves and
// to the module path and class name that identify it. One driver may serve several types, as
// WavixOne28A does; the WavixOne26A and WavixOne39A classes have no entry in this list.
void registerWavixFamily() {
    auto t = [](DevType d) { return static_cast<int64_t>(d); };
    const std::string one = "qrncore.vkldev.DevWavixOne", lite = "qrncore.vkldev.DevWavixLite";
    registerFamily({"wavix",
                    {
                        {"WavixOne28A",
                         {t(DevType::DEV_WAVIX_ONE_28A), t(DevType::DEV_WAVIX_ONE_28A_KX)},
                         {one, "WavixOne28A"}},
                        {"WavixLite28A",
                         {t(DevType::DEV_WAVIX_LITE_28A), t(DevType::DEV_WAVIX_LITE_28A_KX)},
                         {lite, "WavixLite28A"}},
                        {"WavixLite26A", {t(DevType::DEV_WAVIX_LITE_26A)}, {lite, "WavixLite26A"}},
                        {"WavixLite39A", {t(DevType::DEV_WAVIX_LITE_39A)}, {lite, "WavixLite39A"}},
                    }});
}

}  // namespace qrn::devices
