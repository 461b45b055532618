#include "devices/wavix/wavix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <span>

#include "comm/tcp_conn.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "db/table_db.h"
#include "tables/aakit_table.h"
#include "tables/calibration_manager.h"
#include "tables/calibration_modes.h"

namespace qrn::devices {

namespace {

const EnumInfo kICMode{"_ICMode",
                       "qrncore.vkldev.DevWavix",
                       EnumInfo::Base::Enum,
                       {{"STANDBY", 0}, {"TX", 1}, {"RX", 2}, {"SLEEP", 3}},
                       "Operating modes of the beamformer ICs."};
const EnumInfo kTCField{"TCField",
                        "qrncore.vkldev.DevWavix",
                        EnumInfo::Base::Enum,
                        {{"TXC", 0}, {"TXQ", 1}, {"RXC", 2}, {"RXQ", 3}},
                        "Temperature-compensation fields of one IC."};
const EnumInfo kChField{"_ChField",
                        "qrncore.vkldev.DevWavix",
                        EnumInfo::Base::Enum,
                        {{"DISABLE", 0}, {"PHASE", 1}, {"GAIN", 2}, {"COM_STEP", 3}},
                        "Fields of one channel in the channel-configuration stores."};

const char* const kFields[] = {"DISABLE", "PHASE", "GAIN", "COM_STEP"};

// A failure the engine and the loaders report as their result.
struct Refusal {
    RetType ret;
};

std::vector<std::string> memberNames(const EnumInfo* info, bool skipDual = false) {
    std::vector<std::string> out;
    for (const auto& [name, v] : info->members)
        if (!(skipDual && name == "DUAL")) out.push_back(name);
    return out;
}
std::vector<std::string> rfModeNames() {
    return memberNames(enumInfoOf(RFMode{}));
}
std::vector<std::string> polNames() {
    return memberNames(enumInfoOf(Polarization{}), true);
}

Value& item(Value& container, const Value& key) {
    if (container.isDict()) {
        Value* v = container.asDict().find(key);
        if (!v) raise(Error::Kind::KeyError, py::repr(key));
        return *v;
    }
    auto& l = container.asList();
    int64_t i = key.asInt();
    if (i < 0 || i >= static_cast<int64_t>(l.size()))
        raise(Error::Kind::IndexError, "list index out of range");
    return l[static_cast<std::size_t>(i)];
}
const Value& citem(const Value& container, const Value& key) {
    if (container.isDict()) {
        const Value* v = container.asDict().find(key);
        if (!v) raise(Error::Kind::KeyError, py::repr(key));
        return *v;
    }
    const auto& l = container.items();
    int64_t i = key.asInt();
    if (i < 0 || i >= static_cast<int64_t>(l.size()))
        raise(Error::Kind::IndexError, "list index out of range");
    return l[static_cast<std::size_t>(i)];
}
const Value& at(const Value& c, std::initializer_list<Value> path) {
    const Value* v = &c;
    for (const Value& k : path) v = &citem(*v, k);
    return *v;
}

// "<class 'int'>" as the host names a value's type.
std::string classText(const Value& v) {
    return "<class '" + py::typeName(v) + "'>";
}

std::string enumStr(const EnumInfo* info, int64_t v) {
    return info->str(v);
}

// The name and value of an enumeration member.
std::pair<std::string, int64_t> memberOf(const Value& v) {
    if (!v.isEnum())
        raise(Error::Kind::TypeError, "expected an enumeration member, not " + py::typeName(v));
    auto name = v.asEnum().type->memberName(v.asEnum().value);
    if (!name) raise(Error::Kind::ValueError, "not a member");
    return {std::string(*name), v.asEnum().value};
}

bool isRfMember(const Value& v) {
    return v.isEnum() &&
           (v.asEnum().type == enumInfoOf(RFMode{}) || v.asEnum().type == enumInfoOf(CellRFMode{}));
}

std::optional<int64_t> icModeByName(const std::string& name) {
    return kICMode.valueOf(name);
}

// Serial numbers become file names: anything but a plain token character is replaced.
std::string fileToken(const std::string& s) {
    std::string out;
    for (char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
                   ? c
                   : '_';
    if (out.empty() || out.find("..") != std::string::npos) out = "_" + out;
    return out;
}

Method wm(std::string name, std::vector<Param> params, bool guarded,
          std::function<MethodResult(Wavix&, const Args&)> call) {
    Method m;
    m.name = std::move(name);
    m.params = std::move(params);
    m.guarded = guarded;
    m.call = [call = std::move(call)](Device& d, const Args& a) {
        return call(static_cast<Wavix&>(d), a);
    };
    return m;
}

tables::ModeArg modeArg(const Value& v) {
    if (v.isNone()) return tables::ModeArg::none();
    if (v.isInt() || v.isBool()) return tables::ModeArg::integer(v.asInt());
    auto [name, value] = memberOf(v);
    return tables::ModeArg::member(
        name, value, v.asEnum().type == enumInfoOf(CellRFMode{}) && name == "STANDBY");
}

// The comma-separated fields of a reply, each read as int() reads text (blanks allowed);
// none for a field that is not a whole number.
std::vector<std::optional<int64_t>> intFields(const std::string& text) {
    std::vector<std::optional<int64_t>> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = text.find(',', pos);
        out.push_back(
            py::parseInt(text.substr(pos, comma == std::string::npos ? comma : comma - pos)));
        if (comma == std::string::npos) return out;
        pos = comma + 1;
    }
}

// Dotted decimal numbers, optionally after a "v".
bool isVersionText(const std::string& t) {
    std::size_t i = (!t.empty() && (t[0] == 'v' || t[0] == 'V')) ? 1 : 0;
    bool digit = false;
    for (; i < t.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(t[i]))) {
            digit = true;
        } else if (t[i] == '.' && digit) {
            digit = false;
        } else {
            return false;
        }
    }
    return digit;
}

[[noreturn]] void noManager(const std::string& method) {
    raise(Error::Kind::AttributeError, "'NoneType' object has no attribute '" + method + "'");
}

}  // namespace

const EnumInfo* enumInfoOf(ICMode) {
    return &kICMode;
}
const EnumInfo* enumInfoOf(TCField) {
    return &kTCField;
}
const EnumInfo* enumInfoOf(ChField) {
    return &kChField;
}

Wavix::Wavix(std::string sn, std::string address, int64_t devtype, ObjectPtr connection)
    : Device(std::move(sn), std::move(address), devtype, std::move(connection)) {
    dfuSupport_ = true;
}

Wavix::Wavix(DeviceFields fields) : Device(std::move(fields)) {
    dfuSupport_ = true;
}

Wavix::~Wavix() = default;

void Wavix::initDevCmd() {
    Device::initDevCmd();
    using R = RspType;
    auto& c = cmdList_;
    c["_initBF"] = {Value("INIT 0"), R::RSP_INT};
    c["_setDFUMode"] = {Value("IAPEnable 1"), R::RSP_INT};
    c["_queryTCEnable"] = {Value("QUERY_TC_SWITCH"), R::RSP_INT};
    c["_queryTCConfig"] = {Value("QUERY_TC_PARAMS"), R::RSP_STRING};
    c["_queryTDBS"] = {Value("QUERY_TDBS_SWITCH"), R::RSP_BOOL};
    c["_queryFBS"] = {Value("QUERY_FBS_SWITCH"), R::RSP_BOOL};
    c["_queryExtSPI"] = {Value("QUERY_ExternalSPI?"), R::RSP_BOOL};
    c["_setExtSPI"] = {Value("ExternalSPI:EN_"), R::RSP_INT};
    c["_setFastBeamMode"] = {Value("FAST_BEAM_MODE_"), R::RSP_INT};
}

