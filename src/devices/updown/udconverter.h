// The up/down converter base driver: its text command table, frequency model (capability,
// available range, injection frequencies, harmonic warning), frequency setting, reference
// clock selection and output, and converter state. The converter module and box drivers
// derive from it and replace the virtual operations below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devices/base/device.h"
#include "devices/base/lock_wait.h"

namespace qrn::devices {

// Reference configuration index as the converter carries it on the wire.
enum class RefType : int64_t {
    INTERNAL = 0,
    INTERNAL_OUT_10M = 1,
    INTERNAL_OUT_100M = 2,
    EXTERNAL_IN_10M = 3,
    EXTERNAL_IN_100M = 4,
};
enum class SideBand : int64_t { LOWER_SIDE_BAND = 0, UPPER_SIDE_BAND = 1 };
const EnumInfo* enumInfoOf(RefType);
const EnumInfo* enumInfoOf(SideBand);

class UDConverter : public Device {
  public:
    // Sends nothing; derived drivers run initDevStruct after their own construction.
    UDConverter(std::string sn, std::string address, int64_t devtype, ObjectPtr connection,
                std::optional<DevInterface> devInterface = std::nullopt);
    explicit UDConverter(DeviceFields fields);  // restoring: no exchange

    std::string typeName() const override { return "UDConverter"; }
    void initDevCmd() override;
    const MethodTable& methodTable() const override;
    Value driverState() const override;
    void restoreDriverState(const Value& state) override;

    // Firmware, type, frequency maps, reference tables, first state read.
    virtual void initDevStruct();

    // ---- frequency model ----------------------------------------------------------------
    virtual RetType getUDFreqLimit();
    virtual RetType getUDFreqRange();
    RetType getInjectionLO(const Value& freqRf, const Value& freqIf) const;
    RetType getHarmonic(const Value& freqUd, const Value& freqIf, const Value& bandwidth) const;
    RetType getRecommendLO() const;

    // ---- frequency setting --------------------------------------------------------------
    RetType setUDFreq(const Value& freqUd, const Value& freqRf = Value(0),
                      const Value& freqIf = Value(0), const Value& bandwidth = Value(100000),
                      bool forceSend = false);
    virtual RetType getUDFreq();
    virtual RetType sendUDFreqCmd(const Value& freqUd, const Value& freqRf, const Value& freqIf,
                                  bool forceSend = false);

    // ---- reference source ---------------------------------------------------------------
    // Position (from 1) of `freq` in the source's supported list, which records it; not
    // replaceable.
    RetType checkSupportedRef(const std::string& sourceName, const Value& freq);
    virtual RetType getRefConfigList();
    RetType getRefFrequencyList(const Value& source);
    RetType getRefConfig(bool returnIntSource = false);
    // A member whose value is the index setRefConfig sends.
    virtual Value convertToRefEnum(UDRef source, const Value& refFreq = Value(0));
    virtual RetType setRefConfig(UDRef source, int64_t typeIdx);
    RetType setRefSource(const Value& source, const Value& extRefFreq = Value(0),
                         const Value& timeout = Value(0));
    RetType getOutputReference();
    RetType setOutputReference(bool output, const Value& refFreq = Value(0));
    RetType getFullRefSourceStatus();

    // ---- state --------------------------------------------------------------------------
    static Value transformFWState(const Value& value);
    virtual Value convertUDState(const Value& state);
    virtual RetType getUDState(const Value& item = Value(LXMState::ALL),
                               bool returnIntState = false);

    // ---- structure ----------------------------------------------------------------------
    // Whether the frequency maps and reference tables exist (not for converter boxes, and
    // not before initDevStruct).
    bool hasStructure() const { return structured_; }
    std::optional<int64_t> udType() const { return udType_; }
    Value limitDict, rangeDict;      // kind name -> {"min", "max"} in kHz
    Value refInternal, refExternal;  // the two source maps
    UDRef refSource = UDRef::INTERNAL;
    // `_ref`: the source in use and the two source maps by source name.
    Value refView() const;
    // Takes a `_ref` mapping back: "source", "INTERNAL", "EXTERNAL". Throws before
    // changing anything.
    void setRefView(const Value& ref);

    // Sleep and clock of the reference wait (tests inject their own).
    WaitHooks waitHooks;

  protected:
    // The refusal of an operation that needs the maps or tables when they do not exist.
    std::optional<RetType> needStructure(const char* op) const;
    Value& sourceMap(UDRef source) { return source == UDRef::INTERNAL ? refInternal : refExternal; }
    // Entry `pos` (from 0) of the source's supported list; none outside it.
    std::optional<Value> supportedAt(UDRef source, int64_t pos) const;
    std::optional<int64_t> findSupported(UDRef source, const Value& freq) const;
    RetType queryFreqMap(const char* entry, Value& map, const char* logText);

  private:
    bool structured_ = false;
    std::optional<int64_t> udType_;
};

const MethodTable& udConverterMethodTable();

}  // namespace qrn::devices
