/*
 * Drives a serial power detector with JSON commands and keeps the calibration records it accepted.
 * A reading first looks at the link: if it is down or has reopened since the last start-up,
 * start-up and calibration are replayed before the command is sent. The count of link openings
 * stored at start-up is what reveals a reopening. Link operations go straight to a core connection
 * or by method name to a host object.
 */
#include "devices/powerdetector/power_detector.h"

#include <cmath>
#include <utility>

#include "comm/connection.h"
#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::devices {

namespace {

const char* const kCaliFailed = "Please calibrate PD";
const char* const kNoSource = "Please connect the signal source";
const char* const kReopenFailed = "ComPort connection init failed, please check ComPort status";

// An Error is labelled with its own kind, while other exceptions get the fixed label "Exception".
std::string traceOf(const std::exception& e) {
    if (auto* q = dynamic_cast<const Error*>(&e))
        return std::string(Error::kindName(q->kind())) + ": " + q->message();
    return std::string("Exception: ") + messageOf(e);
}

// A reading the detector may answer: a plain number (bool is no reading).
bool isReading(const Value& v) {
    return v.isInt() || v.isFloat() || v.kind() == Value::Kind::BigInt;
}

// The kind is tested before asFloat, so None, text or a BigInt simply compares unequal.
bool numericEquals(const Value& v, double x) {
    return (v.isInt() || v.isFloat()) && v.asFloat() == x;
}

// Volts to millivolts, keeping ints whole (past 64 bits as well).
Value timesThousand(const Value& v) {
    if (v.isFloat()) return Value(v.asFloat() * 1000.0);
    if (v.isInt()) {
        int64_t out = 0;
        // The builtin returns true on overflow. The product is then formed as decimal text, so
        // 9223372036854775807 becomes 9223372036854775807000 without loss.
        if (!__builtin_mul_overflow(v.asInt(), int64_t{1000}, &out)) return Value(out);
        return Value(BigInt{std::to_string(v.asInt()) + "000"});
    }
    return Value(BigInt{v.asBigInt().digits + "000"});
}

}  // namespace

PowerDetector::PowerDetector(std::string sn, std::string address, int64_t devtype,
                             ObjectPtr connection)
    : Device(std::move(sn), std::move(address), devtype, std::move(connection),
             DevInterface::COMPORT) {
    // The command texts are logged while the object is built, before its own line.
    cmdList();
    logger_.debug("%s init", {Value("DevPowerProbe")});
}

// startedAtOpen_ stays at -1 here, so linkReopenedSinceStart() reports false until a start-up or
// recovery notes a count.
PowerDetector::PowerDetector(DeviceFields fields) : Device(std::move(fields)) {}

// The data becomes the single element of a list: genCmd(kPower, 20) with an int gives {"CmdId": 5,
// "Data": [20]}.
std::string PowerDetector::genCmd(int64_t cmdId, const Value& data) const {
    Dict cmd;
    cmd.set(Value("CmdId"), Value(cmdId));
    cmd.set(Value("Data"), Value(List{data}));
    py::JsonOptions opt;
    opt.allowNan = false;
    std::string text = py::strip(py::jsonDumps(Value(std::move(cmd)), opt));
    logger_.debug("GenCmd: %s", {Value(text)});
    return text;
}

// Only commands with a fixed text are stored. Readings and calibration depend on an argument, so
// their texts are built at call time.
void PowerDetector::initDevCmd() {
    // The detector speaks only JSON: none of the base's text entries apply.
    using R = RspType;
    cmdList_["initPdDev"] = {Value(genCmd(kStartUp)), R::RSP_INT};
    cmdList_["_querySN"] = {Value(genCmd(kSerialNumber)), R::RSP_STRING};
    cmdList_["_qHWVer"] = {Value(genCmd(kHwVersion)), R::RSP_STRING};
    cmdList_["_qFWVer"] = {Value(genCmd(kFwVersion)), R::RSP_STRING};
}

// The flag is not used. A failed state check, a failed exchange and a thrown exception all come
// back as a RetType, and only the successful path moves the state to ST_INIT_OK.
RetType PowerDetector::instanceInit(bool) {
    try {
        if (!checkState(DevInitState::ST_COMM))
            return RetType::fail(RetCode::ERROR_INIT_OBJECT, "Current state can't process init");
        // Read before the exchange: an opening during it is one the start-up came after.
        const std::optional<uint64_t> opens = linkOpens();
        RetType ret = callEntry("initPdDev");
        // A detector that was started already answers a failure code with data 0.
        if (!ret.isOk() && !numericEquals(ret.data, 0)) return ret;
        // Stores the count taken before the exchange, not the current one. If the link went from
        // opening 3 to 4 meanwhile, 3 is kept and the next reading sees the difference and
        // recovers.
        noteStartedAt(opens);
        f_.devState = DevInitState::ST_INIT_OK;
        logger_.info("Device %s init done", {Value(f_.sn)});
        return RetType();
    } catch (const std::exception& e) {
        // A state value without a member name is reported as ST_NONE.
        std::string state(enumInfoOf(f_.devState)
                              ->memberName(static_cast<int64_t>(f_.devState))
                              .value_or("ST_NONE"));
        RetType ret =
            RetType::fail(RetCode::ERROR_DEV_NOT_INIT, "Exception during init state: " + state);
        logger_.exception("%s", {ret.msg}, traceOf(e));
        return ret;
    }
}

