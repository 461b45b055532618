// The beamformer-box driver: geometry, channel-configuration stores, start-up, table
// loading, frequency, RF mode, identity, log export, and the control engine that turns
// user gains and phases into device steps and sends them chain by chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/device.h"

namespace qrn::tables {
class CalibrationTableManager;
class AAKitTableManager;
}  // namespace qrn::tables

namespace qrn::devices {

// The IC modes, the TC fields of one IC and the fields of one channel.
enum class ICMode : int64_t { STANDBY = 0, TX, RX, SLEEP };
enum class TCField : int64_t { TXC = 0, TXQ, RXC, RXQ };
enum class ChField : int64_t { DISABLE = 0, PHASE, GAIN, COM_STEP };
const EnumInfo* enumInfoOf(ICMode);
const EnumInfo* enumInfoOf(TCField);
const EnumInfo* enumInfoOf(ChField);

// The chosen common step of one IC: its number and one channel entry per channel.
struct ComChoice {
    int64_t step = 0;
    List entries;
};

class Wavix : public Device {
  public:
    Wavix(std::string sn, std::string address, int64_t devtype, ObjectPtr connection);
    explicit Wavix(DeviceFields fields);  // restoring: no exchange
    ~Wavix() override;

    std::string typeName() const override { return "Wavix"; }
    void initDevCmd() override;
    const MethodTable& methodTable() const override;
    bool customCalibration() const override { return isCustomCalibration; }

    // Second construction step, after the most derived class exists: asks the firmware
    // version. A failed query or a text that is no version keeps the default.
    void queryFirmware();

    // ---- start-up and stores ----------------------------------------------------------
    RetType instanceInit(bool isCustomCalibration) override;
    void fillConfigData(Value& layer, const Value& data) const;

    // ---- tables -----------------------------------------------------------------------
    RetType loadCalibrationTable(bool forceLoad = false);
    RetType loadAAKitTable(bool preLoad = false);
    RetType selectAAKit(const Value& kitName);
    // Beam steering loads beam tables; this driver only applies the firmware gate.
    virtual RetType loadBeamPatternTable(bool forceLoad = false, bool syncToDev = false);
    // Hooks of the multi-polarisation and slot editions; the box has neither.
    virtual RetType constructDefaultAAKit();
    virtual Value convertDictToList(const Value& slots);

    // ---- frequency, mode, layout, identity ---------------------------------------------
    RetType setOperatingFreq(const Value& freq);
    RetType getOperatingFreq() const { return RetType::ok(freq); }
    RetType setRFMode(const Value& mode, const std::optional<Value>& slots = std::nullopt);
    virtual RetType getRFMode();
    // The IC mode of `mode` (none: the stored mode). Throws when neither exists.
    virtual Value getICRFMode(const Value& mode = Value());
    Value getRFLayout() const;
    RetType getBoardCount() const { return RetType::ok(Value(numBoard)); }
    RetType getChannelCount(bool inBoard = false) const;
    RetType queryHWVer();
    RetType queryMAC();
    RetType exportDevLog(const std::string& exportFolder = ".");

    // ---- TC and readback --------------------------------------------------------------
    void constructDefaultTC(const Value& perIcConfig);
    RetType queryTCEnable();
    RetType queryTCConfig();
    RetType checkTCConfig();
    RetType setTCChainConfig(const Value& chainIdx);
    RetType getTemperatureADC();

    // ---- control engine ---------------------------------------------------------------
    RetType setChainConfig(const Value& mode, int64_t chainIdx, int64_t beamId = 0,
                           const List& configList = {});
    // `refConfigList` none: a live setting from the user store. Phases of the given
    // configurations are corrected in place.
    virtual RetType setDeviceControl(const Value& mode, int64_t beamId = 0,
                                     List* refConfigList = nullptr);
    static double phaseDegShift(double deg, double step = 5, bool divide = true);
    // The step whose channel entries come closest to the request (score below 100);
    // steps lacking an entry for any of `channels` channels are not considered.
    static std::optional<ComChoice> chooseComStep(const Dict& stepMap, std::size_t channels);

    // ---- attributes (readable and writable from the host) ------------------------------
    std::shared_ptr<tables::CalibrationTableManager> caliMgt;
    std::shared_ptr<tables::AAKitTableManager> aakitMgt;
    ObjectPtr beamMgt;  // created by beam steering
    Value supportDevTypes = Value(Dict());
    Value freq = Value(28);
    Value aakitName = Value("");
    Value rfMode;
    int64_t numBoard = 1;
    int64_t numIcPerBoard = 1;
    int64_t numChannelPerIc = 4;
    int64_t numChannelPerRow = 4;
    int64_t numPolarization = 1;
    int64_t beamStorageLimit = 64;
    int64_t beamSavingCount = 2;
    std::vector<int64_t> icOrder = {0};
    std::vector<int64_t> chainIcMap;
    Value tcConfigDefault = Value(List());
    Value tcConfig = Value(List());
    Value devConfig = Value(Dict());
    Value uiConfig = Value(Dict());
    bool preLoadTable = false;
    bool loadBeamTable = true;
    bool isCustomCalibration = false;

    // Seam: how the log export waits for the dump (the deadline and the silence).
    struct DumpLimits {
        double silence = 0.1;      // seconds without data that end the dump
        double deadline = 30;      // seconds for the whole dump
        std::size_t maxBytes = 0;  // 0: the requested pages plus one
    };
    DumpLimits dumpLimits;

    // ---- device state (serialisation) ----------------------------------------------------
    // Geometry, flags, firmware version, frequency, mode, kit name, TC, both stores and the
    // table managers (the calibration table itself, the kit selection, the beam manager as
    // the host object it is). Restoring exchanges nothing with the device.
    Value driverState() const override;
    void restoreDriverState(const Value& state) override;

  private:
    RetType setDeviceControlBody(const Value& mode, int64_t beamId, List* refConfigList);
};

const MethodTable& wavixMethodTable();

}  // namespace qrn::devices
