// The tile's state beyond the box's: the polarisation-synthesis phase.
#include "core/errors.h"
#include "devices/orbweave/orbweave.h"

namespace qrn::devices {

// restoreDriverState demands this key, so the two must change together.
Value OrbweaveCell::driverState() const {
    Value s = Wavix::driverState();
    s.asDict().set(Value("delta_polar_phase"), deltaPolarPhase);
    return s;
}

// The tile's own key is checked and removed before the box sees the rest of the state.
void OrbweaveCell::restoreDriverState(const Value& state) {
    if (!state.isDict()) raise(Error::Kind::TypeError, "a tile state must be a dict");
    Dict box = state.asDict();
    const Value* phase = box.find(Value("delta_polar_phase"));
    if (!phase) raise(Error::Kind::ValueError, "tile state lacks 'delta_polar_phase'");
    if (!phase->isNumber() || phase->isBool())
        raise(Error::Kind::TypeError, "delta_polar_phase must be a number");
    // Kept before the erase, because phase points into the dict.
    const Value kept = *phase;
    box.erase(Value("delta_polar_phase"));
    Wavix::restoreDriverState(Value(std::move(box)));
    // Assigned last, so a failing box restore leaves the present phase in place.
    deltaPolarPhase = kept;
}

}  // namespace qrn::devices
