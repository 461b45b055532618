// The beamformer-box driver: geometry, channel-configuration stores, start-up, table
// loading, frequency, RF mode, identity, log export, and the control engine that turns
// user gains and phases into device steps and sends them chain by chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "devices/base/device.h"

namespace qrn::tables {
class CalibrationTableManager;
class AAKitTableManager;
class BeamPatternTableManager;
struct RfLayout;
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
    // Creates the beam manager on first use, loads the table, and on request writes every
    // stored beam to the device and saves the table (wavix_beam.cpp).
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

    // ---- channel control (wavix_channel.cpp) ------------------------------------------
    // Public board/channel numbers (from 1; board -1 counts across the device) to chain,
    // IC and channel indices (from 0). Inputs beyond the device fold; nothing is refused.
    std::tuple<int64_t, int64_t, int64_t> convertChainICCh(int64_t channel, int64_t board) const;
    std::pair<int64_t, int64_t> convertBoard(int64_t board) const;
    // One value of one field into the stores of the current mode, then the chain command.
    RetType setDevConfig(int64_t board, int64_t channel, ChField field, const Value& value);
    RetType checkDR(const Value& mode, const Value& gain, const Value& polar = Value());
    RetType checkCommonGain(const Value& mode, int64_t boardIdx, const Value& userComGain,
                            const Value& polar = Value());
    RetType checkIcChannelGain(const Value& mode, int64_t boardIdx, const Value& gain,
                               const Value& userComGain = Value(), const Value& polar = Value());
    RetType checkELEDR(const Value& eleLimit, const Value& gain, const Value& comGain = Value());
    // The current mode, its IC mode, the polarisation and the store keys a gain operation
    // writes ("NONE", or "HORIZON" and/or "VERTICAL").
    struct ChannelParam {
        Value mode, icMode, polar;
        std::string modeName;
        std::vector<std::string> keys;
    };
    std::variant<ChannelParam, RetType> setChannelParam(const Value& polar);
    RetType setChannelGainPhase(int64_t channel, const Value& gainDb, const Value& phaseDeg,
                                const Value& polar, int64_t board = -1, bool applySetting = true);
    RetType setIcChannelGain(int64_t board, const Value& chGain, const Value& commonGain,
                             const Value& polar, bool applySetting = true);
    virtual RetType switchChannel(int64_t channel, bool disable, int64_t board = -1);
    RetType getChannelSwitch(const Value& mode, const Value& polar = Value(), int64_t chain = 1);
    RetType setChannelPhaseStep(int64_t channel, int64_t phaseStep, int64_t board = -1);
    RetType setChannelGainStep(int64_t channel, int64_t gainStep, int64_t board = -1);
    RetType setComGainStep(int64_t gainStep, int64_t board = -1);
    // ---- beam steering (wavix_beam.cpp) ---------------------------------------------------
    // Progressive phases in degrees of every channel, [chain][ic][channel], unwrapped.
    RetType convertAngleToPhaseMatrix(const Value& theta, const Value& phi);
    // The rounding as callers by name see it: an int stays an int, a step below 1 gives 0.
    Value phaseDegShiftValue(const Value& deg, const Value& step = Value(5),
                             bool divide = true) const;
    // OK with (gain, theta, phi) as the device will use them (phi normalised).
    RetType checkBeam(const Value& mode, const Value& gainDb, const Value& theta, const Value& phi,
                      const Value& polar);
    RetType setBeamAngle(const Value& gainDb, const Value& theta, const Value& phi,
                         const Value& polar = Value(Polarization::DUAL),
                         const Value& mode = Value());
    RetType getBeamGainList(const Value& polar = Value(Polarization::DUAL));
    RetType getBeamPhaseList(const Value& polar = Value(Polarization::DUAL));
    // Writes the beams `beamId` .. `beamId + step - 1` of `mode` as one storage group.
    RetType syncBeamPatternTable(const Value& mode, int64_t beamId, int64_t step);
    RetType setFastParallelMode(bool toEnable);
    RetType getFastParallelMode();
    // The manager this driver made; null when none exists or the host set its own.
    std::shared_ptr<tables::BeamPatternTableManager> nativeBeamManager() const;
    // A manager of the driver's own, with the driver's checks; a non-none `state` is
    // restored into it (no file is read).
    ObjectPtr makeBeamManager(std::string sn, Value devtype, int64_t numBeam,
                              const tables::RfLayout& layout, bool webMode,
                              const Value& state = Value());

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
    // table managers (the calibration table itself, the kit selection, the beam table of the
    // driver's own beam manager; a manager the host set stays the object it is). Restoring
    // exchanges nothing with the device.
    Value driverState() const override;
    void restoreDriverState(const Value& state) override;

  protected:
    // A calibration manager without a table, at `atFreq` (a number).
    std::shared_ptr<tables::CalibrationTableManager> makeCaliManager(const Value& atFreq);
    // The frequency a new manager is made at: the box's, or on a box whose table was
    // dropped (no frequency), the one its manager had.
    Value caliManagerFreq() const;
    // The engine's conversion and sends, under setDeviceControl's failure handling; a
    // family with another engine (two polarisations) replaces it.
    virtual RetType setDeviceControlBody(const Value& mode, int64_t beamId, List* refConfigList);
};

// The box's operations by name (wavix_ops.cpp).
const MethodTable& wavixMethodTable();

}  // namespace qrn::devices
