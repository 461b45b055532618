/*
 * Holds what the up/down converters share: number and text helpers, the command table, the set-up
 * and the state for serialisation. Set-up asks for the firmware version, checks the device type,
 * fills the frequency maps and reference tables for types outside the DEV_UD_ group, and finally
 * reads the state. Whether those maps exist is kept in structured_, which needStructure() and
 * refView() consult. Queries run by operation or entry name, so a derived driver can replace a
 * query or a command without changing this code.
 */
#include "devices/updown/udconverter.h"

#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
#include "devices/base/py_texts.h"
#include "devices/base/version_ask.h"
#include "devices/updown/udconverter_internal.h"

namespace qrn::devices {

namespace {

const EnumInfo kRefType{"_Ref_Type",
                        "qrncore.vkldev.DevUpDown",
                        EnumInfo::Base::Enum,
                        {{"INTERNAL", 0},
                         {"INTERNAL_OUT_10M", 1},
                         {"INTERNAL_OUT_100M", 2},
                         {"EXTERNAL_IN_10M", 3},
                         {"EXTERNAL_IN_100M", 4}},
                        ""};
const EnumInfo kSideBand{"_SideBand",
                         "qrncore.vkldev.DevUpDown",
                         EnumInfo::Base::Enum,
                         {{"LOWER_SIDE_BAND", 0}, {"UPPER_SIDE_BAND", 1}},
                         ""};

// Serve as both the limit and the range of IFFreq, which set-up fills in without asking the
// device.
constexpr int64_t kIfMin = 1000000, kIfMax = 8000000;
// Hz from here on are beyond any frequency.
constexpr __int128 kBeyondHz = static_cast<__int128>(1000000000000000000) * 1000000000000000000;

}  // namespace

// The argument only selects the overload; its value is not used. The object behind the pointer is
// unique, so code can tell enum types apart by comparing addresses, as refOf() does with UDRef.
const EnumInfo* enumInfoOf(RefType) {
    return &kRefType;
}
const EnumInfo* enumInfoOf(SideBand) {
    return &kSideBand;
}

namespace ud {

Value minMax(Value mn, Value mx) {
    Dict d;
    d.set(Value("min"), std::move(mn));
    d.set(Value("max"), std::move(mx));
    return Value(std::move(d));
}

// Accepts an int or a float and leaves the error to requireReal(); name is the parameter name it
// is given for the message.
void requireNumber(const Value& v, const char* name) {
    pytext::requireReal(v, name, "an int or a float");
}

// Written by hand because std::to_string has no 128-bit overload. Digits come off the right end
// and go in at the front: 120 grows as "0", "20", "120".
std::string digits128(Int128 v) {
    if (v == 0) return "0";
    const bool neg = v < 0;
    // Negated as unsigned, since the lowest 128-bit value has no positive counterpart and a signed
    // negation would overflow.
    unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : v;
    std::string out;
    while (u) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    if (neg) out.insert(out.begin(), '-');
    return out;
}

// Gives the integer without loss, or nothing for a float, a non-number or a big integer of more
// than 36 digits.
std::optional<Int128> exactInt(const Value& v) {
    if (v.isInt() || v.isBool()) return v.asInt();
    if (v.kind() != Value::Kind::BigInt) return std::nullopt;
    const std::string& d = v.asBigInt().digits;
    const bool neg = d.starts_with("-");
    // A big integer is held as decimal text that may start with a sign; digits are counted and
    // read from behind it.
    const std::size_t from = (neg || d.starts_with("+")) ? 1 : 0;
    // 36 digits stay below 10^36, well under the 128-bit limit of about 1.7 * 10^38, so the loop
    // below cannot overflow.
    if (d.size() - from > 36) return std::nullopt;
    Int128 out = 0;
    for (std::size_t i = from; i < d.size(); ++i) out = out * 10 + (d[i] - '0');
    return neg ? -out : out;
}

// Turns kHz into whole Hz; an empty result means the value is not finite, is no number that
// exactInt() takes, or is too large.
std::optional<Int128> scaled(const Value& kHz, bool roundToNearest) {
    if (!kHz.isFloat()) {
        auto k = exactInt(kHz);
        // The bound is tested on the kHz value, before the multiplication: below 10^33 kHz the
        // product stays below 10^36 Hz.
        if (!k || *k >= kBeyondHz / 1000 || *k <= -kBeyondHz / 1000) return std::nullopt;
        return *k * 1000;
    }
    const double product = kHz.asFloat() * 1000;
    if (!std::isfinite(product)) return std::nullopt;
    // 1.1875 kHz is 1187.5 Hz: cut it gives 1187, rounded 1188. In the default rounding mode a tie
    // goes to the even neighbour, so 1062.5 becomes 1062.
    const double whole = roundToNearest ? std::nearbyint(product) : std::trunc(product);
    // Keeps the cast below defined, as converting a double outside the target's range is undefined
    // behaviour.
    if (std::fabs(whole) >= 1e36) return std::nullopt;
    return static_cast<Int128>(whole);
}

// Expects a number. Integers of any size are written in full and a bool as 0 or 1; a float loses
// its fraction, so 5000.7 gives "5000".
std::string truncText(const Value& v) {
    if (v.isInt() || v.isBool()) return std::to_string(v.asInt());
    if (v.kind() == Value::Kind::BigInt) return py::str(v);
    // There is no integer to cut to here, so the float's own text is returned; sendUDFreqCmd()
    // refuses such values before it gets this far.
    if (!std::isfinite(v.asFloat())) return py::floatRepr(v.asFloat());
    return py::str(py::intOfFloat(v.asFloat()));
}

// Follows Python's int() in its errors: TypeError for a value that is neither number nor text,
// ValueError for text that is no integer. An int or bool passes straight through.
int64_t intOfText(const Value& text) {
    if (text.isInt() || text.isBool()) return text.asInt();
    if (!text.isStr())
        raise(Error::Kind::TypeError,
              "int() argument must be a string or a real number, not '" + py::typeName(text) + "'");
    auto v = py::parseIntValue(text.asStr());
    if (!v)
        raise(Error::Kind::ValueError, "invalid literal for int() with base 10: " + py::repr(text));
    // A device number past 64 bits is no value this driver can act on: refused by name.
    if (!v->isInt()) raise(Error::Kind::ValueError, "number out of range: " + py::repr(text));
    return v->asInt();
}

// "1,2,3" gives [1, 2, 3]. The argument must already be a text, and one bad piece raises for the
// whole list.
List splitInts(const Value& text) {
    List out;
    const std::string& s = text.asStr();
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = s.find(',', pos);
        std::string piece =
            s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Empty pieces are not skipped: "1,,2" hands an empty text to intOfText().
        out.push_back(Value(intOfText(Value(piece))));
        // No further comma means the piece just added was the last one; a text without commas
        // gives a list of one.
        if (comma == std::string::npos) return out;
        pos = comma + 1;
    }
}

// Takes a UD_REF member, or an int or bool equal to a member's value, and raises ValueError for
// the rest. State restoring relies on the integer form, because the source is saved as a number.
UDRef refOf(const Value& source) {
    const EnumInfo* info = enumInfoOf(UDRef{});
    if (source.isEnum() && source.asEnum().type == info)
        return static_cast<UDRef>(source.asEnum().value);
    if ((source.isInt() || source.isBool()) && info->memberName(source.asInt()))
        return static_cast<UDRef>(source.asInt());
    raise(Error::Kind::ValueError, py::repr(source) + " is not a valid UD_REF");
}

std::string refName(UDRef r) {
    return r == UDRef::INTERNAL ? "INTERNAL" : "EXTERNAL";
}

}  // namespace ud