RetType PowerDetector::getPowerValue(const Value& freq) {
    return getPDValue(kPower, freq);
}

RetType PowerDetector::getVoltageValue(const Value& freq) {
    RetType ret = getPDValue(kVoltage, freq);
    // Scaled only on success, when getPDValue has made sure that the data is a number. An int 2
    // becomes 2000 and a float 0.5 becomes 500.0.
    if (ret.isOk()) ret.data = timesThousand(ret.data);
    return ret;
}

// Common path of both readings: build the command, restore link and detector if needed, exchange,
// then turn special replies into errors. A failed recovery is returned as it is and the command is
// not sent.
RetType PowerDetector::getPDValue(int64_t cmdId, const Value& freq) {
    // Built first: a frequency without a JSON form is refused before any link work.
    const std::string cmd = genCmd(cmdId, freq);
    if (!isWebMode()) {
        // An unknown state (nullopt) is treated like a closed link and leads to a full reopen.
        std::optional<bool> up = linkAvailable();
        if (!up || !*up) {
            logger_.info("Detect PD not cennected, trying to reconnect and re-init & re-cali");
            RetType ret = recoverInitAndCali();
            if (!ret.isOk()) return ret;
        } else if (linkReopenedSinceStart()) {
            // The link reopened inside an exchange (unplugged and back, a failed write):
            // the detector restarted and lost its start-up and calibration.
            logger_.info("Detect PD link reopened, trying to re-init & re-cali");
            // With false the link is left open, and only start-up and calibration are sent again.
            RetType ret = recoverInitAndCali(false);
            if (!ret.isOk()) return ret;
        }
    }
    RetType ret = sendCMD(Value(cmd), RspType::RSP_INT);
    if (!ret.isOk()) return ret;
    if (!isReading(ret.data)) {
        RetType bad = RetType::fail(RetCode::ERROR_SEND_CMD,
                                    "PD reading is not a number: " + py::repr(ret.data));
        logger_.error("%s", {bad.msg});
        return bad;
    }
    // Each special value counts for one command only: a voltage of 0 means no source, while a
    // power of 0 dBm is an ordinary reading.
    if (cmdId == kVoltage && numericEquals(ret.data, kNoSourceVolt))
        return RetType::fail(RetCode::ERROR_PD_SOURCE, kNoSource);
    if (cmdId == kPower && numericEquals(ret.data, kUncalibratedPower))
        return RetType::fail(RetCode::ERROR_PD_CALI, kCaliFailed);
    return ret;
}

RetType PowerDetector::setCaliConfig(const Value& config) {
    if (!config.isDict())
        raise(Error::Kind::TypeError,
              "setCaliConfig() argument 'config' must be dict, not " + py::typeName(config));
    RetType ret = sendCMD(Value(genCmd(kCalibration, config)), RspType::RSP_INT);
    // Only records the detector took are resent after a restart: a refused one would
    // fail every later recovery.
    if (ret.isOk()) {
        std::lock_guard<std::mutex> lock(cacheMu_);
        // Merged key by key: a new record replaces the one under the same key, and records under
        // other keys stay.
        for (const auto& [key, record] : config.asDict()) caliCache_.set(key, record);
    }
    ret.data = Value();
    logger_.info("setCaliConfig return: %s", {Value(ret.str())});
    return ret;
}

RetType PowerDetector::reCaliConfig() {
    // Iterates over a copy because setCaliConfig() locks cacheMu_ and writes caliCache_ itself.
    // Holding the lock around this loop would deadlock.
    const Dict cache = caliCache();
    for (const auto& [key, record] : cache) {
        // Each record goes out in a command of its own, and the first refusal ends the replay. An
        // empty cache sends nothing and succeeds.
        Dict one;
        one.set(key, record);
        if (!setCaliConfig(Value(std::move(one))).isOk())
            return RetType::fail(RetCode::ERROR_PD_CALI, kCaliFailed);
    }
    return RetType();
}

