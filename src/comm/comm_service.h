// The local communication service: scanners per interface, one connection per serial
// number, command forwarding, scan merge and a few direct device commands.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/connection.h"
#include "comm/scanner.h"
#include "comm/web_conn.h"
#include "core/enums.h"
#include "core/log.h"
#include "core/rettype.h"

namespace qrn::comm {

// Fields of a tile cell's operating status; its text form is the lower-case name.
enum class OwcStat : int64_t { PRODUCT_ID = 0, PRODUCT_VER, PDET, TEMPERATURE, POWER };
const EnumInfo* enumInfoOf(OwcStat);

struct Scanners {
    std::shared_ptr<DevScanner> lan, comport, usb;
};
// The three scanners of a new service (LAN, serial port, USB).
Scanners makeDefaultScanners();

class CommService : public Object {
  public:
    static constexpr const char* kVersion = "1.1.5";

    CommService() : CommService(makeDefaultScanners()) {}
    explicit CommService(Scanners scanners);
    std::string typeName() const override { return "VKLCommService"; }

    RetType queryVer() const { return RetType::ok(Value(kVersion)); }
    // `interface` must be exactly one flag; anything else is refused without side effects.
    RetType connectDevice(const std::string& sn, const std::string& address,
                          std::optional<DevInterface> interface);
    RetType disConnDevice(const std::string& sn);
    RetType getDeviceConn(const std::string& sn);
    // The interface whose scanner last reported this serial number (exact field match);
    // throws Error(ValueError) when none did.
    DevInterface getDeviceInterface(const std::string& sn);
    RetType sendDevice(const std::string& sn, const Value& cmd, RspType rspType = RspType::RSP_NONE,
                       std::optional<double> userDelay = std::nullopt);
    RetType getCommState(const std::string& sn);
    RetType setConnParam(const std::string& sn, std::optional<double> timeout);
    RetType scanDevices(ScanMode scanMode = ScanMode::SCAN_NORMAL,
                        int64_t interface = static_cast<int64_t>(DevInterface::LAN));

    RetType getOWCStat(const std::string& sn);
    RetType sendOWCCmd(const std::string& sn, const Value& cmd);
    RetType sendPD(const std::string& sn, const Value& cmd);
    RetType reInitPD(const std::string& sn);

    // The registered connection, or null.
    std::shared_ptr<DevConnection> connection(const std::string& sn) const;
    const Scanners& scanners() const { return scanners_; }

  private:
    RetType missingSn() const;
    void mergeScan(RetType& all, const RetType& target, List& records,
                   const char* interfaceName) const;

    Logger logger_;
    Scanners scanners_;
    std::map<std::string, std::shared_ptr<DevConnection>> conns_;
};

// Web mode: one web callback connection per serial number, made anew on each request.
class WebCommService : public Object {
  public:
    WebCommService(std::shared_ptr<WebCallback> callback, std::string clientId)
        : callback_(std::move(callback)), clientId_(std::move(clientId)) {}
    std::string typeName() const override { return "VKLWebCommService"; }

    void setWebCallback(std::shared_ptr<WebCallback> callback) { callback_ = std::move(callback); }
    std::shared_ptr<WebConn> initDeviceConn(const std::string& sn);
    const std::shared_ptr<WebCallback>& callback() const { return callback_; }
    const std::string& clientId() const { return clientId_; }
    std::shared_ptr<WebConn> connection(const std::string& sn) const;

  private:
    std::shared_ptr<WebCallback> callback_;
    std::string clientId_;
    std::map<std::string, std::shared_ptr<WebConn>> conns_;
};

}  // namespace qrn::comm
