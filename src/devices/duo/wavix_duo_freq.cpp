// LO and RF frequency, the harmonic advice, the RF mode, the reference source and the
// system status of the dual-polarisation box.
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/duo/wavix_duo.h"
#include "devices/duo/wavix_duo_internal.h"
#include "devices/wavix/wavix.h"

namespace qrn::devices {

using duo::codeText;

namespace {

// Web mode answers are maps with a single entry, here from a fixed key to the name of the enum
// member.
Value webMap(const char* key, std::string_view name) {
    Dict d;
    d.set(Value(key), Value(name));
    return Value(std::move(d));
}

}  // namespace

// ---- frequencies ------------------------------------------------------------------------

RetType WavixDuo::getSysStatus() {
    RetType r = callEntry("_getSysStatus");
    if (!r.isOk()) return r;
    // The reply is turned into a number and then looked up by name. A number without a name is
    // reported as an error and not mapped to a state.
    const int64_t status = duo::intOfReply(r.data);
    const auto name = enumInfoOf(DuoSysStatus{})->memberName(status);
    if (!name) {
        const std::string msg = "Unknown system status value: " + std::to_string(status);
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR, msg);
    }
    // Outside web mode the status shrinks to two states: SYS_NORMAL gives NORMAL and every other
    // known status gives SYS_ERROR. Web mode keeps the exact name.
    Value result = isWebMode() ? webMap("status", *name)
                               : Value(*name == "SYS_NORMAL" ? DutSystemState::NORMAL
                                                             : DutSystemState::SYS_ERROR);
    logger_.debug("System status: %s", {result});
    return RetType::ok(result);
}

// The limits are members of the device, so the accepted range follows whatever they hold at the
// time of the call.
RetType WavixDuo::setLoFreq(int64_t loFreq) {
    return duo::setFreq(*this, loFreq, loFreqMin, loFreqMax, "_setLoFreq",
                        "Failed to set lo frequency: %d (error: %d)");
}

RetType WavixDuo::setRFFreq(int64_t rfFreq) {
    return duo::setFreq(*this, rfFreq, rfFreqMin, rfFreqMax, "_setRFFreq",
                        "Failed to set RF frequency: %d (error: %d)");
}

// Shared by the LO and RF setters, which differ only in limits, command entry and failure text.
// Both limits are inclusive, and an out-of-range value is refused before any command. failFmt must
// take two integers, the frequency first and the error code second.
RetType duo::setFreq(WavixDuo& d, int64_t freq, int64_t lo, int64_t hi, const char* entry,
                     const char* failFmt) {
    if (freq < lo || freq > hi) {
        const std::string msg = "Invalid frequency: " + std::to_string(freq) + " (" +
                                std::to_string(lo) + " - " + std::to_string(hi) + ")";
        d.logger().error(msg);
        return RetType::fail(RetCode::ERROR_UD_FREQ, msg);
    }
    RetType r = d.callEntry(entry, {Value(std::to_string(freq))});
    if (!r.isOk()) d.logger().error(failFmt, {Value(freq), Value(static_cast<int64_t>(r.code))});
    return r;
}

// The reply is passed on as it came, without conversion to a number or a range check.
RetType WavixDuo::getLoFreq() {
    RetType r = callEntry("_getLoFreq");
    if (r.isOk()) logger_.debug("Get lo frequency: %s kHz", {r.data});
    return r;
}

RetType WavixDuo::getRFFreq() {
    RetType r = callEntry("_getRFFreq");
    if (r.isOk()) logger_.debug("Get RF frequency: %s kHz", {r.data});
    return r;
}

// Answers from the stored limits without asking the device. Each entry is a (min, max) pair; the
// RF and LO pairs are the same limits that setRFFreq and setLoFreq enforce.
RetType WavixDuo::getUdRange() const {
    Dict d;
    d.set(Value("RF"), Value::tuple({Value(rfFreqMin), Value(rfFreqMax)}));
    d.set(Value("IF"), Value::tuple({Value(ifFreqMin), Value(ifFreqMax)}));
    d.set(Value("LO"), Value::tuple({Value(loFreqMin), Value(loFreqMax)}));
    return RetType::ok(Value(std::move(d)));
}

