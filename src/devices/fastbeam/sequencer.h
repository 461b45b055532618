// The fast-beam sequencer mixin (`qrncore.vkldev.FastBeamSequencer`): a driver derives from
// Device and from FastBeamSequencer, and gets
//   - the lazily made beam-set manager (`beam_pattern_mgr`, made by its createBeamPatternMgr
//     on first use, never in construction),
//   - the eight fast-beam command entries (`fbsCmdDict`, added in its initDevCmd),
//   - the storage bracket (`storageBracket`) and the fast parallel mode, whose result
//     keeps `external_control_enabled`,
//   - the twelve operations by name: `addFastBeamOps<Driver>(table)` in its operation list.
//
// A driver implements createBeamPatternMgr and the five editing operations; their
// arguments arrive as given (Value), so the driver runs its own gate before it converts
// them. It may replace syncFastBeamConfig (the base one reboots inside the bracket).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/enums.h"
#include "core/rettype.h"
#include "core/value.h"
#include "devices/base/device.h"
#include "devices/base/operation.h"
#include "devices/fastbeam/beam_set_manager.h"

namespace qrn::devices::fastbeam {

// Position of a store command in its run.
enum class StartEnd : int64_t { OTHER = 0, START = 1, END = 2, START_END = 3 };
const EnumInfo* enumInfoOf(StartEnd);

// The eight fast-beam entries in their declared order.
std::vector<std::pair<std::string, CmdEntry>> fbsCmdDict();

// The storage bracket around `work`: storage on, erase, work, storage off, apply. Returns
// the failed result of the opening steps (the work did not run), or none when the work ran.
// Close and apply are sent on every path, also when a step or the work throws (then the
// error goes on afterwards); their results are not looked at.
std::optional<RetType> storageBracket(Device& dev, const std::function<void()>& work);

class FastBeamSequencer {
  public:
    virtual ~FastBeamSequencer() = default;

    // The device's manager, made on first use and kept for the object's life.
    std::shared_ptr<BeamSetManager> beamPatternMgr();
    // The manager if made (none before the first use).
    const std::shared_ptr<BeamSetManager>& madeBeamPatternMgr() const { return mgr_; }
    void setMadeBeamPatternMgr(std::shared_ptr<BeamSetManager> m) { mgr_ = std::move(m); }

    bool externalControlEnabled() const { return externalControl_; }
    void setExternalControlEnabled(bool on) { externalControl_ = on; }

    RetType getFastParallelMode();
    // `fbsMode`: an FBSMode member or its value.
    RetType setFastParallelMode(bool toEnable, const Value& fbsMode);
    RetType eraseFastBeamConfig();
    // Base: reboots inside the storage bracket.
    virtual RetType syncFastBeamConfig();

    virtual std::shared_ptr<BeamSetManager> createBeamPatternMgr() = 0;
    virtual RetType getFastBeamGain(const Value& rfMode, const Value& beamId) = 0;
    virtual RetType getFastBeamPattern(const Value& beamId) = 0;
    virtual RetType setFastBeamGain(const Value& rfMode, const Value& beamId, const Value& enable,
                                    const Value& comGain, const Value& eleGain) = 0;
    virtual RetType setFastBeamPatternThetaPhi(const Value& beamId, const Value& rfFreq,
                                               const Value& theta, const Value& phi) = 0;
    virtual RetType setFastBeamPatternAzEl(const Value& beamId, const Value& rfFreq,
                                           const Value& azimuth, const Value& elevation) = 0;

    // The mixin's part of the driver's state (the flag, and the manager's entries once
    // made), and its restoring (TypeError / ValueError before anything changes).
    Value sequencerState() const;
    void restoreSequencerState(const Value& state);

  protected:
    // The Device this mixin is part of: the object itself in a C++ driver; a driver class
    // written in Python holds the two parts apart, and its binding says where the Device is.
    virtual Device& sequencerDevice();

  private:
    std::shared_ptr<BeamSetManager> mgr_;
    bool externalControl_ = false;
};

// The mixin's operations in a driver's operation list (D derives from Device and
// FastBeamSequencer). A driver that replaces one adds its own entry afterwards.
template <class D>
void addFastBeamOps(MethodTable& t) {
    auto add = [&t](Method m, const char* doc) {
        m.doc = doc;
        t.add(std::move(m));
    };
    add(op("getFastParallelMode", [](D& d) { return d.getFastParallelMode(); }, {}),
        "Get the fast parallel mode.");
    add(op("setFastParallelMode",
           [](D& d, bool on, const Value& mode) { return d.setFastParallelMode(on, mode); },
           {"toEnable", {"fbs_mode", Value(FBSMode::FULL_GAIN_PHASE)}}),
        "Set the fast parallel mode.\n\n"
        "Args:\n"
        "    toEnable: Whether to enable or disable the fast parallel mode.\n"
        "    fbs_mode: The fast beam steering mode to set. Defaults to FULL_GAIN_PHASE.");
    add(op("eraseFastBeamConfig", [](D& d) { return d.eraseFastBeamConfig(); }, {}),
        "Erase the fast beam configuration.");
    add(op("syncFastBeamConfig", [](D& d) { return d.syncFastBeamConfig(); }, {}),
        "Update the fast beam configuration.");
    // The editing operations take their arguments as given: the driver converts them.
    add(op("getFastBeamGain",
           [](D& d, const Value& mode, const Value& id) { return d.getFastBeamGain(mode, id); },
           {"rf_mode", "beam_id"}),
        "Get the fast beam gain.");
    add(op("getFastBeamPattern", [](D& d, const Value& id) { return d.getFastBeamPattern(id); },
           {"beam_id"}),
        "Get the fast beam pattern.");
    add(op("setFastBeamGain",
           [](D& d, const Value& mode, const Value& id, const Value& enable, const Value& com,
              const Value& ele) { return d.setFastBeamGain(mode, id, enable, com, ele); },
           {"rf_mode", "beam_id", "enable", {"com_gain", Value(0)}, {"ele_gain", Value(0)}}),
        "Set the fast beam gain.");
    add(op("setFastBeamPatternThetaPhi",
           [](D& d, const Value& id, const Value& f, const Value& theta, const Value& phi) {
               return d.setFastBeamPatternThetaPhi(id, f, theta, phi);
           },
           {"beam_id", "rf_freq", "theta", "phi"}),
        "Set the fast beam pattern.");
    add(op("setFastBeamPatternAzEl",
           [](D& d, const Value& id, const Value& f, const Value& az, const Value& el) {
               return d.setFastBeamPatternAzEl(id, f, az, el);
           },
           {"beam_id", "rf_freq", "azimuth", "elevation"}),
        "Set the fast beam pattern.");
}

}  // namespace qrn::devices::fastbeam
