/*
 * Drives one device through a USB-to-SPI bridge, from opening the handle to running command
 * exchanges and closing. An exchange writes a frame, checks its acknowledgement, then repeats a
 * read request until a matching answer arrives or the attempts run out. Each frame passes through
 * dumpBytesArray, which logs it and splits it into fields, and checkReadback then judges the
 * replies. initConnection must succeed before commands can be transferred, as it fills comm_ and
 * sets ready_. Opening, closing, sending and changing the pause hook all take ioMutex_, so they
 * cannot overlap.
 */
#include "comm/usb_conn.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "core/pycompat.h"

namespace qrn::comm {

namespace {

const char* const kMissingLibrary =
    "[Import_Exception] USB scan failed due to FT4222 module not found!\r\n";
const char* const kInstallLine = "Please install the FT4222 library to use USB devices.";
const char* const kInstallLineVersion =
    "Please install the FT4222 library (version 1.8.1) to use USB devices.";
const char* const kWrongAck =
    "Wrong ACK, please check USB connection and your device is powered on.";
const char* const kNotReady = "USB connection not ready, please check USB status";

constexpr uint16_t kAckHeader = 0xF0F0;
constexpr uint16_t kQueryBit = 0x1000;
constexpr uint16_t kRebootCode = 0x0050;
constexpr int kReadAttempts = 3;
// The read-request code 0x2F00, little-endian.
const std::string kReadRequestCode("\x00\x2F", 2);
// Past this time.sleep() overflows too; refusing it keeps the duration conversion defined.
constexpr double kMaxPause = 9.2e9;

// The caller must ensure that at + 1 is inside b. The casts to uint8_t stop a signed char from
// extending its sign: bytes 00 2F give 0x2F00.
uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                                 (static_cast<uint8_t>(b[at + 1]) << 8));
}

std::string hex(const char* fmt, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string strip(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Every occurrence, left to right without rescanning, as str.replace does.
std::string removeAll(const std::string& s, const std::string& what) {
    // The text to remove must not be empty, or pos would never advance. Removing "ab" from "aabb"
    // leaves "ab", because text joined by a removal is not searched again.
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(what, pos)) != std::string::npos; pos = hit + what.size())
        out.append(s, pos, hit - pos);
    out.append(s, pos, std::string::npos);
    return out;
}

bool isEmptyCommand(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bytes:
            return v.asBytes().data.empty();
        case Value::Kind::Str:
            return v.asStr().empty();
        case Value::Kind::List:
        case Value::Kind::Tuple:
            return v.items().empty();
        case Value::Kind::Dict:
            return v.asDict().empty();
        default:
            return false;
    }
}

Value bytesValue(const std::string& b) {
    return Value(Bytes{b});
}

}  // namespace

// Must name each SpiTracSeq value, since dumpBytesArray dereferences the looked-up name without a
// test.
const EnumInfo& spiTracSeqInfo() {
    static const EnumInfo info{"_SPITracSeq",
                               "qrncore.VKLCommService",
                               EnumInfo::Base::Enum,
                               {{"SEQ_ORIGINAL", 0},
                                {"SEQ_WRITE_SEND", 1},
                                {"SEQ_WRITE_ACK", 2},
                                {"SEQ_READ_SEND", 3},
                                {"SEQ_READ_ACK", 4}},
                               "SPI tranaction flow."};
    return info;
}

// Doubles as the list of valid return bytes: checkReadback throws for a byte that has no member
// here.
const EnumInfo& spiRetInfo() {
    static const EnumInfo info{"_SPIRet",
                               "qrncore.VKLCommService",
                               EnumInfo::Base::Enum,
                               {{"SPI_RET_OK", 0},
                                {"SPI_RET_ERROR_PAYLOAD", 1},
                                {"SPI_RET_ERROR_OPERATION", 2},
                                {"SPI_RET_ERROR", 3}},
                               "SPI return code from device."};
    return info;
}

// usbSerial_ holds the bridge's own serial number, the form openBySerial is given: "A1-0952"
// becomes "A1".
USBConn::USBConn(std::string sn) : usbSerial_(removeAll(sn, kSerialSuffix)) {
    try {
        lib_ = UsbBridgeLibrary::load();
    } catch (const UsbBridgeUnavailable& e) {
        logger_.exception(std::string(kMissingLibrary) + kInstallLine, {}, messageOf(e));
    }
}

USBConn::~USBConn() {
    // Quietly: the device's destructor closes the handle through the library.
    comm_.reset();
    if (ready_ == 1) ready_ = 0;
}

void USBConn::setPauseHook(std::function<void(double)> hook) {
    // Refused inside an exchange: the hook may be the one running.
    ExchangeLock::Hold hold(ioMutex_);
    if (hold.refused()) raiseExchangeRefused();
    pauseHook_ = std::move(hook);
}

std::optional<bool> USBConn::getConnAvailable() {
    int r = ready_.load();
    if (r < 0) return std::nullopt;
    return r == 1;
}

