// Frequency model and frequency setting of the converter.
#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/updown/udconverter.h"
#include "devices/updown/udconverter_internal.h"

namespace qrn::devices {

using namespace ud;

namespace {
// Statuses the device itself puts in its reply. setUDFreq tests both by number before it looks a
// status up among the RetCode members.
constexpr int64_t kStatusAccepted = 255;
constexpr int64_t kStatusPloCrc = 254;
}  // namespace

// Shared by the limit and the range query. The reply holds minimum and maximum in Hz,
// comma-separated, and the map receives kHz: "4000000000,8000000000" becomes min 4000000.0 and max
// 8000000.0. A failed call is handed back unchanged and leaves the map as it was; fields after the
// second are ignored.
RetType UDConverter::queryFreqMap(const char* entry, Value& map, const char* logText) {
    RetType ret = callEntry(entry);
    if (!ret.isOk()) return ret;
    if (!ret.data.isStr()) raise(Error::Kind::TypeError, std::string(entry) + " reply is not text");
    // Both numbers are read before anything is stored.
    List fields = splitInts(ret.data);
    if (fields.size() < 2) raise(Error::Kind::IndexError, "list index out of range");
    const double mn = static_cast<double>(fields[0].asInt()) / 1000;
    const double mx = static_cast<double>(fields[1].asInt()) / 1000;
    // One pair of bounds serves both kinds. Other keys of the map stay as they are, and the map
    // must already be a dict, which is why the callers ask needStructure first.
    map.asDict().set(Value("UDFreq"), minMax(Value(mn), Value(mx)));
    map.asDict().set(Value("RFFreq"), minMax(Value(mn), Value(mx)));
    logger_.debug(logText, {map});
    return RetType::ok(map);
}

RetType UDConverter::getUDFreqLimit() {
    if (auto no = needStructure("getUDFreqLimit")) return *no;
    return queryFreqMap("_getLOCapability", limitDict, "UDC freq capability range: %s");
}

RetType UDConverter::getUDFreqRange() {
    if (auto no = needStructure("getUDFreqRange")) return *no;
    return queryFreqMap("_getLORange", rangeDict, "LXM available freq range : %s");
}

// Pure arithmetic, nothing is sent. For an RF of 27000000 kHz and an IF of 3000000 kHz, LSI is
// 24000000 and HSI is 30000000.
RetType UDConverter::getInjectionLO(const Value& freqRf, const Value& freqIf) const {
    requireNumber(freqRf, "freq_rf");
    requireNumber(freqIf, "freq_if");
    double lsi, hsi;
    const auto rf = exactInt(freqRf), fi = exactInt(freqIf);
    if (rf && fi) {
        // Integers subtract exactly before the one rounding to float.
        lsi = static_cast<double>(*rf - *fi);
        hsi = static_cast<double>(*rf + *fi);
    } else {
        // Taken as soon as either value is a float or an integer too long for exactInt.
        lsi = freqRf.asFloat() - freqIf.asFloat();
        hsi = freqRf.asFloat() + freqIf.asFloat();
    }
    Dict d;
    d.set(Value("LSI"), Value(lsi));
    d.set(Value("HSI"), Value(hsi));
    return RetType::ok(Value(std::move(d)));
}

// Looks for the IF near freqUd divided by 8, 4, 2 and 1, and stops at the first hit. With freqUd
// 24000000, IF 3000000 and bandwidth 100000 the margin is 120000, and 24000000 / 8 gives the
// window 2880000 to 3120000, which holds the IF. An IF of 4000000 misses all four windows and the
// answer is false.
RetType UDConverter::getHarmonic(const Value& freqUd, const Value& freqIf,
                                 const Value& bandwidth) const {
    requireNumber(freqUd, "freq_ud");
    requireNumber(freqIf, "freq_if");
    requireNumber(bandwidth, "bandwidth");
    const double margin = bandwidth.asFloat() + 20000;
    const double ifv = freqIf.asFloat();
    for (int divisor : {8, 4, 2, 1}) {
        const double centre = freqUd.asFloat() / divisor;
        const double lo = centre - margin, hi = centre + margin;
        // Both ends of the window count as inside.
        if (lo <= ifv && ifv <= hi) {
            std::string msg = "Harmonic warning <LO:" + truncText(freqUd) +
                              ",IF:" + truncText(freqIf) + "> by IF range: (" + py::floatRepr(lo) +
                              ", " + py::floatRepr(hi) + ")";
            logger_.warning(msg);
            // The code stays OK even for a hit; the true in the data is what setUDFreq turns into
            // WARNING_HARMONIC.
            return RetType(RetCode::OK, Value(msg), Value(true));
        }
    }
    return RetType::ok(Value(false));
}

RetType UDConverter::getRecommendLO() const {
    return RetType::fail(RetCode::ERROR_METHOD_NOT_SUPPORT, "getRecommendLO is deprecated");
}

// Only freqUd reaches the device. The RF, IF and force arguments exist for derived drivers that
// replace this method.
RetType UDConverter::sendUDFreqCmd(const Value& freqUd, const Value&, const Value&, bool) {
    requireNumber(freqUd, "freq_ud");
    // No check bounds the frequency sent: one past 64 bits is refused here.
    if (freqUd.kind() == Value::Kind::BigInt) pytext::outOfRange("freq_ud", freqUd);
    // kHz becomes whole Hz with the fraction cut off, so 24000000.0009 is sent as 24000000000.
    auto hz = scaled(freqUd, false);
    if (!hz)
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER,
                             "Invalid UD frequency: " + py::repr(freqUd));
    return callEntry("_setLOFreq", {Value(digits128(*hz))});
}

