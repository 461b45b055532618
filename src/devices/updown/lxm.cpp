// Converter module: construction, the frame table and builder, identity queries.
#include "devices/updown/lxm.h"

#include <algorithm>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/updown/lxm_internal.h"
#include "devices/updown/udconverter_internal.h"

namespace qrn::devices {

namespace {

// The member numbers repeat those of IntRefType in lxm.h, and enumInfoOf pairs the two, so a
// change on one side must be made on the other.
const EnumInfo kIntRefType{"_IntRef_Type",
                           "qrncore.vkldev.DevLXM",
                           EnumInfo::Base::Enum,
                           {{"INTERNAL", 0}, {"INTERNAL_OUT_10M", 1}, {"INTERNAL_OUT_100M", 2}},
                           ""};
const EnumInfo kExtRefType{
    "_ExtRef_Type", "qrncore.vkldev.DevLXM", EnumInfo::Base::Enum, {{"EXTERNAL", 0}}, ""};

// The module's range replies carry no IF bounds (queryPair fills only UDFreq and RFFreq), so setUp
// writes these into both limitDict and rangeDict.
constexpr int64_t kIfMin = 1000000, kIfMax = 10000000;

// Entry name, code and reply length of every pre-built frame, in table order.
struct FrameEntry {
    const char* name;
    uint16_t header;
    // Also the number of zero bytes initDevCmd puts after the code, so a request is as long as its
    // reply: 2 + 16 bytes for _qSN, the bare code for _reboot.
    std::size_t replyLen;
};
// The type reply is one byte: the code fits in it and only the first byte is read.
constexpr FrameEntry kFrames[] = {
    {"_reboot", LXM::kReboot, 0}, {"_queryDevType", 0x1000, 1}, {"_qSN", 0x1001, 16},
    {"_qHWVer", 0x1010, 2},       {"_qFWVer", 0x1020, 4},       {"_getLOCapability", 0x1030, 8},
    {"_getLORange", 0x1031, 8},   {"_getAllStatus", 0x1040, 4}, {"_getSysStatus", 0x1041, 1},
    {"_getLOStatus", 0x1042, 1},  {"_getRefStatus", 0x1043, 1}, {"_queryFreq", 0x1100, 4},
    {"_getRefConfig", 0x1200, 2},
};

// The bytes 1, 0, 12 give "1.0.12"; no bytes give an empty string.
std::string joinDecimal(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ".";
        out += std::to_string(bytes[i]);
    }
    return out;
}

}  // namespace

// The argument's value is unused; its type alone picks the overload. The returned object is
// static, so the pointer stays valid and must not be freed.
const EnumInfo* enumInfoOf(IntRefType) {
    return &kIntRefType;
}
const EnumInfo* enumInfoOf(ExtRefType) {
    return &kExtRefType;
}

namespace lxm {

// Checks each element before narrowing it, so an out-of-range value raises instead of wrapping to
// another byte. A bool counts as 0 or 1.
std::vector<uint8_t> replyBytes(const Value& data) {
    if (!(data.isList() || data.isTuple())) pytext::wrongType("a module reply", "a list", data);
    std::vector<uint8_t> out;
    out.reserve(data.items().size());
    for (const Value& v : data.items()) {
        if (!(v.isInt() || v.isBool())) pytext::wrongType("a reply byte", "an int", v);
        if (v.asInt() < 0 || v.asInt() > 255)
            raise(Error::Kind::ValueError, "bytes must be in range(0, 256)");
        out.push_back(static_cast<uint8_t>(v.asInt()));
    }
    return out;
}

// Reads the half-open range [from, to) as one number, after clipping it to the bytes present; an
// empty range gives 0. Little-endian 10 27 00 00 gives 0x2710, which is 10000.
uint64_t unsignedOf(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t to,
                    bool little) {
    to = std::min(to, bytes.size());
    if (from >= to) return 0;
    // Seven bytes keep the result below 2^56, so the callers' casts to int64_t cannot turn it
    // negative. The test follows the clipping, which lets callers pass the largest size_t for "up
    // to the end".
    if (to - from > 7) raise(Error::Kind::ValueError, "a module value is at most 7 bytes");
    uint64_t v = 0;
    for (std::size_t i = 0; i < to - from; ++i) {
        // The most significant byte must be shifted in first, so little-endian input is walked
        // from its last byte back.
        const uint8_t b = little ? bytes[to - 1 - i] : bytes[from + i];
        v = (v << 8) | b;
    }
    return v;
}

}  // namespace lxm

using namespace lxm;

// ---- construction --------------------------------------------------------------------------

LXM::LXM(std::string sn, std::string address, int64_t devtype, ObjectPtr connection)
    : UDConverter(std::move(sn), std::move(address), devtype, std::move(connection),
                  DevInterface::USB) {
    logger_.debug("%s init", {Value("DevLXM")});
}

LXM::LXM(DeviceFields fields) : UDConverter(std::move(fields)) {}

void LXM::setUp() {
    cmdList();  // the frames exist before the first query
    // Must run before the loop below, which only overwrites an "IFFreq" entry that is already in
    // each map and raises KeyError where there is none.
    initDevStruct();
    // The module reaches further than the converter base allows.
    for (Value* map : {&limitDict, &rangeDict}) {
        Value* entry = map->isDict() ? map->asDict().find(Value("IFFreq")) : nullptr;
        if (!entry) raise(Error::Kind::KeyError, "'IFFreq'");
        *entry = ud::minMax(Value(kIfMin), Value(kIfMax));
    }
}

