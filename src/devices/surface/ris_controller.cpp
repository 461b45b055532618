// Construction, command table, block framing, network settings and ports of the surface
// controller and its RD-tool variant.
#include "devices/surface/ris_controller.h"

#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/base/value_access.h"
#include "devices/base/version_ask.h"

namespace qrn::devices {

namespace {

// Runs the controller through named entries of a command table: initDevCmd fills the table, and
// the methods send by handing an entry name to callEntry. setUp has to come before the port
// methods. It reads the firmware and hardware versions, lets the module information fill
// freqConfig_, and then gives each configured module a zero pattern. The port methods check a
// module number against the keys of freqConfig_ before they send. The versions, the configuration
// and the patterns can also be saved as plain values and restored without setUp. The RD-tool
// variant changes parts of this through virtual methods.
Dict freqRangeTable() {
    Dict d;
    auto row = [&](int64_t central, int64_t lo, int64_t hi) {
        Dict r;
        r.set("central", central);
        r.set("min", lo);
        r.set("max", hi);
        r.set("step", int64_t{100});
        // derive() looks up a module's "freq" under this key and raises KeyError when it has no
        // row, so a new frequency needs a row here before its module can be configured.
        d.set(central, Value(std::move(r)));
    };
    row(28000, 26000, 30000);
    row(4700, 4200, 5200);
    row(3500, 3300, 3600);
    return d;
}

// The firmware version that getPort, selectPort and setFindMe hand to checkFWVersion. Being a
// local static, it is built once, on first use, and does not depend on the order of static
// initialization.
const Ver& portFw() {
    static const Ver v("0.1.0.6");
    return v;
}

}  // namespace

// Fills only the frequency table. freqConfig_ starts empty, so validateModuleKey refuses every
// module number until module information or a restored state has filled it.
RISController::RISController(std::string sn, std::string address, int64_t devtype,
                             ObjectPtr connection)
    : Device(std::move(sn), std::move(address), devtype, std::move(connection)),
      freqRange_(freqRangeTable()) {}

// The frequency table is not part of driverState(), so the restoring path has to build it here
// too.
RISController::RISController(DeviceFields fields)
    : Device(std::move(fields)), freqRange_(freqRangeTable()) {}

void RISController::initDevCmd() {
    // The base table comes first, because the assignments below replace an entry of the same name.
    // getNetInfo also uses _qMAC and _queryStaticIP, which the list below does not add.
    Device::initDevCmd();
    using R = RspType;
    // Each entry pairs a command with the form in which its reply is read. _setPatternIdData alone
    // has a Bytes command, since its argument is a raw pattern block in which any byte value can
    // occur.
    const std::pair<const char*, CmdEntry> entries[] = {
        {"_querySN", {Value("GET_SN"), R::RSP_STRING}},
        {"_qFWVer", {Value("GET_FW_VER"), R::RSP_STRING}},
        {"_qHWVer", {Value("GET_HW_VER"), R::RSP_STRING}},
        {"_qIPMode", {Value("GET_IP_MODE"), R::RSP_STRING}},
        {"_setIPMode", {Value("SET_IP_MODE"), R::RSP_STRING}},
        {"_qSubnetMsk", {Value("GET_SUBNET_MASK"), R::RSP_STRING}},
        {"_setSubnetMsk", {Value("SET_SUBNET_MASK"), R::RSP_STRING}},
        {"_qGateway", {Value("GET_GATEWAY"), R::RSP_STRING}},
        {"_setGateway", {Value("SET_GATEWAY"), R::RSP_INT}},
        {"_getModuleInfo", {Value("GET_FE_INFO"), R::RSP_STRING}},
        {"_getRISchannel", {Value("GET_RIS_CHANNEL"), R::RSP_STRING}},
        {"_setRISchannel", {Value("SET_RIS_CHANNEL"), R::RSP_STRING}},
        {"_getPatternDirect", {Value("GET_PATTERN"), R::RSP_STRING}},
        {"_setPatternDirect", {Value("SET_PATTERN"), R::RSP_STRING}},
        {"_getPatternIdPtr", {Value("GET_PATTERN_ID_PTR"), R::RSP_STRING}},
        {"_setPatternIdPtr", {Value("SET_PATTERN_ID_PTR"), R::RSP_STRING}},
        {"_getPatternIdData", {Value("GET_PATTERN_ID_DATA"), R::RSP_STRING}},
        {"_setPatternIdData", {Value(Bytes{"SET_PATTERN_ID_DATA"}), R::RSP_LIST}},
        {"_getLoadedId", {Value("GET_LOADED_ID"), R::RSP_STRING}},
        {"_loadPatternId", {Value("LOAD_PATTERN_ID"), R::RSP_STRING}},
        {"_eraseAllPattern", {Value("ERASE_PATTERN_ROM"), R::RSP_STRING}},
        {"_getExtSpi", {Value("GET_EXT_SPI"), R::RSP_STRING}},
        {"_setExtSpi", {Value("SET_EXT_SPI"), R::RSP_STRING}},
        {"_setFindMe", {Value("SET_MODULE_FIND_ME"), R::RSP_STRING}},
    };
    for (const auto& [name, entry] : entries) cmdList_[name] = entry;
}

// The order matters: chooseModuleInfo branches on fwVer_ and hwVer_, so both queries have to
// precede getRISModuleInfo. The maps are emptied first, so a second run does not keep modules of
// the first.
void RISController::setUp() {
    logger_.debug("%s init", {Value("DevSurface")});
    dfuSupport_ = true;
    freqConfig_ = Dict();
    pattern_ = Dict();
    freqRange_ = freqRangeTable();
    // Only a reply that reads as a version is kept; anything else leaves the default.
    VersionAnswer fw = askVersion([this] { return queryFWVer(); }, logger_, "FW", &fwVer_);
    if (fw.text) fwVer_ = Ver(*fw.text, false);
    RetType hw = callEntry("_qHWVer");
    // Without a hardware version, the method ends here with an empty configuration and no
    // patterns.
    if (!hw.isOk()) return;
    hwVer_ = Ver(py::str(hw.data));
    // Virtual, so the variant supplies its own records. The result is not examined: after a
    // refusal freqConfig_ is still empty from the reset above, and the loop below has nothing to
    // do.
    getRISModuleInfo();
    logger_.info("RIS controller: HW:%s, FW: %s", {Value(hwVer_->str()), Value(fwVer_.str())});
    for (const auto& [key, cfg] : freqConfig_) {
        const double hz = citem(cfg, "freq_hz").asFloat();
        logger_.info("\t-[%s] %.1f GHz", {key, Value(hz * 1e-9)});
        // The pattern takes the shape of the antenna, not of the driver: the built-in 4700 MHz
        // module gets 16 rows of 16 zeros although its driver size is 16 by 32.
        pattern_.set(key, getDefaultPattern(citem(cfg, "antenna_size")));
    }
}

// Reads `size` as (rows, columns) and builds one list of zeros per row; [10, 20] gives 10 lists of
// 20. Any length other than two raises ValueError with the text Python uses for a failed
// unpacking.
Value RISController::getDefaultPattern(const Value& size) const {
    if (!size.isList()) pytext::wrongType("size", "a list", size);
    if (size.items().size() != 2)
        raise(Error::Kind::ValueError, size.items().size() < 2
                                           ? "not enough values to unpack (expected 2, got " +
                                                 std::to_string(size.items().size()) + ")"
                                           : "too many values to unpack (expected 2)");
    const int64_t rows = pytext::toInt(size.items()[0], "rows");
    const int64_t cols = pytext::toInt(size.items()[1], "columns");
    List out;
    // A row count of zero or less gives an empty list. Negative columns are raised to 0 first,
    // because the cast to size_t would turn them into a huge length.
    for (int64_t r = 0; r < rows; ++r)
        out.emplace_back(List(static_cast<std::size_t>(std::max<int64_t>(cols, 0)), Value(0)));
    return Value(std::move(out));
}

// Packs each word as four bytes, lowest first, so 0x01020304 goes out as 04 03 02 01. All words
// are checked while packing, so a bad one raises before anything is sent.
RetType RISController::sendCMDBytes(const std::string& header, const List& payload) {
    std::string words;
    words.reserve(payload.size() * 4);
    for (const Value& w : payload) {
        if (!w.isInt() && !w.isBool() && w.kind() != Value::Kind::BigInt)
            raise(Error::Kind::TypeError, "required argument is not an integer");
        // A BigInt passes the type check above but is mapped to -1, so it ends in the range error
        // and not in a type error.
        const int64_t v = w.isInt() || w.isBool() ? w.asInt() : -1;
        if (v < 0 || v > 0xFFFFFFFFLL)
            raise(Error::Kind::ValueError, "'I' format requires 0 <= number <= 4294967295");
        for (int s = 0; s < 32; s += 8) words += static_cast<char>((v >> s) & 0xFF);
    }
    // kRowBytes is a double, so the product is cast back to an integer to print without decimals.
    // 32 words give "128" and the prefix " #3128"; an empty payload gives " #10".
    const std::string n =
        std::to_string(static_cast<int64_t>(static_cast<double>(payload.size()) * kRowBytes));
    std::string block = header + " #" + std::to_string(n.size()) + n + words + cmdEnding_;
    return sendCMD(Value(Bytes{std::move(block)}), RspType::RSP_LIST);
}

// ---- network ------------------------------------------------------------------------------

RetType RISController::getNetInfo() {
    // The order is fixed: the replies are picked by position further down, with 0 for the MAC, 1
    // for the mode, and so on.
    static const std::pair<const char*, const char*> queries[] = {{"mac", "_qMAC"},
                                                                  {"ip_mode", "_qIPMode"},
                                                                  {"static_ip", "_queryStaticIP"},
                                                                  {"subnet_mask", "_qSubnetMsk"},
                                                                  {"gateway", "_qGateway"}};
    std::vector<RetType> replies;
    // All queries are made before any reply is judged, so one failure does not stop the later
    // ones. The first failed reply in table order is the one returned.
    for (const auto& q : queries) replies.push_back(callEntry(q.second));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].isOk()) continue;
        // A copy of the reply keeps its own code; only the message is extended with the name of
        // the failed query.
        RetType r = replies[i];
        r.msg = Value("Get " + std::string(queries[i].first) + " error: " + py::str(r.msg));
        logger_.error("%s", {r.msg});
        return r;
    }
    const std::string modeText = py::str(replies[1].data);
    auto mode = py::parseInt(modeText);
    // A mode that is no integer, or an integer that is no IPMode member, raises ValueError,
    // whereas a failed query above is returned as a result.
    if (!mode)
        raise(Error::Kind::ValueError,
              "invalid literal for int() with base 10: " + py::strRepr(modeText));
    if (!enumInfoOf(IPMode{})->memberName(*mode))
        raise(Error::Kind::ValueError, std::to_string(*mode) + " is not a valid IPMode");
    Dict rec;
    rec.set("mac", replies[0].data);
    rec.set("ip_mode", Value(EnumMember{enumInfoOf(IPMode{}), *mode}));
    // Comes from address() and not from a reply; the static address queried from the device is the
    // separate "static_ip".
    rec.set("ip", address());
    rec.set("static_ip", replies[2].data);
    rec.set("subnet_mask", replies[3].data);
    rec.set("gateway", replies[4].data);
    return RetType::ok(Value(std::move(rec)));
}

