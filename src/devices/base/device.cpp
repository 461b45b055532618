/*
 * Runs operations on a device by name. invoke() looks first in the method table, then in the
 * command table, whose entries callEntry() completes with a parameter and sendCMD() passes to the
 * connection or to the host's sender. Both invoke() and invokeBound() refuse a call made inside a
 * held exchange and then hold the device's recursive mutex, so operations that different threads
 * start this way on one device run one after another. The host's sender, invoker and waiter are
 * process-wide slots shared by the devices. The angle conversions are pure arithmetic and touch no
 * device state.
 */
#include "devices/base/device.h"

#include <algorithm>
#include <cmath>

#include "comm/connection.h"
#include "comm/exchange_lock.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/operation.h"

namespace qrn::devices {

namespace {
const EnumInfo kDevInitState{"DevInitState",
                             "qrncore.vkldev.device",
                             EnumInfo::Base::Enum,
                             {{"ST_NONE", 0},
                              {"ST_COMM", 1},
                              {"ST_DEV_INIT", 2},
                              {"ST_CALI_TABLE", 3},
                              {"ST_AAKIT_TABLE", 4},
                              {"ST_INIT_OK", 5}},
                             "Device start-up states, in the order a device reaches them."};

}  // namespace

const EnumInfo* enumInfoOf(DevInitState) {
    return &kDevInitState;
}

std::string deviceLoggerName(const std::string& sn) {
    return "Device." + sn;
}

Device::Device(std::string sn, std::string address, int64_t devtype, ObjectPtr connection,
               std::optional<DevInterface> devInterface)
    : Device(DeviceFields{std::move(sn), std::move(address), devtype, std::move(connection),
                          devInterface, DevInitState::ST_NONE}) {
    // The delegated constructor takes devState as given, so the step up for a device that starts
    // with a connection is made here.
    if (f_.connection) f_.devState = DevInitState::ST_COMM;
}

Device::Device(DeviceFields fields) : f_(std::move(fields)), logger_(deviceLoggerName(f_.sn)) {}

bool Device::isWebMode() const {
    // The cast gives null both for a missing connection and for one without link capabilities;
    // either counts as not web.
    const auto* link = dynamic_cast<const comm::LinkCapabilities*>(f_.connection.get());
    return link && link->isWebLink();
}

RetType Device::instanceInit(bool) {
    f_.devState = DevInitState::ST_INIT_OK;
    return RetType();
}

void Device::restoreDriverState(const Value& state) {
    // None is the only state accepted here, so saved data that this class would not use is
    // reported instead of dropped.
    if (!state.isNone())
        raise(Error::Kind::ValueError, typeName() + " keeps no driver state to restore");
}

// ---- command table and calls ------------------------------------------------------------

// The host's seams are never destroyed: a thread may still be inside an operation while
// the process ends.
namespace {
Device::HostSender& hostSender() {
    static auto* s = new Device::HostSender();
    return *s;
}

}  // namespace

void Device::setHostSender(HostSender sender) {
    hostSender() = std::move(sender);
}

namespace {
Device::HostInvoker& hostInvoker() {
    static auto* i = new Device::HostInvoker();
    return *i;
}
}  // namespace

void Device::setHostInvoker(HostInvoker invoker) {
    hostInvoker() = std::move(invoker);
}

MethodResult Device::hostInvoke(const ObjectPtr& obj, const std::string& name, const Args& args,
                                const Kwargs& kwargs) {
    // An object that can be called by name answers itself; the host's invoker is needed only for
    // the others.
    if (auto* own = dynamic_cast<CallableByName*>(obj.get()))
        return own->callByName(name, args, kwargs);
    if (!hostInvoker()) raise(Error::Kind::AttributeError, "no host to call '" + name + "' on");
    return hostInvoker()(obj, name, args, kwargs);
}

CmdList& Device::cmdList() {
    if (!cmdListReady_) {
        // Set before the fill, so a cmdList() call made from within initDevCmd() returns the table
        // instead of recursing without end.
        cmdListReady_ = true;
        initDevCmd();
    }
    return cmdList_;
}

// Each key is a name that invoke() accepts, and its entry holds the command text and the way to
// decode the reply. The line ending is not part of the text, because sendCMD() appends it.
void Device::initDevCmd() {
    using R = RspType;
    cmdList_["_querySN"] = {Value("SN?"), R::RSP_STRING};
    cmdList_["_qFWVer"] = {Value("FW_VER?"), R::RSP_STRING};
    cmdList_["_qHWVer"] = {Value("HW_VER?"), R::RSP_STRING};
    cmdList_["_qMAC"] = {Value("MAC?"), R::RSP_STRING};
    cmdList_["_queryStaticIP"] = {Value("STATIC_IP?"), R::RSP_STRING};
    cmdList_["_qLoaderVer"] = {Value("LOADER_VER?"), R::RSP_STRING};
    cmdList_["_setDFUMode"] = {Value("DFU_MODE"), R::RSP_INT};
    cmdList_["_reboot"] = {Value("REBOOT"), R::RSP_INT};
}

bool Device::hasEntry(const std::string& name) {
    return cmdList().count(name) > 0;
}

RetType Device::sendCMD(const Value& cmd, RspType rsp, bool printLog,
                        std::optional<double> userDelay) {
    // Only text gets the ending; a byte command goes out unchanged. The log below shows the
    // command without the ending.
    Value wire = cmd.isStr() ? Value(cmd.asStr() + cmdEnding_) : cmd;
    RetType ret;
    try {
        if (!f_.connection) {
            ret = RetType::fail(RetCode::ERROR_COMM_NOT_INIT, "Device has no connection");
        } else if (auto conn = std::dynamic_pointer_cast<comm::DevConnection>(f_.connection)) {
            ret = conn->sendCmd(wire, rsp, userDelay);
        } else if (hostSender()) {
            ret = hostSender()(f_.connection, wire, rsp, userDelay);
        } else {
            ret = RetType::fail(RetCode::ERROR_COMM_NOT_INIT, "Device connection cannot send");
        }
    } catch (const std::exception& e) {
        // A standard exception from the connection or the host's sender becomes a failed result,
        // so callers have one kind of send failure to handle.
        ret = RetType::fail(RetCode::ERROR_SEND_CMD,
                            std::string("Send cmd exception: ") + messageOf(e));
    }
    // Asking for the level first spares building the texts of command and reply when debug logging
    // is off.
    if (printLog && logger_.enabled(LogLevel::Debug))
        logger_.debug("[%s] cmd: %s -> %s", {Value(f_.sn), Value(py::repr(cmd)), Value(ret.str())});
    return ret;
}

RetType Device::callEntry(const std::string& name, const Args& args,
                          std::optional<double> userDelay) {
    // cmdList() has to come first, since it fills the table on first use; the comparison with
    // cmdList_.end() then refers to the same filled table.
    auto it = cmdList().find(name);
    if (it == cmdList_.end()) pytext::noAttribute(typeName(), name);
    if (args.size() > 1) pytext::takesAtMost(name, 1, args.size());
    const CmdEntry entry = it->second;
    Value cmd = entry.command;
    if (!args.empty()) {
        if (cmd.isBytes()) {
            if (!args[0].isBytes())
                raise(Error::Kind::TypeError, name + "() takes bytes for a byte command");
            // Bytes are joined with nothing between them, while a text parameter follows one
            // space: "REBOOT" with the parameter text "1" becomes "REBOOT 1".
            cmd = Value(Bytes{cmd.asBytes().data + args[0].asBytes().data});
        } else {
            std::string param;
            try {
                param = paramText(args[0]);
            } catch (const Error& e) {
                // A parameter that cannot be written as text gives a failed result; an unknown
                // name, too many arguments or a non-bytes parameter for a byte command raise
                // instead.
                return RetType::fail(RetCode::ERROR_CMD_PARAM, e.message());
            }
            cmd = Value(cmd.asStr() + " " + param);
        }
    }
    return sendCMD(cmd, entry.rsp, true, userDelay);
}

const MethodTable& Device::methodTable() const {
    return deviceMethodTable();
}

namespace {
Device::DeviceWaiter& deviceWaiter() {
    static auto* w = new Device::DeviceWaiter();
    return *w;
}
}  // namespace

void Device::setDeviceWaiter(DeviceWaiter waiter) {
    deviceWaiter() = std::move(waiter);
}

// Returns with the device's mutex held by the calling thread. The mutex is recursive, so an
// operation may start another on the same device without blocking itself.
std::unique_lock<std::recursive_mutex> Device::holdDevice() {
    std::unique_lock<std::recursive_mutex> hold(operationMutex_, std::try_to_lock);
    if (hold.owns_lock()) return hold;
    if (!deviceWaiter()) {
        hold.lock();
        return hold;
    }
    // The waiter only waits for the device to be free; it is taken once the waiter is back,
    // so a host that stops a thread in its wait stops it holding nothing.
    do {
        // The function given to the waiter locks and at once unlocks. Another thread may take the
        // device between that and try_lock(), hence the loop.
        deviceWaiter()([this] { std::lock_guard<std::recursive_mutex> free(operationMutex_); });
    } while (!hold.try_lock());
    return hold;
}

std::optional<RetType> Device::refusedInsideExchange() const {
    // Only a DevConnection can report a held exchange, so a device with no connection or a host's
    // own one is not refused here.
    const auto* conn = dynamic_cast<const comm::DevConnection*>(f_.connection.get());
    if (conn && conn->exchangeHeldHere()) return comm::exchangeRefused();
    return std::nullopt;
}

MethodResult Device::invoke(const std::string& name, const Args& args, const Kwargs& kwargs) {
    // Asked before holdDevice(), so a refused call returns at once instead of waiting for the
    // device.
    if (auto refused = refusedInsideExchange()) return *refused;
    auto held = holdDevice();
    // The method table wins: a command entry with the same name as a method cannot be reached
    // through invoke().
    if (const Method* m = methodTable().find(name)) {
        Args bound = bindArguments(*m, args, kwargs);
        return invokeBound(*m, bound);
    }
    if (hasEntry(name)) {
        std::optional<double> delay;
        for (const auto& [key, value] : kwargs) {
            // user_delay is the one keyword a command entry takes; a value that is no number is
            // reported as an unexpected keyword too.
            if (key != "user_delay" || !(value.isNumber() || value.kind() == Value::Kind::BigInt))
                pytext::unexpectedKeyword(name, key);
            delay = pytext::toReal(value, key);
        }
        return callEntry(name, args, delay);
    }
    pytext::noAttribute(typeName(), name);
}

MethodResult Device::invokeBound(const Method& m, Args& bound) {
    if (auto refused = refusedInsideExchange()) return *refused;
    // Repeated here so that a direct call is covered as well; coming from invoke(), the same
    // thread just takes the recursive mutex a second time.
    auto held = holdDevice();
    // With a custom calibration active, a guarded method is refused and logged before any of it
    // runs.
    if (m.guarded && customCalibration()) {
        RetType refusal = customCalibrationRefusal(m.name);
        logger_.error("%s", {refusal.msg});
        return refusal;
    }
    try {
        return m.call(*this, bound);
    } catch (const OutOfRange& e) {
        // Only a method that answers with a result record can carry the failure as
        // ERROR_INVALID_PARAMETER; for one that returns plain data the exception goes on to the
        // caller.
        if (!m.answersResult) throw;
        logger_.error("%s", {Value(e.message())});
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, e.message());
    }
}