void Wavix::queryFirmware() {
    logger_.debug("%s init", {Value("DevWavix")});
    RetType r = queryFWVer();
    if (r.isOk()) {
        std::string text = r.data.isStr() ? r.data.asStr() : py::str(r.data);
        if (isVersionText(text)) {
            fwVer_ = Ver(text);
        } else {
            logger_.warning("FW version text %r is not a version, keeping %s",
                            {Value(text), Value(fwVer_.str())});
        }
    }
    logger_.info("FW: %s", {Value(fwVer_.str())});
}

// ---- start-up -----------------------------------------------------------------------------

RetType Wavix::instanceInit(bool custom) {
    const EnumInfo* st = enumInfoOf(DevInitState{});
    try {
        if (!checkState(DevInitState::ST_COMM))
            return RetType::fail(
                RetCode::ERROR_INIT_OBJECT,
                "Current state:" + enumStr(st, static_cast<int64_t>(DevInitState::ST_COMM)) +
                    " not ready, can't process init");
        // A re-run starts from the beginning: no state or kit of an earlier run survives.
        f_.devState = DevInitState::ST_COMM;
        aakitName = Value("");
        RetType r = callEntry("_initBF");
        logger_.info("initBF result: %s:%s",
                     {Value(enumStr(enumInfoOf(RetCode{}), static_cast<int64_t>(r.code))),
                      Value(classText(r.data))});
        if (!r.isOk()) {
            logger_.error("Init failed due to: %s", {r.msg});
            return r;
        }
        if (!(r.data.isInt() && r.data.asInt() == 0)) {
            RetType fail(RetCode::ERROR_DEV_NOT_INIT,
                         Value(py::percentFormat("Init failed, dev error code: %d", {r.data})));
            logger_.error("%s", {fail.msg});
            return fail;
        }
        caliMgt.reset();
        aakitMgt.reset();
        tcConfig = tcConfigDefault;  // values share nothing: containers copy on write
        logger_.debug("Default TC config: %s", {Value(py::str(tcConfig))});
        isCustomCalibration = custom;

        Dict fieldMap;
        for (int f = 0; f < 4; ++f) {
            List chains;
            for (int64_t n : chainIcMap) {
                List ics;
                for (int64_t i = 0; i < n; ++i)
                    ics.push_back(
                        f == 3 ? Value(0)
                               : Value(List(static_cast<std::size_t>(numChannelPerIc), Value(0))));
                chains.push_back(Value(std::move(ics)));
            }
            fieldMap.set(Value(kFields[f]), Value(std::move(chains)));
        }
        for (const std::string& mode : rfModeNames()) {
            Value entry(fieldMap);
            if (numPolarization > 1) {
                Dict pols;
                for (const std::string& p : polNames()) pols.set(Value(p), Value(fieldMap));
                entry = Value(std::move(pols));
            }
            devConfig.asDict().set(Value(mode), entry);
        }
        uiConfig = devConfig;

        if (!isCustomCalibration) {
            f_.devState = DevInitState::ST_CALI_TABLE;
            RetType c = loadCalibrationTable(preLoadTable);
            if (!c.isOk()) return c;
            f_.devState = DevInitState::ST_AAKIT_TABLE;
            RetType k = loadAAKitTable(preLoadTable);
            if (!k.isOk()) return k;
        }
        f_.devState = DevInitState::ST_INIT_OK;
        logger_.info("Device %s init done", {Value(f_.sn)});
        return RetType();
    } catch (const db::TableDBError& e) {
        logger_.exception("Table exception", {}, e.what());
        return e.ret();
    } catch (const std::exception& e) {
        std::string msg = "Exception during init state: " +
                          std::string(*st->memberName(static_cast<int64_t>(f_.devState)));
        logger_.exception("%s", {Value(msg)}, e.what());
        return RetType::fail(RetCode::ERROR_DEV_NOT_INIT, msg);
    }
}

void Wavix::fillConfigData(Value& layer, const Value& data) const {
    for (std::size_t n = 0; n < chainIcMap.size(); ++n)
        for (int64_t i = 0; i < chainIcMap[n]; ++i)
            for (int64_t k = 0; k < numChannelPerIc; ++k)
                item(item(item(layer, Value(static_cast<int64_t>(n))), Value(i)), Value(k)) = data;
}

// ---- tables -------------------------------------------------------------------------------

RetType Wavix::loadCalibrationTable(bool forceLoad) {
    if (!caliMgt)
        caliMgt = std::make_shared<tables::CalibrationTableManager>(
            f_.sn, freq, [this] { return getRFLayout(); }, numPolarization > 1, isWebMode());
    if (!forceLoad) return RetType();
    RetType r = numPolarization > 1 ? RetType() : caliMgt->parse(freq, nullptr, false);
    if (!r.isOk()) return r;
    tcConfig = caliMgt->getTC();
    logger_.debug("Update TC config: %s from cali table", {Value(py::str(tcConfig))});
    Value dr = caliMgt->getDR().data;
    for (const std::string& mode : rfModeNames()) {
        Value& modeEntry = item(uiConfig, Value(mode));
        if (numPolarization > 1) {
            for (const std::string& p : polNames())
                fillConfigData(item(item(modeEntry, Value(p)), Value("GAIN")),
                               at(dr, {Value(mode), Value(p), Value(1)}));
        } else {
            fillConfigData(item(modeEntry, Value("GAIN")), at(dr, {Value(mode), Value(1)}));
        }
    }
    return checkTCConfig();
}

RetType Wavix::loadAAKitTable(bool preLoad) {
    std::vector<int64_t> support;
    for (const auto& [k, v] : supportDevTypes.asDict()) support.push_back(v.asInt());
    aakitMgt = std::make_shared<tables::AAKitTableManager>(
        f_.devtype, numBoard * numIcPerBoard * numChannelPerIc, numPolarization, std::move(support),
        isWebMode());
    if (!preLoad) return RetType();
    return numPolarization > 1 ? constructDefaultAAKit() : aakitMgt->parse();
}

RetType Wavix::selectAAKit(const Value& kitName) {
    if (!aakitMgt) noManager("_selectAAKit");
    Value previousSelection = aakitMgt->selectedName();
    Value previousName = aakitName;
    RetType r = aakitMgt->selectAAKit(kitName);
    if (!r.isOk()) return r;
    // Recorded whether or not a beam table exists yet, so the first one loads this kit.
    aakitName = kitName;
    if (!beamMgt) return r;
    hostInvoke(beamMgt, "_updateAAKit", {kitName}, {});
    if (isWebMode()) return r;
    MethodResult loaded = hostInvoke(beamMgt, "_load", {freq, kitName}, {});
    const RetType* lr = std::get_if<RetType>(&loaded);
    if (lr && !lr->isOk()) {
        aakitMgt->setSelectedName(previousSelection);
        aakitName = previousName;
        hostInvoke(beamMgt, "_updateAAKit", {previousName}, {});
        return *lr;
    }
    return r;
}

RetType Wavix::constructDefaultAAKit() {
    raise(Error::Kind::AttributeError,
          std::string("'")
              .append(typeName())
              .append("' object has no attribute '_constructDefaultAAKit'"));
}

Value Wavix::convertDictToList(const Value&) {
    raise(Error::Kind::AttributeError,
          std::string("'")
              .append(typeName())
              .append("' object has no attribute '_convertDictToList'"));
}

// ---- frequency ----------------------------------------------------------------------------

