// Beam steering of the dual-polarisation box: the "SETBEAM" command in both firmware field
// orders, steering one or a synthesised polarisation, and the beamformer-IC configuration.
#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/duo/bfic_config.h"
#include "devices/duo/wavix_duo.h"
#include "devices/duo/wavix_duo_internal.h"

namespace qrn::devices {

using duo::argText;

namespace {

// A limit as its value reads: a whole number without a fraction.
std::string limitText(double v) {
    // The magnitude bound keeps the cast inside int64 and within the range where a double still
    // holds whole numbers exactly. So 60.0 reads "60", while 63.4, infinities and NaN take the
    // floatRepr form.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
        return std::to_string(static_cast<int64_t>(v));
    return py::floatRepr(v);
}

// Accepts an enum member or anything toInt can turn into a number. For an enum only its numeric
// value counts, not which enum it belongs to. A number without a DuoTMode member raises ValueError
// instead of returning a RetType, so callers have no result to test.
DuoTMode pathOf(const Value& v) {
    const int64_t t = v.isEnum() ? v.asEnum().value : pytext::toInt(v, "tmode");
    // Membership is tested before the cast, because static_cast would accept any number and
    // sendBeam writes the result straight into the command.
    if (!enumInfoOf(DuoTMode{})->memberName(t))
        raise(Error::Kind::ValueError, std::to_string(t) + " is not a valid _TMode");
    return static_cast<DuoTMode>(t);
}

}  // namespace

// An empty result means the angles are accepted; otherwise it holds the refusal the caller should
// return. Both limits are inclusive and symmetric around zero. The test asks for "inside" rather
// than "outside", so a NaN angle fails it and is refused.
std::optional<RetType> WavixDuo::checkAzEl(double az, double el) const {
    if (std::fabs(az) <= azMax && std::fabs(el) <= elMax) return std::nullopt;
    const std::string msg = "Invalid angles: az=" + py::floatRepr(az) +
                            ", el=" + py::floatRepr(el) + " (max az=" + limitText(azMax) +
                            ", max el=" + limitText(elMax) + ")";
    logger_.error(msg);
    return RetType::fail(RetCode::ERROR_BF_BEAM, msg);
}

// phi is both input and output: it is folded into 0..359 before anything else, because the theta
// limit depends on it and the caller goes on to send the folded value. A phi of -30 becomes 330.
// theta is not folded, so a negative theta is refused rather than turned into the opposite
// direction.
std::optional<RetType> WavixDuo::checkThetaPhi(int64_t theta, int64_t& phi) const {
    phi = py::floorMod(phi, int64_t{360});
    const double maxTheta = maxThetaAtPhi(azMax, elMax, static_cast<double>(phi));
    if (theta >= 0 && static_cast<double>(theta) <= maxTheta) return std::nullopt;
    const std::string msg = "Invalid theta angle: " + std::to_string(theta) +
                            " (max theta=" + py::floatRepr(maxTheta) +
                            " at phi=" + std::to_string(phi) + ")";
    logger_.error(msg);
    return RetType::fail(RetCode::ERROR_BF_BEAM, msg);
}

// The limit itself is accepted. The check runs in sendBeam for every steer, and also earlier in
// setBeamAngle, where a refusal must come before the converter gain is sent.
std::optional<RetType> WavixDuo::checkBfGain(double gainDb) const {
    if (gainDb <= duo::kMaxBfGainDb) return std::nullopt;  // NaN is refused too
    const std::string msg = "Invalid gain setting: " + py::floatRepr(gainDb) +
                            " dB (max dB: " + limitText(duo::kMaxBfGainDb) + ")";
    logger_.error(msg);
    return RetType::fail(RetCode::ERROR_BF_BEAM, msg);
}

// Common last step of both steering forms. It expects theta and phi already checked and phi
// folded, since only the gain is tested here. The gain is split over two stages, turned into
// attenuation and written as one comma-separated command.
RetType WavixDuo::sendBeam(DuoTMode tmode, int64_t theta, int64_t phi, double gainDb,
                           int64_t offset) {
    if (auto r = checkBfGain(gainDb)) return *r;
    const int64_t gainStep = dB2Step(gainDb, "BF");
    // The com stage is filled first and ele takes what is left, each capped at
    // kMaxBfGainStepPerIc. A request of 4 steps above that cap gives com the full cap and ele 4; a
    // request at or below the cap leaves ele at 0.
    const int64_t com = std::min(gainStep, duo::kMaxBfGainStepPerIc);
    const int64_t ele = std::min(gainStep - com, duo::kMaxBfGainStepPerIc);
    // The command carries attenuation, not gain, so each stage is subtracted from kMaxBfGainSteps.
    // A stage with no gain is sent as kMaxBfGainSteps, and more gain means a smaller number.
    const int64_t comAtt = duo::kMaxBfGainSteps - com, eleAtt = duo::kMaxBfGainSteps - ele;
    const int64_t path = static_cast<int64_t>(tmode);
    std::vector<int64_t> fields =
        fwVer_ >= Ver("1.0.0.3") ? std::vector<int64_t>{comAtt, eleAtt, theta, phi, path, offset}
                                 : std::vector<int64_t>{path, comAtt, eleAtt, theta, phi, offset};
    std::string param;
    for (std::size_t i = 0; i < fields.size(); ++i)
        param += (i ? "," : "") + std::to_string(fields[i]);
    logger_.debug("Set beam command: %s", {Value(param)});
    RetType r = callEntry("_setBeam", {Value(param)});
    if (!r.isOk())
        logger_.error(
            "Failed to set beam: theta=%d, phi=%d gain_db=%.1f (error: %d)",
            {Value(theta), Value(phi), Value(gainDb), Value(static_cast<int64_t>(r.code))});
    return r;
}

// Checks the angles and turns them into the whole degrees the command takes. theta and phi are
// written only when the result is empty; on a refusal they keep their old values. setBeamAngle
// passes false for logConversion in its advance check, so that the conversion is logged once, by
// the setAzElBeam call that follows.
std::optional<RetType> WavixDuo::azElWire(double az, double el, int64_t& theta, int64_t& phi,
                                          bool logConversion) const {
    if (auto r = checkAzEl(az, el)) return r;
    const auto [t, p] = azelToThetaPhi(az, el);
    if (logConversion)
        logger_.info("Convert azimuth=%.2f, elevation=%.2f to theta=%.2f, phi=%.2f",
                     {Value(az), Value(el), Value(t), Value(p)});
    // Rounding comes before toInt so that the nearest degree is sent instead of a truncated one.
    // In the default rounding mode, ties go to the even number: 2.5 gives 2 and 3.5 gives 4.
    theta = pytext::toInt(Value(std::nearbyint(t)), "theta");
    // Folding after rounding matters: 359.6 rounds to 360, which has to go out as 0.
    phi = py::floorMod(pytext::toInt(Value(std::nearbyint(p)), "phi"), int64_t{360});
    // The direction lies inside the window, but whole degrees can step past its edge
    // ((60, -30) rounds to theta 64 at phi 326, where the limit is 63.4): the last whole
    // degree inside it goes out, so the box never gets what a theta/phi steer may not send.
    const double maxTheta = maxThetaAtPhi(azMax, elMax, static_cast<double>(phi));
    // floor rather than rounding keeps theta at or below the limit. Only theta is pulled in; phi
    // stays as rounded, and the limit was taken at that rounded phi.
    if (static_cast<double>(theta) > maxTheta) theta = static_cast<int64_t>(std::floor(maxTheta));
    return std::nullopt;
}

// The path is resolved before the angles are looked at, so an invalid tmode raises even when the
// direction would be refused as well. A missing offset is sent as 0.
RetType WavixDuo::setAzElBeam(const Value& tmodeIn, double azimuth, double elevation, double gainDb,
                              std::optional<int64_t> offset) {
    const DuoTMode tmode = pathOf(tmodeIn);
    int64_t theta = 0, phi = 0;
    if (auto r = azElWire(azimuth, elevation, theta, phi, true)) return *r;
    return sendBeam(tmode, theta, phi, gainDb, offset.value_or(0));
}

// phi is a local copy that checkThetaPhi folds in place, so sendBeam receives the folded value.
// Calling sendBeam without that check would put an unfolded phi on the wire.
RetType WavixDuo::setThetaPhiBeam(const Value& tmodeIn, int64_t theta, int64_t phi, double gainDb,
                                  std::optional<int64_t> offset) {
    const DuoTMode tmode = pathOf(tmodeIn);
    if (auto r = checkThetaPhi(theta, phi)) return *r;
    return sendBeam(tmode, theta, phi, gainDb, offset.value_or(0));
}

// Steers one polarisation with one beam command, or a synthesised one with a beam command for each
// of the two paths. The requested gain is a total, shared between the converter and the
// beamformer. All argument checks come first, then the converter gain, then the beam.
RetType WavixDuo::setBeamAngle(const Value& polar, const Value& rfMode, const Value& angleIn,
                               double gainDb) {
    RetType g = validateNotExternalControl();
    if (!g.isOk()) return g;
    const std::optional<duo::SteerAngle> angle = duo::steerAngleOf(angleIn);
    if (!angle) {
        const std::string msg = "Invalid angle type: " + duo::typeText(angleIn) +
                                ". Must be AzElAngle or ThetaPhiAngle.";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
    }
    const int64_t pol = duo::intArg(polar, "polar");
    const int64_t mode = duo::intArg(rfMode, "rf_mode");
    auto refuse = [&](const std::string& msg) {
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
    };
    if (!enumInfoOf(PolarizationType{})->memberName(pol))
        return refuse("Invalid polarization value: " + argText(polar) +
                      ". Valid values: POL.POL_1 (0), POL.POL_2 (1), POL.POL_H (2), POL.POL_V "
                      "(3), POL.POL_RC (4), POL.POL_LC (5)");
    // Compares with TX and RX directly instead of asking for enum membership, so any other
    // CellRFMode value is refused here.
    if (mode != static_cast<int64_t>(CellRFMode::TX) &&
        mode != static_cast<int64_t>(CellRFMode::RX))
        return refuse("Invalid RF mode value: " + argText(rfMode) +
                      ". Valid values: CellRFMode.TX (0), CellRFMode.RX (1)");
    const double maxTotal = static_cast<double>(duo::kMaxUdGainDb) + duo::kMaxBfGainDb;
    if (!(gainDb >= 0 && gainDb <= maxTotal))  // written so that NaN is refused
        return refuse("Invalid gain setting: " + py::floatRepr(gainDb) + " dB. Valid range: 0-" +
                      limitText(maxTotal) + " dB");
    const double udMax = static_cast<double>(duo::kMaxUdGainDb);
    // The converter takes the gain first, up to kMaxUdGainDb, and only the excess goes to the
    // beamformer. A request 5 dB above kMaxUdGainDb gives the converter its maximum and the beam 5
    // dB; anything at or below it leaves the beam at 0 dB.
    const double udGain = gainDb > udMax ? udMax : gainDb;
    const double bfGain = gainDb > udMax ? gainDb - udMax : 0.0;

    // The beam's own checks run before any converter gain is sent, so a refused steer
    // leaves the box untouched.
    int64_t theta = 0, phi = 0;
    // For azimuth and elevation this is only a trial run: setAzElBeam converts again from the
    // original angles, and theta and phi are not used further. For theta and phi the whole numbers
    // made here, with phi folded, are the ones the beam lambda passes on.
    if (angle->azEl) {
        if (auto r = azElWire(angle->first, angle->second, theta, phi, false)) return *r;
    } else {
        theta = pytext::toInt(Value(angle->first), "theta");
        phi = pytext::toInt(Value(angle->second), "phi");
        if (auto r = checkThetaPhi(theta, phi)) return *r;
    }
    if (auto r = checkBfGain(bfGain)) return *r;

    auto beam = [&](DuoTMode tmode, int64_t offset) {
        return angle->azEl ? setAzElBeam(Value(tmode), angle->first, angle->second, bfGain, offset)
                           : setThetaPhiBeam(Value(tmode), theta, phi, bfGain, offset);
    };
    // Relies on POL_1 and POL_2 being the two lowest values, 0 and 1. Since pol has passed the
    // membership test, everything above them is a synthesised polarisation. Here pol also serves
    // directly as the index of the converter path.
    const bool single = pol <= static_cast<int64_t>(PolarizationType::POL_2);
    if (single) {
        RetType u = setUdGain(Value(pol), Value(mode), udGain);
        if (!u.isOk()) return u;
        return beam(duo::polTRx2TMode(Value(pol), Value(mode)), 0);
    }
    // Both converter paths get the same gain before either beam is sent. A failure on the first
    // path ends the call before the second is touched.
    for (int64_t p : {int64_t{0}, int64_t{1}}) {
        RetType u = setUdGain(Value(p), Value(mode), udGain);
        if (!u.isOk()) return u;
    }
    RetType first = beam(duo::polTRx2TMode(Value(0), Value(mode)), 0);
    // The second beam goes out only once the first is accepted. The first carries offset 0 and the
    // second the offset for the requested polarisation, so the offset acts as the difference
    // between the two.
    if (!first.isOk()) return first;
    return beam(duo::polTRx2TMode(Value(1), Value(mode)), duo::synthesisOffset(pol));
}

RetType WavixDuo::setAllBficEnable(const Value& polar, const Value& rfMode, bool enable) {
    RetType g = validateNotExternalControl();
    if (!g.isOk()) return g;
    const int64_t pol = duo::pyInt(polar);
    const int64_t mode = duo::pyInt(rfMode);
    // Must precede polTRx2TMode, which gets only the plain integers. The original values are
    // handed over next to the integers.
    if (auto r = duo::pathArgsRefusal(logger_, polar, pol, rfMode, mode)) return *r;
    logger_.debug("Set all BFIC beams enable: polar=%s, rf_mode=%s, enable=%s",
                  {Value(argText(polar)), Value(argText(rfMode)), Value(enable)});
    const DuoTMode path = duo::polTRx2TMode(Value(pol), Value(mode));
    const std::string param =
        std::to_string(static_cast<int64_t>(path)) + "," + (enable ? "1" : "0");
    RetType r = callEntry("_setAllBficEnable", {Value(param)});
    if (!r.isOk())
        logger_.error("Failed to set all BFIC beams enable: %s (error: %d)",
                      {Value(enable), Value(static_cast<int64_t>(r.code))});
    return r;
}

}  // namespace qrn::devices