RetType Device::invokeRet(const std::string& name, const Args& args, const Kwargs& kwargs) {
    MethodResult r = invoke(name, args, kwargs);
    // The record is moved out of the local answer; an answer of another type is a TypeError, not a
    // failed result.
    if (auto* ret = std::get_if<RetType>(&r)) return std::move(*ret);
    raise(Error::Kind::TypeError, name + "() did not answer with a result record");
}

RetType Device::queryFWVer() {
    return callEntry("_qFWVer");
}

RetType Device::checkFWVersion(const Ver& minimum) {
    // The comparison counts missing parts as lower: firmware 1.2 fails a minimum of 1.2.0, while
    // 1.2.1 passes.
    if (fwVer_ >= minimum) return RetType();
    return RetType::fail(RetCode::ERROR_FW_NOT_SUPPORT,
                         "FW version " + fwVer_.str() + " is lower than " + minimum.str());
}

RetType Device::checkFPGAVersion(const Ver& minimum) {
    if (fpgaVer_ >= minimum) return RetType();
    return RetType::fail(RetCode::ERROR_FW_NOT_SUPPORT,
                         "FPGA version " + fpgaVer_.str() + " is lower than " + minimum.str());
}

RetType Device::checkHWVersion(const std::vector<Ver>& supported, const Ver& version) {
    // A match needs the same numbers and the same count of parts, so a listed 1.0 does not cover
    // 1.0.0. An empty list supports nothing.
    for (const Ver& v : supported)
        if (v == version) return RetType();
    return RetType::fail(RetCode::ERROR_NOT_SUPPORT,
                         "HW version " + version.str() + " is not supported");
}