namespace {
// Drops the reply text of a successful set command, so callers see only the outcome. A failed
// result passes through whole.
RetType withoutData(RetType r) {
    if (r.isOk()) r.data = Value();
    return r;
}
std::string commaForm(std::string s) {
    for (char& c : s)
        if (c == '.') c = ',';
    return s;
}
}  // namespace

RetType RISController::setIPMode(const Value& ipMode) {
    int64_t v = 0;
    // Only a member of IPMode itself is unwrapped here; a member of another enum goes to toInt
    // like any other value.
    if (ipMode.isEnum() && ipMode.asEnum().type == enumInfoOf(IPMode{}))
        v = ipMode.asEnum().value;
    else
        v = pytext::toInt(ipMode, "ip_mode");
    return withoutData(callEntry("_setIPMode", {Value(std::to_string(v))}));
}

RetType RISController::setSubnetMsk(const std::string& mask) {
    return withoutData(callEntry("_setSubnetMsk", {Value(commaForm(mask))}));
}

RetType RISController::setGateway(const std::string& gateway) {
    return withoutData(callEntry("_setGateway", {Value(commaForm(gateway))}));
}

// ---- ports ------------------------------------------------------------------------------

RetType RISController::validateModuleNumber(const ModuleNumber& moduleNumber) const {
    // The configuration is keyed by text, so the number is compared in its decimal form and needs
    // no conversion to 64 bits.
    return validateModuleKey(moduleNumber.text());
}

