/*
 * Keeps one DevConnection per serial number and routes commands, state queries and time-outs to
 * it. connectDevice fills the map; the calls that need a connection look it up first and answer
 * ERROR_GET_SN through missingSn when there is none. Scans go a separate way: scanDevices asks the
 * chosen scanners in turn and mergeScan folds their results into one RetType, while
 * getDeviceInterface searches the scanners' record queues. The web service at the end has its own
 * map and shares no state with the local one.
 */
#include "comm/comm_service.h"

#include "comm/comport_conn.h"
#include "comm/tcp_conn.h"
#include "comm/usb_conn.h"
#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::comm {

namespace {
// The numbers must stay equal to the values of OwcStat, because getOWCStat looks up its result
// keys by number.
const EnumInfo kOwcStat{
    "_OWC_STAT",
    "qrncore.VKLCommService",
    EnumInfo::Base::Enum,
    {{"PRODUCT_ID", 0}, {"PRODUCT_VER", 1}, {"PDET", 2}, {"TEMPERATURE", 3}, {"POWER", 4}},
    "",
    true};

const char* const kMissingSn = "Fail to get SN from connection list";
}  // namespace

const EnumInfo* enumInfoOf(OwcStat) {
    return &kOwcStat;
}

CommService::CommService(Scanners scanners) : logger_("Comm"), scanners_(std::move(scanners)) {
    logger_.info("========= VKLCommService v%s =========", {Value(kVersion)});
}

RetType CommService::missingSn() const {
    logger_.error(kMissingSn);
    return RetType::fail(RetCode::ERROR_GET_SN, kMissingSn);
}

// Uses find rather than operator[], so asking for an unknown serial number does not leave a null
// entry in the map.
std::shared_ptr<DevConnection> CommService::connection(const std::string& sn) const {
    auto it = conns_.find(sn);
    return it == conns_.end() ? nullptr : it->second;
}

RetType CommService::connectDevice(const std::string& sn, const std::string& address,
                                   std::optional<DevInterface> interface) {
    // Only a single flag names a transport; checked first so nothing is closed for it.
    if (!interface || (*interface != DevInterface::LAN && *interface != DevInterface::COMPORT &&
                       *interface != DevInterface::USB)) {
        std::string msg = "Init connection failed: unsupported interface";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_COMM_INIT, msg);
    }
    // The old connection is closed before the new one is opened, so both never compete for one
    // port. If the new one then fails to open, the map still holds the old, closed connection.
    if (auto old = connection(sn)) {
        logger_.info("Create new connection to replace current one");
        old->closeConnection();
    }
    std::shared_ptr<DevConnection> conn;
    switch (*interface) {
        case DevInterface::LAN:
            conn = std::make_shared<TcpConn>(address);
            break;
        case DevInterface::COMPORT:
            conn = std::make_shared<ComPortConn>(address);
            break;
        // Only USB can get here, since the check at the top refused everything else. It is opened
        // by serial number, and the address is not used.
        default:
            conn = std::make_shared<USBConn>(sn);
            break;
    }
    if (!conn->initConnection())
        return RetType::fail(RetCode::ERROR_COMM_INIT, "Init connection failed");
    conns_[sn] = std::move(conn);
    return RetType();
}

// The entry stays in the map after closing, so later calls still find it. A ComPortConn closed
// this way reopens itself on the next sendCmd. An unknown serial number counts as success.
RetType CommService::disConnDevice(const std::string& sn) {
    if (auto conn = connection(sn)) {
        logger_.info("Close connection for %s", {Value(sn)});
        conn->closeConnection();
    }
    return RetType();
}

RetType CommService::getDeviceConn(const std::string& sn) {
    auto conn = connection(sn);
    if (!conn) return missingSn();
    return RetType::ok(Value(ObjectPtr(conn)));
}

