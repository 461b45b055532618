// The box's fast-beam table upload: the sync and the whole-configuration import.
#include "devices/duo/wavix_duo.h"
#include "devices/fastbeam/import.h"
#include "devices/fastbeam/sync.h"

namespace qrn::devices {

RetType WavixDuo::syncFastBeamConfig() {
    RetType gate = checkFBSSupport();
    if (!gate.isOk()) return gate;
    // Before the bracket: under external control the store is not even erased.
    RetType guard = validateNotExternalControl();
    if (!guard.isOk()) return guard;
    // Every store parameter first, so after the erase only an exchange can fail.
    const fastbeam::StorePlan plan = fastbeam::buildStorePlan(*beamPatternMgr(), slot);
    return fastbeam::sendStorePlan(*this, plan);
}

RetType WavixDuo::setFastBeamConfig(const Value& data) {
    RetType gate = checkFBSSupport();
    if (!gate.isOk()) return gate;
    RetType guard = validateNotExternalControl();
    if (!guard.isOk()) return guard;
    return fastbeam::importFastBeamConfig(*this, *this, data);
}

}  // namespace qrn::devices