// Opens a new handle and tries it with a read request before touching comm_ or ready_, so a failed
// attempt leaves an existing connection as it was.
bool USBConn::initConnection() {
    ExchangeLock::Hold hold(ioMutex_);
    if (hold.refused()) return false;
    logger_.info("initUSBConnection");
    if (!lib_) {
        logger_.error(std::string(kMissingLibrary) + kInstallLineVersion);
        return false;
    }
    std::unique_ptr<UsbBridgeDevice> dev;
    try {
        dev = lib_->openBySerial(usbSerial_);
        dev->spiMasterInit(SpiMode::Single, 4, SpiCpha::ClkLeading, SpiCpol::IdleLow,
                           SpiSlaveSelect::SS0);
        std::string rx = dev->spiMasterSingleReadWrite(kReadRequestCode, true);
        // The trial reply is only logged; SEQ_ORIGINAL sets no minimum length, so even an empty
        // reply passes.
        dumpBytesArray(rx, SpiTracSeq::SEQ_ORIGINAL);
        // A reopened bridge replaces the old handle, which is closed.
        std::swap(comm_, dev);
        ready_ = 1;
        dev.reset();
        logger_.debug("initUSBConnection for USB/SPI OK");
        return true;
    } catch (const std::exception& e) {
        logger_.exception("USB exception while connecting to %s", {usbSerial_}, messageOf(e));
        dev.reset();
        return false;
    }
}

bool USBConn::closeConnection() {
    ExchangeLock::Hold hold(ioMutex_);
    if (hold.refused()) return false;
    try {
        if (ready_ == -1) {
            logger_.debug("USB connection not init, skip closing");
            return true;
        }
        logger_.info("closeUSBConn");
        // The handle leaves comm_ and the state becomes 0 before close() runs, so the connection
        // counts as closed even if close() throws. On a second call dev is null and the result is
        // true.
        std::unique_ptr<UsbBridgeDevice> dev = std::move(comm_);
        ready_ = 0;
        if (dev) dev->close();
        return true;
    } catch (const std::exception& e) {
        logger_.exception("exception", {}, messageOf(e));
        return false;
    }
}

// NaN needs its own test because ordered comparisons with it are false, so it would slip past the
// limits. The hook also receives a delay of 0, for which the real branch does nothing.
void USBConn::pause(double seconds) {
    if (std::isnan(seconds) || seconds < 0)
        throw std::invalid_argument("sleep length must be non-negative");
    if (seconds > kMaxPause) throw std::overflow_error("sleep length too large");
    if (seconds > kMaxUserDelay)
        throw std::invalid_argument("a pause of " + py::floatRepr(seconds) + " s is over the " +
                                    py::floatRepr(kMaxUserDelay) + " s cap");
    if (pauseHook_) {
        pauseHook_(seconds);
        return;
    }
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Called with ioMutex_ held, which keeps closeConnection from taking comm_ during the pause or the
// transfer. After a close the state is 0, not -1, so a command gets past the ready check in
// sendCmd and ends here with an exception.
std::string USBConn::transfer(const std::string& frame, double delay) {
    pause(delay);
    if (!comm_) throw std::runtime_error("no USB device handle: the connection is closed");
    return comm_->spiMasterSingleReadWrite(frame, true);
}

// SEQ_ORIGINAL is only shown as hex and returns an empty Frame; a read acknowledgement has 6 bytes
// of fields before the payload, the other phases 2. Parsing happens even when logging is off,
// because checkReadback needs the fields.
USBConn::Frame USBConn::dumpBytesArray(const std::string& bytes, SpiTracSeq seq) const {
    Frame f;
    std::string text;
    bool logIt = logger_.enabled(LogLevel::Info);
    if (seq == SpiTracSeq::SEQ_ORIGINAL) {
        if (logIt)
            for (unsigned char c : bytes) text += hex("0x%02X ", c);
    } else {
        bool readAck = seq == SpiTracSeq::SEQ_READ_ACK;
        std::size_t fields = readAck ? 6 : 2;
        // Guards the fixed offsets below. A 5-byte read acknowledgement throws here, and sendCmd
        // then gives up without using its remaining attempts.
        if (bytes.size() < fields)
            throw std::length_error("frame of " + std::to_string(bytes.size()) +
                                    " bytes is too short for its fields");
        f.header = le16(bytes, 0);
        if (logIt) text = hex("0x%04X ", *f.header);
        if (readAck) {
            f.cmdId = le16(bytes, 2);
            f.retCode = static_cast<uint8_t>(bytes[4]);
            f.reserved = static_cast<uint8_t>(bytes[5]);
            if (logIt) {
                text += hex("0x%04X ", *f.cmdId);
                text += hex("0x%02X ", *f.retCode);
                text += hex("0x%02X ", *f.reserved);
            }
        }
        f.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(fields), bytes.end());
        if (logIt) {
            text += "[";
            for (uint8_t b : f.payload) text += hex("%02X ", b);
            text = strip(text) + "]";
        }
    }
    if (logIt) {
        std::string name(*spiTracSeqInfo().memberName(static_cast<int64_t>(seq)));
        logger_.info("[%-14s](%02d): %s", {name, static_cast<int64_t>(bytes.size()), text});
    }
    return f;
}