DevInterface CommService::getDeviceInterface(const std::string& sn) {
    // The order decides ties: a serial number reported by both LAN and USB gives LAN.
    const std::pair<DevInterface, const std::shared_ptr<DevScanner>*> order[] = {
        {DevInterface::LAN, &scanners_.lan},
        {DevInterface::COMPORT, &scanners_.comport},
        {DevInterface::USB, &scanners_.usb},
    };
    for (const auto& [flag, scanner] : order) {
        if (!*scanner) continue;
        // The serial-number field must match as a whole, not as a part of the record.
        for (const auto& record : (*scanner)->recvQueue())
            if (recordField(record, 0) == sn) return flag;
    }
    std::string msg = "Fail to get device interface for SN: " + sn;
    logger_.error(msg);
    raise(Error::Kind::ValueError, msg);
}

RetType CommService::sendDevice(const std::string& sn, const Value& cmd, RspType rspType,
                                std::optional<double> userDelay) {
    auto conn = connection(sn);
    if (!conn) return missingSn();
    return conn->sendCmd(cmd, rspType, userDelay);
}

RetType CommService::getCommState(const std::string& sn) {
    auto conn = connection(sn);
    if (!conn) return missingSn();
    auto avail = conn->getConnAvailable();
    return RetType::ok(avail ? Value(*avail) : Value());
}

// On a ComPortConn an unset time-out or 0 goes back to the one given at construction, and a
// negative or NaN value raises instead of coming back as a failed RetType.
RetType CommService::setConnParam(const std::string& sn, std::optional<double> timeout) {
    auto conn = connection(sn);
    if (!conn) return missingSn();
    conn->setConnTimeout(timeout);
    return RetType();
}

// Folds one interface's result into the running total. Messages add up, one per line, while the
// code is that of the last interface that failed.
void CommService::mergeScan(RetType& all, const RetType& target, List& records,
                            const char* interfaceName) const {
    auto appendMsg = [&all](const std::string& text) {
        all.msg = Value(all.msgText() + text + "\r\n");
    };
    const List* found = target.data.isList() ? &target.data.asList() : nullptr;
    if (target.code != RetCode::OK) {
        all.code = target.code;
        // A failure without a message still says where it happened.
        appendMsg(target.msg.isNone() ? std::string(interfaceName) + " scan failed"
                                      : target.msgText());
        // One failing interface, port or datagram must not hide what was found elsewhere.
        if (found) records.insert(records.end(), found->begin(), found->end());
        return;
    }
    // Success without records but with a message keeps the message and leaves the total's code
    // alone. When records did come, the message of a successful scan is dropped.
    if ((!found || found->empty()) && !target.msg.isNone()) {
        appendMsg(target.msgText());
        return;
    }
    if (found) records.insert(records.end(), found->begin(), found->end());
}

RetType CommService::scanDevices(ScanMode scanMode, int64_t interface) {
    List records;
    const EnumInfo* flags = enumInfoOf(DevInterface{});
    logger_.info("Scan device via: %s", {Value(EnumMember{flags, interface})});
    RetType ret;
    // The interface argument may combine several flags, and each one is tested on its own.
    auto has = [interface](DevInterface f) {
        return (interface & static_cast<int64_t>(f)) == static_cast<int64_t>(f);
    };
    // Only the LAN scan receives the caller's scan mode. Records are listed in the order serial
    // port, USB, LAN, and a flag whose scanner is null is skipped silently.
    if (has(DevInterface::COMPORT) && scanners_.comport)
        mergeScan(ret, scanners_.comport->scan(ScanMode::SCAN_NORMAL), records, "COMPORT");
    if (has(DevInterface::USB) && scanners_.usb)
        mergeScan(ret, scanners_.usb->scan(ScanMode::SCAN_NORMAL), records, "USB");
    if (has(DevInterface::LAN) && scanners_.lan)
        mergeScan(ret, scanners_.lan->scan(scanMode), records, "LAN");
    // Read before the move below, which leaves the contents of records unspecified.
    bool none = records.empty();
    ret.data = Value(std::move(records));
    // Finding nothing is an error even if each scan succeeded. If some interface failed but
    // another found devices, the failure code stays next to the records, so a caller should look
    // at the data as well as the code.
    if (none) {
        ret.code = RetCode::ERROR_SCAN;
        ret.msg = ret.msg.isNone() ? Value("Can not found any device")
                                   : Value("Can not found any device -> " + ret.msgText());
    }
    return ret;
}