RetType Wavix::setOperatingFreq(const Value& newFreq) {
    const Value oldFreq = freq;
    const Value oldTc = tcConfig, oldUi = uiConfig;
    const bool hadTable = caliMgt && caliMgt->table() != nullptr;
    bool stored = false;
    // A failed change puts the previous frequency's table, TC and gains back; when that
    // table cannot be read again, the device is left without a table (as before the first
    // frequency) instead of mixing two frequencies.
    auto rollback = [&] {
        freq = oldFreq;
        RetType again = hadTable ? loadCalibrationTable(true) : RetType(RetCode::ERROR);
        if (!again.isOk() && caliMgt) {
            caliMgt = std::make_shared<tables::CalibrationTableManager>(
                f_.sn, freq, [this] { return getRFLayout(); }, numPolarization > 1, isWebMode());
            if (hadTable)
                logger_.warning(
                    "[%s] calibration table dropped, set the operating frequency "
                    "again",
                    {Value(f_.sn)});
        }
        tcConfig = oldTc;
        uiConfig = oldUi;
    };
    try {
        RetType list = invokeRet("getFrequencyList");
        if (!list.isOk()) return list;
        bool listed = false;
        for (const Value& f : list.data.items())
            listed =
                listed || (f.isNumber() && newFreq.isNumber() && f.asFloat() == newFreq.asFloat());
        if (!listed) {
            std::string msg = "Freq: " + py::str(newFreq) +
                              " is invalid, available frequency range is " + py::str(list.data);
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_FREQ_RANGE, msg);
        }
        freq = newFreq;
        stored = true;
        RetType r = loadCalibrationTable(true);
        if (!r.isOk()) {
            rollback();
            return r;
        }
        if (loadBeamTable) {
            r = loadBeamPatternTable(true, false);
            if (!r.isOk()) {
                rollback();
                return r;
            }
        }
        logger_.info("[%s] Set Freq: %.6f %s", {Value(f_.sn), freq, Value(r.name)});
        return RetType();
    } catch (const db::TableDBError& e) {
        logger_.exception("Table exception", {}, e.what());
        if (stored) rollback();
        return e.ret();
    } catch (const std::exception& e) {
        logger_.exception("exception", {}, e.what());
        if (stored) rollback();
        return RetType::fail(RetCode::ERROR, "Exception");
    }
}

// ---- RF mode --------------------------------------------------------------------------------

RetType Wavix::setRFMode(const Value& modeIn, const std::optional<Value>& slots) {
    Value mode = modeIn;
    try {
        if (mode.isInt() || mode.isBool()) {
            const EnumInfo* info =
                numPolarization > 1 ? enumInfoOf(CellRFMode{}) : enumInfoOf(RFMode{});
            if (!info->memberName(mode.asInt()))
                raise(Error::Kind::ValueError, py::str(mode) + " is not a valid " + info->name);
            mode = Value(EnumMember{info, mode.asInt()});
        }
        if (!isRfMember(mode) && !(mode.isEnum() && mode.asEnum().type == &kICMode))
            raise(Error::Kind::TypeError, "not an RF mode");
        auto [name, value] = memberOf(mode);
        auto ic = icModeByName(name);
        if (!ic) raise(Error::Kind::KeyError, name);
        std::string cmd = "TDD " + std::to_string(*ic);
        if (slots && !slots->isNone()) {
            Value mask = convertDictToList(*slots);
            cmd += "," + std::to_string(*ic) + "," + py::str(mask);
        }
        RetType r = sendCMD(Value(cmd), RspType::RSP_INT);
        if (!r.isOk() || !(r.data.isInt() && r.data.asInt() == 0)) {
            std::string msg = "[" + f_.sn + "] Set RF mode: " + name + " to device and return ";
            msg += r.data.isNone() ? "error code: " + r.name
                                   : "error: " + std::to_string(r.data.asInt());
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_BF_RFMODE, msg);
        }
        rfMode = mode;
        logger_.info("[%s] Set RF mode: %s", {Value(f_.sn), Value(name)});
        return RetType();
    } catch (const std::exception& e) {
        Value shown = mode.isEnum() ? Value(mode.asEnum().value) : mode;
        std::string msg = "[Exception] Invalid RF mode: " +
                          (shown.isNumber() ? std::to_string(shown.asInt()) : py::repr(shown));
        logger_.exception("%s", {Value(msg)}, e.what());
        return RetType::fail(RetCode::ERROR_BF_RFMODE, msg);
    }
}

RetType Wavix::getRFMode() {
    if (!rfMode.isNone()) return RetType::ok(rfMode);
    RetType r = RetType::fail(RetCode::ERROR_BF_RFMODE, "Please call setRFMode() first");
    logger_.error("%s", {r.msg});
    return r;
}

Value Wavix::getICRFMode(const Value& modeIn) {
    Value mode = modeIn.isNone() ? getRFMode().data : modeIn;
    if (mode.isNone())
        raise(Error::Kind::AttributeError, "'NoneType' object has no attribute 'name'");
    auto [name, value] = memberOf(mode);
    if (auto ic = icModeByName(name)) return Value(EnumMember{&kICMode, *ic});
    logger_.error("Fail to convert RFMode(%d) to ICMode", {Value(value)});
    return Value(EnumMember{&kICMode, 0});
}

// ---- layout and identity ------------------------------------------------------------------

Value Wavix::getRFLayout() const {
    utils::setFuncName("RF layout");
    logger_.info("%s: %d * %d * %d", {Value(utils::funcName()), Value(numBoard),
                                      Value(numIcPerBoard), Value(numChannelPerIc)});
    return Value::tuple({Value(numBoard), Value(numIcPerBoard), Value(numChannelPerIc)});
}

RetType Wavix::getChannelCount(bool inBoard) const {
    int64_t n = numIcPerBoard * numChannelPerIc;
    return RetType::ok(Value(inBoard ? n : n * numBoard));
}

RetType Wavix::queryHWVer() {
    if (fwVer_ < Ver("1.2.11") && numPolarization == 1) return RetType::ok(Value("unknown"));
    return callEntry("_qHWVer");
}

RetType Wavix::queryMAC() {
    if (fwVer_ <= Ver("1.2.9") && numPolarization == 1) return RetType::ok(Value("unknown"));
    return callEntry("_qMAC");
}

// ---- device log export ----------------------------------------------------------------------

