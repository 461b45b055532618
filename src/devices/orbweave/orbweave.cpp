// The tile: its enumerations, construction, command table, RF mode, start-up, kit, status
// and register readback, and the polarisation-synthesis phase.
#include "devices/orbweave/orbweave.h"

#include <cctype>
#include <cmath>

#include "comm/connection.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
#include "devices/orbweave/orbweave_internal.h"
#include "devices/wavix/wavix_internal.h"
#include "tables/aakit_table.h"

namespace qrn::devices {

using namespace wavix_detail;

namespace {

// Builds the tile's command table, reads its mode, status and registers back, and holds the
// helpers that the editions share. Readers send a named command through callEntry, parse the
// comma-separated text and return a RetType; getRFMode also records the mode in rfMode, and
// getOperatingConfig the registers in devConfig. Device failures and refused values come back as
// results, whereas wrongly typed arguments and unparsable replies raise. finishConstruction
// queries the device, so the command table must be filled before it runs.
const char* const kModule = "qrncore.vkldev.DevOrbweaveCell";

const EnumInfo kStat = [] {
    EnumInfo e{
        "_STAT",
        kModule,
        EnumInfo::Base::Enum,
        {{"PRODUCT_ID", 0}, {"PRODUCT_VER", 1}, {"PDET", 2}, {"TEMPERATURE", 3}, {"POWER", 4}},
        "Items of the tile's operating status."};
    // Makes kStat.str return lower-case names, which getOperatingStatus uses as the keys "pdet",
    // "temperature" and "power".
    e.strIsLowerName = true;
    return e;
}();
// opCode finds a code by joining mode and polarisation with an underscore, so the member names
// must keep that form.
const EnumInfo kOPType{
    "_OPType",
    kModule,
    EnumInfo::Base::Enum,
    {{"TX_HORIZON", 0}, {"TX_VERTICAL", 1}, {"RX_HORIZON", 2}, {"RX_VERTICAL", 3}},
    "Direction codes of the tile's beam and slot commands."};
// Each slot is one bit, so SLOT_1 with SLOT_3 is 5, and ALL is the four bits together.
const EnumInfo kSlots{
    "Slots",
    kModule,
    EnumInfo::Base::Flag,
    {{"NO_SET", 0}, {"SLOT_1", 1}, {"SLOT_2", 2}, {"SLOT_3", 4}, {"SLOT_4", 8}, {"ALL", 15}},
    "Slots of the slot tile as combinable flags."};

const char* const kKitName = "Orbweave2x2";

}  // namespace

// The argument's type selects the overload and its value is ignored, so callers pass an empty
// TileStat{}.
const EnumInfo* enumInfoOf(TileStat) {
    return &kStat;
}
const EnumInfo* enumInfoOf(OPType) {
    return &kOPType;
}
const EnumInfo* enumInfoOf(Slots) {
    return &kSlots;
}

namespace orbweave_detail {

// Empty fields are kept: "1,,2" gives three fields, a trailing comma adds an empty one, and empty
// text gives one empty field, not an empty list.
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = text.find(',', pos);
        out.push_back(
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) return out;
        pos = comma + 1;
    }
}

// A single field that does not parse raises ValueError for the whole text, so a caller gets all
// the numbers or none.
std::vector<int64_t> intsOrRaise(const std::string& text) {
    std::vector<int64_t> out;
    for (const std::string& field : splitCommas(text)) {
        auto v = py::parseInt(field);
        if (!v)
            raise(Error::Kind::ValueError,
                  "invalid literal for int() with base 10: " + py::strRepr(field));
        out.push_back(*v);
    }
    return out;
}

// Logs the message and returns it as the failure, so that callers can refuse in one return
// statement.
RetType refuse(const Logger& log, RetCode code, const std::string& msg) {
    log.error("%s", {Value(msg)});
    return RetType::fail(code, msg);
}