// A write acknowledgement is parsed for its header alone, so only that is checked. The failure
// code steers the read loop in sendCmd: ERROR_SEND_CMD allows another attempt, ERROR ends it.
RetType USBConn::checkReadback(const Frame& rb, std::optional<uint16_t> cmdId) const {
    if (!rb.header || *rb.header != kAckHeader) {
        logger_.error(kWrongAck);
        return RetType::fail(RetCode::ERROR_SEND_CMD, kWrongAck);
    }
    if (cmdId && rb.cmdId != cmdId) {
        std::string msg = "cmd_id(" + hex("0x%04X", rb.cmdId.value_or(0)) +
                          ") of READ ACK is NOT equal to previous WRITE SEND(" +
                          hex("0x%04X", *cmdId) + ")";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_SEND_CMD, msg);
    }
    if (rb.retCode) {
        auto member = spiRetInfo().memberName(*rb.retCode);
        // A byte outside the table, such as 7, throws "7 is not a valid _SPIRet", which ends the
        // exchange without another attempt.
        if (!member)
            throw std::invalid_argument(std::to_string(*rb.retCode) + " is not a valid _SPIRet");
        if (*rb.retCode != static_cast<uint8_t>(SpiRet::SPI_RET_OK)) {
            std::string msg = "FW return error: " + std::to_string(*rb.retCode) + ":" +
                              spiRetInfo().str(*rb.retCode);
            logger_.error(msg);
            return RetType::fail(RetCode::ERROR, msg);
        }
    }
    return RetType::ok();
}

RetType USBConn::sendCmd(const Value& cmd, RspType, std::optional<double> userDelay) {
    ExchangeLock::Hold hold(ioMutex_);
    if (hold.refused()) return exchangeRefused();
    const double delay = userDelay.value_or(kDefaultUserDelay);
    if (ready_ == -1) {
        logger_.error(kNotReady);
        return RetType::fail(RetCode::ERROR_COMM_NOT_INIT, kNotReady);
    }
    Value sending = cmd;  // the frame named in a failure message
    try {
        // An empty command succeeds without any transfer, but only after the ready check.
        if (isEmptyCommand(cmd)) return RetType::ok();
        if (!cmd.isBytes()) throw std::invalid_argument("the command is no byte string");
        const std::string& bytes = cmd.asBytes().data;
        dumpBytesArray(bytes, SpiTracSeq::SEQ_ORIGINAL);
        if (bytes.size() < 2)
            throw std::length_error("the command is shorter than its 2-byte code");
        const uint16_t header = le16(bytes, 0);

        // A query, such as code 0x1234 with bit 0x1000 set, writes only its 2-byte code; its
        // payload still counts toward the read length below.
        std::string writeFrame = (header & kQueryBit) ? bytes.substr(0, 2) : bytes;
        sending = bytesValue(writeFrame);
        dumpBytesArray(writeFrame, SpiTracSeq::SEQ_WRITE_SEND);
        Frame writeAck = dumpBytesArray(transfer(writeFrame, delay), SpiTracSeq::SEQ_WRITE_ACK);
        // For the reboot code 0x0050 this check is the final result, with no read phase.
        RetType check = checkReadback(writeAck, std::nullopt);
        // A refused write frame ends the exchange: reading would fetch no answer of ours.
        if (!check.isOk() || header == kRebootCode) return check;

        // The zeros make room for the answer. A 6-byte command gives a request of 2 + 8 = 10
        // bytes; a reply of that length has 6 bytes of fields and 4 of payload, as many as the
        // command carried.
        std::string readRequest = kReadRequestCode + std::string(bytes.size() + 2, '\0');
        sending = bytesValue(readRequest);
        dumpBytesArray(readRequest, SpiTracSeq::SEQ_READ_SEND);
        // Each attempt repeats the read request but never the write, so the command is not issued
        // twice. A wrong header or command code is tried again; an error reported by the device is
        // final.
        for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
            Frame ack = dumpBytesArray(transfer(readRequest, delay), SpiTracSeq::SEQ_READ_ACK);
            check = checkReadback(ack, header);
            if (check.isOk()) {
                List data;
                data.reserve(ack.payload.size());
                for (uint8_t b : ack.payload) data.emplace_back(static_cast<int>(b));
                return RetType::ok(Value(std::move(data)));
            }
            if (check.code == RetCode::ERROR) return check;
        }
        return check;
    } catch (const std::exception& e) {
        // The message names the last frame prepared: the command itself, then the write frame,
        // then the read request.
        std::string msg = "USB/SPI cmd exception: " + qrn::py::str(sending);
        logger_.exception(msg, {}, messageOf(e));
        return RetType::fail(RetCode::ERROR_SEND_CMD, msg);
    }
}

}  // namespace qrn::comm
