// The dual-polarisation beamformer box with its integrated up/down converter: LO and RF
// frequency, harmonic advice, RF mode, reference and system status, converter gain, power
// detector lists, the EIRP estimate and beam readback, plus the fast-beam support gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "devices/base/device.h"
#include "devices/fastbeam/limits.h"
#include "devices/fastbeam/sequencer.h"

namespace qrn::devices {

// Signal path of the box (A is POL_1, B is POL_2); its value is the path parameter sent.
enum class DuoTMode : int64_t { TX_A = 0, TX_B, RX_A, RX_B };
// The box reports locked or normal as 0 and unlocked or error as 17.
enum class DuoLoStatus : int64_t { LO_LOCKED = 0, LO_UNLOCKED = 17 };
enum class DuoRefStatus : int64_t { REF_LOCKED_IN = 0, REF_LOCKED_EXT = 1, REF_UNLOCKED = 17 };
enum class DuoSysStatus : int64_t { SYS_NORMAL = 0, SYS_ERROR = 17 };
enum class DuoRefSource : int64_t { INTERNAL = 0, EXTERNAL_10M, EXTERNAL_100M };
const EnumInfo* enumInfoOf(DuoTMode);
const EnumInfo* enumInfoOf(DuoLoStatus);
const EnumInfo* enumInfoOf(DuoRefStatus);
const EnumInfo* enumInfoOf(DuoSysStatus);
const EnumInfo* enumInfoOf(DuoRefSource);

namespace duo {

// Module constants of the driver.
inline constexpr int64_t kMaxUdGainDb = 30;
inline constexpr int64_t kMinUdGainSteps = 80;
inline constexpr int64_t kMaxUdGainSteps = 200;
inline constexpr double kMaxBfGainDb =
    static_cast<double>(fastbeam::limits::kComGainDb.max + fastbeam::limits::kEleGainDb.max);
inline constexpr int64_t kMinBfGainSteps = 3;
inline constexpr int64_t kMaxBfGainSteps = 13;
inline constexpr int64_t kMaxBfGainStepPerIc = kMaxBfGainSteps - kMinBfGainSteps;

// Versions from which the box serves fast beam switching.
inline constexpr const char* kFbsMinFw = "1.0.0.2";
inline constexpr const char* kFbsMinFpga = "0.2.4.4";

// int() of an argument: a member counts as its value, text is parsed; Python's errors.
int64_t pyInt(const Value& v);
// An argument as a message shows it: a member as its decimal value, a float as repr,
// text unchanged.
std::string argText(const Value& v);
// A return code inside a message: its decimal value.
std::string codeText(RetCode c);
// The path of a polarisation and an RF mode (members or what int() takes); ValueError for
// any pair but the four paths.
DuoTMode polTRx2TMode(const Value& pol, const Value& rfMode);

}  // namespace duo

class WavixDuo : public Device, public fastbeam::FastBeamSequencer {
  public:
    // Sends one exchange, the firmware query, and sets the IF and LO limits from it.
    WavixDuo(std::string sn, std::string address, int64_t devtype, ObjectPtr connection,
             std::optional<DevInterface> devInterface = std::nullopt);
    explicit WavixDuo(DeviceFields fields);  // restoring: no exchange

    std::string typeName() const override { return "WavixDuo"; }
    void initDevCmd() override;
    const MethodTable& methodTable() const override;
    Value driverState() const override;
    void restoreDriverState(const Value& state) override;

    // ---- conversions and guard ----------------------------------------------------------
    static int64_t dB2Step(double dB, const std::string& ic);
    static int64_t deg2Step(double deg);
    RetType validateNotExternalControl() const;

    // ---- frequencies --------------------------------------------------------------------
    RetType getSysStatus();
    RetType setLoFreq(int64_t loFreq);
    RetType getLoFreq();
    RetType getLoStatus();
    RetType setRFFreq(int64_t rfFreq);
    RetType getRFFreq();
    RetType getUdRange() const;
    RetType checkHarmonic(int64_t loFreq, int64_t ifFreq, int64_t bandwidth) const;