std::string Device::endian() const {
    // An unset interface compares unequal to USB and so gives "big".
    return f_.devInterface == DevInterface::USB ? "little" : "big";
}

namespace {
constexpr double kPi = 3.14159265358979323846;
double rad(double d) {
    return d * kPi / 180.0;
}
double deg(double r) {
    return r * 180.0 / kPi;
}

// An answer rounded to 1/`per` degree: what the trigonometry leaves below that is residue
// (acos(0.5) is 60.00000000000001), and a whole-degree theta is truncated by the sync.
// Dividing by the exact power of ten gives the nearest double to the rounded decimal.
double tidy(double d, double per = 1e12) {
    return std::round(d * per) / per + 0.0;  // + 0.0: never -0.0
}
}  // namespace

// The direction vector: x horizontal, y vertical, z boresight.
std::pair<double, double> Device::azelToThetaPhi(double az, double el) {
    // For az 0 and el 30 the vector is (0, 0.5, 0.866), which gives theta 30 and phi 90; az -30
    // with el 0 gives theta 30 and phi 180.
    double x = std::sin(rad(az)) * std::cos(rad(el)), y = std::sin(rad(el)),
           z = std::cos(rad(az)) * std::cos(rad(el));
    // Rounding can leave z a hair above 1, where acos would give NaN; the clamp prevents that.
    double theta = deg(std::acos(std::clamp(z, -1.0, 1.0)));
    // On the boresight phi has no meaning and is set to 0; atan2 could answer 180 there for a
    // negative zero in x.
    double phi = (x == 0 && y == 0) ? 0.0 : deg(std::atan2(y, x));
    return {tidy(theta), tidy(phi)};
}