void LXM::initDevCmd() {
    // genCMD reads the byte order here, so the stored frames keep the order in force when the
    // table was built. RSP_LIST makes the replies lists, the form replyBytes accepts.
    for (const FrameEntry& e : kFrames)
        cmdList_[e.name] = {Value(Bytes{genCMD(e.header, std::vector<uint8_t>(e.replyLen, 0))}),
                            RspType::RSP_LIST};
}

// ---- frames --------------------------------------------------------------------------------

std::string LXM::genCMD(uint16_t header, const std::vector<uint8_t>& payload) const {
    // Sized up front because either header byte may be zero: code 0x0100 becomes 00 01 in
    // little-endian order and 01 00 otherwise. The payload is appended as given, so multi-byte
    // values in it must already be in device order.
    std::string frame(2, '\0');
    const bool little = endian() == "little";
    frame[little ? 0 : 1] = static_cast<char>(header & 0xFF);
    frame[little ? 1 : 0] = static_cast<char>(header >> 8);
    frame.append(payload.begin(), payload.end());
    return frame;
}

std::string LXM::genCMDChecked(const Value& header, const Value& payload) const {
    // A big integer is held as decimal digits, so its sign is read from the text; both outcomes
    // match those for ordinary integers outside 0 to 0xFFFF.
    if (isBigInt(header))
        raise(Error::Kind::OverflowError, header.asBigInt().digits.starts_with("-")
                                              ? "can't convert negative int to unsigned"
                                              : "int too big to convert");
    if (!(header.isInt() || header.isBool())) pytext::wrongType("header", "an int", header);
    if (header.asInt() < 0)
        raise(Error::Kind::OverflowError, "can't convert negative int to unsigned");
    if (header.asInt() > 0xFFFF) raise(Error::Kind::OverflowError, "int too big to convert");
    // Only a list passes here, while replyBytes also takes a tuple.
    if (!payload.isList()) pytext::wrongType("payload", "a list", payload);
    std::vector<uint8_t> bytes;
    for (const Value& v : payload.items()) {
        // Tested ahead of the type check so that a huge integer is reported as out of range, not
        // as a wrong type.
        if (isBigInt(v)) raise(Error::Kind::ValueError, "bytes must be in range(0, 256)");
        if (!(v.isInt() || v.isBool()))
            raise(Error::Kind::TypeError,
                  "'" + py::typeName(v) + "' object cannot be interpreted as an integer");
        if (v.asInt() < 0 || v.asInt() > 255)
            raise(Error::Kind::ValueError, "bytes must be in range(0, 256)");
        bytes.push_back(static_cast<uint8_t>(v.asInt()));
    }
    // Both casts lose nothing, since the header is now known to lie in 0 to 0xFFFF and each
    // payload value in 0 to 255.
    return genCMD(static_cast<uint16_t>(header.asInt()), bytes);
}

// Builds its frame at the time of the call, for commands whose payload varies, such as kSetFreq;
// fixed queries go through callEntry and the table instead.
RetType LXM::sendCMDBytes(uint16_t header, const std::vector<uint8_t>& payload) {
    return sendCMD(Value(Bytes{genCMD(header, payload)}), RspType::RSP_LIST);
}

// ---- identity ------------------------------------------------------------------------------

RetType LXM::queryDevType() {
    RetType ret = callEntry("_queryDevType");
    if (!ret.isOk()) return ret;
    std::vector<uint8_t> bytes = replyBytes(ret.data);
    // A successful exchange with an empty reply raises here, unlike a failed exchange, which is
    // handed back as a RetType.
    if (bytes.empty()) raise(Error::Kind::IndexError, "list index out of range");
    ret.data = Value(static_cast<int64_t>(bytes[0]));
    logger_.debug("queryDevType: %s", {ret.data});
    return ret;
}

RetType LXM::querySN() {
    RetType ret = callEntry("_qSN");
    if (!ret.isOk()) return ret;
    // Every byte is one character, NULs included: the text keeps the reply's length.
    std::string sn;
    // Bytes from 0x80 up take two bytes in UTF-8, so sn may hold more bytes than the reply
    // although the character count is equal.
    for (uint8_t b : replyBytes(ret.data)) py::appendUtf8(sn, b);
    ret.data = Value(sn);
    logger_.debug("querySN: %s", {ret.data});
    return ret;
}

RetType LXM::queryHWVer() {
    RetType ret = callEntry("_qHWVer");
    if (!ret.isOk()) return ret;
    ret.data = Value(joinDecimal(replyBytes(ret.data)));
    return ret;
}

RetType LXM::queryFWVer() {
    RetType ret = callEntry("_qFWVer");
    if (!ret.isOk()) return ret;
    // The joined text passes through Ver, so the caller gets Ver's rendering of it, whereas
    // queryHWVer returns the joined text directly.
    ret.data = Value(Ver(joinDecimal(replyBytes(ret.data))).str());
    return ret;
}

}  // namespace qrn::devices
