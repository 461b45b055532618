// Fast beam switching on the dual-polarisation box: the support gate, the manager hook
// and the in-memory editing of the angle and gain tables.
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/duo/wavix_duo.h"
#include "devices/fastbeam/angles.h"

namespace qrn::devices {

namespace {

using fastbeam::AzElAngle;
using fastbeam::ThetaPhiAngle;

// Integer parameters cut toward zero; reals take ints; anything else is a TypeError.
Value intParam(const Value& v, const char* name) {
    // Wrapped back into a Value because the beam manager takes its ids and fields in that form.
    return Value(pytext::toInt(v, name));
}
double realParam(const Value& v, const char* name) {
    return pytext::toReal(v, name);
}

// An angle entry set through the manager, handed back as the stored record itself.
RetType withEntry(fastbeam::BeamSetManager& mgr, const Value& beamId, const Kwargs& fields) {
    // The manager's own result data is replaced by what a read of the same beam id returns. A
    // failed set is passed on unchanged, without the read. The entry is not serialised here,
    // unlike in getFastBeamPattern.
    RetType r = mgr.setFBSBeamPattern(beamId, fields);
    if (r.isOk()) r.data = mgr.getFBSBeamPattern(beamId).data;
    return r;
}

}  // namespace

// Supplies the manager type for this box. The web mode setting is handed over at construction.
std::shared_ptr<fastbeam::BeamSetManager> WavixDuo::createBeamPatternMgr() {
    return std::make_shared<fastbeam::WavixDuoBeamSetManager>(isWebMode());
}

// The support gate comes before the argument is converted, so a box without fast beam switching
// returns the gate's result even for an unusable beam id. The data is the pattern object itself,
// or its serialised form in web mode.
RetType WavixDuo::getFastBeamPattern(const Value& beamIdIn) {
    RetType gate = checkFBSSupport();
    if (!gate.isOk()) return gate;
    const Value beamId = intParam(beamIdIn, "beam_id");
    RetType r = beamPatternMgr()->getFBSBeamPattern(beamId);
    // The cast result is used without a test, so this depends on a successful read always carrying
    // a BasePattern.
    if (r.isOk() && isWebMode()) r.data = r.data.objectAs<fastbeam::BasePattern>()->serialize();
    return r;
}

// Gain entries are addressed by RF mode and beam id together, unlike angle entries, which need
// only the id. The mode is normalised through modeOf before the lookup.
RetType WavixDuo::getFastBeamGain(const Value& rfMode, const Value& beamIdIn) {
    RetType gate = checkFBSSupport();
    if (!gate.isOk()) return gate;
    const Value beamId = intParam(beamIdIn, "beam_id");
    const Value mode(fastbeam::BeamSetManager::modeOf(rfMode));
    RetType r = beamPatternMgr()->getTDBSBeamPattern(mode, beamId);
    if (r.isOk() && isWebMode()) r.data = r.data.objectAs<fastbeam::BasePattern>()->serialize();
    return r;
}

// Edits the manager's gain table; no device command is issued in this method. The arguments are
// converted before the external-control check, so a value of the wrong type raises whoever holds
// control. Both gains are stored as whole numbers.
RetType WavixDuo::setFastBeamGain(const Value& rfMode, const Value& beamIdIn, const Value& enable,
                                  const Value& comGain, const Value& eleGain) {
    RetType gate = checkFBSSupport();
    if (!gate.isOk()) return gate;
    const Value beamId = intParam(beamIdIn, "beam_id");
    const Value com = intParam(comGain, "com_gain");
    const Value ele = intParam(eleGain, "ele_gain");
    // Any value is accepted and judged by its truth: 0 switches the entry off, 2 switches it on.
    const Value on(py::truthy(enable));
    RetType g = validateNotExternalControl();
    if (!g.isOk()) return g;
    auto mgr = beamPatternMgr();
    RetType r = mgr->setTDBSBeamPattern(
        rfMode, beamId, {{"enable", on}, {"com_gain_db", com}, {"ele_gain_db", ele}});
    // The caller gets the stored entry itself.
    if (r.isOk()) r.data = mgr->getTDBSBeamPattern(rfMode, beamId).data;
    return r;
}

// Stores a direction for one beam id together with its frequency. Angles stay real numbers here,
// whereas setThetaPhiBeam takes whole degrees, and phi is stored as given, without folding. A
// refusal leaves the table as it was.
RetType WavixDuo::setFastBeamPatternThetaPhi(const Value& beamIdIn, const Value& rfFreqIn,
                                             const Value& thetaIn, const Value& phiIn) {
    RetType gate = checkFBSSupport();
    if (!gate.isOk()) return gate;
    const Value beamId = intParam(beamIdIn, "beam_id");
    const double rfFreq = realParam(rfFreqIn, "rf_freq");
    const double theta = realParam(thetaIn, "theta");
    const double phi = realParam(phiIn, "phi");
    RetType g = validateNotExternalControl();
    if (!g.isOk()) return g;
    auto refuse = [&](const std::string& msg) {
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_BF_BEAM, msg);
    };
    // Both ends of the range are allowed.
    if (rfFreq < static_cast<double>(rfFreqMin) || rfFreq > static_cast<double>(rfFreqMax))
        return refuse("Invalid RF frequency: " + py::floatRepr(rfFreq) + " kHz (valid range: " +
                      std::to_string(rfFreqMin) + "-" + std::to_string(rfFreqMax) + " kHz)");
    // The largest theta depends on phi, so the limit is worked out for each call from the same
    // azimuth and elevation window that the direct steering uses.
    const double maxTheta = maxThetaAtPhi(azMax, elMax, phi);
    if (theta < 0 || theta > maxTheta)
        return refuse("Invalid theta angle: " + py::floatRepr(theta) + " (max theta=" +
                      py::floatRepr(maxTheta) + " at phi=" + py::floatRepr(phi) + ")");
    auto angle = std::make_shared<ThetaPhiAngle>(Value(theta), Value(phi));
    return withEntry(*beamPatternMgr(), beamId,
                     {{"freq", Value(rfFreq)}, {"theta_phi_deg", Value(ObjectPtr(angle))}});
}

// Keeps the direction as azimuth and elevation under its own field name, without converting it to
// theta and phi. As in the theta/phi setter, argument conversion comes before the external-control
// check, and the caller gets the entry as read back.
RetType WavixDuo::setFastBeamPatternAzEl(const Value& beamIdIn, const Value& rfFreqIn,
                                         const Value& azimuthIn, const Value& elevationIn) {
    RetType gate = checkFBSSupport();
    if (!gate.isOk()) return gate;
    const Value beamId = intParam(beamIdIn, "beam_id");
    const double rfFreq = realParam(rfFreqIn, "rf_freq");
    const double az = realParam(azimuthIn, "azimuth");
    const double el = realParam(elevationIn, "elevation");
    RetType g = validateNotExternalControl();
    if (!g.isOk()) return g;
    auto angle = std::make_shared<AzElAngle>(Value(az), Value(el));
    return withEntry(*beamPatternMgr(), beamId,
                     {{"freq", Value(rfFreq)}, {"az_el_deg", Value(ObjectPtr(angle))}});
}

}  // namespace qrn::devices