std::pair<double, double> Device::thetaPhiToAzel(double theta, double phi) {
    double x = std::sin(rad(theta)) * std::cos(rad(phi)),
           y = std::sin(rad(theta)) * std::sin(rad(phi)), z = std::cos(rad(theta));
    // Undoes azelToThetaPhi(): theta 30 and phi 90 give y 0.5, so el 30, while the tiny x left by
    // cos(90 degrees) is rounded away to az 0. As atan2 sees the sign of z, theta 120 at phi 0
    // gives az 120.
    return {tidy(deg(std::atan2(x, z))), tidy(deg(std::asin(std::clamp(y, -1.0, 1.0))))};
}

// Along one phi, |az| and |el| grow with theta: tan|az| = tan(theta)|cos phi| and
// sin|el| = sin(theta)|sin phi|. Each limit bounds theta in closed form; the smaller wins.
double Device::maxThetaAtPhi(double azLimit, double elLimit, double phi) {
    // Written as !(limit >= 0) so that NaN is caught along with negative limits.
    if (!(azLimit >= 0) || !(elLimit >= 0) || !std::isfinite(phi)) return 0;
    // Brings phi into one turn, so that -90 becomes 270 and meets the exact axis tests below.
    const double p = py::floorMod(phi, 360.0);
    // Exact zeros on the axes, where the sine or cosine of a rounded angle is not.
    const double c = (p == 90 || p == 270) ? 0.0 : std::fabs(std::cos(rad(p)));
    const double s = (p == 0 || p == 180) ? 0.0 : std::fabs(std::sin(rad(p)));
    double limit = 90;
    // For limits az 45 and el 30 at phi 45, azimuth allows atan(1 / 0.7071) = 54.74 and elevation
    // asin(0.5 / 0.7071) = 45, so the answer is 45. With c at 0 azimuth stays 0 and sets no bound.
    if (azLimit < 90 && c > 0) limit = std::min(limit, deg(std::atan(std::tan(rad(azLimit)) / c)));
    // When s is not above the sine of the limit, elevation cannot pass it at any theta; the test
    // also keeps the argument of asin below 1.
    if (elLimit < 90 && s > std::sin(rad(elLimit)))
        limit = std::min(limit, deg(std::asin(std::sin(rad(elLimit)) / s)));
    // To 1e-9 degree as messages show it, never rounded up past the limit beyond residue:
    // a direction at the answer stays inside the window.
    const double shown = tidy(limit, 1e9);
    // A limit of 12.3456789016 would round up to 12.345678902, so it is cut to 12.345678901;
    // 44.99999999999999 differs from 45 only by residue and is shown as 45.
    return shown - limit > 1e-12 ? std::floor(limit * 1e9) / 1e9 : shown;
}

