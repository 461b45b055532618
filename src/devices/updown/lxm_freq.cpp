// Converter module: capability and available range, current frequency, frequency setting.
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/value_access.h"
#include "devices/updown/lxm.h"
#include "devices/updown/lxm_internal.h"
#include "devices/updown/udconverter_internal.h"

namespace qrn::devices {

using namespace lxm;

namespace {

// Same order as requested[] in sendUDFreqCmd. UDFreq must stay first, because a forced send checks
// only the first entry.
constexpr const char* kKinds[] = {"UDFreq", "RFFreq", "IFFreq"};

// int(v) in decimal, as the range message writes it.
std::string valueText(const Value& v) {
    return isBigInt(v) ? v.asBigInt().digits : ud::truncText(v);
}

// a <= b for numbers as Python compares them; a value of another kind is a TypeError.
bool lessEq(const Value& a, const Value& b) {
    // Two non-floats are compared as 64-bit integers; one float on either side turns both into
    // doubles, which hold every integer up to 2^53 exactly, far above the four-byte limit.
    if (!a.isNumber() || !b.isNumber())
        raise(Error::Kind::TypeError, "'<=' not supported between instances of '" +
                                          py::typeName(a) + "' and '" + py::typeName(b) + "'");
    if (!a.isFloat() && !b.isFloat()) return a.asInt() <= b.asInt();
    return a.asFloat() <= b.asFloat();
}

// Whether four payload bytes carry the frequency (kHz), judged before it is truncated.
bool fitsWire(const Value& v) {
    // Judging before truncation refuses -0.5 and 4294967295.5, which would otherwise be cut to the
    // valid 0 and 4294967295. NaN and infinities are refused too, as is a big integer, which
    // reaches the final return.
    if (v.isInt() || v.isBool()) return v.asInt() >= 0 && v.asInt() <= LXM::kMaxWireFreq;
    if (v.isFloat())
        return std::isfinite(v.asFloat()) && v.asFloat() >= 0 &&
               v.asFloat() <= static_cast<double>(LXM::kMaxWireFreq);
    return false;
}

}  // namespace

// Updates the caller's map in place and returns it as the data. Its "IFFreq" entry is left alone,
// so the bounds from setUp survive each query, and a failed exchange changes nothing.
RetType LXM::queryPair(const char* entry, Value& map, const char* logText) {
    RetType ret = callEntry(entry);
    if (!ret.isOk()) return ret;
    const std::vector<uint8_t> bytes = replyBytes(ret.data);
    const bool little = endian() == "little";
    // A short reply gives what its bytes hold: the low bound from the first four, the high
    // bound from the rest.
    const auto lo = static_cast<int64_t>(unsignedOf(bytes, 0, 4, little));
    // Little-endian 40 42 0F 00 80 84 1E 00 gives lo 1000000 and hi 2000000. With four bytes or
    // fewer hi is 0; with more than eleven the rest exceeds seven bytes and unsignedOf raises.
    const auto hi =
        static_cast<int64_t>(unsignedOf(bytes, 4, std::numeric_limits<std::size_t>::max(), little));
    map.asDict().set(Value("UDFreq"), ud::minMax(Value(lo), Value(hi)));
    map.asDict().set(Value("RFFreq"), ud::minMax(Value(lo), Value(hi)));
    logger_.debug(logText, {map});
    return RetType::ok(map);
}

RetType LXM::getUDFreqLimit() {
    // needStructure yields a result only when the query must not go on; that result is returned
    // before anything is sent or limitDict is touched.
    if (auto no = needStructure("getUDFreqLimit")) return *no;
    return queryPair("_getLOCapability", limitDict, "LXM freq capability range: %s");
}

RetType LXM::getUDFreqRange() {
    if (auto no = needStructure("getUDFreqRange")) return *no;
    return queryPair("_getLORange", rangeDict, "LXM available freq range : %s");
}

RetType LXM::getUDFreq() {
    RetType ret = callEntry("_queryFreq");
    if (!ret.isOk()) return ret;
    const std::vector<uint8_t> bytes = replyBytes(ret.data);
    // The whole reply is one number: an empty one reads as 0, and more than seven bytes raise.
    const auto ud = static_cast<int64_t>(
        unsignedOf(bytes, 0, std::numeric_limits<std::size_t>::max(), endian() == "little"));
    Dict d;
    d.set(Value("UDFreq"), Value(ud));
    // The reply holds a single frequency, so RF and IF are reported as 0 to keep the three-key
    // shape.
    d.set(Value("RFFreq"), Value(0));
    d.set(Value("IFFreq"), Value(0));
    Value freq(std::move(d));
    logger_.debug("Fetch Freq: %s", {freq});
    return RetType::ok(freq);
}

RetType LXM::sendUDFreqCmd(const Value& freqUd, const Value& freqRf, const Value& freqIf,
                           bool forceSend) {
    // A value that is no number raises, while a number out of range comes back as a failed
    // RetType.
    if (!freqUd.isNumber() && !isBigInt(freqUd)) ud::requireNumber(freqUd, "freq_ud");
    // Beyond four bytes the frame would carry another frequency, whatever bounds the module
    // reports.
    if (!fitsWire(freqUd)) {
        std::string msg =
            "Set freq failed due to UDFreq(" + valueText(freqUd) + ") not in available range";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_FREQ_RANGE, msg);
    }
    const Value* requested[] = {&freqUd, &freqRf, &freqIf};
    // A forced send skips the RF and IF checks, but UDFreq must still lie within rangeDict.
    const std::size_t kinds = forceSend ? 1 : std::size(kKinds);
    for (std::size_t i = 0; i < kinds; ++i) {
        const Value kind(kKinds[i]);
        const Value* entry = rangeDict.isDict() ? rangeDict.asDict().find(kind) : nullptr;
        if (!entry) {
            std::string msg = py::percentFormat("CAN NOT get %s in LXM available range", {kind});
            logger_.error(msg);
            return RetType::fail(RetCode::ERROR, msg);
        }
        const Value& v = *requested[i];
        const Value& mn = citem(*entry, Value("min"));
        const Value& mx = citem(*entry, Value("max"));
        // The big integer test comes first because lessEq reads integers through asInt. Both
        // bounds are inclusive.
        const bool inside = !isBigInt(v) && lessEq(mn, v) && lessEq(v, mx);
        if (!inside) {
            std::string msg = "Set freq failed due to " + kind.asStr() + "(" + valueText(v) +
                              ") not in available range";
            logger_.error(msg);
            return RetType::fail(RetCode::ERROR_FREQ_RANGE, msg);
        }
    }
    // fitsWire has already confined the value to 0 to 4294967295, so the casts cannot wrap;
    // 2500000.7 is sent as 2500000.
    const auto khz = static_cast<uint32_t>(
        freqUd.isFloat() ? static_cast<int64_t>(std::trunc(freqUd.asFloat())) : freqUd.asInt());
    std::vector<uint8_t> payload(4);
    const bool little = endian() == "little";
    // Byte i of the number goes to position i or 3 - i: 1000000 (0x000F4240) becomes 40 42 0F 00
    // in little-endian order and 00 0F 42 40 otherwise. Only UDFreq is sent; RF and IF serve the
    // checks above.
    for (std::size_t i = 0; i < 4; ++i)
        payload[little ? i : 3 - i] = static_cast<uint8_t>((khz >> (8 * i)) & 0xFF);
    return sendCMDBytes(kSetFreq, payload);
}

}  // namespace qrn::devices