// Booleans are tested separately because Python counts them as integers, and True must not pass as
// an angle or a gain.
void requireNumber(const Value& v, const char* name) {
    if (!v.isNumber() || v.isBool()) pytext::notANumber(name, "a number", v);
}

// Reports the first offending value in the order given; an empty result means that all passed.
// Integers are skipped because they cannot be infinite or NaN.
std::optional<RetType> nonFiniteRefusal(
    const Logger& log, std::initializer_list<std::pair<const char*, const Value*>> named) {
    for (const auto& [name, v] : named)
        if (v->isFloat() && !std::isfinite(v->asFloat()))
            return refuse(log, RetCode::ERROR_INVALID_PARAMETER,
                          std::string("Invalid ") + name + ": " + py::repr(*v) +
                              " (must be a finite number)");
    return std::nullopt;
}

}  // namespace orbweave_detail

using namespace orbweave_detail;

// Sends nothing itself: a virtual call made during construction would not reach an edition's
// overrides, so the device work waits for finishConstruction.
OrbweaveCell::OrbweaveCell(std::string sn, std::string address, int64_t devtype,
                           ObjectPtr connection)
    : Wavix(std::move(sn), std::move(address), devtype, std::move(connection)) {}

OrbweaveCell::OrbweaveCell(DeviceFields fields) : Wavix(std::move(fields)) {}

void OrbweaveCell::initDevCmd() {
    // Runs first so that the tile's entries replace inherited ones of the same name. The response
    // type matters to the callers: the readers parse strings, while setFailure accepts an integer
    // 0.
    Wavix::initDevCmd();
    using R = RspType;
    auto& c = cmdList_;
    c["queryTCEnable"] = {Value("QUERY_TC_SWITCH"), R::RSP_STRING};
    c["_queryTCConfig"] = {Value("QUERY_TC_CONFIG"), R::RSP_STRING};
    c["_setTCEnable"] = {Value("ATC_EN"), R::RSP_INT};
    c["_queryICMode"] = {Value("QUERY_TDD"), R::RSP_STRING};
    c["_queryStat"] = {Value("STAT:OPER?"), R::RSP_STRING};
    c["_queryModuleConfig"] = {Value("QUERY_MODULE_CH_CONFIG"), R::RSP_STRING};
    c["_setChannel"] = {Value("VIRTUAL_CH_CTRL"), R::RSP_INT};
    c["_setIcComGain"] = {Value("COM_CH_IC_CTRL"), R::RSP_INT};
    c["_setIcConfig"] = {Value("CH_IC_CTRL"), R::RSP_INT};
    c["_setModuleConfig"] = {Value("CH_MODULE_CTRL"), R::RSP_INT};
    c["_setAllChannel"] = {Value("ALL_VIRTUAL_CH_CTRL"), R::RSP_INT};
    c["_setAllCom"] = {Value("ALL_COM_CH_CTRL"), R::RSP_INT};
}

void OrbweaveCell::finishConstruction() {
    queryFirmware();
    logger_.debug("%s init", {Value("DevOrbweaveCell")});
    // A starting value that stays if the mode query below fails or reports a mode the tile cannot
    // record.
    rfMode = Value(CellRFMode::STANDBY);
    numBoard = 1;
    numIcPerBoard = 1;
    numChannelPerIc = 4;
    numChannelPerRow = 2;
    numPolarization = 2;
    deltaPolarPhase = Value(0);
    const EnumInfo* types = enumInfoOf(DevType{});
    // An unknown device type raises here, before the mode query and the edition's settings.
    if (!types->memberName(f_.devtype))
        raise(Error::Kind::ValueError,
              std::to_string(f_.devtype) + " is not a valid " + types->name);
    supportDevTypes.asDict().set(Value(EnumMember{types, f_.devtype}), Value(f_.devtype));
    // A default that an edition may change, which is why editionSettings comes last.
    preLoadTable = true;
    loadBeamTable = false;
    getRFMode();
    editionSettings();
}

// ---- RF mode ------------------------------------------------------------------------------