const MethodTable& deviceMethodTable() {
    // Built once, on the first call, and then shared by every device that uses this table; the
    // entries therefore take the device as an argument instead of capturing one.
    static const MethodTable table = [] {
        MethodTable t;
        t.add(op("queryFWVer", &Device::queryFWVer, {}));
        t.add(op("queryHWVer", [](Device& d) { return d.callEntry("_qHWVer"); }, {}));
        // The angle helpers, in degrees (theta from boresight, phi from the horizontal axis).
        t.add(op("_convert_azel_to_thetaphi",
                 [](Device&, double azimuth, double elevation) {
                     return Device::azelToThetaPhi(azimuth, elevation);
                 },
                 {"azimuth", "elevation"}));
        t.add(
            op("_convert_thetaphi_to_azel",
               [](Device&, double theta, double phi) { return Device::thetaPhiToAzel(theta, phi); },
               {"theta", "phi"}));
        t.add(op("_get_max_theta_at_phi",
                 [](Device&, double azLimit, double elLimit, double phi) {
                     return Value(Device::maxThetaAtPhi(azLimit, elLimit, phi));
                 },
                 {"az_limit", "el_limit", "phi"}));
        // A command is text or bytes, checked here: either is sent as it is.
        t.add(op("_sendCMD",
                 [](Device& d, const Value& cmd, RspType rsp, bool printLog) {
                     if (!cmd.isStr() && !cmd.isBytes())
                         pytext::wrongType("cmd", "str or bytes", cmd);
                     return d.sendCMD(cmd, rsp, printLog);
                 },
                 {"cmd", {"rsp_type", Value(RspType::RSP_STRING)}, {"printLog", true}}));
        t.document({
            {"queryFWVer", "Query the firmware version; the data is its text."},
            {"queryHWVer", "Query the hardware version; the data is its text."},
            {"_sendCMD",
             "Send a command (text or bytes) and decode the reply by rsp_type (an _RspType "
             "member)."},
        });
        return t;
    }();
    return table;
}

}  // namespace qrn::devices
