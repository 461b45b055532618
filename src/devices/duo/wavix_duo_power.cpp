// Converter gain, power-detector lists, the EIRP estimate and the beam readback of the
// dual-polarisation box.
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/duo/wavix_duo.h"
#include "devices/duo/wavix_duo_internal.h"
#include "devices/fastbeam/angles.h"

namespace qrn::devices {

using duo::argText;
using duo::codeText;

namespace duo {

// A member of any enum type is accepted, since only its number is looked at. Whether that number
// makes sense is left to the caller.
int64_t intArg(const Value& v, const char* what) {
    if (v.isEnum()) return v.asEnum().value;
    return pytext::toInt(v, what);
}

// A reply that is not text is first turned into its Python text, so an integer 28000000 and the
// string " 28000000 " give the same result.
int64_t intOfReply(const Value& reply) {
    const std::string text = reply.isStr() ? reply.asStr() : py::str(reply);
    // The error below quotes the text before stripping, so stray blanks in a reply stay visible in
    // the message.
    if (auto n = py::parseInt(py::strip(text))) return *n;
    raise(Error::Kind::ValueError,
          "invalid literal for int() with base 10: " + py::repr(Value(text)));
}

double floatOfReply(const std::string& text) {
    if (auto d = py::parseFloat(py::strip(text))) return *d;
    raise(Error::Kind::ValueError, "could not convert string to float: " + py::repr(Value(text)));
}

// Wraps the angles in the same record type that callers pass in for steering, so a direction read
// back can be handed to steerAngleOf or azElOf.
Value azElValue(double azimuth, double elevation) {
    return Value(
        ObjectPtr(std::make_shared<fastbeam::AzElAngle>(Value(azimuth), Value(elevation))));
}

// Only an azimuth/elevation record is accepted; a theta/phi record is not converted but ends in
// the missing-attribute error. That call must not return, because the pointer is dereferenced
// right after it.
std::pair<double, double> azElOf(const Value& v) {
    auto a = v.objectAs<fastbeam::AzElAngle>();
    if (!a) pytext::noAttribute(py::typeName(v), "azimuth");
    return {a->azimuth().asFloat(), a->elevation().asFloat()};
}

// Takes each argument twice: the converted number is what gets tested, the original value is what
// the message quotes. The polarisation is tested first, so when both are wrong only that one is
// reported. An empty result means the caller may go on.
std::optional<RetType> pathArgsRefusal(const Logger& log, const Value& polar, int64_t pol,
                                       const Value& rfMode, int64_t mode) {
    std::string msg;
    if (pol != static_cast<int64_t>(PolarizationType::POL_1) &&
        pol != static_cast<int64_t>(PolarizationType::POL_2))
        msg = "Invalid polarization value: " + argText(polar) +
              ". Valid values: POL.POL_1 (0), POL.POL_2 (1)";
    else if (mode != static_cast<int64_t>(CellRFMode::TX) &&
             mode != static_cast<int64_t>(CellRFMode::RX))
        msg = "Invalid RF mode value: " + argText(rfMode) +
              ". Valid values: CellRFMode.TX (0), CellRFMode.RX (1)";
    else
        return std::nullopt;
    log.error(msg);
    return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
}

// The flag in the result tells how to read the two numbers: true means azimuth then elevation,
// false means theta then phi. An empty result leaves the error text to the caller.
std::optional<SteerAngle> steerAngleOf(const Value& angle) {
    if (auto a = angle.objectAs<fastbeam::AzElAngle>())
        return SteerAngle{true, a->azimuth().asFloat(), a->elevation().asFloat()};
    if (auto a = angle.objectAs<fastbeam::ThetaPhiAngle>())
        return SteerAngle{false, a->theta().asFloat(), a->phi().asFloat()};
    return std::nullopt;
}

std::string typeText(const Value& v) {
    return "<class '" + py::typeName(v) + "'>";
}

// Any value outside the four synthesised polarisations gives 0 rather than an error, so a caller
// that must reject unknown polarisations has to do so itself.
int64_t synthesisOffset(int64_t polar) {
    switch (static_cast<PolarizationType>(polar)) {
        case PolarizationType::POL_H:
            return static_cast<int64_t>(PolarSynthesis::FORWARD);
        case PolarizationType::POL_V:
            return static_cast<int64_t>(PolarSynthesis::BACKWARD);
        case PolarizationType::POL_RC:
            return static_cast<int64_t>(PolarSynthesis::RIGHT_HAND_CIRCULAR);
        case PolarizationType::POL_LC:
            return static_cast<int64_t>(PolarSynthesis::LEFT_HAND_CIRCULAR);
        default:
            return 0;
    }
}

}  // namespace duo

namespace {

// Checks the number against the members of DuoTMode before the cast, so code further on can rely
// on having a real path. An enum member of another type passes if its number fits.
DuoTMode tmodeOf(const Value& v) {
    const int64_t t = v.isEnum() ? v.asEnum().value : pytext::toInt(v, "tmode");
    if (!enumInfoOf(DuoTMode{})->memberName(t))
        raise(Error::Kind::ValueError, std::to_string(t) + " is not a valid _TMode");
    return static_cast<DuoTMode>(t);
}

}  // namespace

// Checks both path arguments and the gain before anything is sent, so a refused call leaves the
// box untouched. Refusals come back as ERROR_INVALID_PARAMETER, a failed exchange as ERROR.
RetType WavixDuo::setUdGain(const Value& polar, const Value& rfMode, double gainDb) {
    const int64_t pol = duo::pyInt(polar);
    const int64_t mode = duo::pyInt(rfMode);
    if (auto r = duo::pathArgsRefusal(logger_, polar, pol, rfMode, mode)) return *r;
    auto refuse = [&](const std::string& msg) {
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
    };
    if (!(gainDb >= 0 && gainDb <= static_cast<double>(duo::kMaxUdGainDb)))  // NaN too
        return refuse("Invalid TX gain: " + py::floatRepr(gainDb) + " dB. Valid range: 0-" +
                      std::to_string(duo::kMaxUdGainDb) + " dB");
    const DuoTMode path = duo::polTRx2TMode(Value(pol), Value(mode));
    // The command counts steps down from the maximum instead of up from zero: the step count of
    // the wanted gain is subtracted from kMaxUdGainSteps. With a maximum of 60 and a gain worth 20
    // steps, 40 would be sent.
    const int64_t steps = duo::kMaxUdGainSteps - dB2Step(gainDb, "UD");
    // The parameter is the path number and the step count joined by a comma, so path 2 with 40
    // steps is sent as "2,40".
    const std::string param =
        std::to_string(static_cast<int64_t>(path)) + "," + std::to_string(steps);
    logger_.debug("Set UD gain command: %s", {Value(param)});
    RetType r = callEntry("_setUdicAtt", {Value(param)});
    if (r.isOk()) return r;
    // The code of the exchange survives only in this text; the caller sees the general ERROR.
    const std::string msg =
        "Failed to set UD gain: " + py::floatRepr(gainDb) + " dB (error: " + codeText(r.code) + ")";
    logger_.error(msg);
    return RetType::fail(RetCode::ERROR, msg);
}

RetType WavixDuo::getBficPdetList(const Value& tmode) {
    return pdetList(tmode, false);
}

RetType WavixDuo::getAntEleEirpList(const Value& tmode) {
    return pdetList(tmode, true);
}

// Shared body of the two power lists. The flag selects the command and the message texts, and also
// whether external control blocks the call: the per-element list is guarded, the detector list is
// not.
RetType WavixDuo::pdetList(const Value& tmodeIn, bool guarded) {
    if (guarded) {
        RetType g = validateNotExternalControl();
        if (!g.isOk()) return g;
    }
    // A bad tmode raises here instead of giving a failed result, and does so before any exchange
    // with the box.
    const DuoTMode tmode = tmodeOf(tmodeIn);
    const std::string path = std::to_string(static_cast<int64_t>(tmode));
    RetType r = callEntry(guarded ? "_getAntEleEirp" : "_getBficPdet", {Value(path)});
    if (!r.isOk()) {
        const std::string msg =
            std::string(guarded ? "Failed to get antenna element power detected for tmode "
                                : "Failed to get bfic power detected for tmode ") +
            path + " (error: " + codeText(r.code) + ")";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR, msg);
    }
    const std::string reply = r.data.isStr() ? r.data.asStr() : py::str(r.data);
    const std::size_t comma = reply.find(',');
    // The status decides first: a warning may come without readings.
    const std::string status = reply.substr(0, comma);
    // Only these three codes are warnings; any other first field is dropped and the readings are
    // parsed. The whole reply goes into the message, because the failed result carries no readings
    // of its own.
    if (status == "1" || status == "2" || status == "3") {
        const std::string msg =
            std::string(guarded ? "Antenna element power detect status for tmode "
                                : "Bfic power detect status for tmode ") +
            path + ": " + reply;
        logger_.warning(msg);
        const RetCode code = status == "1"   ? RetCode::WARNING_BF_PDET_LOW
                             : status == "2" ? RetCode::WARNING_BF_PDET_HIGH
                                             : RetCode::WARNING_BF_PDET_UNKNOWN;
        return RetType::fail(code, msg);
    }
    // Reached only when the status is no warning: such a reply must bring at least one reading
    // after the comma.
    if (comma == std::string::npos)
        raise(Error::Kind::ValueError, "not enough values to unpack (expected 2, got 1)");
    List values;
    std::size_t pos = comma + 1;
    while (true) {
        // Cuts at each comma; the last piece has no comma after it and runs to the end of the
        // text. One piece that is not a number raises, so a partial list is not returned.
        const std::size_t next = reply.find(',', pos);
        values.push_back(Value(duo::floatOfReply(
            reply.substr(pos, next == std::string::npos ? std::string::npos : next - pos))));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return RetType::ok(Value(std::move(values)));
}

// Asks the box for theta and phi and returns them as an azimuth/elevation record. A failed
// exchange is a result with ERROR_BF_PHASE, while a malformed reply raises.
RetType WavixDuo::getBeamAngle(const Value& polar, const Value& rfMode) {
    RetType g = validateNotExternalControl();
    if (!g.isOk()) return g;
    const DuoTMode tmode = duo::polTRx2TMode(polar, rfMode);
    RetType r = callEntry("_getBeamAngle", {Value(std::to_string(static_cast<int64_t>(tmode)))});
    if (!r.isOk()) {
        const std::string msg = "Failed to get beam angle for polar " + argText(polar) +
                                " and rf_mode " + argText(rfMode) + " (error: " + codeText(r.code) +
                                ")";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_BF_PHASE, msg);
    }
    if (!r.data.isStr()) pytext::noAttribute(py::typeName(r.data), "split");
    const std::string& reply = r.data.asStr();
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (true) {
        const std::size_t next = reply.find(',', pos);
        pieces.push_back(
            reply.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    // Exactly two fields are accepted, so the reply is split completely before counting: "30,45"
    // passes, while "30" and "30,45,0" raise with different texts.
    if (pieces.size() != 2)
        raise(Error::Kind::ValueError, pieces.size() < 2
                                           ? "not enough values to unpack (expected 2, got 1)"
                                           : "too many values to unpack (expected 2)");
    const double theta = duo::floatOfReply(pieces[0]);
    const double phi = duo::floatOfReply(pieces[1]);
    auto [az, el] = thetaPhiToAzel(theta, phi);
    // Only magnitudes are returned, so a caller can't tell left from right or up from down. The
    // scan loss in estimateEIRP doesn't need the signs, as it squares the sines and compares the
    // corner with positive angles.
    az = std::fabs(az);
    el = std::fabs(el);
    logger_.debug("Convert theta=%.2f, phi=%.2f to azimuth=%.2f, elevation=%.2f",
                  {Value(theta), Value(phi), Value(az), Value(el)});
    return RetType::ok(duo::azElValue(az, el));
}

// Adds up, in dB, the summed element power, the array gain, the scan loss and the element pattern.
// The cheap checks come first, then the mode, the LO frequency, the power list and the beam angle
// are read in turn, and a failed mode, LO or power reading ends the estimate before the next
// request.
RetType WavixDuo::estimateEIRP(const Value& polar) {
    RetType g = validateNotExternalControl();
    if (!g.isOk()) return g;
    // Tests the number without converting it: 1.0 is accepted, 0.5 is refused rather than cut to
    // 0, and text is refused even if it reads "1".
    const bool pathPolar = polar.isEnum() ? (polar.asEnum().value == 0 || polar.asEnum().value == 1)
                           : polar.isNumber() ? (polar.asFloat() == 0 || polar.asFloat() == 1)
                                              : false;
    if (!pathPolar) {
        const std::string msg = "Invalid polarization for EIRP estimation: " + argText(polar) +
                                ". Must be POL_1 or POL_2.";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
    }
    RetType mode = getRFMode();
    if (!mode.isOk()) {
        const std::string msg =
            "Failed to get RF mode for EIRP estimation (error: " + codeText(mode.code) + ")";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR, msg);
    }
    std::string modeName;
    // The mode arrives either as a dict with a "mode" entry or as an enum member; both are reduced
    // to a name so that one comparison with "TX" serves both.
    if (mode.data.isDict()) {
        const Value* m = mode.data.asDict().find(Value("mode"));
        if (!m) raise(Error::Kind::KeyError, "'mode'");
        modeName = py::str(*m);
    } else {
        modeName = std::string(*mode.data.asEnum().type->memberName(mode.data.asEnum().value));
    }
    if (modeName != "TX") {
        const std::string msg =
            "EIRP estimation is only applicable in TX mode, current mode: " + modeName;
        logger_.warning(msg);
        return RetType::fail(RetCode::ERROR_BF_STATE, msg);
    }
    RetType lo = getLoFreq();
    if (!lo.isOk()) {
        const std::string msg =
            "Failed to get LO frequency for EIRP estimation (error: " + codeText(lo.code) + ")";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_UD_FREQ, msg);
    }
    // The frequency is needed only to pick the scan-loss factor below, but a reply that is not an
    // integer raises here, before the powers are read.
    const int64_t loKHz = duo::intOfReply(lo.data);
    const DuoTMode tmode = duo::polTRx2TMode(polar, Value(CellRFMode::TX));
    RetType powers = getAntEleEirpList(Value(tmode));
    // Passed on unchanged, so the detector warnings about low or high power reach the caller with
    // their own codes.
    if (!powers.isOk()) return powers;
    double totalMw = 0;
    // Decibel values can't be added directly, so each reading is turned into milliwatts first. Two
    // elements at 10 dBm give 10 + 10 = 20 mW, which is 13.01 dBm.
    for (const Value& p : powers.data.items()) totalMw += std::pow(10.0, p.asFloat() / 10);
    // An empty list sums to 0 mW; the explicit minus infinity stands for no power and carries
    // through the sums below into the result.
    const double totalDbm =
        totalMw > 0 ? 10 * std::log10(totalMw) : -std::numeric_limits<double>::infinity();
    logger_.debug("Total RF output power from BFIC Pdet: %.3f dBm", {Value(totalDbm)});
    const double arrayGainDb = arrayGain;
    RetType angle = getBeamAngle(polar, Value(CellRFMode::TX));
    if (angle.data.isNone()) {
        const std::string msg = "Failed to get beam angle for EIRP estimation";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR, msg);
    }
    const auto [az, el] = duo::azElOf(angle.data);
    // The corner of the steering range is rated at -14 dB, and no direction past it
    // (where the formula dives to its floor) is rated worse.
    constexpr double kCornerLossDb = -14;
    double scanLossDb = kCornerLossDb;
    // Rounding lets readbacks close to the corner, such as 59.8 and 30.3, count as the corner
    // itself. There the formula has nothing left to work with: the squared sines are 0.75 and
    // 0.25, so xSq is about 0.
    if (!(std::nearbyint(az) == 60 && std::nearbyint(el) == 30)) {
        const double sa = std::sin(az * M_PI / 180), se = std::sin(el * M_PI / 180);
        const double xSq = 1 - sa * sa - se * se;
        // Past the corner xSq turns negative and its root would be NaN, so it is held at 0; the
        // next line then lifts x to 1e-12 to keep the logarithm finite.
        double x = std::sqrt(xSq > 0.0 ? xSq : 0.0);
        if (!(x > 1e-12)) x = 1e-12;
        // The factor grows with the LO frequency in kHz, and each limit belongs to the upper band:
        // exactly 27000000 gives 1.2.
        const double n = loKHz < 27000000 ? 1.1 : loKHz < 28500000 ? 1.2 : 1.3;
        // Straight ahead x is 1 and the loss 0 dB. At azimuth 60, elevation 0 and an LO of
        // 28000000, x is 0.5 and the loss 12 * log10(0.5), about -3.61 dB. Losses are negative, so
        // max() keeps the result from falling below -14.
        scanLossDb = std::max((10 * n) * std::log10(x), kCornerLossDb);
    }
    const double afDb = arrayGainDb + scanLossDb;
    logger_.debug("Array gain: %.3f dB, Scan loss: %.3f dB, Total AF: %.3f dB",
                  {Value(arrayGainDb), Value(scanLossDb), Value(afDb)});
    const double eirp = (totalDbm + afDb) + elementPattern;
    logger_.debug("Estimated EIRP: %.3f dBm", {Value(eirp)});
    return RetType::ok(Value(eirp));
}

}  // namespace qrn::devices