std::variant<Value, RetType> OrbweaveCell::icRFMode(const Value& mode, const Value& slotBit) {
    // A given mode is matched by name, which needs no traffic. Without a mode, or with a name that
    // the IC modes lack, the device is asked instead. A value that has no member name at all is an
    // error and does not fall back to the query.
    const EnumInfo* ic = enumInfoOf(ICMode{});
    if (!mode.isNone()) {
        auto name = nameOfMember(mode);
        if (!name) pytext::noAttribute(py::typeName(mode), "name");
        if (auto v = ic->valueOf(*name)) return Value(EnumMember{ic, *v});
    }
    Args args;
    if (!slotBit.isNone())
        args.push_back(Value(std::to_string(pytext::toInt(slotBit, "slot_bit"))));
    RetType r = callEntry("_queryICMode", args);
    if (!r.isOk()) return r;
    const std::string text = r.data.isStr() ? r.data.asStr() : py::str(r.data);
    logger_.debug("Get ICMode: %s", {Value(text)});
    // The mode is the text after the last comma, or the whole text if there is none: "0,1,tx"
    // yields "TX".
    std::size_t comma = text.rfind(',');
    std::string last = comma == std::string::npos ? text : text.substr(comma + 1);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : last) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto v = ic->valueOf(last);
    if (!v) raise(Error::Kind::KeyError, py::strRepr(last));
    Value member(EnumMember{ic, *v});
    logger_.debug("Get ICMode enum : %s", {member});
    return member;
}

// Turns a failed query into an exception, since a plain Value cannot carry a RetType.
Value OrbweaveCell::getICRFMode(const Value& mode) {
    auto r = icRFMode(mode);
    if (auto* failed = std::get_if<RetType>(&r))
        raise(Error::Kind::RuntimeError, "RF-mode query failed: " + failed->str());
    return std::get<Value>(r);
}

// Converts from IC mode to tile mode by name, so the two enumerations need not share numbers.
// rfMode is written last, and a failed or refused query leaves the former mode in place.
RetType OrbweaveCell::getRFMode() {
    auto r = icRFMode();
    if (auto* failed = std::get_if<RetType>(&r)) return *failed;
    const std::string name = memberNameOf(std::get<Value>(r));
    auto cell = enumInfoOf(CellRFMode{})->valueOf(name);
    // A mode the tile's RF modes lack (SLEEP) cannot be recorded.
    if (!cell)
        return refuse(logger_, RetCode::ERROR_BF_RFMODE,
                      "[" + f_.sn + "] Get RF mode: " + name + " is not a tile RF mode");
    rfMode = Value(EnumMember{enumInfoOf(CellRFMode{}), *cell});
    return RetType::ok(rfMode);
}

int64_t OrbweaveCell::getABValue(const Value& pol) {
    return polarValue(pol) - 1;
}

// ---- start-up and kit ----------------------------------------------------------------------

RetType OrbweaveCell::instanceInit(bool custom) {
    // The inherited start-up must succeed before the registers are read. The two reads fill the TX
    // and RX entries of devConfig; if one returns a failure, the base's result is still what the
    // caller gets.
    RetType r = Wavix::instanceInit(custom);
    if (!r.isOk()) return r;
    getOperatingConfig(Value(CellRFMode::TX));
    getOperatingConfig(Value(CellRFMode::RX));
    return r;
}

RetType OrbweaveCell::constructDefaultAAKit() {
    if (!aakitMgt) pytext::noneHasNo("setAAKitInfo");
    // Called once per direction, so TX and RX get separate dictionaries with equal content.
    auto offsets = [] {
        Dict d;
        d.set(Value("HORIZON"), Value::list({Value(180), Value(0), Value(0), Value(180)}));
        d.set(Value("VERTICAL"), Value::list({Value(0), Value(0), Value(180), Value(180)}));
        return Value(std::move(d));
    };
    tables::KitEdit e;
    e.kitName = Value(kKitName);
    e.spacing = Value::list({Value(5), Value(5)});
    e.steeringH = Value::list({Value(-60), Value(60)});
    e.steeringV = Value::list({Value(60), Value(60)});
    e.offsetTx = offsets();
    e.offsetRx = offsets();
    e.custom = Value(0);
    RetType r = aakitMgt->setAAKitInfo(e).ret;
    if (!r.isOk()) return r;
    // Selection goes by name, so the kit has to be stored first; a failed store returns above
    // without selecting.
    r = aakitMgt->selectAAKit(Value(kKitName));
    if (!r.isOk()) return r;
    return RetType();
}

