// The evaluation board and the Elite tile: their settings, and the Elite's power ICs, LO,
// device-side steering and whole-path channel switch.
#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/value_access.h"
#include "devices/orbweave/editions.h"
#include "devices/orbweave/orbweave_internal.h"

namespace qrn::devices {

using namespace orbweave_detail;

namespace {}  // namespace

// Applies the evaluation board's and the Elite's settings after the shared tile construction, and
// adds the Elite commands on top of the tile's table. The Elite's setters check their arguments,
// build comma-separated text and send it through callEntry under the names registered in
// initDevCmd. Beam steering first refreshes rfMode from the device, while the whole-path channel
// switch works from the stored rfMode. Both accept a reply of 0 as success through setFailure; the
// power IC setter returns its reply unjudged.
void OrbweaveCellEvb::editionSettings() {
    logger_.debug("%s init", {Value(className.empty() ? typeName() : className)});
    chainIcMap = {1};
    freq = Value(28);
    const Value perPol = Value::list({Value(8), Value(6), Value(2), Value(11)});
    constructDefaultTC(Value::list({perPol, perPol}));
}

void OrbweaveCellElite::initDevCmd() {
    // The tile's table must be filled first: it also defines _setAllChannel, and the entry below
    // has to replace that one.
    OrbweaveCell::initDevCmd();
    using R = RspType;
    auto& c = cmdList_;
    c["_setBeam"] = {Value("SETBEAM"), R::RSP_INT};
    c["_setAllChannel"] = {Value("SWITCH_TR_POLAR_CHS"), R::RSP_INT};
    c["_setPWRIC"] = {Value("TEST_PWRIC_ALL"), R::RSP_INT};
    // The shared sendLOFreq and setFastParallel look up this entry and the two Rel_TR ones by
    // name; the tile's own table does not add them.
    c["_setPLOFreq"] = {Value("PLO_FREQ_CTRL"), R::RSP_INT};
    c["_setExtTR"] = {Value("Rel_TR"), R::RSP_INT};
    c["_queryExtTR"] = {Value("QUERY_TR_Rel_STatus?"), R::RSP_BOOL};
}

void OrbweaveCellElite::editionSettings() {
    logger_.debug("%s init", {Value(className.empty() ? typeName() : className)});
    chainIcMap = {1};
    freq = Value(29.5);
    // Overrides the true that finishConstruction stores just before it calls this method.
    preLoadTable = false;
    setConnectionTimeout(10);
}

RetType OrbweaveCellElite::setPwrIC(int64_t pwrIc, const Value& disable) {
    if (pwrIc < 1 || pwrIc > 16)
        return refuse(logger_, RetCode::ERROR_CMD_PARAM,
                      "Invalid pwr_ic number, please in range of 1 ~ 16");
    const int64_t off = pytext::toInt(disable, "disable");
    // The device's reply is handed back as data.
    RetType r = callEntry("_setPWRIC", {Value(std::to_string(pwrIc) + "," + std::to_string(off))});
    if (!r.isOk()) logger_.error("%s", {Value(r.msgText())});
    return r;
}

RetType OrbweaveCellElite::setBeamAngleElite(const Value& gainDb, const Value& theta,
                                             const Value& phi, const Value& polarIn) {
    requireNumber(gainDb, "gain_db");
    requireNumber(theta, "theta");
    requireNumber(phi, "phi");
    if (auto bad =
            nonFiniteRefusal(logger_, {{"gain_db", &gainDb}, {"theta", &theta}, {"phi", &phi}}))
        return *bad;
    const Value polar = polarMember(polarIn);
    // The direction codes exist for single polarisations, so a dual request would have no entry in
    // opCode.
    if (polar.asEnum().value == static_cast<int64_t>(Polarization::DUAL))
        return refuse(logger_, RetCode::ERROR_BF_BEAM, "Not allow dual setting");
    // Read from the device so that the direction code matches its present mode; this also updates
    // rfMode.
    RetType mode = getRFMode();
    if (!mode.isOk()) return mode;
    const std::string modeName = memberNameOf(rfMode);
    if (modeName == "STANDBY")
        return refuse(logger_, RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: " + modeName);
    // TX with VERTICAL gives 1, RX with HORIZON gives 2.
    const int64_t code = opCode(modeName, memberNameOf(polar));
    Value shifted;
    if (phi.isFloat()) {
        // Turns phi by half a circle: 200.0 becomes 380.0 and wraps to 20.0. The result is sent as
        // text, so the sign of a zero would show.
        double m = py::floorMod(phi.asFloat() + 180.0, 360.0);
        if (m >= 360.0 || m == 0.0) m = 0.0;  // [0, 360), never -0.0
        shifted = Value(m);
    } else {
        // Reducing before adding keeps a huge phi from overflowing. For -30 this is 330, then 510,
        // then 150.
        shifted = Value((py::floorMod(phi.asInt(), int64_t{360}) + 180) % 360);
    }
    const std::string text = py::str(gainDb) + "," + py::str(theta) + "," + py::str(shifted) + "," +
                             std::to_string(code);
    RetType r = callEntry("_setBeam", {Value(text)});
    if (auto bad = setFailure(r, "Beam", modeName, RetCode::ERROR_BF_BEAM)) return *bad;
    return RetType();
}

RetType OrbweaveCellElite::switchChannelElite(const Value& polarIn, bool disable) {
    const Value polar = polarMember(polarIn);
    const Value ic = getICRFMode(rfMode);
    // The polarisation goes out as its enum value minus one, and 1 in the last field means
    // disabled.
    const std::string text = std::to_string(ic.asEnum().value) + "," +
                             std::to_string(polar.asEnum().value - 1) + "," + (disable ? "1" : "0");
    RetType r = callEntry("_setAllChannel", {Value(text)});
    if (auto bad = setFailure(r, "all channel", memberNameOf(ic), RetCode::ERROR_CMD)) return *bad;
    return RetType();
}

}  // namespace qrn::devices
