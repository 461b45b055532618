// _USBConn: a converter module behind a USB-to-SPI bridge, spoken to in little-endian
// frames (write frame, then read request; each answered by an acknowledgement).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/connection.h"
#include "comm/exchange_lock.h"
#include "comm/usb_bridge.h"
#include "core/enums.h"

namespace qrn::comm {

// Phase of a frame within one exchange; decides how the frame dump reads it.
enum class SpiTracSeq : int64_t {
    SEQ_ORIGINAL = 0,
    SEQ_WRITE_SEND = 1,
    SEQ_WRITE_ACK = 2,
    SEQ_READ_SEND = 3,
    SEQ_READ_ACK = 4,
};

// Return-code byte of a read acknowledgement.
enum class SpiRet : int64_t {
    SPI_RET_OK = 0,
    SPI_RET_ERROR_PAYLOAD = 1,
    SPI_RET_ERROR_OPERATION = 2,
    SPI_RET_ERROR = 3,
};

const EnumInfo& spiTracSeqInfo();
const EnumInfo& spiRetInfo();

class USBConn : public DevConnection {
  public:
    static constexpr bool kDelay = true;
    static constexpr double kWinMinDelay = 0.015;
    static constexpr int kWorstPerfTime = 0;
    static constexpr int kBufSize = 256;
    static constexpr double kDefaultUserDelay = 0.01;
    // The device serial number is the bridge's followed by this.
    static constexpr const char* kSerialSuffix = "-0952";

    // Loads the bridge library; a missing library is logged and leaves USB unavailable.
    // A library that loads but is unusable throws UsbBridgeError.
    explicit USBConn(std::string sn = "");
    ~USBConn() override;

    std::string typeName() const override { return "_USBConn"; }

    bool initConnection() override;
    std::optional<bool> getConnAvailable() override;
    // The USB link has no time-out of its own: ignored.
    void setConnTimeout(std::optional<double>) override {}
    // `cmd` is bytes: a 16-bit little-endian command code and its payload. `rspType` is
    // not used: a good answer is always the payload as a list of byte values.
    RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE,
                    std::optional<double> userDelay = std::nullopt) override;
    bool closeConnection() override;
    bool exchangeHeldHere() const override { return ioMutex_.heldHere(); }

    const std::string& usbSerial() const { return usbSerial_; }
    bool libraryLoaded() const { return lib_ != nullptr; }

    // Test seam: replaces the pause before each transfer (empty: really sleep).
    void setPauseHook(std::function<void(double)> hook);

  private:
    struct Frame {
        std::optional<uint16_t> header;
        std::optional<uint16_t> cmdId;
        std::optional<uint8_t> retCode;
        std::optional<uint8_t> reserved;
        std::vector<uint8_t> payload;
    };
    Frame dumpBytesArray(const std::string& bytes, SpiTracSeq seq) const;
    RetType checkReadback(const Frame& readback, std::optional<uint16_t> cmdId) const;
    std::string transfer(const std::string& frame, double delay);
    void pause(double seconds);

    std::string usbSerial_;
    std::shared_ptr<UsbBridgeLibrary> lib_;
    std::unique_ptr<UsbBridgeDevice> comm_;
    // -1 never initialised, 1 ready, 0 closed. Atomic so that the ready check needs no
    // lock and never waits on an exchange.
    std::atomic<int> ready_{-1};
    // One exchange at a time: the handle must not be closed under a transfer, and the two
    // phases of one command must not interleave with another command.
    ExchangeLock ioMutex_;
    std::function<void(double)> pauseHook_;
};

}  // namespace qrn::comm
