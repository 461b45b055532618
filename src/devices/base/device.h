// The device base every driver derives from, the device types, the start-up states and
// the device-class registry (device type to driver module and class name).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"
#include "core/ver.h"
#include "devices/base/method_table.h"
#include "devices/base/registry.h"

namespace qrn::devices {

// Device types are a public enumeration (core/enums.h); drivers name them from here too.
using qrn::DevType;
using qrn::isDevType;

// Start-up states in the order a device reaches them.
enum class DevInitState : int64_t {
    ST_NONE = 0,
    ST_COMM,
    ST_DEV_INIT,
    ST_CALI_TABLE,
    ST_AAKIT_TABLE,
    ST_INIT_OK,
};

const EnumInfo* enumInfoOf(DevInitState);

// ---- Device base ------------------------------------------------------------------------
// What a device keeps across serialisation, besides what a driver adds (driverState).
struct DeviceFields {
    std::string sn;
    std::string address;
    int64_t devtype = 0;
    ObjectPtr connection;  // saved without its callback; none when absent
    std::optional<DevInterface> devInterface;
    DevInitState devState = DevInitState::ST_NONE;
};

// Logger name of a device: one logger per serial number under "Device".
std::string deviceLoggerName(const std::string& sn);

class Device : public Object {
  public:
    // A device with a connection can communicate, so it starts at ST_COMM. Sends nothing.
    Device(std::string sn, std::string address, int64_t devtype, ObjectPtr connection,
           std::optional<DevInterface> devInterface = std::nullopt);
    // Restoring: the saved fields as they were; no start-up and no exchange.
    explicit Device(DeviceFields fields);
    ~Device() override = default;

    std::string typeName() const override { return "Device"; }

    const std::string& sn() const { return f_.sn; }
    void setSn(std::string sn) {
        f_.sn = std::move(sn);
        logger_ = Logger(deviceLoggerName(f_.sn));
    }
    const std::string& address() const { return f_.address; }
    void setAddress(std::string a) { f_.address = std::move(a); }
    int64_t devtype() const { return f_.devtype; }
    void setDevtype(int64_t t) { f_.devtype = t; }
    const ObjectPtr& connection() const { return f_.connection; }
    void setConnection(ObjectPtr c) { f_.connection = std::move(c); }
    const std::optional<DevInterface>& devInterface() const { return f_.devInterface; }
    void setDevInterface(std::optional<DevInterface> i) { f_.devInterface = i; }
    // True when the connection is the web host's.
    bool isWebMode() const;

    DevInitState devState() const { return f_.devState; }
    void setDevState(DevInitState s) { f_.devState = s; }
    // Whether the device has reached at least `s`.
    bool checkState(DevInitState s) const { return f_.devState >= s; }

    // Start-up run by the service after construction. The base has nothing to start.
    virtual RetType instanceInit(bool isCustomCalibration);

    // A driver's own state for serialisation and its restoring; the base has none.
    virtual Value driverState() const { return Value(); }
    virtual void restoreDriverState(const Value& state);

    const DeviceFields& fields() const { return f_; }
    const Logger& logger() const { return logger_; }

    // ---- command table ------------------------------------------------------------------
    // `_cmd_list`, filled by the most derived initDevCmd on first use.
    CmdList& cmdList();
    // The base entries; a driver's override calls this first, then adds its own.
    virtual void initDevCmd();
    const std::string& cmdEnding() const { return cmdEnding_; }
    void setCmdEnding(std::string e) { cmdEnding_ = std::move(e); }

    // One exchange: a text gets the line ending, bytes go unchanged; the reply decoded by
    // `rsp`. A failure is a result, never thrown; only a stop that host code raised passes
    // on (qrn::Stop). `printLog` false keeps the exchange out of the debug log (beam-table
    // syncs send hundreds of commands).
    RetType sendCMD(const Value& cmd, RspType rsp, bool printLog = true,
                    std::optional<double> userDelay = std::nullopt);
    // Calls entry `name` with at most one parameter, joined to the command by a blank.
    RetType callEntry(const std::string& name, const Args& args = {},
                      std::optional<double> userDelay = std::nullopt);
    bool hasEntry(const std::string& name);

    // ---- operations by name -------------------------------------------------------------
    virtual const MethodTable& methodTable() const;
    // A method of the table (checked against custom calibration), else a command entry.
    // Throws AttributeError for an unknown name and TypeError for arguments that do not bind.
    MethodResult invoke(const std::string& name, const Args& args = {}, const Kwargs& kwargs = {});
    // A method of this device's table with arguments already bound: the custom-calibration
    // refusal, else the call. In-out parameters' slots of `bound` hold their new values.
    MethodResult invokeBound(const Method& m, Args& bound);
    // invoke for operations that answer with a result record.
    RetType invokeRet(const std::string& name, const Args& args = {}, const Kwargs& kwargs = {});
    virtual bool customCalibration() const { return false; }

