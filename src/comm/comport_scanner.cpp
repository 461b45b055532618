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

namespace qrn::comm {

namespace {

const char* const kAccepted[] = {"VID:PID=1A86:7523", "VID:PID=2341:0043"};
const char* const kQuery = "IDN?\n";
const char* const kPermissionHint =
    ", please check whether occupied by other application, or trying to re-plug the device.";

// Length of the valid UTF-8 sequence at `i`, 0 when invalid; `reason` tells why.
std::size_t utf8SeqLen(std::string_view s, std::size_t i, const char** reason) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *reason = "invalid start byte";
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) {
            *reason = "unexpected end of data";
            return 0;
        }
        unsigned v = b(i + k);
        if (v < (k == 1 ? lo : 0x80) || v > (k == 1 ? hi : 0xBF)) {
            *reason = "invalid continuation byte";
            return 0;
        }
    }
    return n;
}

uint32_t codePointAt(std::string_view s, std::size_t i, std::size_t n) {
    auto b = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
    if (n == 1) return b(i);
    uint32_t cp = b(i) & (0xFFu >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    return cp;
}

// Code points that str.strip() removes.
bool isPySpace(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code points of valid UTF-8 text, as (offset, length) pairs.
std::vector<std::pair<std::size_t, std::size_t>> codePoints(std::string_view s) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const char* reason = "";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = std::max<std::size_t>(utf8SeqLen(s, i, &reason), 1);
        out.emplace_back(i, n);
        i += n;
    }
    return out;
}

}  // namespace

namespace detail {

std::string utf8DecodeError(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const char* reason = "";
        std::size_t n = utf8SeqLen(s, i, &reason);
        if (!n) {
            char buf[128];
            std::snprintf(buf, sizeof buf,
                          "UnicodeDecodeError: 'utf-8' codec can't decode byte 0x%02x in "
                          "position %zu: %s",
                          static_cast<unsigned char>(s[i]), i, reason);
            return buf;
        }
        i += n;
    }
    return std::string();
}

std::string pyStrip(std::string_view s) {
    auto cps = codePoints(s);
    std::size_t b = 0, e = cps.size();
    while (b < e && isPySpace(codePointAt(s, cps[b].first, cps[b].second))) ++b;
    while (e > b && isPySpace(codePointAt(s, cps[e - 1].first, cps[e - 1].second))) --e;
    if (b == e) return std::string();
    std::size_t from = cps[b].first;
    return std::string(s.substr(from, cps[e - 1].first + cps[e - 1].second - from));
}

std::size_t pyLen(std::string_view s) {
    return codePoints(s).size();
}

}  // namespace detail

namespace {

using detail::pyStrip;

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
        return std::string(Error::kindName(q->kind())) + ": " + q->what();
    return std::string("Exception: ") + e.what();
}

}  // namespace

void ComPortScanner::setReadTimeout(double seconds) {
    std::lock_guard<std::mutex> lock(seamMutex_);
    readTimeout_ = seconds;
}

void ComPortScanner::setPauseHook(std::function<void(double)> hook) {
    std::lock_guard<std::mutex> lock(seamMutex_);
    pauseHook_ = std::move(hook);
}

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
        std::lock_guard<std::mutex> lock(seamMutex_);
        readTimeout = readTimeout_;
    }

    std::vector<SerialPortInfo> ports = listSerialPorts();
    std::stable_sort(ports.begin(), ports.end(),
                     [](const auto& a, const auto& b) { return a.device < b.device; });

    for (const SerialPortInfo& entry : ports) {
        logger_.debug("%s: %s [%s]", {entry.device, entry.description, entry.hwid});
        if (!accepted(entry.hwid)) continue;

        std::unique_ptr<SerialPort> port;
        try {
            port = std::make_unique<SerialPort>();
            port->setPath(entry.device);
            port->setBaudrate(kBaudrate);
            port->setTimeout(readTimeout);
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
                if (std::string err = detail::utf8DecodeError(raw); !err.empty()) {
                    logger_.exception("Exception while decode()", {}, err);
                    continue;
                }
                std::string text = pyStrip(raw);
                std::vector<std::string> fields = splitCommas(text);
                if (fields.size() != 3 || fields[0].find("RetCode") != std::string::npos) {
                    logger_.warning("Abnormal device: %s, retry again", {text});
                    continue;
                }
                if (fields[0].find("PD-") == std::string::npos || detail::pyLen(fields[0]) != 11) {
                    logger_.warning("Invalid SN: %s, retry again", {fields[0]});
                    continue;
                }
                logger_.info("%d)Found PD: %s with HW ver: v%s", {counter, fields[0], fields[1]});
                addRecord(fields[0] + "," + pyStrip(entry.device) + "," + fields[2]);
                break;
            }
        } catch (const SerialError& e) {
            if (e.kind() == SerialError::Kind::PermissionDenied) {
                // Never none: the merge appends to the message.
                std::string msg = std::string("PermissionError: ") + e.text();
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
    ret.data = recvQueueValue();
    return ret;
}

}  // namespace qrn::comm