RetType Wavix::exportDevLog(const std::string& exportFolder) {
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    int fd = -1;
    auto closeFile = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    auto writeAll = [&](const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::write(fd, s.data() + off, s.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) raise(Error::Kind::OSError, std::string("write: ") + std::strerror(errno));
            off += static_cast<std::size_t>(n);
        }
    };
    try {
        if (!fs::is_directory(exportFolder)) fs::create_directory(exportFolder);
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        std::string path = exportFolder + "/DevLog_" + fileToken(f_.sn) + "_" + stamp + ".log";
        // No link following: a planted symlink must not redirect the log.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) raise(Error::Kind::OSError, path + ": " + std::strerror(errno));
        const std::string dashes(27, '-');
        writeAll("export started.\n" + dashes + "\r\n");

        auto conn = std::dynamic_pointer_cast<comm::TcpConn>(f_.connection);
        if (!conn) raise(Error::Kind::AttributeError, "the connection has no raw TCP exchange");
        const int pages = (256 - 2) / 2;
        auto sent = conn->pureSendTcpCmd(Value("DUMP_LOG " + std::to_string(pages) + "\r\n"));
        if (sent) {
            closeFile();
            std::string msg = "Export log command failed: " + sent->msgText();
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_EXPORT_LOG, msg);
        }
        const auto start = Clock::now();
        const std::size_t cap =
            dumpLimits.maxBytes ? dumpLimits.maxBytes : static_cast<std::size_t>(pages + 1) * 2048;
        const int silenceMs = static_cast<int>(dumpLimits.silence * 1000);
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(dumpLimits.deadline));
        // Raw bytes straight from the socket: nothing is decoded, so no escape in the log
        // can change or end the dump. It ends on silence, a closed peer, the cap or the
        // deadline; the connection's time-out is never touched.
        std::string body;
        std::size_t received = 0;
        bool cut = false;
        char buf[1024];
        while (true) {
            if (received >= cap || Clock::now() >= deadline) {
                cut = true;
                break;
            }
            int sock = conn->fd();
            if (sock < 0) break;
            pollfd p{sock, POLLIN, 0};
            int ready = ::poll(&p, 1, silenceMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
            for (ssize_t i = 0; i < n; ++i)
                if (static_cast<unsigned char>(buf[i]) < 128) body += buf[i];
        }
        if (cut) {
            // Whatever the device still sends must not become the answer to the next
            // command: drain it, bounded.
            const auto drainEnd = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < drainEnd) {
                int sock = conn->fd();
                if (sock < 0) break;
                pollfd p{sock, POLLIN, 0};
                if (::poll(&p, 1, silenceMs) <= 0) break;
                if (::recv(sock, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
            }
            logger_.warning("[%s] device log cut after %d bytes",
                            {Value(f_.sn), Value(static_cast<int64_t>(received))});
        }
        writeAll(body);
        writeAll("\n" + dashes + "\nexport completed.\n");
        closeFile();
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        logger_.info("Export log: %s completed, takes %.6fs", {Value(path), Value(elapsed)});
        return RetType();
    } catch (const std::exception& e) {
        closeFile();
        logger_.exception("exception", {}, e.what());
        return RetType::fail(RetCode::ERROR_EXPORT_LOG, "exception");
    }
}

// ---- temperature compensation -----------------------------------------------------------------

void Wavix::constructDefaultTC(const Value& perIc) {
    for (int64_t n : chainIcMap)
        tcConfigDefault.asList().push_back(Value(List(static_cast<std::size_t>(n), perIc)));
}

RetType Wavix::queryTCEnable() {
    RetType r = callEntry("_queryTCEnable");
    if (!r.isOk())
        logger_.error("[%s] Query TC enable failed: %s", {Value(f_.sn), Value(r.msgText())});
    else
        logger_.info("[%s] Query TC enable: %d", {Value(f_.sn), r.data});
    return r;
}

RetType Wavix::queryTCConfig() {
    RetType en = queryTCEnable();
    if (!en.isOk()) return en;
    if (en.data.isInt() && en.data.asInt() == 1) {
        RetType r = callEntry("_queryTCConfig");
        if (!r.isOk()) return r;
        std::string text = r.data.isStr() ? r.data.asStr() : std::string();
        logger_.info("[%s] Query TC config: %s", {Value(f_.sn), Value(text)});
        if (text.empty()) {
            RetType fail =
                RetType::fail(RetCode::ERROR_METHOD_NOT_SUPPORT, "Device not support this command");
            logger_.error("%s", {fail.msg});
            return fail;
        }
        auto fields = intFields(text);
        std::size_t need = 0;
        for (int64_t n : chainIcMap) need += 4 * static_cast<std::size_t>(n);
        bool numbers = true;
        for (std::size_t i = 0; i < need && i < fields.size(); ++i)
            numbers = numbers && fields[i].has_value();
        // Checked before anything is written: a short or broken reply changes nothing.
        if (!numbers || fields.size() < need) {
            RetType fail = RetType::fail(RetCode::ERROR_BF_TC,
                                         "[" + f_.sn + "] Invalid TC config reply: " + text);
            logger_.error("%s", {fail.msg});
            return fail;
        }
        std::size_t next = 0;
        for (std::size_t c = 0; c < chainIcMap.size(); ++c)
            for (int64_t w = 0; w < chainIcMap[c]; ++w)
                for (int t = 0; t < 4; ++t)
                    item(item(item(tcConfig, Value(static_cast<int64_t>(c))),
                              Value(icOrder.at(static_cast<std::size_t>(w)))),
                         Value(t)) = Value(*fields[next++]);
    }
    return RetType::ok(tcConfig);
}

RetType Wavix::checkTCConfig() {
    RetType en = queryTCEnable();
    if (!en.isOk()) return en;
    if (en.data.isInt() && en.data.asInt() == 0) {
        for (std::size_t c = 0; c < chainIcMap.size(); ++c) {
            RetType r = setTCChainConfig(Value(static_cast<int64_t>(c)));
            if (!r.isOk()) return r;
        }
    }
    return RetType();
}

RetType Wavix::setTCChainConfig(const Value& chainIdx) {
    utils::setFuncName("SetTC");
    const std::string fn = utils::funcName();
    try {
        if (numPolarization > 1) return RetType();
        int64_t chain = chainIdx.asInt();
        if (chain < 0 || chain >= static_cast<int64_t>(chainIcMap.size()))
            raise(Error::Kind::IndexError, "list index out of range");
        int64_t k = chainIcMap[static_cast<std::size_t>(chain)];
        std::string cmd = "TC_MODULE_CTRL_ " + std::to_string(k) + "," + std::to_string(chain);
        for (int64_t p = 0; p < k; ++p)
            for (int t = 0; t < 4; ++t)
                cmd.append(",").append(py::str(
                    at(tcConfig,
                       {Value(chain), Value(icOrder.at(static_cast<std::size_t>(p))), Value(t)})));
        logger_.debug("%s(): TC config %s", {Value(fn), Value(cmd)});
        RetType r = sendCMD(Value(cmd), RspType::RSP_INT);
        if (!r.isOk() || !(r.data.isInt() && r.data.asInt() == 0)) {
            std::string code = enumStr(enumInfoOf(RetCode{}), static_cast<int64_t>(r.code));
            std::string msg = "[" + f_.sn + "] " + fn + "(): " + code + ":" +
                              (r.data.isInt() ? std::to_string(r.data.asInt()) : r.msgText());
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_BF_TC, msg);
        }
        logger_.debug("[%s] %s(): %d", {Value(f_.sn), Value(fn), r.data});
        return r;
    } catch (const std::exception& e) {
        std::string msg = fn + " exception";
        logger_.exception("%s", {Value(msg)}, e.what());
        return RetType::fail(RetCode::ERROR_BF_TC, msg);
    }
}

RetType Wavix::getTemperatureADC() {
    List out;
    for (std::size_t c = 0; c < chainIcMap.size(); ++c) {
        RetType r = sendCMD(Value("MODULE_READBACK:M" + std::to_string(c)), RspType::RSP_STRING);
        if (!r.isOk()) return r;
        std::string text = r.data.isStr() ? r.data.asStr() : std::string();
        logger_.info("[%s] TC: %s", {Value(f_.sn), Value(text)});
        std::string trimmed = text;
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
            trimmed.pop_back();
        std::size_t b = 0;
        while (b < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[b]))) ++b;
        trimmed = trimmed.substr(b);
        auto fields = intFields(trimmed);
        const int64_t k = chainIcMap[c];
        bool numbers = true;
        for (const auto& f : fields) numbers = numbers && f.has_value();
        if (fields.size() != static_cast<std::size_t>(5 * k) || !numbers) {
            RetType fail = RetType::fail(
                RetCode::ERROR_METHOD_NOT_SUPPORT,
                fields.size() != static_cast<std::size_t>(5 * k)
                    ? "Device not support this command due to invalid response count"
                    : "Device not support this command due to invalid response value");
            logger_.error("%s", {fail.msg});
            return fail;
        }
        for (int64_t ic = 0; ic < k; ++ic) {
            std::size_t g = static_cast<std::size_t>(icOrder.at(static_cast<std::size_t>(ic)));
            logger_.debug("temp_sense: %d", {Value(*fields.at(5 * g))});
            out.push_back(Value(*fields.at(5 * g)));
            for (std::size_t i = 1; i <= 4; ++i)
                logger_.debug("pdet%d: %d",
                              {Value(static_cast<int64_t>(i)), Value(*fields.at(5 * g + i))});
        }
    }
    return RetType::ok(Value(std::move(out)));
}