// ---- status and registers -------------------------------------------------------------------

RetType OrbweaveCell::getOperatingStatus() {
    RetType r = callEntry("_queryStat");
    if (!r.isOk()) return r;
    const std::vector<int64_t> v = intsOrRaise(r.data.isStr() ? r.data.asStr() : py::str(r.data));
    // The layout is fixed by position: 0 to 3 and 4 to 7 are the detector values per polarisation,
    // 8 the raw temperature, 10 to 12 and 13 to 15 the two rails. Field 9 is not passed on. The
    // exact count also keeps the indexing below within bounds.
    if (v.size() != 16)
        return refuse(logger_, RetCode::ERROR_BF_STATE,
                      "FW returns the wrong numbers of operating status");
    auto ints = [&](std::size_t from, std::size_t n) {
        List l;
        for (std::size_t i = from; i < from + n; ++i) l.push_back(Value(v[i]));
        return Value(std::move(l));
    };
    // A rail is three neighbouring fields in the order voltage, current, power, so the caller
    // passes the index of its voltage.
    auto rail = [&](std::size_t from) {
        Dict d;
        d.set(Value("V"), Value(v[from]));
        d.set(Value("I"), Value(v[from + 1]));
        d.set(Value("P"), Value(v[from + 2]));
        return Value(std::move(d));
    };
    Dict pdet, power, out;
    // Keyed by the polarisations' lower-case names, as the status items are.
    pdet.set(Value("horizon"), ints(0, 4));
    pdet.set(Value("vertical"), ints(4, 4));
    power.set(Value("vddPa"), rail(10));
    power.set(Value("vdd1v8"), rail(13));
    out.set(Value(kStat.str(static_cast<int64_t>(TileStat::PDET))), Value(std::move(pdet)));
    // The reading falls as the raw value rises: 100 gives -92 + 148 = 56.0, and 50 gives 102.0.
    out.set(Value(kStat.str(static_cast<int64_t>(TileStat::TEMPERATURE))),
            Value(py::round(-0.92 * static_cast<double>(v[8]) + 148, 2)));
    out.set(Value(kStat.str(static_cast<int64_t>(TileStat::POWER))), Value(std::move(power)));
    Value status(std::move(out));
    logger_.debug("[IC_Stat] %s", {status});
    return RetType::ok(status);
}

