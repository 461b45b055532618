// The tile beamformer: a dual-polarisation member of the box family with one board, one IC
// and four channels as a 2 x 2 array. It reads its RF mode, status and registers from the
// device, brings its own kit, switches channels, sets common gains and converts user gains
// and phases into steps for both polarisations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "devices/wavix/wavix.h"
#include "tables/calibration_table.h"

namespace qrn::devices {

// The items of the operating status (text form: the lower-case name), the direction codes
// of the beam and slot commands, and the slots of the slot edition.
enum class TileStat : int64_t { PRODUCT_ID = 0, PRODUCT_VER, PDET, TEMPERATURE, POWER };
enum class OPType : int64_t { TX_HORIZON = 0, TX_VERTICAL, RX_HORIZON, RX_VERTICAL };
enum class Slots : int64_t { NO_SET = 0, SLOT_1 = 1, SLOT_2 = 2, SLOT_3 = 4, SLOT_4 = 8, ALL = 15 };
const EnumInfo* enumInfoOf(TileStat);
const EnumInfo* enumInfoOf(OPType);
const EnumInfo* enumInfoOf(Slots);

class OrbweaveCell : public Wavix {
  public:
    OrbweaveCell(std::string sn, std::string address, int64_t devtype, ObjectPtr connection);
    explicit OrbweaveCell(DeviceFields fields);  // restoring: no exchange

    std::string typeName() const override { return "OrbweaveCell"; }
    void initDevCmd() override;
    const MethodTable& methodTable() const override;

    // Second construction step, once the most derived object exists: the firmware query,
    // the tile's values, the most derived getRFMode, then the edition's own settings.
    void finishConstruction();

    // ---- RF mode --------------------------------------------------------------------------
    RetType getRFMode() override;
    // The IC mode of `mode` without traffic; without a mode (or one no IC mode is named
    // like) the device is asked: its failure comes back as the result.
    std::variant<Value, RetType> icRFMode(const Value& mode = Value(),
                                          const Value& slotBit = Value());
    // The inherited callers' form: a failed query raises.
    Value getICRFMode(const Value& mode = Value()) override;
    static int64_t getABValue(const Value& pol);

    // ---- start-up, status, registers ---------------------------------------------------------
    RetType instanceInit(bool isCustomCalibration) override;
    RetType constructDefaultAAKit() override;
    RetType getOperatingStatus();
    virtual RetType getOperatingConfig(const Value& mode);

    // ---- channels -----------------------------------------------------------------------------
    RetType switchChannelPolar(int64_t channel, bool disable, const Value& polar);
    RetType setIcComGain(const Value& polar, int64_t board, double commonGain);
    RetType setAllGainPhase(const Value& polar);

    // ---- polarisation synthesis ----------------------------------------------------------------
    RetType setPolarSynthesis(const Value& deltaPhase);
    RetType getPolarSynthesis() const { return RetType::ok(deltaPolarPhase); }
    RetType getPolarSynthesisName() const;

    // ---- engine: the box's setDeviceControl runs the body below ------------------------------
    // What one engine run reads once: the calibration table and the kit's phase offsets.
    struct EngineTables {
        std::string modeName;
        std::shared_ptr<const tables::CaliMap> table;
        Value kitOffsets;
    };
    EngineTables engineTables(const Value& mode) const;
    // One reference configuration's chain `n` into device steps in `dev`; with `phasesBack`
    // (the reference itself) its phases become steps there. Throws the checks' refusals
    // (wavix_detail::Refusal) and any other failure.
    void convertChain(const EngineTables& t, std::size_t n, std::size_t k, const Value& ref,
                      Value* phasesBack, Value& dev) const;

    Value deltaPolarPhase = Value(0);

    Value driverState() const override;
    void restoreDriverState(const Value& state) override;

    // The most derived class's name, for the editions' construction line (a host subclass
    // sets its own).
    std::string className;

    // The editions' LO frequency (kHz, sent as int()) and fast parallel mode, switched only
    // when the device reports another state.
    RetType sendLOFreq(const Value& freq);
    RetType setFastParallel(bool toEnable);
    RetType getFastParallel() { return callEntry("_queryExtTR"); }

  protected:
    // An edition's settings, applied after the tile's RF-mode query.
    virtual void editionSettings() {}
    // ---- what the editions share ---------------------------------------------------------
    void setConnectionTimeout(double seconds);
    // A CellRFMode member from a member or its value (ValueError otherwise).
    static Value cellMode(const Value& mode);
    // The _OPType value of a mode and a single polarisation.
    static int64_t opCode(const std::string& mode, const std::string& pol);
    // A set command's reply judged: none when the code is OK and the reply 0, else the
    // logged failure "[sn] Set <what>: <shown> to device and return error: <n>" (or "error
    // code: <RetCode name>" without data) with `code`.
    std::optional<RetType> setFailure(const RetType& r, const std::string& what,
                                      const std::string& shown, RetCode code) const;
    // The selected single polarisations ("HORIZON", "VERTICAL"), or a refusal.
    std::variant<std::vector<std::string>, RetType> selectedPolars(const Value& polar) const;

    // The two-polarisation engine under the box's failure handling.
    RetType setDeviceControlBody(const Value& mode, int64_t beamId, List* refConfigList) override;
};

// The tile's operations by name (orbweave_ops.cpp).
const MethodTable& orbweaveMethodTable();

}  // namespace qrn::devices