// ---- chain commands ---------------------------------------------------------------------------

RetType Wavix::setChainConfig(const Value& mode, int64_t chainIdx, int64_t beamId,
                              const List& configListIn) {
    utils::setFuncName("SetChainConfig");
    const std::string fn = utils::funcName();
    auto [modeName, modeValue] = memberOf(mode);
    if (chainIdx < 0 || chainIdx >= static_cast<int64_t>(chainIcMap.size()))
        raise(Error::Kind::IndexError, "list index out of range");
    if (beamId < 0)
        return RetType::fail(RetCode::ERROR_BF_BEAM, "Invalid beam id: " + std::to_string(beamId));
    const int64_t k = chainIcMap[static_cast<std::size_t>(chainIdx)];
    struct Family {
        const char* prefix;
        std::span<const char* const> fields;
    };
    static const char* const kCellLive[] = {"DISABLE", "GAIN", "COM_STEP", "PHASE"};
    static const char* const kLive[] = {"DISABLE", "PHASE", "GAIN", "COM_STEP"};
    static const char* const kStoreSteps[] = {"DISABLE", "GAIN", "COM_STEP"};
    static const char* const kStorePhases[] = {"PHASE"};
    Family families[2];
    std::size_t familyCount = 1;
    std::string header;
    const List* configs = &configListIn;
    List fromStore;
    if (beamId == 0) {
        if (numPolarization > 1) {
            families[0] = {"CH_MODULE_CTRL ", kCellLive};
            header = std::to_string(modeValue);
        } else {
            families[0] = {"MODULE_CTRL_ ", kLive};
            header = std::to_string(k) + "," + std::to_string(modeValue) + "," +
                     std::to_string(chainIdx);
        }
        if (configs->empty()) {
            logger_.debug("[%s] Take dev_config", {Value(fn)});
            fromStore.push_back(citem(devConfig, Value(modeName)));
            configs = &fromStore;
        }
    } else {
        families[0] = {"BEAM_PATTERN_STORE_TDBS_ ", kStoreSteps};
        families[1] = {"BEAM_PATTERN_STORE_FBS_ ", kStorePhases};
        familyCount = 2;
        int64_t idx = static_cast<int64_t>(static_cast<double>(beamId) /
                                           static_cast<double>(beamSavingCount));
        header =
            std::to_string(modeValue) + "," + std::to_string(chainIdx) + "," + std::to_string(idx);
    }
    std::vector<std::string> pols;
    if (numPolarization > 1)
        for (int64_t p = 1; p <= numPolarization; ++p)
            pols.push_back(std::string(*enumInfoOf(Polarization{})->memberName(p)));

    auto judge = [&, modeName = modeName](const RetType& r,
                                          const std::string& cmd) -> std::optional<RetType> {
        if (r.isOk() && r.data.isInt() && r.data.asInt() == 0) return std::nullopt;
        std::string msg = "[" + f_.sn + "] SCPI cmd:" + cmd + " with " + modeName +
                          " mode return: (" + r.str() + ")";
        logger_.error("%s", {Value(msg)});
        return RetType::fail(RetCode::ERROR_BF_BEAM, msg);
    };
    std::string last;
    const Value chain(chainIdx);
    std::vector<const Value*> parts;
    for (std::size_t f = 0; f < familyCount; ++f) {
        const Family& fam = families[f];
        std::string cmd = fam.prefix + header;
        cmd.reserve(256);
        for (int64_t p = 0; p < k; ++p) {
            Value ic(icOrder.at(static_cast<std::size_t>(p)));
            for (const Value& cfg : *configs) {
                parts.clear();
                if (pols.empty()) {
                    parts.push_back(&cfg);
                } else {
                    for (const std::string& pol : pols) parts.push_back(&citem(cfg, Value(pol)));
                }
                for (const Value* part : parts)
                    for (const char* field : fam.fields) {
                        const Value& v = at(*part, {Value(field), chain, ic});
                        // Only integers are written: a text from a table file must never
                        // end the command and start one of its own.
                        auto append = [&](const Value& x) {
                            if (!x.isInt()) return false;
                            cmd += ',';
                            py::appendStr(cmd, x);
                            return true;
                        };
                        bool whole = true;
                        if (std::strcmp(field, "COM_STEP") == 0) {
                            whole = append(v);
                        } else {
                            for (const Value& x : v.items()) whole = whole && append(x);
                        }
                        if (!whole) {
                            std::string msg = "[" + f_.sn + "] " + field + " of chain " +
                                              std::to_string(chainIdx) +
                                              " holds a value that is no integer: " + py::repr(v);
                            logger_.error("%s", {Value(msg)});
                            return RetType::fail(RetCode::ERROR_BF_BEAM, msg);
                        }
                    }
            }
        }
        if (logger_.enabled(LogLevel::Debug))
            logger_.debug("[%s] SCPI cmd: %s", {Value(fn), Value(cmd)});
        if (beamId > 0) {
            // Both halves of a stored beam must be accepted.
            if (auto fail = judge(sendCMD(Value(cmd), RspType::RSP_INT, false), cmd)) return *fail;
        }
        last = std::move(cmd);
    }
    if (beamId == 0 || beamId == beamStorageLimit - 1) {
        if (auto fail = judge(sendCMD(Value(last), RspType::RSP_INT), last)) return *fail;
    }
    return RetType();
}

// ---- control engine ----------------------------------------------------------------------------

double Wavix::phaseDegShift(double deg, double step, bool divide) {
    double d = py::floorMod(py::round(deg, 1), 360.0);
    if (!divide || step < 1) return d;
    double q = std::floor(d / step);
    if (d - q * step >= step / 2) q += 1;
    return py::floorMod(q * step, 360.0);
}

std::optional<ComChoice> Wavix::chooseComStep(const Dict& stepMap, std::size_t channels) {
    double best = 100;
    std::optional<ComChoice> choice;
    for (const auto& [name, entriesV] : stepMap) {
        const auto& entries = entriesV.items();
        if (entries.empty() || entries.size() < channels) continue;
        bool complete = true;
        double score = 0;
        for (std::size_t h = 0; h < channels; ++h) {
            if (entries[h].isNone()) {
                complete = false;
                break;
            }
            score +=
                citem(entries[h], Value(2)).asFloat() + citem(entries[h], Value(3)).asFloat() * 0.1;
        }
        if (!complete || !(score < best)) continue;
        std::string text = name.asStr();
        for (std::size_t p; (p = text.find("COM_")) != std::string::npos;) text.erase(p, 4);
        auto step = py::parseInt(text);
        if (!step)
            raise(Error::Kind::ValueError, "invalid literal for int(): " + py::repr(Value(text)));
        best = score;
        choice = ComChoice{*step, List(entries.begin(), entries.end())};
    }
    return choice;
}