using namespace ud;

// ---- construction --------------------------------------------------------------------------

UDConverter::UDConverter(std::string sn, std::string address, int64_t devtype, ObjectPtr connection,
                         std::optional<DevInterface> devInterface)
    : Device(std::move(sn), std::move(address), devtype, std::move(connection), devInterface) {
    logger_.debug("%s init", {Value("DevUpDown")});
}

// For restoring: sends nothing; the converter's own fields come later through
// restoreDriverState().
UDConverter::UDConverter(DeviceFields fields) : Device(std::move(fields)) {}

// The base's entries come first, so a name assigned here replaces the base's. Each entry pairs the
// command text with the kind of reply expected, and callEntry() finds it by its name.
void UDConverter::initDevCmd() {
    Device::initDevCmd();
    using R = RspType;
    cmdList_["_queryDevType"] = {Value("GET_DEVICE_TYPE"), R::RSP_INT};
    cmdList_["_getLOCapability"] = {Value("GET_LO_CAPABILITY"), R::RSP_STRING};
    cmdList_["_getLORange"] = {Value("GET_LO_RANGE"), R::RSP_STRING};
    cmdList_["_setLOFreq"] = {Value("SET_LO_FREQ"), R::RSP_STRING};
    cmdList_["_setLOFreqNS"] = {Value("SET_LO_FREQ_NOSAVE"), R::RSP_STRING};
    cmdList_["_queryFreq"] = {Value("GET_LO_FREQ"), R::RSP_STRING};
    cmdList_["_getAllStatus"] = {Value("GET_ALL_STATUS"), R::RSP_STRING};
    cmdList_["_getSysStatus"] = {Value("GET_SYS_STATUS"), R::RSP_STRING};
    cmdList_["_getLOStatus"] = {Value("GET_LO_STATUS"), R::RSP_STRING};
    cmdList_["_getRefStatus"] = {Value("GET_REF_STATUS"), R::RSP_STRING};
    cmdList_["_getRefConfig"] = {Value("GET_REF_CONFIG"), R::RSP_STRING};
}