RetType RISController::validateModuleKey(const std::string& key) const {
    if (freqConfig_.contains(Value(key))) return RetType();
    std::string msg = "Invalid module number: " + key + ".";
    logger_.error("%s", {Value(msg)});
    return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, msg);
}

RetType RISController::getPort() {
    if (RetType r = checkFWVersion(portFw()); !r.isOk()) return r;
    return callEntry("_getRISchannel");
}

// The selection command goes out only after the firmware check and the module check have both
// passed.
RetType RISController::selectPort(const ModuleNumber& moduleNumber) {
    if (RetType r = checkFWVersion(portFw()); !r.isOk()) return r;
    if (RetType r = validateModuleNumber(moduleNumber); !r.isOk()) return r;
    return callEntry("_setRISchannel", {Value(moduleNumber.text())});
}

RetType RISController::setFindMe(bool isEnable, const ModuleNumber& moduleNumber) {
    if (RetType r = checkFWVersion(portFw()); !r.isOk()) return r;
    if (RetType r = validateModuleNumber(moduleNumber); !r.isOk()) return r;
    // find() can be dereferenced only because validateModuleNumber has just confirmed this key;
    // keep the two in this order.
    const Value& cfg = *freqConfig_.find(Value(moduleNumber.text()));
    // Checks the hardware version of the module, as stored by derive(), not the controller's own
    // hwVer_. It is the same "1.0" that updateFeaturesConfig uses for is_enable_findme.
    if (RetType r = checkHWVersion({Ver("1.0")}, Ver(py::str(citem(cfg, "hw_ver")))); !r.isOk())
        return r;
    // The command has a single argument: "0" switches off, and any other value names the module to
    // switch on. The module number is validated in both cases.
    std::string flag = "0";
    if (isEnable) {
        // Module 0 cannot be switched on, because its text would be the same "0" that means off.
        if (moduleNumber.fits() == 0)
            return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, "Invalid module number");
        flag = moduleNumber.text();
    }
    return callEntry("_setFindMe", {Value(flag)});
}