namespace {

// One IC's lists in the device store, found at its first channel (so a missing one fails
// where it always did), and the channel's switch and steps written into them.
struct IcSlots {
    Value *disable = nullptr, *gain = nullptr, *phase = nullptr;
    void store(Value& dev, const Value& J, const Value& I, const Value& H, const Value& disabled,
               const Value& gainStep, const Value& phaseStep) {
        if (!disable) disable = &item(item(item(dev, Value("DISABLE")), J), I);
        item(*disable, H) = disabled;
        if (!gain) gain = &item(item(item(dev, Value("GAIN")), J), I);
        item(*gain, H) = gainStep;
        if (!phase) phase = &item(item(item(dev, Value("PHASE")), J), I);
        item(*phase, H) = phaseStep;
    }
};

const Value* listItem(const Value* v, std::size_t i) {
    if (!v || !v->isList() || i >= v->asList().size()) return nullptr;
    return &v->asList()[i];
}

// A list of at least `n` values, all numbers when asked.
const List* listOf(const Value* v, std::size_t n, bool numbers) {
    if (!v || !v->isList() || v->asList().size() < n) return nullptr;
    for (std::size_t h = 0; numbers && h < n; ++h)
        if (!v->asList()[h].isNumber()) return nullptr;
    return &v->asList();
}

// The gain x 10 of an entry key, where comDataKey would not refuse it.
std::optional<int64_t> gainTenths(const Value& gain) {
    double g10 = gain.asFloat() * 10.0;
    if (gain.isInt() || gain.isBool()) {
        const int64_t g = gain.asInt();
        if (g > INT64_MAX / 10 || g < INT64_MIN / 10) return std::nullopt;
        g10 = static_cast<double>(g * 10);
    }
    if (!std::isfinite(g10) || std::fabs(g10) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(g10));
}

// One chain of one configuration converted into device steps on the calibration numbers the
// manager keeps typed (`comSteps`), without building the generic calls' value trees: the
// same phases, steps and store writes as the generic conversion. False, with nothing
// changed, wherever anything is unusual (shapes, kinds, missing entries, no choice), so the
// generic conversion answers, logs and fails as it always did. The corrected phases are
// written back into `ref` only when the caller keeps it.
bool convertChainTyped(Wavix& w, Value& ref, Value& dev, std::size_t j, int64_t n,
                       const Value& chainOffset, const Value& aakitOffset,
                       const std::string& modeName, bool keepPhases) {
    const std::size_t m = static_cast<std::size_t>(w.numChannelPerIc);
    const std::size_t ics = static_cast<std::size_t>(n);
    if (m == 0 || !ref.isDict() || !chainOffset.isList() || !aakitOffset.isList() ||
        chainOffset.asList().size() < ics)
        return false;
    const Dict& cfg = ref.asDict();
    const Value* phaseChain = listItem(cfg.find(Value("PHASE")), j);
    const Value* gainChain = listItem(cfg.find(Value("GAIN")), j);
    const Value* disableChain = listItem(cfg.find(Value("DISABLE")), j);
    const List& kit = aakitOffset.asList();
    std::vector<int64_t> phases(ics * m), numbers(ics);
    std::vector<const tables::CaliQuad*> chosen(ics * m, nullptr), found;
    for (std::size_t i = 0; i < ics; ++i) {
        const List* phaseIc = listOf(listItem(phaseChain, i), m, true);
        const List* gainIc = listOf(listItem(gainChain, i), m, true);
        const Value& offsetIc = chainOffset.asList()[i];
        const List* icOffset = listOf(&offsetIc, m, true);
        if (!phaseIc || !gainIc || !listOf(listItem(disableChain, i), m, false) || !icOffset ||
            icOffset->size() != m)
            return false;
        double mn = 99, mx = -99;
        for (std::size_t h = 0; h < m; ++h) {
            const std::size_t k = i * m + h;
            if (k >= kit.size() || !kit[k].isNumber()) return false;
            const double sum =
                (*phaseIc)[h].asFloat() + kit[k].asFloat() + (*icOffset)[h].asFloat();
            if (!std::isfinite(sum)) return false;
            phases[k] = static_cast<int64_t>(Wavix::phaseDegShift(sum));
            const double g = (*gainIc)[h].asFloat();
            if (g < mn) mn = g;
            if (g > mx) mx = g;
        }
        auto* view = w.caliMgt->comSteps(static_cast<int64_t>(i) + 1, modeName);
        if (!view) return false;
        const auto& steps = view->steps();
        const std::size_t count = steps.size();
        // Every step's entry, channel by channel: found[h * count + s].
        found.resize(m * count);
        for (std::size_t h = 0; h < m; ++h) {
            auto tenths = gainTenths((*gainIc)[h]);
            if (!tenths) return false;
            const tables::CaliQuad* const* e =
                view->entries(static_cast<int64_t>(h) + 1, *tenths, phases[i * m + h]);
            std::copy(e, e + count, found.begin() + static_cast<std::ptrdiff_t>(h * count));
        }
        double best = 100;
        bool candidate = false;
        for (std::size_t s = 0; s < count; ++s) {
            if (!(steps[s].low <= mn && steps[s].high >= mx)) continue;
            candidate = true;
            double score = 0;
            for (std::size_t h = 0; h < m; ++h) {
                const tables::CaliQuad* q = found[h * count + s];
                if (!q) return false;
                score += q->d0 + q->d1 * 0.1;
            }
            if (!(score < best)) continue;
            best = score;
            numbers[i] = steps[s].number;
            for (std::size_t h = 0; h < m; ++h) chosen[i * m + h] = found[h * count + s];
        }
        if (!candidate || !chosen[i * m]) return false;
    }
    const Value J(static_cast<int64_t>(j));
    for (std::size_t i = 0; keepPhases && i < ics; ++i) {
        const Value I(static_cast<int64_t>(i));
        Value& phaseIc = item(item(item(ref, Value("PHASE")), J), I);
        for (std::size_t h = 0; h < m; ++h)
            item(phaseIc, Value(static_cast<int64_t>(h))) = Value(phases[i * m + h]);
    }
    for (std::size_t i = 0; i < ics; ++i) {
        const Value I(static_cast<int64_t>(i));
        const Value& disabled = at(ref, {Value("DISABLE"), J, I});
        IcSlots slots;
        for (std::size_t h = 0; h < m; ++h) {
            const Value H(static_cast<int64_t>(h));
            const tables::CaliQuad& q = *chosen[i * m + h];
            slots.store(dev, J, I, H, citem(disabled, H), Value(q.i0), Value(q.i1));
        }
        item(item(item(dev, Value("COM_STEP")), J), I) = Value(numbers[i]);
    }
    return true;
}

}  // namespace

RetType Wavix::setDeviceControl(const Value& mode, int64_t beamId, List* refConfigList) {
    utils::setFuncName("DevCtrl");
    try {
        return setDeviceControlBody(mode, beamId, refConfigList);
    } catch (const Refusal& r) {
        logger_.error("%s", {r.ret.msg});
        return r.ret;
    } catch (const db::TableDBError& e) {
        logger_.exception("Table exception", {}, e.what());
        return e.ret();
    } catch (const std::exception& e) {
        logger_.exception("exception", {}, e.what());
        return RetType::fail(RetCode::ERROR_BF_BEAM, "Unknown exception at " + utils::funcName());
    }
}