RetType OrbweaveCell::getOperatingConfig(const Value& modeIn) {
    const EnumInfo* cellInfo = enumInfoOf(CellRFMode{});
    Value mode = modeIn;
    // A plain number is turned into its member first, so that the checks below deal with one form.
    if (mode.isInt() || mode.isBool()) {
        if (!cellInfo->memberName(mode.asInt()))
            raise(Error::Kind::ValueError, py::str(mode) + " is not a valid CellRFMode");
        mode = Value(EnumMember{cellInfo, mode.asInt()});
    }
    // Types are compared by the address of their EnumInfo, so a member of another enumeration is
    // rejected even if its name matches.
    if (!mode.isEnum() || mode.asEnum().type != cellInfo)
        raise(Error::Kind::ValueError, py::repr(mode) + " is not a valid CellRFMode");
    const std::string name = memberNameOf(mode);
    if (name == "STANDBY")
        return refuse(logger_, RetCode::ERROR_BF_RFMODE,
                      name + " not support get config, only TX/RX");
    const Value ic = std::get<Value>(icRFMode(mode));
    RetType r = callEntry("_queryModuleConfig", {Value(std::to_string(ic.asEnum().value))});
    if (!r.isOk()) return r;
    const std::vector<int64_t> v = intsOrRaise(r.data.isStr() ? r.data.asStr() : py::str(r.data));
    // One IC and polarisation take 13 values: four DISABLE, four GAIN, one COM_STEP and four
    // PHASE.
    constexpr std::size_t kBlock = 13;
    std::size_t icCount = 0;
    for (int64_t n : chainIcMap) icCount += static_cast<std::size_t>(n);
    // The reply must hold whole ICs, at 2 x 13 = 26 values, and enough of them for chainIcMap.
    // With {1}, 26 values pass, 25 or 39 are refused, and with 52 the second half is ignored.
    if (v.size() % (2 * kBlock) != 0 || v.size() < icCount * 2 * kBlock)
        return refuse(logger_, RetCode::ERROR_SEND_CMD,
                      "Response length not match, please check network transmission");
    // Written into a copy first, so a store of the wrong shape changes nothing.
    Value store = devConfig;
    // This reference points into store, so store must not be moved or replaced until the loops are
    // done.
    Value& modeEntry = item(store, Value(name));
    std::size_t icIdx = 0;
    for (std::size_t n = 0; n < chainIcMap.size(); ++n) {
        const Value N(static_cast<int64_t>(n));
        // i restarts with each chain, while icIdx counts on across chains because the reply lists
        // the ICs in one run.
        for (int64_t i = 0; i < chainIcMap[n]; ++i, ++icIdx) {
            const Value I(i);
            for (int64_t p = 1; p <= 2; ++p) {
                // Blocks are ordered by IC, then by polarisation. The second IC's second
                // polarisation starts at (1 * 2 + 1) * 13 = 39.
                const std::size_t base = (icIdx * 2 + static_cast<std::size_t>(p - 1)) * kBlock;
                Value& part = item(modeEntry, Value(polarName(Value(p))));
                auto four = [&](std::size_t at) {
                    List l;
                    for (std::size_t k = 0; k < 4; ++k) l.push_back(Value(v[base + at + k]));
                    return Value(std::move(l));
                };
                item(item(item(part, Value("DISABLE")), N), I) = four(0);
                item(item(item(part, Value("GAIN")), N), I) = four(4);
                // The common step is stored as one number per IC, unlike the four-element channel
                // lists around it.
                item(item(item(part, Value("COM_STEP")), N), I) = Value(v[base + 8]);
                item(item(item(part, Value("PHASE")), N), I) = four(9);
            }
        }
    }
    devConfig = std::move(store);
    // Looked up again in devConfig because modeEntry referred to the store that was just moved
    // from.
    const Value& result = citem(devConfig, Value(name));
    logger_.debug("[Mod_Config] %s", {result});
    return RetType::ok(result);
}

// ---- what the editions share ------------------------------------------------------------------

void OrbweaveCell::setConnectionTimeout(double seconds) {
    // A native connection is called directly; any other object is taken as a host object and
    // called by method name. Without a connection nothing happens.
    if (auto conn = std::dynamic_pointer_cast<comm::DevConnection>(f_.connection)) {
        conn->setConnTimeout(seconds);
    } else if (f_.connection) {
        hostInvoke(f_.connection, "setConnTimeout", {Value(seconds)}, {});
    }
}

Value OrbweaveCell::cellMode(const Value& mode) {
    // Accepts a member as it is, or a number that is one of the values. It sends nothing and
    // raises for the rest, including members of other enumerations.
    const EnumInfo* info = enumInfoOf(CellRFMode{});
    if (mode.isEnum() && mode.asEnum().type == info) return mode;
    if ((mode.isInt() || mode.isBool()) && info->memberName(mode.asInt()))
        return Value(EnumMember{info, mode.asInt()});
    raise(Error::Kind::ValueError, py::repr(mode) + " is not a valid CellRFMode");
}

