// The LAN up/down-converter box: text commands ending in one line feed, a fresh TCP
// connection (or the web host's notice) at construction, firmware-gated static-address and
// frequency forms, and the nine-item state text with the wait for the PLO lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devices/updown/udconverter.h"

namespace qrn::tables {
class UDDeltaFreqTableManager;
}

namespace qrn::devices {

class Mixcube : public UDConverter {
  public:
    // Sends nothing; construct() runs the box's start-up.
    Mixcube(std::string sn, std::string address, int64_t devtype, ObjectPtr connection);
    explicit Mixcube(DeviceFields fields);  // restoring: no exchange

    std::string typeName() const override { return "Mixcube"; }
    void initDevCmd() override;
    const MethodTable& methodTable() const override;
    Value driverState() const override;
    void restoreDriverState(const Value& state) override;

    // Connection refresh or web notice, structure, delta table. Throws when the box cannot
    // be served: a failed firmware query leaves the firmware gates nothing to judge by.
    void construct();
    void initDevStruct() override;

    // ---- static address -----------------------------------------------------------------
    RetType queryStaticIP();
    RetType resetStaticIP(bool reboot = false);

    // ---- frequency ----------------------------------------------------------------------
    RetType getUDFreq() override;
    RetType sendUDFreqCmd(const Value& freqUd, const Value& freqRf, const Value& freqIf,
                          bool forceSend = false) override;

    // ---- state --------------------------------------------------------------------------
    // The base's road (its set-up asks for every item with an LXMState selection).
    RetType getUDState(const Value& item, bool returnIntState) override;
    // `item`: a UDState member or its value (ValueError for a value naming no item).
    RetType readState(const Value& item);
    RetType setUDState(const Value& newState, const Value& item);
    // Parses a state text and waits for the PLO lock; throws TypeError for a reply that is
    // no text.
    RetType checkUDState(const Value& stateStr, UDState itemGet);
    // The last-known items, in item order.
    const Value& lastState() const { return state_; }

    // The firmware query; during construction a failed one ends the construction.
    RetType queryFWVerChecked();

    std::shared_ptr<tables::UDDeltaFreqTableManager> deltaMgt;

    // Sleep and clock a new box starts with (tests count the construction's pauses).
    static WaitHooks& defaultWaitHooks();

  private:
    void refreshConnection();
    std::optional<RetType> staticIpGate();
    bool oldFreqForms() const;

    Value state_;
    bool judgeFw_ = false;
};

const MethodTable& mixcubeMethodTable();

}  // namespace qrn::devices