// The order matters: the link must be open before start-up, and start-up must precede calibration,
// since a restarted detector has lost both.
RetType PowerDetector::recoverInitAndCali(bool reopen) {
    if (reopen && !linkReopenRebooting())
        return RetType::fail(RetCode::ERROR_COMM_INIT, kReopenFailed);
    // This opening is dealt with here; a failure below is reported and not retried unasked.
    noteStartedAt(linkOpens());
    // Set before instanceInit(), which checks the state before it sends anything.
    f_.devState = DevInitState::ST_DEV_INIT;
    RetType ret = instanceInit(false);
    if (!ret.isOk()) return ret;
    ret = reCaliConfig();
    if (!ret.isOk()) return ret;
    return RetType();
}

RetType PowerDetector::reboot() {
    // The hosting back end owns the link: there is nothing here to close or reopen.
    if (isWebMode())
        return RetType::fail(RetCode::ERROR_METHOD_NOT_SUPPORT,
                             "_reboot is only supported on a local connection");
    f_.devState = DevInitState::ST_COMM;
    linkClose();
    // The default argument makes this reopen the link closed above. Whichever step fails, the
    // caller gets the same "Reboot failed" result.
    if (recoverInitAndCali().isOk()) return RetType();
    return RetType::fail(RetCode::ERROR, "Reboot failed");
}

Dict PowerDetector::caliCache() const {
    std::lock_guard<std::mutex> lock(cacheMu_);
    return caliCache_;
}

Value PowerDetector::driverState() const {
    Dict state;
    state.set(Value("cali_cache"), Value(caliCache()));
    return Value(std::move(state));
}

// None leaves the current cache alone. The checks all come before the assignment, so a rejected
// state changes nothing, and an accepted one replaces the cache instead of merging into it.
void PowerDetector::restoreDriverState(const Value& state) {
    if (state.isNone()) return;
    if (!state.isDict()) raise(Error::Kind::TypeError, "a PD state must be a dict");
    const Dict& d = state.asDict();
    if (d.size() != 1 || !d.contains(Value("cali_cache")))
        raise(Error::Kind::ValueError, "a PD state holds exactly 'cali_cache'");
    const Value& cache = *d.find(Value("cali_cache"));
    if (!cache.isDict()) raise(Error::Kind::TypeError, "cali_cache must be a dict");
    std::lock_guard<std::mutex> lock(cacheMu_);
    caliCache_ = cache.asDict();
}

std::optional<bool> PowerDetector::linkAvailable() {
    if (auto conn = std::dynamic_pointer_cast<comm::DevConnection>(f_.connection))
        return conn->getConnAvailable();
    if (!f_.connection) return false;
    MethodResult r = hostInvoke(f_.connection, "getConnAvailable", {}, {});
    const Value* v = std::get_if<Value>(&r);
    // A host call that yields no value, or None, means unknown, which is kept apart from a plain
    // false.
    if (!v || v->isNone()) return std::nullopt;
    return py::truthy(*v);
}

void PowerDetector::linkClose() {
    if (auto conn = std::dynamic_pointer_cast<comm::DevConnection>(f_.connection)) {
        conn->closeConnection();
    } else if (f_.connection) {
        hostInvoke(f_.connection, "closeConnection", {}, {});
    }
}

// Without a connection, or when a host object's answer is not truthy, this is false and recovery
// stops with ERROR_COMM_INIT.
bool PowerDetector::linkReopenRebooting() {
    if (auto conn = std::dynamic_pointer_cast<comm::DevConnection>(f_.connection))
        return conn->initConnectionRebooting();
    if (!f_.connection) return false;
    MethodResult r = hostInvoke(f_.connection, "initConnection", {}, {{"reboot", Value(true)}});
    const Value* v = std::get_if<Value>(&r);
    return v && py::truthy(*v);
}

// Only a core connection counts its openings. For a host object the result is nullopt,
// noteStartedAt() stores -1, and no reopening is ever detected.
std::optional<uint64_t> PowerDetector::linkOpens() {
    if (auto conn = std::dynamic_pointer_cast<comm::DevConnection>(f_.connection))
        return conn->openCount();
    return std::nullopt;
}

void PowerDetector::noteStartedAt(std::optional<uint64_t> opens) {
    startedAtOpen_ = opens ? static_cast<int64_t>(*opens) : -1;
}

bool PowerDetector::linkReopenedSinceStart() {
    // The atomic is read once so that both tests below use the same value. Started at 3 with 4 now
    // gives true; a stored -1 gives false.
    const int64_t started = startedAtOpen_;
    const std::optional<uint64_t> now = linkOpens();
    return started >= 0 && now && static_cast<int64_t>(*now) != started;
}

const MethodTable& PowerDetector::methodTable() const {
    return powerDetectorMethodTable();
}

}  // namespace qrn::devices