RetType Wavix::setDeviceControlBody(const Value& mode, int64_t beamId, List* refConfigList) {
    auto [modeName, modeValue] = memberOf(mode);
    const std::size_t m = static_cast<std::size_t>(numChannelPerIc);
    const int64_t totalCH = numBoard * numIcPerBoard * numChannelPerIc;
    Value aakitOffset(List(static_cast<std::size_t>(totalCH), Value(0)));
    RetType ret = RetType::fail(RetCode::ERROR_BF_BEAM, "No chain to control");
    if (checkState(DevInitState::ST_AAKIT_TABLE) && aakitMgt) {
        ret = aakitMgt->getAAKitInfo();
        if (ret.isOk()) {
            aakitOffset = citem(ret.data, Value("OFFSET_" + modeName));
            logger_.info("Update offset from AAKit table");
        } else {
            logger_.warning("Skip AAKit table -> phiA mode");
        }
    }
    List ownList;
    List* refs = refConfigList;
    if (!refs) {
        if (beamId != 0) raise(Error::Kind::TypeError, "a stored beam needs its configurations");
        ownList.push_back(citem(uiConfig, Value(modeName)));
        refs = &ownList;
    }
    if (!caliMgt) noManager("_getBoardsOffset");
    const bool debug = logger_.enabled(LogLevel::Debug);
    for (std::size_t j = 0; j < chainIcMap.size(); ++j) {
        const int64_t n = chainIcMap[j];
        const Value J(static_cast<int64_t>(j));
        List devConfigList;
        for (std::size_t k = 0; k < refs->size(); ++k) {
            Value& ref = (*refs)[k];
            Value dev = citem(devConfig, Value(modeName));
            std::vector<int64_t> boards;
            for (int64_t b = 1; b <= n; ++b) boards.push_back(b);
            auto offsets = caliMgt->getBoardsOffset(boards, modeName, 1);
            if (std::holds_alternative<RetType>(offsets))
                raise(Error::Kind::TypeError, "calibration offsets did not arrive as a list");
            const Value chainOffset = std::get<Value>(offsets);
            if (!debug && convertChainTyped(*this, ref, dev, j, n, chainOffset, aakitOffset,
                                            modeName, refConfigList != nullptr)) {
                devConfigList.push_back(std::move(dev));
                continue;
            }
            List chainComList;
            for (int64_t i = 0; i < n; ++i) {
                const Value I(i);
                const Value& icOffset = citem(chainOffset, I);
                if (icOffset.items().size() != m)
                    throw Refusal{RetType::fail(
                        RetCode::ERROR_BF_BEAM,
                        "Channel count:" + std::to_string(icOffset.items().size()) +
                            " not match with calibration table:" + std::to_string(m))};
                double mn = 99, mx = -99;
                // Each IC's lists are found once, at its first channel, so a missing one
                // fails where it always did.
                Value* phaseIc = nullptr;
                const Value* gainIc = nullptr;
                for (std::size_t h = 0; h < m; ++h) {
                    const Value H(static_cast<int64_t>(h));
                    if (!phaseIc) phaseIc = &item(item(item(ref, Value("PHASE")), J), I);
                    Value& phase = item(*phaseIc, H);
                    double corrected = phaseDegShift(
                        phase.asFloat() +
                        citem(aakitOffset, Value(i * numChannelPerIc + static_cast<int64_t>(h)))
                            .asFloat() +
                        citem(icOffset, H).asFloat());
                    phase = Value(static_cast<int64_t>(corrected));
                    if (!gainIc) gainIc = &at(ref, {Value("GAIN"), J, I});
                    double g = citem(*gainIc, H).asFloat();
                    if (g < mn) mn = g;
                    if (g > mx) mx = g;
                }
                if (debug)
                    logger_.debug("%s-cfg%d: %s %d/%d, finding COMSTEPDR range {%.1f ~ %.1f}",
                                  {Value(utils::funcName()), Value(static_cast<int64_t>(k)),
                                   Value(modeName), J, I, Value(mn), Value(mx)});
                Value comList = caliMgt->searchComStepDR(i + 1, modeName, mn, mx);
                if (comList.items().empty())
                    throw Refusal{RetType::fail(RetCode::ERROR_BF_BEAM,
                                                utils::funcName() +
                                                    ": Failed to find matched COMSTEPDR in cali "
                                                    "table")};
                chainComList.push_back(comList);
            }
            List chList;
            for (std::size_t h = 1; h <= m; ++h) chList.push_back(Value(static_cast<int64_t>(h)));
            Value comData =
                caliMgt->getComData(modeName, n, 1, Value(chList), at(ref, {Value("GAIN"), J}),
                                    at(ref, {Value("PHASE"), J}), Value(chainComList));
            for (int64_t i = 0; i < n; ++i) {
                const Value I(i);
                auto choice = chooseComStep(citem(comData, I).asDict(), m);
                if (!choice)
                    throw Refusal{RetType::fail(
                        RetCode::ERROR_BF_BEAM,
                        utils::funcName() + ": Failed to find min COMdata in cali table")};
                const Value* refDisable = nullptr;
                IcSlots slots;
                for (std::size_t h = 0; h < m; ++h) {
                    const Value H(static_cast<int64_t>(h));
                    const Value& entry = choice->entries[h];
                    const Value& gainStep = citem(entry, Value(0));
                    const Value& phaseStep = citem(entry, Value(1));
                    if (debug)
                        logger_.debug(
                            "[%s] idx:%d/%d/%d, gain/phase step: %d/%d from gain/phase/COM: "
                            "%.1f/%d/%d",
                            {Value(modeName), J, I, H, gainStep, phaseStep,
                             at(ref, {Value("GAIN"), J, I, H}), at(ref, {Value("PHASE"), J, I, H}),
                             Value(choice->step)});
                    if (!refDisable) refDisable = &at(ref, {Value("DISABLE"), J, I});
                    slots.store(dev, J, I, H, citem(*refDisable, H), gainStep, phaseStep);
                }
                item(item(item(dev, Value("COM_STEP")), J), I) = Value(choice->step);
            }
            devConfigList.push_back(std::move(dev));
        }
        ret = setChainConfig(mode, static_cast<int64_t>(j), beamId, devConfigList);
        if (!ret.isOk()) {
            logger_.error("%s: chain_%d failed", {Value(utils::funcName()), J});
            return ret;
        }
        // Only steps the device accepted are kept as the device's state.
        if (beamId == 0) item(devConfig, Value(modeName)) = devConfigList.at(0);
    }
    return ret;
}

// ---- operations by name -------------------------------------------------------------------------

const MethodTable& Wavix::methodTable() const {
    return wavixMethodTable();
}

