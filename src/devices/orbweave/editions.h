// The tile's editions: the evaluation board, the Elite tile that steers its beam itself,
// and the slot tile whose four slot groups are initialised, switched, steered and
// attenuated separately and which carries its own reference clock and LO.
#pragma once

#include <cstdint>
#include <string>

#include "devices/base/lock_wait.h"
#include "devices/orbweave/orbweave.h"

namespace qrn::devices {

class OrbweaveCellEvb : public OrbweaveCell {
  public:
    using OrbweaveCell::OrbweaveCell;
    std::string typeName() const override { return "OrbweaveCellEvb"; }

  protected:
    void editionSettings() override;
};

class OrbweaveCellElite : public OrbweaveCell {
  public:
    using OrbweaveCell::OrbweaveCell;
    std::string typeName() const override { return "OrbweaveCellElite"; }
    void initDevCmd() override;
    const MethodTable& methodTable() const override;

    RetType getOperatingConfig(const Value&) override { return RetType(); }
    RetType setPwrIC(int64_t pwrIc, const Value& disable);
    RetType setBeamAngleElite(const Value& gainDb, const Value& theta, const Value& phi,
                              const Value& polar);
    RetType switchChannelElite(const Value& polar, bool disable);

  protected:
    void editionSettings() override;
};

class OrbweaveCellQnex : public OrbweaveCell {
  public:
    using OrbweaveCell::OrbweaveCell;
    std::string typeName() const override { return "OrbweaveCellQnex"; }
    void initDevCmd() override;
    const MethodTable& methodTable() const override;

    // ---- start-up and slots ----------------------------------------------------------------
    RetType instanceInit(bool isCustomCalibration) override;
    RetType initBF(const Value& slots);
    RetType getInitStatus() const { return RetType::ok(initList); }
    // The slot mask of a slot list: bit n-1 for each element n naming a slot (TypeError when
    // `slots` is no list).
    Value convertDictToList(const Value& slots) override;
    RetType setRFModeSlots(const Value& mode, const Value& slots);
    RetType getRFMode() override;
    RetType getRFModeSlots(const Value& slots);

    // ---- tables and frequency ------------------------------------------------------------
    RetType getFrequencyList() const { return RetType::ok(supportedFreq); }
    RetType setOperatingFreqQnex(const Value& freq);
    RetType getCaliTable(const Value& slots);
    RetType getOperatingConfig(const Value&) override { return RetType(); }

    // ---- beams and slots -----------------------------------------------------------------
    RetType setBeamAngleSlots(const Value& gain, const Value& theta, const Value& phi,
                              const Value& mode, const Value& polar, const Value& slots);
    RetType setFlexibleBeam(const Value& gain, const Value& theta, const Value& phi,
                            const Value& mode, const Value& polar, const Value& beamRange);
    RetType setBeamBase(const Value& gain, const Value& theta, const Value& phi, const Value& mode,
                        const Value& polar, const Value& beamRange);
    RetType disableSlot(bool disable, const Value& mode, const Value& polar, const Value& slots);

    // ---- reference clock and LO -------------------------------------------------------------
    RetType setRefSource(const Value& source, const Value& extRefFreq, const Value& timeout);
    RetType setRefConfig(const Value& source);
    RetType getRefConfig(bool returnIntSource);
    RetType getUDState(bool returnIntState);

    // ---- attenuation ----------------------------------------------------------------------
    RetType setUdAttenuation(const Value& mode, const Value& polar, const Value& step,
                             const Value& slots);
    RetType setAmpAttenuation(const Value& mode, const Value& polar, WholeSteps attCom,
                              WholeSteps attEle, const Value& slots);

    Value supportedFreq;
    Value initList = Value(List());
    Value rfModeList = Value(List());
    Value caliTblL2;
    Value caliTbl;
    // Seam: the reference wait's sleep and monotonic clock.
    WaitHooks waitHooks;

    Value driverState() const override;
    void restoreDriverState(const Value& state) override;

  protected:
    void editionSettings() override;
};

}  // namespace qrn::devices
