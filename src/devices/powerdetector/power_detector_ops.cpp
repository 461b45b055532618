// Every operation of the power detector by name, in one list. The frequency goes out as
// the caller gave it (int and float differ on the wire) and the configuration is checked
// by the member, so both stay `const Value&`.
#include "devices/base/operation.h"
#include "devices/powerdetector/power_detector.h"

namespace qrn::devices {

const MethodTable& powerDetectorMethodTable() {
    static const MethodTable table = [] {
        using PD = PowerDetector;
        MethodTable t = deviceMethodTable();
        const std::vector<Method> ops = {
            op("getPowerValue", &PD::getPowerValue, {"freq"}),
            op("getVoltageValue", &PD::getVoltageValue, {"freq"}),
            op("setCaliConfig", &PD::setCaliConfig, {"config"}),
            op("_reboot", &PD::reboot, {}),
            op("_instanceInit", &PD::instanceInit, {{"is_custom_calibration", Value(false)}}),
            // The text comes back as a plain value, not a result record.
            op("_PD__genCmd",
               [](PD& d, int64_t cmdId, const Value& data) { return Value(d.genCmd(cmdId, data)); },
               {"cmdId", {"data", Value("")}}),
        };
        for (const Method& m : ops) t.add(m);
        t.document({
            {"getPowerValue", "Read the power (dBm) at the signal frequency freq."},
            {"getVoltageValue", "Read the detector voltage (mV) at the signal frequency freq."},
            {"setCaliConfig",
             "Set the detector's calibration configuration: a dict from frequency key "
             "(\"20GHz\") to its record lowPower (dBm), lowVolt (mV), highPower (dBm), "
             "highVolt (mV). Kept and sent again after a lost link."},
        });
        return t;
    }();
    return table;
}

}  // namespace qrn::devices