const MethodTable& wavixMethodTable() {
    static const MethodTable table = [] {
        MethodTable t = deviceMethodTable();
        using A = const Args&;
        const std::optional<Value> req;
        const Value none;
        auto flag = [](const Value& v) { return py::truthy(v); };
        t.add(wm("setOperatingFreq", {{"freq", req}}, true,
                 [](Wavix& w, A a) { return w.setOperatingFreq(a[0]); }));
        t.add(wm("getOperatingFreq", {}, false, [](Wavix& w, A) { return w.getOperatingFreq(); }));
        t.add(wm("setRFMode", {{"mode", req}, {"slots", none}}, false, [](Wavix& w, A a) {
            return w.setRFMode(a[0], a[1].isNone() ? std::nullopt : std::optional<Value>(a[1]));
        }));
        t.add(wm("getRFMode", {}, false, [](Wavix& w, A) { return w.getRFMode(); }));
        t.add(wm("_getICRFMode", {{"mode", none}}, false,
                 [](Wavix& w, A a) { return w.getICRFMode(a[0]); }));
        t.add(wm("selectAAKit", {{"kitName", req}}, true,
                 [](Wavix& w, A a) { return w.selectAAKit(a[0]); }));
        t.add(wm("getBoardCount", {}, false, [](Wavix& w, A) { return w.getBoardCount(); }));
        t.add(wm("getChannelCount", {{"inBoard", Value(false)}}, false,
                 [flag](Wavix& w, A a) { return w.getChannelCount(flag(a[0])); }));
        t.add(wm("_getRFLayout", {}, false, [](Wavix& w, A) { return w.getRFLayout(); }));
        t.add(wm("queryHWVer", {}, false, [](Wavix& w, A) { return w.queryHWVer(); }));
        t.add(wm("queryMAC", {}, false, [](Wavix& w, A) { return w.queryMAC(); }));
        t.add(wm("exportDevLog", {{"export_folder", Value(".")}}, false, [](Wavix& w, A a) {
            if (!a[0].isStr()) return RetType::fail(RetCode::ERROR_EXPORT_LOG, "exception");
            return w.exportDevLog(a[0].asStr());
        }));
        t.add(wm("queryTCEnable", {}, false, [](Wavix& w, A) { return w.queryTCEnable(); }));
        t.add(wm("queryTCConfig", {}, false, [](Wavix& w, A) { return w.queryTCConfig(); }));
        t.add(
            wm("getTemperatureADC", {}, false, [](Wavix& w, A) { return w.getTemperatureADC(); }));
        t.add(wm("_initDevCmd", {}, false, [](Wavix& w, A) {
            w.initDevCmd();
            return Value();
        }));
        t.add(wm("_loadCalibrationTable", {{"forceLoad", Value(false)}}, true,
                 [flag](Wavix& w, A a) { return w.loadCalibrationTable(flag(a[0])); }));
        t.add(wm("_loadAAKitTable", {{"preLoad", Value(false)}}, true,
                 [flag](Wavix& w, A a) { return w.loadAAKitTable(flag(a[0])); }));
        t.add(wm("_setChainConfig",
                 {{"mode", req},
                  {"chain_idx", req},
                  {"beamId", Value(0)},
                  {"config_list", Value(List())}},
                 false, [](Wavix& w, A a) {
                     return w.setChainConfig(
                         a[0], a[1].asInt(), a[2].asInt(),
                         a[3].isNone() ? List() : List(a[3].items().begin(), a[3].items().end()));
                 }));
        t.add(wm("_setDeviceControl",
                 {{"mode", req}, {"beamID", Value(0)}, {"refConfigList", none}}, true,
                 [](Wavix& w, A a) {
                     if (a[2].isNone()) return w.setDeviceControl(a[0], a[1].asInt(), nullptr);
                     List refs(a[2].items().begin(), a[2].items().end());
                     return w.setDeviceControl(a[0], a[1].asInt(), &refs);
                 }));
        t.add(wm("_constructDefaultTC", {{"per_IC_config", req}}, false, [](Wavix& w, A a) {
            w.constructDefaultTC(a[0]);
            return Value();
        }));
        t.add(wm("_checkTCConfig", {}, false, [](Wavix& w, A) { return w.checkTCConfig(); }));
        t.add(wm("_setTCChainConfig", {{"chain_idx", req}}, false,
                 [](Wavix& w, A a) { return w.setTCChainConfig(a[0]); }));

        // Delegates: the manager is looked up at each call; none raises like the host does.
        auto cali = [](Wavix& w, const char* name) -> tables::CalibrationTableManager& {
            if (!w.caliMgt) noManager(name);
            return *w.caliMgt;
        };
        auto kit = [](Wavix& w, const char* name) -> tables::AAKitTableManager& {
            if (!w.aakitMgt) noManager(name);
            return *w.aakitMgt;
        };
        auto noCallback = [](const Value& cb, const char* name) {
            if (!cb.isNone())
                raise(Error::Kind::TypeError,
                      std::string(name) + "() takes no callback through the device");
        };
        t.add(wm("getFrequencyList", {{"force_refresh", Value(false)}}, true,
                 [cali, flag](Wavix& w, A a) {
                     return cali(w, "getFrequencyList").getFrequencyList(flag(a[0]));
                 }));
        t.add(wm("checkCaliTableLocation", {}, true, [cali](Wavix& w, A) {
            return cali(w, "checkCaliTableLocation").checkCaliTableLocation();
        }));
        t.add(wm("queryCaliTableVer", {}, true,
                 [cali](Wavix& w, A) { return cali(w, "queryCaliTableVer").queryCaliTableVer(); }));
        t.add(wm("getDR", {{"rf_mode", none}}, true,
                 [cali](Wavix& w, A a) { return cali(w, "getDR").getDR(modeArg(a[0])); }));
        t.add(wm("getCOMDR", {}, true,
                 [cali](Wavix& w, A) { return cali(w, "getCOMDR").getCOMDR(); }));
        t.add(wm("getELEDR", {}, true,
                 [cali](Wavix& w, A) { return cali(w, "getELEDR").getELEDR(); }));
        t.add(wm("getAAKitList", {{"force_refresh", Value(false)}, {"callback", none}}, true,
                 [kit, flag, noCallback](Wavix& w, A a) {
                     noCallback(a[1], "getAAKitList");
                     return kit(w, "getAAKitList").getAAKitList(flag(a[0])).ret;
                 }));
        t.add(wm("getAAKitInfo", {{"kitName", none}, {"local", Value(false)}}, true,
                 [kit, flag](Wavix& w, A a) {
                     return kit(w, "getAAKitInfo").getAAKitInfo(a[0], flag(a[1]));
                 }));
        t.add(wm("setAAKitInfo",
                 {{"kitName", none},
                  {"spacing", none},
                  {"steeringH", none},
                  {"steeringV", none},
                  {"offsetTx", none},
                  {"offsetRx", none},
                  {"custom", Value(1)},
                  {"callback", none},
                  {"dev_type", none},
                  {"newKitName", none}},
                 true, [kit, noCallback](Wavix& w, A a) {
                     noCallback(a[7], "setAAKitInfo");
                     tables::KitEdit e;
                     e.kitName = a[0];
                     e.spacing = a[1];
                     e.steeringH = a[2];
                     e.steeringV = a[3];
                     e.offsetTx = a[4];
                     e.offsetRx = a[5];
                     e.custom = a[6];
                     e.devType = a[8];
                     e.newKitName = a[9];
                     return kit(w, "setAAKitInfo").setAAKitInfo(e).ret;
                 }));
        t.add(
            wm("deleteAAKitInfo", {{"kitName", req}, {"callback", none}, {"check", Value(true)}},
               true, [kit, flag, noCallback](Wavix& w, A a) {
                   noCallback(a[1], "deleteAAKitInfo");
                   return kit(w, "deleteAAKitInfo").deleteAAKitInfo(a[0], nullptr, flag(a[2])).ret;
               }));
        t.add(wm(
            "saveAAKitFile",
            {{"kitName", none}, {"callback", none}, {"check", Value(true)}, {"context", none}},
            true, [kit, flag, noCallback](Wavix& w, A a) {
                noCallback(a[1], "saveAAKitFile");
                return kit(w, "saveAAKitFile").saveAAKitFile(a[0], nullptr, flag(a[2]), a[3]).ret;
            }));
        auto beam = [](const char* name, std::vector<Param> params) {
            return wm(name, std::move(params), true, [name](Wavix& w, A a) -> MethodResult {
                if (!w.beamMgt) noManager(name);
                return Device::hostInvoke(w.beamMgt, name, a, {});
            });
        };
        t.add(beam("getBeamIdStorage", {}));
        t.add(beam("getBeamPattern", {{"mode", req}, {"beamId", req}}));
        t.add(beam("setBeamPattern", {{"mode", req},
                                      {"beamId", req},
                                      {"beamType", req},
                                      {"config", none},
                                      {"description", none},
                                      {"save", Value(true)}}));
        addWavixChannelMethods(t);
        addBeamMethods(t);
        return t;
    }();
    return table;
}

}  // namespace qrn::devices
