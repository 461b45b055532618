/*
 * Turns a manager's beam tables into comma-separated store parameters and sends them to a device.
 * Building visits the beams in order, reduces their values to whole numbers and joins each even
 * beam with the odd one after it into one string. The finished strings wait in a plan, angles
 * apart from gains. Sending walks the plan inside the storage bracket, angles first, and gains
 * follow only if every angle store succeeded.
 */
#include "devices/fastbeam/sync.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/fastbeam/limits.h"
#include "devices/fastbeam/sequencer.h"

namespace qrn::devices::fastbeam {

namespace {

double number(const Value& v, const char* what) {
    return pytext::toReal(v, what);
}

// int() of a real number: truncated toward zero; the device takes 64-bit fields.
int64_t truncated(double d, const char* what) {
    if (std::isnan(d) || std::isinf(d))
        raise(Error::Kind::ValueError,
              std::string(what) + " has no integer form: " + py::floatRepr(d));
    // The limit sits just below 2^63 (about 9.223e18), so the cast below cannot overflow.
    if (std::fabs(d) >= 9.2e18) pytext::outOfRange(what, Value(d));
    return static_cast<int64_t>(std::trunc(d));
}

// The comma comes first, so a run of appended fields can be joined directly behind a header such
// as "1,0,1".
void append(std::string& out, int64_t v) {
    out += ',';
    out += std::to_string(v);
}

// With 8 beams, pair 0 gets START, pairs 1 and 2 get OTHER, and pair 3, whose odd beam is 7, gets
// END.
StartEnd marker(int64_t pair, int64_t oddBeam, int64_t count) {
    if (pair == 0) return StartEnd::START;
    if (oddBeam == count - 1) return StartEnd::END;
    return StartEnd::OTHER;
}

// Frequency (Hz), theta, phi of one angle entry, phi in 0..359 as a theta/phi steer sends
// it.
void encodeBeam(const WavixDuoFBSPattern& e, std::string& out) {
    const Value& f = e.freq();
    // An integer frequency is multiplied as an integer and stays exact; other numbers go through
    // double and lose any fraction of a hertz.
    int64_t hz = f.isInt() ? f.asInt() * 1000 : truncated(number(f, "freq") * 1000.0, "freq");
    std::pair<int64_t, int64_t> wire;
    if (e.mode() == BeamMode::THETA_PHI) {
        if (!e.thetaPhi())
            raise(Error::Kind::TypeError,
                  "FBS beam " + py::str(e.configId()) + " is THETA_PHI without theta_phi_deg");
        // Phi is truncated before it is wrapped: -10.5 becomes -10 and then 350, and -0.5 becomes
        // 0, where wrapping first would give 359.
        wire = {truncated(number(e.thetaPhi()->theta(), "theta"), "theta"),
                py::floorMod(truncated(number(e.thetaPhi()->phi(), "phi"), "phi"), int64_t{360})};
    } else {
        if (!e.azEl())
            raise(Error::Kind::TypeError,
                  "FBS beam " + py::str(e.configId()) + " is AZ_EL without az_el_deg");
        wire = azElWire(number(e.azEl()->azimuth(), "azimuth"),
                        number(e.azEl()->elevation(), "elevation"));
    }
    append(out, hz);
    append(out, wire.first);
    append(out, wire.second);
}

// A gain 3 dB below r.max gives 6 steps, unless r.min is larger than 3. Once r.max - gain falls
// below r.min, r.min is sent instead.
int64_t attenuationSteps(const Value& gain, const char* what) {
    const auto r = limits::kRestrictedComEleGainDb;
    double a =
        std::max(static_cast<double>(r.max) - number(gain, what), static_cast<double>(r.min));
    return py::roundInt(a * 2);
}

void encodeGain(const WavixDuoTDBSPattern& e, std::string& out) {
    append(out, py::truthy(e.enable()) ? 1 : 0);
    append(out, attenuationSteps(e.comGainDb(), "com_gain_db"));
    append(out, attenuationSteps(e.eleGainDb(), "ele_gain_db"));
}

}  // namespace

std::pair<int64_t, int64_t> azElWire(double az, double el) {
    const auto [theta, phi] = Device::azelToThetaPhi(az, el);
    int64_t wireTheta = truncated(theta, "theta");
    const int64_t wirePhi = py::floorMod(truncated(phi, "phi"), int64_t{360});
    // The window is looked up at the wrapped whole-degree phi, the one that is stored, not at the
    // exact direction. If it allows 59.7, a theta of 60 becomes 59 and a theta of 59 stays. A
    // negative answer leaves theta unchanged.
    const double maxTheta =
        Device::maxThetaAtPhi(static_cast<double>(limits::kAzMaxDeg),
                              static_cast<double>(limits::kElMaxDeg), static_cast<double>(wirePhi));
    if (static_cast<double>(wireTheta) > maxTheta && maxTheta >= 0)
        wireTheta = static_cast<int64_t>(std::floor(maxTheta));
    return {wireTheta, wirePhi};
}

StorePlan buildStorePlan(BeamSetManager& mgr, int64_t slot) {
    StorePlan plan;
    const int64_t nFbs = mgr.maxFbsBeamCnt();
    std::string pending;
    for (int64_t b = 0; b < nFbs; ++b) {
        encodeBeam(*mgr.fbsEntry(b), pending);
        if (b % 2 == 0) continue;
        const int64_t k = b / 2;
        std::string p = std::to_string(slot);
        append(p, k);
        append(p, static_cast<int64_t>(marker(k, b, nFbs)));
        // With slot 1, the first pair reads "1,0,1" followed by frequency, theta and phi of beam
        // 0, then the same three of beam 1.
        plan.fbs.push_back(p + pending);
        pending.clear();
    }
    const int64_t nTdbs = mgr.maxTdbsBeamCnt();
    for (RFMode mode : mgr.modeList()) {
        pending.clear();
        for (int64_t b = 0; b < nTdbs; ++b) {
            encodeGain(*mgr.tdbsEntry(mode, b), pending);
            if (b % 2 == 0) continue;
            const int64_t k = b / 2;
            std::string p = std::to_string(slot);
            append(p, static_cast<int64_t>(mode) + 1);
            append(p, k);
            // The beam count restarts for each mode, so each mode has its own run of markers
            // beginning with START.
            append(p, static_cast<int64_t>(marker(k, b, nTdbs)));
            plan.tdbs.push_back(p + pending);
            pending.clear();
        }
    }
    return plan;
}

RetType sendStores(Device& dev, const char* entry, const std::vector<std::string>& params) {
    for (const std::string& p : params) {
        RetType r = dev.callEntry(entry, {Value(p)});
        if (!r.isOk()) return r;
    }
    return RetType();
}

RetType sendStorePlan(Device& dev, const StorePlan& plan) {
    RetType result;
    // A failed store ends the work without throwing, so the bracket still closes and applies
    // before that result is returned.
    auto failed = storageBracket(dev, [&] {
        result = sendStores(dev, "_setBeamPatternStoreFBS", plan.fbs);
        if (result.isOk()) result = sendStores(dev, "_setBeamPatternStoreTDBS", plan.tdbs);
    });
    return failed ? *failed : result;
}

}  // namespace qrn::devices::fastbeam