// Checks the frequency equation, sends through the replaceable sendUDFreqCmd, then turns the
// device's status into a RetCode. The default RF and IF of 0 do not satisfy the equation for a
// nonzero freqUd, so a call that gives freqUd alone needs forceSend.
RetType UDConverter::setUDFreq(const Value& freqUd, const Value& freqRf, const Value& freqIf,
                               const Value& bandwidth, bool forceSend) {
    requireNumber(freqUd, "freq_ud");
    requireNumber(freqRf, "freq_rf");
    requireNumber(freqIf, "freq_if");
    requireNumber(bandwidth, "bandwidth");
    RetType note;
    // forceSend skips both the equation and the harmonic check, so a forced call cannot answer
    // WARNING_HARMONIC from the note.
    if (!forceSend) {
        // Whole Hz, so 24000000.1 + 3000000.1 meets 27000000.2 as a user means it.
        auto ud = scaled(freqUd, true), rf = scaled(freqRf, true), fi = scaled(freqIf, true);
        // RF may lie on either side of the UD frequency: with UD 24000000 and IF 3000000, both
        // 21000000 and 27000000 pass. A value that cannot be scaled fails the equation too.
        const bool holds = ud && rf && fi && (*rf == *ud - *fi || *rf == *ud + *fi);
        if (!holds) {
            logger_.error("Frequency equation error !");
            return RetType::fail(RetCode::ERROR_FREQ_EQUATION, "Frequency equation error !");
        }
        note = getHarmonic(freqUd, freqIf, bandwidth);
    }
    RetType ret = sendUDFreqCmd(freqUd, freqRf, freqIf, forceSend);
    if (!ret.isOk()) return ret;
    int64_t status;
    const bool usb = devInterface() == DevInterface::USB;
    // Over USB the return code is the status; on the other interfaces the status has to be read
    // out of the reply data.
    if (usb) {
        status = static_cast<int64_t>(ret.code);
    } else {
        // The last comma-separated field of the reply is the device's status.
        if (ret.data.isStr()) {
            const std::string& text = ret.data.asStr();
            const std::size_t comma = text.rfind(',');
            // A reply ending in ",255" gives 255, and a reply without a comma is read whole. Text
            // that is no integer leaves this method as a ValueError.
            status = intOfText(Value(comma == std::string::npos ? text : text.substr(comma + 1)));
        } else {
            status = intOfText(ret.data);
        }
    }
    if (logger_.enabled(LogLevel::Info))
        logger_.info("[" + sn() + "] Set freq to FW: " +
                     (usb ? std::string(retCodeName(ret.code)) : py::str(ret.data)));
    if (status == static_cast<int64_t>(RetCode::OK) ||
        status == static_cast<int64_t>(RetCode::WARNING) || status == kStatusAccepted) {
        // The harmonic warning is reported only once the device has accepted the frequency; a
        // device error takes precedence over it.
        if (note.data.isBool() && note.data.asBool()) {
            note.code = RetCode::WARNING_HARMONIC;
            return note;
        }
        return RetType();
    }
    if (status == kStatusPloCrc)
        return RetType::fail(RetCode::ERROR_PLO_CRC, "PLO response CRC error");
    // The number must name a RetCode member before the cast below, otherwise callers would receive
    // a code without a name.
    if (!enumInfoOf(RetCode{})->memberName(status)) {
        logger_.exception("Exception", {},
                          "ValueError: " + std::to_string(status) + " is not a valid RetCode");
        return RetType::fail(RetCode::ERROR_CMD, "exception");
    }
    return RetType(static_cast<RetCode>(status));
}

// Only UDFreq is read from the device; RFFreq and IFFreq are always reported as 0.
RetType UDConverter::getUDFreq() {
    Dict d;
    d.set(Value("UDFreq"), Value(0));
    d.set(Value("RFFreq"), Value(0));
    d.set(Value("IFFreq"), Value(0));
    RetType ret = callEntry("_queryFreq");
    if (!ret.isOk()) return ret;
    try {
        // An empty reply keeps the 0 set above. Otherwise the Hz value becomes kHz, so
        // "27000000200" reads as 27000000.2.
        if (!ret.data.isStr() || !ret.data.asStr().empty())
            d.set(Value("UDFreq"), Value(static_cast<double>(intOfText(ret.data)) / 1000));
    } catch (const Error& e) {
        logger_.exception("Exception", {}, e.message());
        return RetType::fail(RetCode::ERROR_CMD, "Exception");
    }
    return RetType::ok(Value(std::move(d)));
}

}  // namespace qrn::devices
