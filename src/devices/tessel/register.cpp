/*
 * Registers the "tessel" device family: each of its three models is tied to its DevType number and
 * to the module path and class name that stand for it.
 */
#include "devices/tessel/register.h"

#include "devices/base/device.h"

namespace qrn::devices {

void registerTesselFamily() {
    auto t = [](DevType d) { return static_cast<int64_t>(d); };
    const std::string m = "qrncore.vkldev.DevTessel";
    registerFamily({"tessel",
                    {
                        {"Tessel28A", {t(DevType::DEV_TESSEL_28A)}, {m, "Tessel28A"}},
                        {"Tessel26A", {t(DevType::DEV_TESSEL_26A)}, {m, "Tessel26A"}},
                        {"Tessel39A", {t(DevType::DEV_TESSEL_39A)}, {m, "Tessel39A"}},
                    }});
}

}  // namespace qrn::devices