RetType CommService::sendOWCCmd(const std::string& sn, const Value& cmd) {
    auto conn = connection(sn);
    if (!conn) return missingSn();
    return conn->sendCmd(cmd, RspType::RSP_STRING);
}

// Differs from sendOWCCmd only in the reply type. ComPortConn treats both alike, as it only asks
// whether a reply is expected.
RetType CommService::sendPD(const std::string& sn, const Value& cmd) {
    auto conn = connection(sn);
    if (!conn) return missingSn();
    return conn->sendCmd(cmd, RspType::RSP_INT);
}

RetType CommService::getOWCStat(const std::string& sn) {
    RetType ret = sendOWCCmd(sn, Value("STAT:OPER?\r\n"));
    if (!ret.isOk()) return ret;
    std::string text = ret.data.isStr() ? ret.data.asStr() : py::str(ret.data);
    std::vector<int64_t> f;
    bool malformed = false;
    std::size_t start = 0;
    // Splits by hand so that empty fields count: sixteen values followed by a comma make seventeen
    // fields and are refused. The 0 stored for an unreadable field never reaches the result,
    // because malformed rejects the whole reply.
    while (true) {
        std::size_t comma = text.find(',', start);
        auto field = py::parseInt(std::string_view(text).substr(
            start, comma == std::string::npos ? text.npos : comma - start));
        if (!field) malformed = true;
        f.push_back(field.value_or(0));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // A reply that is not 16 integers is a device state error, never an exception.
    if (malformed || f.size() != 16) {
        std::string msg = "FW returns the wrong numbers of operating status";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_BF_STATE, msg);
    }
    auto ints = [&f](std::size_t from, std::size_t n) {
        List l;
        for (std::size_t i = from; i < from + n; ++i) l.push_back(Value(f[i]));
        return Value(std::move(l));
    };
    auto rail = [&f](std::size_t from) {
        Dict d;
        d.set("V", Value(f[from]));
        d.set("I", Value(f[from + 1]));
        d.set("P", Value(f[from + 2]));
        return Value(std::move(d));
    };
    Dict pdet, power, table;
    pdet.set("horizon", ints(0, 4));
    pdet.set("vertical", ints(4, 4));
    power.set("vddPa", rail(10));
    power.set("vdd1v8", rail(13));
    table.set(Value(enumInfoOf(OwcStat{})->str(2)), Value(std::move(pdet)));
    // Linear conversion of the raw reading, rounded to two decimals: a raw 100 gives -92 + 148 =
    // 56.
    table.set(Value(enumInfoOf(OwcStat{})->str(3)),
              Value(py::round(-0.92 * static_cast<double>(f[8]) + 148, 2)));
    table.set(Value(enumInfoOf(OwcStat{})->str(4)), Value(std::move(power)));
    return RetType::ok(Value(std::move(table)));
}

RetType CommService::reInitPD(const std::string& sn) {
    auto conn = connection(sn);
    if (!conn) return missingSn();
    auto port = std::dynamic_pointer_cast<ComPortConn>(conn);
    if (!port) {
        std::string msg = "Reboot is only supported on a serial-port connection";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_NOT_SUPPORT, msg);
    }
    // An open port cannot be reopened with the reboot line: close it first.
    port->closeConnection();
    // Success means that the port opened with the reboot requested. A boot message that never
    // arrives is not reported as a failure.
    if (!port->initConnection(true))
        return RetType::fail(RetCode::ERROR_COMM_INIT,
                             "ComPort connection init failed, please check ComPort status");
    return RetType();
}

// Replaces the map entry without closing the earlier connection, which lives on for as long as a
// caller still holds it.
std::shared_ptr<WebConn> WebCommService::initDeviceConn(const std::string& sn) {
    auto conn = std::make_shared<WebConn>(sn, callback_, clientId_);
    conns_[sn] = conn;
    return conn;
}

std::shared_ptr<WebConn> WebCommService::connection(const std::string& sn) const {
    auto it = conns_.find(sn);
    return it == conns_.end() ? nullptr : it->second;
}

}  // namespace qrn::comm