int64_t OrbweaveCell::opCode(const std::string& mode, const std::string& pol) {
    // "RX" and "VERTICAL" give 3. A mode without a direction, such as STANDBY, raises KeyError, so
    // callers rule it out first.
    auto v = kOPType.valueOf(mode + "_" + pol);
    if (!v) raise(Error::Kind::KeyError, py::strRepr(mode + "_" + pol));
    return *v;
}

std::optional<RetType> OrbweaveCell::setFailure(const RetType& r, const std::string& what,
                                                const std::string& shown, RetCode code) const {
    // Success needs both an OK code and the integer 0. An OK reply that carries text, another
    // number or no data counts as a failure.
    if (r.isOk() && r.data.isInt() && r.data.asInt() == 0) return std::nullopt;
    std::string msg = "[" + f_.sn + "] Set " + what + ": " + shown + " to device and return ";
    msg += r.data.isNone() ? "error code: " + r.name : "error: " + py::str(r.data);
    return refuse(logger_, code, msg);
}

RetType OrbweaveCell::sendLOFreq(const Value& freq) {
    // The converted text is both what is sent and what a failure message shows.
    const std::string khz = std::to_string(pytext::toInt(freq, "freq"));
    RetType r = callEntry("_setPLOFreq", {Value(khz)});
    if (auto bad = setFailure(r, "LO", khz, RetCode::ERROR_UD_FREQ)) return *bad;
    return RetType();
}

RetType OrbweaveCell::setFastParallel(bool toEnable) {
    // The set command is skipped if the device reports a boolean equal to the request. A different
    // state or a reply without a boolean leads to sending it, and that reply is returned without
    // being judged.
    RetType q = callEntry("_queryExtTR");
    if (q.data.isBool() && q.data.asBool() == toEnable) return RetType();
    return callEntry("_setExtTR", {Value(toEnable ? "1" : "0")});
}

// ---- polarisation synthesis -----------------------------------------------------------------

RetType OrbweaveCell::setPolarSynthesis(const Value& delta) {
    // Integers beyond 64 bits are let through as well, since the integer branch below can reduce
    // them.
    if (!delta.isNumber() && delta.kind() != Value::Kind::BigInt)
        pytext::wrongType("delta_phase", "a number", delta);
    Value reduced;
    // Reduces the phase into [0, 360) and keeps its kind: -90.0 becomes 270.0, and the integer 450
    // becomes 90. A non-finite float is refused before deltaPolarPhase changes.
    if (delta.isFloat()) {
        const double d = delta.asFloat();
        if (!std::isfinite(d))
            return refuse(logger_, RetCode::ERROR_INVALID_PARAMETER,
                          "Invalid delta phase: " + py::str(delta));
        double m = py::floorMod(d, 360.0);
        // A tiny negative rounds up to 360.0; [0, 360) holds it as 0.
        if (m >= 360.0 || m == 0.0) m = 0.0;
        reduced = Value(m);
    } else {
        reduced = Value(py::floorModInt(delta, 360));
    }
    deltaPolarPhase = reduced;
    std::string line = py::percentFormat("Set polarization synthesis to %03d", {reduced});
    // Must follow the assignment above, because the name is derived from deltaPolarPhase.
    RetType name = getPolarSynthesisName();
    // An unnamed phase comes back as the text "Unknown", not as a member, and is left out of the
    // log line.
    if (name.data.isEnum()) line += " -> " + py::str(name.data);
    logger_.info("%s", {Value(line)});
    return RetType();
}

// The match is exact and the member values are whole numbers, so 90.5 gives "Unknown". That is
// still an OK result, and callers tell the cases apart by the kind of the data.
RetType OrbweaveCell::getPolarSynthesisName() const {
    const EnumInfo* info = enumInfoOf(PolarSynthesis{});
    const double d = deltaPolarPhase.asFloat();
    for (const auto& [name, value] : info->members)
        if (static_cast<double>(value) == d) return RetType::ok(Value(EnumMember{info, value}));
    return RetType::ok(Value("Unknown"));
}

}  // namespace qrn::devices
