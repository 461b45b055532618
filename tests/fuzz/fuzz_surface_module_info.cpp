// The surface controller's module-information reply: read (JSON or the Python dict form),
// derived into the module configuration and the features. A reply that is refused leaves
// the configuration as it was; one that is taken gives sizes every pattern can use. With
// the first byte odd the reply also travels over loopback from the simulated controller
// through the firmware gates (0.0.0.4, 0.0.0.5, 1.0.0).
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/surface/ris_controller.h"
#include "fuzz_common.h"
#include "surface_link.h"

using namespace qrn;
using devices::RISController;

namespace {

// A taken configuration: every module has sizes a default pattern can be made of.
void checkTaken(const RISController& d) {
    for (const auto& [key, cfg] : d.freqConfig()) {
        const Value* antenna = cfg.asDict().find(Value("antenna_size"));
        if (!antenna) std::abort();
        const Value rows = d.getDefaultPattern(*antenna);
        if (rows.items().empty() || rows.items().size() > RISController::kSize) std::abort();
    }
}

void direct(const std::string& reply) {
    static RISController* d = new RISController("RIS-FUZZ", "127.0.0.1", 60, nullptr);
    Value info;
    try {
        info = devices::parseModuleInfo(reply);
    } catch (const Error&) {
        return;
    }
    if (!info.isDict()) return;
    const std::string before = py::repr(Value(d->freqConfig()));
    Dict map = info.asDict();
    try {
        RetType r = d->updateFreqConfig(map);
        if (r.isOk()) {
            checkTaken(*d);
            (void)d->updateFeaturesConfig(map);
            return;
        }
    } catch (const Error&) {
    }
    if (py::repr(Value(d->freqConfig())) != before) std::abort();
}

void overLoopback(uint8_t selector, const std::string& reply) {
    static const char* kFw[] = {"0.0.0.4", "0.0.0.5", "1.0.0"};
    fuzz::SurfaceLink& l = fuzz::surfaceLink();
    l.device.setFw(kFw[(selector >> 1) % 3]);
    l.device.setHw((selector & 0x10) ? "0.0.0.0" : "1.0");
    l.device.setFeInfo(reply);
    l.device.clearCommands();
    RISController d("RIS-FUZZ", l.device.address(), 60, l.conn);
    try {
        d.setUp();
        RetType r = d.getRISModuleInfo();
        if (r.isOk()) checkTaken(d);
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    if (size < 1) return 0;
    const std::string reply(fuzz::asText(data + 1, size - 1));
    direct(reply);
    if (data[0] & 1) overLoopback(data[0], reply);
    return 0;
}