RetType WavixDuo::getLoStatus() {
    RetType r = callEntry("_getLoStatus");
    if (!r.isOk()) return r;
    const int64_t status = duo::intOfReply(r.data);
    const auto name = enumInfoOf(DuoLoStatus{})->memberName(status);
    if (!name) {
        const std::string msg = "Unknown LO status value: " + std::to_string(status);
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR, msg);
    }
    Value result;
    if (isWebMode()) {
        result = webMap("status", *name);
        logger_.debug("LO status: %s", {result});
    } else {
        // Only LO_LOCKED counts as locked; any other known status is reported as UNLOCK. Unknown
        // numbers have already been refused above.
        result = Value(*name == "LO_LOCKED" ? UDPlo::LOCK : UDPlo::UNLOCK);
        logger_.debug("LO status: %s", {Value(*name)});
    }
    return RetType::ok(result);
}

// Warns when the IF lies close to the LO divided by 8, 4, 2 or 1, where close means within the
// bandwidth plus 20000. For an LO of 24000000, an IF of 3100000 and a bandwidth of 100000, the
// first band is 3000000 ± 120000, so the IF falls inside it. No command is sent and nothing is
// blocked.
RetType WavixDuo::checkHarmonic(int64_t loFreq, int64_t ifFreq, int64_t bandwidth) const {
    // The exact sum, rounded once as the host's int-to-float does; no overflow near the top.
    const double range = static_cast<double>(static_cast<__int128>(bandwidth) + 20000);
    // All bands first, then the first match in divisor order.
    std::pair<double, double> bands[4];
    const double divisors[4] = {8, 4, 2, 1};
    for (int i = 0; i < 4; ++i) {
        const double centre = static_cast<double>(loFreq) / divisors[i];
        bands[i] = {centre - range, centre + range};
    }
    const double f = static_cast<double>(ifFreq);
    // Bands can overlap when the bandwidth is large. The first hit wins, so the warning names the
    // band of the largest matching divisor. Both edges count as inside.
    for (const auto& [low, high] : bands) {
        if (low <= f && f <= high) {
            const std::string msg = "Harmonic warning <LO:" + std::to_string(loFreq) +
                                    ",IF:" + std::to_string(ifFreq) + "> by IF range: (" +
                                    py::floatRepr(low) + ", " + py::floatRepr(high) + ")";
            logger_.warning(msg);
            // The code stays OK because this is advice and not a failure. Callers have to read the
            // data, true for a hit and false otherwise, to learn the outcome.
            return RetType(RetCode::OK, Value(msg), Value(true));
        }
    }
    return RetType::ok(Value(false));
}

// ---- reference and system ---------------------------------------------------------------

RetType WavixDuo::setRefSource(const Value& sourceIn) {
    const int64_t source = duo::intArg(sourceIn, "source");
    // Checked here so that an unknown source is refused without a command being sent.
    if (!enumInfoOf(DuoRefSource{})->memberName(source)) {
        const std::string msg = "Invalid reference source value: " + std::to_string(source) +
                                ". Valid values: [0, 1, 2]";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
    }
    RetType r = callEntry("_setRefSource", {Value(std::to_string(source))});
    if (!r.isOk())
        logger_.error("Failed to set reference source: %s (error: %d)",
                      {Value(source), Value(static_cast<int64_t>(r.code))});
    return r;
}

