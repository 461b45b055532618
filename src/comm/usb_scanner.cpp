/*
 * Lists the attached bridges and queues one record for each whose description is exactly
 * kDescription. A scan loads the library, asks for the device count, then reads, logs and, on a
 * match, records each device in turn. The helpers decode the bridge's raw bytes and word
 * exceptions for the log. A failure stops the loop but not the hand-over of records already
 * queued.
 */
#include "comm/usb_scanner.h"

#include <stdexcept>

#include "comm/comport_scanner.h"
#include "comm/usb_bridge.h"
#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::comm {

namespace {

const char* const kMissingLibrary =
    "[Import_Exception] USB scan failed due to FT4222 module not found!\r\n"
    "Please install the FT4222 library for USB scanning then re-plugin again,"
    "or DO NOT scan USB interface.";
const char* const kScanFailed = "USB scan exception";

// bytes.decode("utf-8").strip(); a decode failure ends the scan like the host's would.
std::string decodeStripped(const std::string& raw) {
    std::string err = detail::utf8DecodeError(raw);
    if (!err.empty()) throw std::runtime_error(err);
    return py::strip(raw);
}

// Searches from the start after each removal, so removing "ab" from "aabb" leaves nothing. The
// part must not be empty, or the loop would not end.
std::string removeAll(std::string s, const std::string& part) {
    for (std::size_t at; (at = s.find(part)) != std::string::npos;) s.erase(at, part.size());
    return s;
}

// The detail record as the log shows it.
Value detailRecord(const UsbBridgeDeviceInfo& info) {
    Dict d;
    d.set("flags", Value(static_cast<long long>(info.flags)));
    d.set("location", Value(static_cast<long long>(info.location)));
    d.set("serial", Value(Bytes{info.serial}));
    d.set("description", Value(Bytes{info.description}));
    return Value(std::move(d));
}

// Prefixes the message with a Python exception class name for the two bridge errors; Error
// supplies its own kind name, and other exceptions give the message alone.
std::string traceOf(const std::exception& e) {
    if (dynamic_cast<const UsbBridgeUnavailable*>(&e))
        return std::string("ModuleNotFoundError: ") + messageOf(e);
    if (dynamic_cast<const UsbBridgeError*>(&e)) return std::string("OSError: ") + messageOf(e);
    if (auto* q = dynamic_cast<const Error*>(&e))
        return std::string(Error::kindName(q->kind())) + ": " + q->message();
    return messageOf(e);
}

}  // namespace

RetType USBScanner::scan(ScanMode) {
    clearQueue();
    logger_.info("Scan USB");
    RetType ret;
    try {
        std::shared_ptr<UsbBridgeLibrary> lib = UsbBridgeLibrary::load();
        logger_.debug("Importing: %s", {lib->describe()});
        uint32_t n = lib->createDeviceInfoList();
        logger_.info("Scanned %d USB devices", {static_cast<long long>(n)});
        for (uint32_t i = 0; i < n; ++i) {
            UsbBridgeDeviceInfo info = lib->deviceInfoDetail(i);
            std::string description = decodeStripped(info.description);
            std::string sn = "Unknown";
            if (description == kDescription) {
                // Serial "A1" gains "-0952", what is left of "LXM-0952", so at location 5 the
                // record reads "A1-0952,5,23". USBConn removes that suffix again before it opens
                // the bridge.
                sn = decodeStripped(info.serial) + removeAll(description, kProductWord);
                addRecord(sn + "," + std::to_string(info.location) + "," +
                          std::to_string(kDeviceType));
            }
            logger_.info("Device Info: %s -> %s", {detailRecord(info), sn});
        }
    } catch (const UsbBridgeUnavailable& e) {
        ret = RetType(RetCode::ERROR_METHOD_NOT_FOUND, Value(kMissingLibrary));
        logger_.exception(kMissingLibrary, {}, traceOf(e));
    } catch (const std::exception& e) {
        ret = RetType(RetCode::ERROR_USB, Value(kScanFailed));
        logger_.exception(kScanFailed, {}, traceOf(e));
    }
    ret.data = recvQueueValue();
    return ret;
}

}  // namespace qrn::comm