// ---- state --------------------------------------------------------------------------------

namespace {
// Turns a version into a (parts, texts) tuple of plain values, which verOfState reads back; the
// two must agree on this shape.
Value verState(const Ver& v) {
    List parts, texts;
    for (const Value& p : v.ver()) parts.push_back(p);
    for (const std::string& t : v.verS()) texts.emplace_back(t);
    return Value::tuple({Value(std::move(parts)), Value(std::move(texts))});
}
Ver verOfState(const Value& s) {
    if (!s.isTuple() || s.items().size() != 2 || !s.items()[0].isList() || !s.items()[1].isList())
        raise(Error::Kind::ValueError, "a version state is (parts, texts)");
    std::vector<Value> parts = s.items()[0].items();
    std::vector<std::string> texts;
    for (const Value& t : s.items()[1].items()) {
        if (!t.isStr()) raise(Error::Kind::TypeError, "version texts are str");
        texts.push_back(t.asStr());
    }
    return Ver::fromParts(std::move(parts), std::move(texts));
}
}  // namespace

// An unknown hardware version is saved as None, which restoreDriverState turns back into an empty
// optional.
Value RISController::driverState() const {
    Dict d;
    d.set("freq_config", Value(freqConfig_));
    d.set("pattern", Value(pattern_));
    d.set("fw_ver", verState(fwVer_));
    d.set("hw_ver", hwVer_ ? verState(*hwVer_) : Value());
    d.set("dfu_support", dfuSupport_);
    return Value(std::move(d));
}

// Everything is checked and converted into locals before the first member is assigned, so a state
// refused by these checks leaves the controller as it was. New checks belong above the
// assignments.
void RISController::restoreDriverState(const Value& state) {
    if (!state.isDict()) raise(Error::Kind::TypeError, "a surface state is a dict");
    const Value& fc = citem(state, "freq_config");
    const Value& pt = citem(state, "pattern");
    if (!fc.isDict() || !pt.isDict())
        raise(Error::Kind::TypeError, "freq_config and pattern are dicts");
    const Value& dfu = citem(state, "dfu_support");
    if (!dfu.isBool()) raise(Error::Kind::TypeError, "dfu_support is a bool");
    Ver fw = verOfState(citem(state, "fw_ver"));
    const Value& hw = citem(state, "hw_ver");
    std::optional<Ver> hwv;
    if (!hw.isNone()) hwv = verOfState(hw);
    freqConfig_ = fc.asDict();
    pattern_ = pt.asDict();
    fwVer_ = std::move(fw);
    hwVer_ = std::move(hwv);
    dfuSupport_ = dfu.asBool();
}

// ---- the RD tool ----------------------------------------------------------------------------

void RISRdtool::initDevCmd() {
    RISController::initDevCmd();
    // Has to follow the base call, which fills the table and could otherwise put the entry back.
    cmdList_.erase("_qLoaderVer");
}

void RISRdtool::setUp() {
    // The base call sets dfuSupport_ to true, so the false below must come after it. During that
    // call, getRISModuleInfo already resolves to this class's version.
    RISController::setUp();
    logger_.debug("%s init", {Value("RISRdtool")});
    dfuSupport_ = false;
}

// Refuses at once with ERROR_METHOD_NOT_SUPPORT, without running the base class's queries.
RetType RISRdtool::getNetInfo() {
    std::string msg = "Not support for getting network info on RD Tool";
    logger_.error("%s", {Value(msg)});
    return RetType::fail(RetCode::ERROR_METHOD_NOT_SUPPORT, msg);
}

}  // namespace qrn::devices