void UDConverter::initDevStruct() {
    // Through the operation table, so a driver's own version of the queries runs.
    // Only a reply that reads as a version is kept ("ERR busy" would gate as v0).
    VersionAnswer fw =
        askVersion([this] { return invokeRet("queryFWVer"); }, logger_, "FW", &fwVer_);
    // Without a readable version the previous fwVer_ stays, and the set-up goes on unless the
    // query itself throws.
    if (fw.text) fwVer_ = Ver(*fw.text);
    // Must precede the memberName() lookup below, whose result is dereferenced without a check.
    if (!isDevType(devtype()))
        raise(Error::Kind::ValueError, std::to_string(devtype()) + " is not a valid VKLDevType");
    udType_ = devtype();
    const std::string typeName(*enumInfoOf(DevType{})->memberName(devtype()));
    // Used for the log line only: a failed hardware query does not stop the set-up.
    RetType hw = invokeRet("queryHWVer");
    logger_.info(typeName + ": " + hw.str() + ", FW: " + fwVer_.str());
    // Reset first, so that running the set-up again for a type without maps does not keep the old
    // answer.
    structured_ = false;
    // Types whose name starts with DEV_UD_, such as DEV_UD_52K, get no maps or reference tables;
    // the rest do.
    if (typeName.rfind("DEV_UD_", 0) != 0) {
        Dict limits, ranges;
        limits.set(Value("IFFreq"), minMax(Value(kIfMin), Value(kIfMax)));
        ranges.set(Value("IFFreq"), minMax(Value(kIfMin), Value(kIfMax)));
        limitDict = Value(std::move(limits));
        rangeDict = Value(std::move(ranges));
        // From here needStructure() lets operations through. The maps already hold their IFFreq
        // entry, but the reference tables are filled only after the two calls below.
        structured_ = true;
        getUDFreqLimit();
        getUDFreqRange();
        logger_.debug("%s init done", {Value("DevUpDown")});
        Dict internal, external;
        // Starting values, not read from the device: internal source, output off, 10000 kHz (10
        // MHz). Only the internal source also offers 100000.
        internal.set(Value("output"), Value(false));
        internal.set(Value("supported_freq"), Value::list({Value(10000), Value(100000)}));
        internal.set(Value("freq"), Value(10000));
        external.set(Value("supported_freq"), Value::list({Value(10000)}));
        external.set(Value("freq"), Value(10000));
        refInternal = Value(std::move(internal));
        refExternal = Value(std::move(external));
        refSource = UDRef::INTERNAL;
    } else {
        // None in all four marks a type without tables and drops whatever an earlier set-up left.
        limitDict = rangeDict = refInternal = refExternal = Value();
    }
    // Goes to the derived driver's version, for which the command table and the device type must
    // be ready, hence last. A failed reply is only logged.
    RetType state = getUDState();
    logger_.info("Current state: %s", {Value(state.str())});
}

// An empty result means the operation may go on; otherwise it is the failure to return, with op
// named in the message.
std::optional<RetType> UDConverter::needStructure(const char* op) const {
    if (structured_) return std::nullopt;
    std::string why;
    // No type yet means the set-up has not run this far; with a type set, the type itself has no
    // maps.
    if (!udType_)
        why = "the converter is not set up yet";
    else
        why = std::string(*enumInfoOf(DevType{})->memberName(*udType_)) +
              " has no frequency maps or reference tables";
    return RetType::fail(RetCode::ERROR_METHOD_NOT_SUPPORT,
                         std::string(op) + " is not supported: " + why);
}