    // ---- reference and RF mode ----------------------------------------------------------
    RetType setRefSource(const Value& source);
    RetType getRefSource();
    RetType setRFMode(const Value& rfMode);
    RetType getRFMode();

    // ---- gain, detectors, EIRP, beam readback ------------------------------------------
    RetType setUdGain(const Value& polar, const Value& rfMode, double gainDb);
    RetType getBficPdetList(const Value& tmode);
    RetType getAntEleEirpList(const Value& tmode);
    RetType estimateEIRP(const Value& polar);
    RetType getBeamAngle(const Value& polar, const Value& rfMode);

    // ---- steering and IC configuration --------------------------------------------------
    RetType setAzElBeam(const Value& tmode, double azimuth, double elevation, double gainDb,
                        std::optional<int64_t> offset = std::nullopt);
    RetType setThetaPhiBeam(const Value& tmode, int64_t theta, int64_t phi, double gainDb,
                            std::optional<int64_t> offset = std::nullopt);
    RetType setBeamAngle(const Value& polar, const Value& rfMode, const Value& angle,
                         double gainDb);
    RetType setBficConfig(const Value& config);
    RetType setAllBficEnable(const Value& polar, const Value& rfMode, bool enable);

    // ---- fast beam switching ------------------------------------------------------------
    // Firmware, then FPGA, each asked until a reply reads as a version, then kept; the
    // failing query's or check's result, else OK.
    RetType checkFBSSupport();
    bool fpgaKnown() const { return fpgaKnown_; }
    std::shared_ptr<fastbeam::BeamSetManager> createBeamPatternMgr() override;
    // The editing operations run the gate first, then convert their arguments.
    RetType getFastBeamGain(const Value& rfMode, const Value& beamId) override;
    RetType getFastBeamPattern(const Value& beamId) override;
    RetType setFastBeamGain(const Value& rfMode, const Value& beamId, const Value& enable,
                            const Value& comGain, const Value& eleGain) override;
    RetType setFastBeamPatternThetaPhi(const Value& beamId, const Value& rfFreq, const Value& theta,
                                       const Value& phi) override;
    RetType setFastBeamPatternAzEl(const Value& beamId, const Value& rfFreq, const Value& azimuth,
                                   const Value& elevation) override;
    // Gate, external control, then every store built before the bracket opens
    // (duo_fbs_sync.cpp).
    RetType syncFastBeamConfig() override;
    // Gate, external control, then the import, all or nothing in memory, and the sync.
    RetType setFastBeamConfig(const Value& data);

    // ---- state --------------------------------------------------------------------------
    bool fpgaSupport = true;
    double azMax = static_cast<double>(fastbeam::limits::kAzMaxDeg);
    double elMax = static_cast<double>(fastbeam::limits::kElMaxDeg);
    double arrayGain = 18.06, elementPattern = 0.0;
    int64_t rfFreqMax = fastbeam::limits::kRfFreqMaxKHz;
    int64_t rfFreqMin = fastbeam::limits::kRfFreqMinKHz;
    int64_t ifFreqMax = 8000000, ifFreqMin = 5000000;
    int64_t loFreqMax = 0, loFreqMin = 0;
    int64_t slot = 0;

  private:
    RetType pdetList(const Value& tmode, bool guarded);
    // The beam command's refusals (logged), none when the value passes; `phi` is reduced
    // to one turn.
    std::optional<RetType> checkAzEl(double az, double el) const;
    std::optional<RetType> checkThetaPhi(int64_t theta, int64_t& phi) const;
    std::optional<RetType> checkBfGain(double gainDb) const;
    // The whole-degree theta and phi (0..359) an az/el direction goes out as, within the
    // theta limit there; the az/el refusal (logged) for a direction outside the window.
    std::optional<RetType> azElWire(double az, double el, int64_t& theta, int64_t& phi,
                                    bool logConversion) const;
    RetType sendBeam(DuoTMode tmode, int64_t theta, int64_t phi, double gainDb, int64_t offset);
    std::optional<RetType> learnVersion(const char* entry, const char* what, Ver& into,
                                        bool& known);
    bool fwKnown_ = false;
    bool fpgaKnown_ = false;
};

const MethodTable& wavixDuoMethodTable();

}  // namespace qrn::devices