namespace qrn::devices {

namespace {

// The order of this table is the order of the commands: setBficConfig sends the tx entries before
// the rx entries.
const std::pair<const char*, CellRFMode> kRfModeMap[] = {{"tx", CellRFMode::TX},
                                                         {"rx", CellRFMode::RX}};

// An IC identifier goes into the command as written: an int from 0, or decimal digits.
std::optional<std::string> icText(const Value& id) {
    if (id.isInt() && id.asInt() >= 0) return std::to_string(id.asInt());
    // The empty test is needed because find_first_not_of finds nothing in an empty string and
    // would let it pass. Allowing digits only keeps commas out of the comma-separated command.
    // Leading zeros stay: "007" goes out as "007".
    if (id.isStr() && !id.asStr().empty() &&
        id.asStr().find_first_not_of("0123456789") == std::string::npos)
        return id.asStr();
    return std::nullopt;
}

// asDict is reached only with a dict, which relies on noAttribute raising and not returning.
const Dict& dictOf(const Value& v, const char* what) {
    if (!v.isDict()) pytext::noAttribute(py::typeName(v), what);
    return v.asDict();
}

// The plain-map form as records; TypeError for a shape the records do not take.
std::shared_ptr<BficConfig> configOfMap(const Dict& config) {
    // Rebuilds the nested map level by level: mode name, polarisation, IC, then the fields of one
    // IC. Mode names and field names become keyword arguments and must therefore be strings.
    // Polarisation and IC keys are copied unchecked; setBficConfig judges them afterwards, the
    // same way as for a config passed as a record.
    Kwargs modes;
    for (const auto& [mode, pols] : config) {
        if (!mode.isStr()) raise(Error::Kind::TypeError, "keywords must be strings");
        Dict polOut;
        for (const auto& [pol, ics] : dictOf(pols, "items")) {
            Dict icOut;
            for (const auto& [ic, fields] : dictOf(ics, "items")) {
                if (!fields.isDict())
                    raise(Error::Kind::TypeError,
                          "argument after ** must be a mapping, not " + py::typeName(fields));
                Kwargs kw;
                for (const auto& [k, v] : fields.asDict()) {
                    if (!k.isStr()) raise(Error::Kind::TypeError, "keywords must be strings");
                    kw.emplace_back(k.asStr(), v);
                }
                icOut.set(ic, Value(ObjectPtr(BficIcConfig::fromFields({}, kw))));
            }
            polOut.set(pol, Value(std::move(icOut)));
        }
        modes.emplace_back(mode.asStr(), Value(std::move(polOut)));
    }
    return BficConfig::fromFields({}, modes);
}

}  // namespace

// Takes a BficConfig or the equivalent nested dict and sends one command for each IC entry. The
// first failing command ends the run, and ICs already sent keep their new settings.
RetType WavixDuo::setBficConfig(const Value& configIn) {
    RetType g = validateNotExternalControl();
    if (!g.isOk()) return g;
    auto refuse = [&](const std::string& msg) {
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
    };
    std::shared_ptr<BficConfig> config;
    if (configIn.isDict()) {
        try {
            config = configOfMap(configIn.asDict());
        } catch (const Error& e) {
            // Only a TypeError, meaning a map of the wrong shape, becomes a refusal. Errors of
            // other kinds pass through to the caller.
            if (e.kind() != Error::Kind::TypeError) throw;
            return refuse(std::string("Invalid config format: ") + e.message());
        }
    } else {
        config = configIn.objectAs<BficConfig>();
        if (!config) pytext::wrongType("config", "a BFICConfig or a dict", configIn);
    }
    logger_.debug("Set BFIC config: %s", {Value(config->repr())});

    // Identifiers go onto the wire: all are checked before the first command.
    for (const Value* member : {&config->tx, &config->rx})
        for (const auto& [pol, ics] : dictOf(*member, "items"))
            for (const auto& [ic, cfg] : dictOf(ics, "items"))
                if (!icText(ic))
                    return refuse("Invalid IC identifier: " + py::repr(ic) +
                                  ". Must be an integer from 0 or a text of decimal digits");

    // Holds the reply to the latest command. With no IC entries under tx or rx nothing is sent,
    // and this default-constructed result is returned.
    RetType pending;
    for (const auto& [modeName, mode] : kRfModeMap) {
        const Value& member = std::string(modeName) == "tx" ? config->tx : config->rx;
        for (const auto& [pol, ics] : dictOf(member, "items")) {
            const bool known = pol.isStr() && (pol.asStr() == "pol_1" || pol.asStr() == "pol_2");
            if (!known)
                return refuse("Unknown polarization key: " + py::repr(pol) +
                              ". Valid keys: ['pol_1', 'pol_2']");
            const int64_t polValue = pol.asStr() == "pol_1" ? 0 : 1;
            const DuoTMode path = duo::polTRx2TMode(Value(polValue), Value(mode));
            for (const auto& [ic, cfgValue] : dictOf(ics, "items")) {
                auto cfg = cfgValue.objectAs<BficIcConfig>();
                if (!cfg) pytext::noAttribute(py::typeName(cfgValue), "enable");
                // Dereferencing without a test holds because the loop above has put every
                // identifier of both modes through icText. Dropping that loop would make this
                // undefined for a bad identifier.
                const std::string id = *icText(ic);
                const std::vector<Value>& enable = cfg->enable.items();
                const std::vector<Value>& ele = cfg->eleGainDb.items();
                const std::vector<Value>& phase = cfg->phaseDeg.items();
                // The three lists are parallel, one entry per channel, and the command does not
                // state their length. Unequal lists would shift all later fields, so they are
                // refused, as are empty ones.
                if (enable.empty() || enable.size() != ele.size() || ele.size() != phase.size())
                    return refuse("Invalid config for IC " + id +
                                  ": enable, ele_gain_db and phase_deg need one entry per "
                                  "channel each");
                auto gainOf = [&](const Value& v) { return pytext::toReal(v, "gain"); };
                // The com gain goes in first and the ele gains follow in channel order. The
                // command uses the same order, so one loop can write them all.
                std::vector<double> gains{gainOf(cfg->comGainDb)};
                for (const Value& v : ele) gains.push_back(gainOf(v));
                for (double gdb : gains)
                    if (!(std::isfinite(gdb) && gdb >= 0))
                        return refuse("Invalid config for IC " + id + ": gain " +
                                      py::floatRepr(gdb) + " dB is not a gain from 0 dB");
                // The layout is path, IC, one enable flag per channel, the com attenuation, then
                // one ele attenuation and one phase per channel. For 4 channels that makes 2 + 4 +
                // 1 + 4 + 4 = 15 fields.
                std::string param = std::to_string(static_cast<int64_t>(path)) + "," + id;
                // An enabled channel is written as 0 and a disabled one as 1, the reverse of the
                // flag in setAllBficEnable.
                for (const Value& e : enable) param += py::truthy(e) ? ",0" : ",1";
                // As in sendBeam, gain is sent as attenuation. A gain above the cap of one stage
                // is lowered to that cap without a refusal.
                for (double gdb : gains)
                    param += "," +
                             std::to_string(duo::kMaxBfGainSteps -
                                            std::min(dB2Step(gdb, "BF"), duo::kMaxBfGainStepPerIc));
                // floorMod rather than % because a negative phase has to land in range too: step
                // -1 becomes 63, and step 64 becomes 0.
                for (const Value& p : phase) {
                    // One turn is 64 steps: the box takes 0..63.
                    param += "," + std::to_string(py::floorMod(deg2Step(pytext::toReal(p, "phase")),
                                                               int64_t{64}));
                }
                logger_.debug("Set BFIC config IC %s: %s", {Value(id), Value(param)});
                pending = callEntry("_setBficConfig", {Value(param)});
                if (!pending.isOk()) {
                    logger_.error("Failed to set BFIC config IC %s (error: %d)",
                                  {Value(id), Value(static_cast<int64_t>(pending.code))});
                    return pending;
                }
            }
        }
    }
    return pending;
}

}  // namespace qrn::devices
