// The converter module on the USB bridge: the converter base driver over little-endian
// byte frames (a 16-bit command code and its payload) instead of text commands. It keeps
// the base's entry names for its frames, so the base's frequency, reference and state
// operations work unchanged through the hooks replaced here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/updown/udconverter.h"

namespace qrn::devices {

// Reference options within a source, as the module carries them after the source byte.
enum class IntRefType : int64_t { INTERNAL = 0, INTERNAL_OUT_10M = 1, INTERNAL_OUT_100M = 2 };
enum class ExtRefType : int64_t { EXTERNAL = 0 };
const EnumInfo* enumInfoOf(IntRefType);
const EnumInfo* enumInfoOf(ExtRefType);

class LXM : public UDConverter {
  public:
    // Frame codes of the module.
    static constexpr uint16_t kReboot = 0x0050;
    static constexpr uint16_t kSetFreq = 0x0100;
    static constexpr uint16_t kSetRefConfig = 0x0200;
    // Widest frequency four payload bytes carry, kHz.
    static constexpr int64_t kMaxWireFreq = 4294967295;

    // Sends nothing: setUp() runs the first exchanges (the binding runs it without the
    // interpreter lock).
    LXM(std::string sn, std::string address, int64_t devtype, ObjectPtr connection);
    explicit LXM(DeviceFields fields);  // restoring: no exchange

    // The base's structure set-up over frames, then the module's wider IF bounds.
    void setUp();

    std::string typeName() const override { return "LXM"; }
    // Replaces the converter's text table: the base converter's entries do not exist here.
    void initDevCmd() override;
    const MethodTable& methodTable() const override;

    // ---- frames -------------------------------------------------------------------------
    // Header in the device byte order, then the payload bytes.
    std::string genCMD(uint16_t header, const std::vector<uint8_t>& payload = {}) const;
    // genCMD for values from a caller: TypeError unless an int and a list, OverflowError or
    // ValueError for numbers outside a 16-bit code or a byte.
    std::string genCMDChecked(const Value& header, const Value& payload) const;
    // One frame exchanged; the reply payload as a list of byte values.
    RetType sendCMDBytes(uint16_t header, const std::vector<uint8_t>& payload = {});

    // ---- identity -----------------------------------------------------------------------
    RetType queryDevType();
    RetType querySN();
    RetType queryHWVer();
    RetType queryFWVer();

    // ---- frequency ----------------------------------------------------------------------
    RetType getUDFreqLimit() override;
    RetType getUDFreqRange() override;
    RetType getUDFreq() override;
    RetType sendUDFreqCmd(const Value& freqUd, const Value& freqRf, const Value& freqIf,
                          bool forceSend = false) override;

    // ---- reference and state hooks ------------------------------------------------------
    RetType getRefConfigList() override;
    Value convertToRefEnum(UDRef source, const Value& refFreq = Value(0)) override;
    RetType setRefConfig(UDRef source, int64_t typeIdx) override;
    Value convertUDState(const Value& state) override;

  private:
    RetType queryPair(const char* entry, Value& map, const char* logText);
};

const MethodTable& lxmMethodTable();

}  // namespace qrn::devices