Value UDConverter::refView() const {
    // Behaves like a Python attribute that was never set, which is how a converter without
    // reference tables looks to its callers.
    if (!structured_)
        raise(Error::Kind::AttributeError, "'UDConverter' object has no attribute '_ref'");
    Dict d;
    d.set(Value("source"), Value(refSource));
    d.set(Value("INTERNAL"), refInternal);
    d.set(Value("EXTERNAL"), refExternal);
    return Value(std::move(d));
}

// Takes back the mapping refView() gives. Every check, including refOf(), comes before the first
// assignment, so a refused mapping changes nothing; keys beyond the three are ignored.
void UDConverter::setRefView(const Value& ref) {
    if (!ref.isDict())
        raise(Error::Kind::TypeError, "_ref must be a dict, not " + py::typeName(ref));
    const Dict& d = ref.asDict();
    const Value* src = d.find(Value("source"));
    const Value* in = d.find(Value("INTERNAL"));
    const Value* ex = d.find(Value("EXTERNAL"));
    if (!src || !in || !ex)
        raise(Error::Kind::KeyError, "_ref needs 'source', 'INTERNAL' and 'EXTERNAL'");
    if (!in->isDict() || !ex->isDict())
        raise(Error::Kind::TypeError, "_ref source maps must be dicts");
    UDRef s = refOf(*src);
    refSource = s;
    refInternal = *in;
    refExternal = *ex;
    // Supplying reference tables is enough to count as structured, even when the set-up has not
    // built them.
    structured_ = true;
}

// ---- state for serialisation --------------------------------------------------------------

Value UDConverter::driverState() const {
    // restoreDriverState() demands exactly these eight keys, so a key added or renamed here must
    // change there too.
    Dict d;
    d.set(Value("fw_ver"), Value(fwVer_.str()));
    d.set(Value("ud_type"), udType_ ? Value(*udType_) : Value());
    d.set(Value("structured"), Value(structured_));
    d.set(Value("limit"), limitDict);
    d.set(Value("range"), rangeDict);
    d.set(Value("ref_internal"), refInternal);
    d.set(Value("ref_external"), refExternal);
    // Saved as a plain integer, which refOf() turns back into the member.
    d.set(Value("ref_source"), Value(static_cast<int64_t>(refSource)));
    return Value(std::move(d));
}

void UDConverter::restoreDriverState(const Value& state) {
    if (state.isNone()) return;
    if (!state.isDict()) raise(Error::Kind::TypeError, "converter state must be a dict");
    const Dict& d = state.asDict();
    static const char* keys[] = {"fw_ver", "ud_type",      "structured",   "limit",
                                 "range",  "ref_internal", "ref_external", "ref_source"};
    // The right count plus the presence of each listed key rules out unknown keys as well as
    // missing ones.
    if (d.size() != std::size(keys)) raise(Error::Kind::ValueError, "converter state keys differ");
    for (const char* k : keys)
        if (!d.contains(Value(k)))
            raise(Error::Kind::ValueError, std::string("converter state lacks '") + k + "'");
    const Value& fw = *d.find(Value("fw_ver"));
    const Value& type = *d.find(Value("ud_type"));
    const Value& structured = *d.find(Value("structured"));
    const Value& source = *d.find(Value("ref_source"));
    // ud_type may be None, for a converter saved before its set-up reached the type.
    if (!fw.isStr() || !(type.isNone() || type.isInt()) || !structured.isBool() || !source.isInt())
        raise(Error::Kind::TypeError, "converter state holds a value of the wrong kind");
    // Converted before any field is assigned: a number that is no UD_REF value raises here and
    // leaves the converter as it was.
    UDRef src = refOf(source);
    fwVer_ = Ver(fw.asStr());
    udType_ = type.isNone() ? std::nullopt : std::optional<int64_t>(type.asInt());
    structured_ = structured.asBool();
    // These four may be None, as the set-up leaves them for DEV_UD_ types, and are taken over as
    // saved.
    limitDict = *d.find(Value("limit"));
    rangeDict = *d.find(Value("range"));
    refInternal = *d.find(Value("ref_internal"));
    refExternal = *d.find(Value("ref_external"));
    refSource = src;
}

}  // namespace qrn::devices