// Combines two queries, the selected source and the lock status, into one map. If either fails the
// caller gets ERROR_UD_STATE, and the device's own code survives only in the message text. Neither
// reply is interpreted until both have arrived.
RetType WavixDuo::getRefSource() {
    RetType src = callEntry("_getRefSource");
    if (!src.isOk()) {
        const std::string msg =
            "Failed to get reference source (error: " + codeText(src.code) + ")";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_UD_STATE, msg);
    }
    RetType lock = callEntry("_getRefStatus");
    if (!lock.isOk()) {
        const std::string msg =
            "Failed to get reference lock status (error: " + codeText(lock.code) + ")";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_UD_STATE, msg);
    }
    const int64_t source = duo::intOfReply(src.data);
    const auto sourceName = enumInfoOf(DuoRefSource{})->memberName(source);
    // An unknown source raises ValueError, whereas an unknown lock status further down comes back
    // as a failed RetType. Callers need to handle both.
    if (!sourceName)
        raise(Error::Kind::ValueError, std::to_string(source) + " is not a valid _REF_SOURCE");
    logger_.debug("Get reference source: %s", {Value(*sourceName)});
    const int64_t status = duo::intOfReply(lock.data);
    // Only the values the box documents: any other is no lock state at all.
    if (!enumInfoOf(DuoRefStatus{})->memberName(status)) {
        const std::string msg = "Unknown reference lock status value: " + std::to_string(status);
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_UD_STATE, msg);
    }
    // By now the status is known to be a named one, so everything other than REF_UNLOCKED can be
    // reported as REF_LOCKED.
    const char* statusText =
        status == static_cast<int64_t>(DuoRefStatus::REF_UNLOCKED) ? "REF_UNLOCKED" : "REF_LOCKED";
    logger_.debug("Get reference lock status: %s", {Value(statusText)});
    Dict d;
    d.set(Value("source"), Value(*sourceName));
    d.set(Value("status"), Value(statusText));
    return RetType::ok(Value(std::move(d)));
}

// ---- RF mode ----------------------------------------------------------------------------

RetType WavixDuo::setRFMode(const Value& modeIn) {
    // The caller's number belongs to CellRFMode, but the command takes an ICMode number. The two
    // enums are joined by member name, so the same mode may have different numbers in each.
    const int64_t mode = duo::intArg(modeIn, "rf_mode");
    const EnumInfo* cell = enumInfoOf(CellRFMode{});
    const auto name = cell->memberName(mode);
    if (!name) {
        const std::string msg = "Invalid RF mode value: " + std::to_string(mode) + ".";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
    }
    const auto ic = enumInfoOf(ICMode{})->valueOf(*name);
    // A mode that exists in CellRFMode but has no namesake in ICMode raises KeyError, and no
    // command is sent.
    if (!ic) raise(Error::Kind::KeyError, py::repr(Value(*name)));
    RetType r = callEntry("_setTRx", {Value(std::to_string(*ic))});
    if (!r.isOk())
        logger_.error("Failed to set RF mode: %s (error: %d)",
                      {Value(*name), Value(static_cast<int64_t>(r.code))});
    return r;
}

// Reverses the translation in setRFMode: the device's ICMode number is turned into a name, and the
// name into a CellRFMode member.
RetType WavixDuo::getRFMode() {
    RetType r = callEntry("_getTRx");
    if (!r.isOk()) return r;
    const std::string reply = r.data.isStr() ? r.data.asStr() : py::str(r.data);
    std::optional<std::string> name;
    // The name is set only if the reply parses as an integer, that integer is an ICMode member,
    // and its name also exists in CellRFMode. Failing any of the three leaves it empty and leads
    // to the same error, which quotes the raw reply.
    if (auto v = py::parseInt(py::strip(reply)))
        if (auto ic = enumInfoOf(ICMode{})->memberName(*v))
            if (enumInfoOf(CellRFMode{})->valueOf(*ic)) name = std::string(*ic);
    if (!name) {
        const std::string msg = "Unknown RF mode value from device: " + reply;
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_BF_STATE, msg);
    }
    if (isWebMode()) return RetType::ok(webMap("mode", *name));
    const EnumInfo* cell = enumInfoOf(CellRFMode{});
    // The lookup can be dereferenced directly, because name was accepted above only after the same
    // lookup in CellRFMode succeeded.
    return RetType::ok(Value(EnumMember{cell, *cell->valueOf(*name)}));
}

}  // namespace qrn::devices