    // An operation holds its device for its whole command sequence (a module selected,
    // then its pattern sent), so operations of several threads on one device run one
    // after the other instead of interleaving their commands. Re-entrant: operations
    // call operations. Devices do not wait for each other. invoke, invokeBound and the
    // start-up take it; a driver's own entry point outside them takes it too.
    std::unique_lock<std::recursive_mutex> holdDevice();
    // A call made on the thread that is inside an exchange of this device's connection
    // (by host code the exchange runs) would have each of its commands refused and could
    // stop half done, so it is refused before it does anything: this answers the refusal
    // (sends and logs nothing), else none. Asked at each operation's entry, before the
    // device is held.
    std::optional<RetType> refusedInsideExchange() const;
    // How a thread waits for a device another thread holds: `wait` blocks until it is
    // free (it does not take it). The host sets it once (the extension lets other Python
    // threads run while one waits); none: wait as it is.
    using DeviceWaiter = std::function<void(const std::function<void()>& wait)>;
    static void setDeviceWaiter(DeviceWaiter waiter);

    // ---- identity -----------------------------------------------------------------------
    const Ver& fwVer() const { return fwVer_; }
    void setFwVer(Ver v) { fwVer_ = std::move(v); }
    bool dfuSupport() const { return dfuSupport_; }
    void setDfuSupport(bool b) { dfuSupport_ = b; }
    RetType queryFWVer();
    // OK when the firmware is at least `minimum`.
    RetType checkFWVersion(const Ver& minimum);
    const Ver& fpgaVer() const { return fpgaVer_; }
    void setFpgaVer(Ver v) { fpgaVer_ = std::move(v); }
    RetType checkFPGAVersion(const Ver& minimum);
    // OK when `version` is one of `supported`.
    RetType checkHWVersion(const std::vector<Ver>& supported, const Ver& version);
    // Byte order of binary replies: "little" on USB, "big" elsewhere.
    std::string endian() const;

    // Directions: azimuth/elevation and theta/phi in degrees (theta from boresight, phi
    // from the horizontal axis), each conversion the other's inverse.
    static std::pair<double, double> azelToThetaPhi(double az, double el);
    static std::pair<double, double> thetaPhiToAzel(double theta, double phi);
    // The largest theta (degrees) at `phi` whose direction keeps |az| and |el| within the
    // limits.
    static double maxThetaAtPhi(double azLimit, double elLimit, double phi);

    // Seam for connections that are host objects (a Python connection): how to send on
    // them. Set once by the extension.
    using HostSender = std::function<RetType(const ObjectPtr& conn, const Value& cmd, RspType rsp,
                                             std::optional<double> userDelay)>;
    static void setHostSender(HostSender sender);
    // Seam for objects the host owns (a beam manager made by the host): calls their
    // method `name` (objects the core can call itself, CallableByName, need no host).
    // Throws AttributeError when no host is attached.
    using HostInvoker = std::function<MethodResult(const ObjectPtr& obj, const std::string& name,
                                                   const Args& args, const Kwargs& kwargs)>;
    static void setHostInvoker(HostInvoker invoker);
    static MethodResult hostInvoke(const ObjectPtr& obj, const std::string& name, const Args& args,
                                   const Kwargs& kwargs);

  protected:
    DeviceFields f_;
    Logger logger_;
    CmdList cmdList_;
    bool cmdListReady_ = false;
    std::string cmdEnding_ = "\r\n";
    // "0.0.0" until the device tells: compares below every real firmware.
    Ver fwVer_{"0.0.0"};
    Ver fpgaVer_{"0.0.0"};
    bool dfuSupport_ = false;

  private:
    std::recursive_mutex operationMutex_;
};

// The base operations by name (queryFWVer, checkFWVersion, queryHWVer, _sendCMD); drivers
// copy it and add their own.
const MethodTable& deviceMethodTable();

// Runs `send` (exchanges that answer a result); `undo` runs when the device did not take it:
// a failed result, or a stop that host code raised inside it, which then goes on.
template <class Send, class Undo>
RetType undoUnlessTaken(Send&& send, Undo&& undo) {
    RetType r;
    try {
        r = send();
    } catch (const Stop&) {
        undo();
        throw;
    }
    if (!r.isOk()) undo();
    return r;
}

}  // namespace qrn::devices
