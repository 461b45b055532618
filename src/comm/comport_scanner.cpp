/*
 * Probes the serial ports for detectors and queues a record for each valid answer. scan() lists
 * the ports, skips those with other USB identifiers, queries the rest a bounded number of times,
 * and finally moves the queue's content into its result. Port failures are caught inside the loop,
 * so the remaining ports are still probed and the last failure decides the code and message. The
 * read time-out and pause hook are shared with their setters under seamMutex_.
 */
#include "comm/comport_scanner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "comm/serial_port.h"
#include "comm/serial_ports.h"
#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::comm {

namespace {

// Searched for as case-sensitive substrings, so further text around the pair in the hardware id
// does no harm.
const char* const kAccepted[] = {"VID:PID=1A86:7523", "VID:PID=2341:0043"};
const char* const kQuery = "IDN?\n";
const char* const kPermissionHint =
    ", please check whether occupied by other application, or trying to re-plug the device.";

// Keeps empty fields, since the field count is checked later: "a,,b" gives three fields and an
// empty text gives one empty field.
std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? s.npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

bool accepted(const std::string& hwid) {
    return std::any_of(std::begin(kAccepted), std::end(kAccepted),
                       [&](const char* id) { return hwid.find(id) != std::string::npos; });
}

std::string traceOf(const std::exception& e) {
    if (auto* s = dynamic_cast<const SerialError*>(&e))
        return std::string(s->typeName()) + ": " + s->text();
    if (auto* q = dynamic_cast<const Error*>(&e))
        return std::string(Error::kindName(q->kind())) + ": " + q->message();
    return std::string("Exception: ") + messageOf(e);
}

}  // namespace

namespace detail {

// Formats only the first fault. The cast to unsigned char keeps a byte such as 0xff from being
// sign-extended to 0xffffffff in the text.
std::string utf8DecodeError(std::string_view s) {
    auto fault = py::utf8Fault(s);
    if (!fault) return std::string();
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "UnicodeDecodeError: 'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned char>(s[fault->start]), fault->start, fault->reason);
    return buf;
}

}  // namespace detail

void ComPortScanner::setReadTimeout(double seconds) {
    std::lock_guard<std::mutex> lock(seamMutex_);
    readTimeout_ = seconds;
}

void ComPortScanner::setPauseHook(std::function<void(double)> hook) {
    std::lock_guard<std::mutex> lock(seamMutex_);
    pauseHook_ = std::move(hook);
}

// Returns a copy so that the hook runs with the mutex released and may itself call the setters.
std::function<void(double)> ComPortScanner::pauseHook() const {
    std::lock_guard<std::mutex> lock(seamMutex_);
    return pauseHook_;
}

RetType ComPortScanner::scan(ScanMode) {
    logger_.info("Scan ComPort");
    RetType ret;
    clearQueue();
    double readTimeout;
    {
        // Read once per scan: a time-out set meanwhile applies from the next scan.
        std::lock_guard<std::mutex> lock(seamMutex_);
        readTimeout = readTimeout_;
    }

    std::vector<SerialPortInfo> ports = listSerialPorts();
    // Text order, so "ttyUSB10" comes before "ttyUSB2". The order also decides which failure is
    // the last one and so gets reported.
    std::stable_sort(ports.begin(), ports.end(),
                     [](const auto& a, const auto& b) { return a.device < b.device; });

    for (const SerialPortInfo& entry : ports) {
        logger_.debug("%s: %s [%s]", {entry.device, entry.description, entry.hwid});
        if (!accepted(entry.hwid)) continue;

        // Declared outside the try block so that the close below also reaches a port whose probing
        // threw.
        std::unique_ptr<SerialPort> port;
        try {
            port = std::make_unique<SerialPort>();
            port->setPath(entry.device);
            port->setBaudrate(kBaudrate);
            port->setTimeout(readTimeout);
            // Must precede open(): raising DTR is what restarts a device, and a restarting one
            // would not answer the query.
            port->setDtr(false);
            port->open();
            port->read(1);  // whatever the device sent on its own is no answer
            int counter = 0;
            while (counter < kAttempts) {
                port->flush();
                port->write(kQuery);
                ++counter;
                std::string raw = port->readLine();
                if (raw.empty()) {
                    logger_.warning("retry:%d", {counter});
                    continue;
                }
                // Undecodable bytes use up one attempt, like silence or a malformed reply, and do
                // not end the probing of this port.
                if (std::string err = detail::utf8DecodeError(raw); !err.empty()) {
                    logger_.exception("Exception while decode()", {}, err);
                    continue;
                }
                std::string text = py::strip(raw);
                std::vector<std::string> fields = splitCommas(text);
                if (fields.size() != 3 || fields[0].find("RetCode") != std::string::npos) {
                    logger_.warning("Abnormal device: %s, retry again", {text});
                    continue;
                }
                // "PD-12345678" passes, being 3 + 8 = 11 characters long; the prefix may stand
                // anywhere in the field.
                if (fields[0].find("PD-") == std::string::npos || py::strLen(fields[0]) != 11) {
                    logger_.warning("Invalid SN: %s, retry again", {fields[0]});
                    continue;
                }
                logger_.info("%d)Found PD: %s with HW ver: v%s", {counter, fields[0], fields[1]});
                // The port path takes the middle place, where a LAN record has its address. The
                // version in fields[1] is logged but not recorded.
                addRecord(fields[0] + "," + py::strip(entry.device) + "," + fields[2]);
                break;
            }
        } catch (const SerialError& e) {
            if (e.kind() == SerialError::Kind::PermissionDenied) {
                // Never none: the merge appends to the message.
                std::string msg = std::string("PermissionError: ") + e.text();
                // Errno 13 is EACCES; other permission failures keep the plain message.
                if (e.errnum() == 13) msg += kPermissionHint;
                ret = RetType(RetCode::ERROR_COMPORT, Value(msg));
                logger_.exception(msg, {}, traceOf(e));
                if (auto hook = pauseHook())
                    hook(kPermissionPause);
                else
                    std::this_thread::sleep_for(std::chrono::duration<double>(kPermissionPause));
            } else {
                ret = RetType(RetCode::ERROR_COMPORT, Value("ComPort exception"));
                logger_.exception("ComPort exception", {}, traceOf(e));
            }
        } catch (const std::exception& e) {
            ret = RetType(RetCode::ERROR_COMPORT, Value("ComPort exception"));
            logger_.exception("ComPort exception", {}, traceOf(e));
        }
        if (port) {
            port->close();
            logger_.debug("Close ComPort");
        }
    }
    // Set after the loop whatever the code is, so a failed port does not hide the detectors found
    // on others.
    ret.data = recvQueueValue();
    return ret;
}

}  // namespace qrn::comm
