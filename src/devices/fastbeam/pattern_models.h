// Fast beam switching records (`qrncore.vkldev.modules.pattern_models`): an angle entry
// (`WavixDuoFBSPattern`) and a gain entry (`WavixDuoTDBSPattern`) of the dual box's
// tables. Every field assignment runs the field check (ValueError, the field keeps its old
// value); values keep the form they were given in, so messages show them as passed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/enums.h"
#include "core/value.h"
#include "devices/base/method_table.h"
#include "devices/fastbeam/angles.h"

namespace qrn::devices::fastbeam {

// How an angle entry gives its direction; the value is the name of the field holding it.
enum class BeamMode { THETA_PHI, AZ_EL };
const EnumInfo* beamModeInfo();
const char* beamModeText(BeamMode m);

// Base of every pattern record. The manager reaches records only through this interface
// and through their kind (PatternKind).
class BasePattern : public Object {
  public:
    // Changes named fields in place; arguments bound by Python's rules.
    virtual void updateElement(const Args& args, const Kwargs& kwargs) = 0;
    // The persistent form: an insertion-ordered map of plain values.
    virtual Value serialize() const = 0;
    virtual bool validate() const { return true; }
};
using PatternPtr = std::shared_ptr<BasePattern>;

// A record kind as the manager is parameterised with: its name and its two factories.
struct PatternKind {
    std::string name;
    std::function<PatternPtr(const Value& configId)> create;
    std::function<PatternPtr(const Value& data)> fromDict;
};

class WavixDuoFBSPattern : public BasePattern {
  public:
    // Assigns the fields in declaration order, each checked.
    WavixDuoFBSPattern(Value configId, BeamMode mode, Value freq,
                       std::shared_ptr<ThetaPhiAngle> thetaPhi = nullptr,
                       std::shared_ptr<AzElAngle> azEl = nullptr);
    std::string typeName() const override { return "WavixDuoFBSPattern"; }
    std::string repr() const override;

    static const PatternKind& kind();
    // config_id made an int (truncated); THETA_PHI, 28000000.0 kHz, (0, 0).
    static std::shared_ptr<WavixDuoFBSPattern> create(const Value& configId);
    // Reads the field-named angle entries and the flat ones `serialize` writes; a map
    // without any angle pair is refused, so every record it makes can be serialised.
    static std::shared_ptr<WavixDuoFBSPattern> fromDict(const Value& data);

    const Value& configId() const { return configId_; }
    BeamMode mode() const { return mode_; }
    const Value& freq() const { return freq_; }
    const std::shared_ptr<ThetaPhiAngle>& thetaPhi() const { return thetaPhi_; }
    const std::shared_ptr<AzElAngle>& azEl() const { return azEl_; }
    void setConfigId(Value v) { configId_ = std::move(v); }
    void setMode(BeamMode m) { mode_ = m; }
    void setFreq(const Value& v);
    void setThetaPhi(std::shared_ptr<ThetaPhiAngle> a);
    void setAzEl(std::shared_ptr<AzElAngle> a);

    // update_element(freq, theta_phi_deg=None, az_el_deg=None): every value is checked
    // before any field changes; a frequency alone keeps the direction.
    void updateElement(const Args& args, const Kwargs& kwargs) override;
    void update(double freq, std::shared_ptr<ThetaPhiAngle> thetaPhi,
                std::shared_ptr<AzElAngle> azEl);
    // TypeError when the field named by the mode is empty.
    Value serialize() const override;

    // The field checks, raising ValueError with the record's message.
    static void checkFreq(const Value& v);
    static void checkThetaPhi(const ThetaPhiAngle& a);
    static void checkAzEl(const AzElAngle& a);

    // Every field at once, to put an entry back as it was (the values passed the checks
    // when they were first assigned).
    struct Fields {
        Value configId;
        BeamMode mode;
        Value freq;
        std::shared_ptr<ThetaPhiAngle> thetaPhi;
        std::shared_ptr<AzElAngle> azEl;
    };
    Fields fields() const { return {configId_, mode_, freq_, thetaPhi_, azEl_}; }
    void restoreFields(Fields f);

  private:
    Value configId_;
    BeamMode mode_ = BeamMode::THETA_PHI;
    Value freq_;
    std::shared_ptr<ThetaPhiAngle> thetaPhi_;
    std::shared_ptr<AzElAngle> azEl_;
};

class WavixDuoTDBSPattern : public BasePattern {
  public:
    WavixDuoTDBSPattern(Value configId, Value comGainDb = Value(0), Value enable = Value(true),
                        Value eleGainDb = Value(0));
    std::string typeName() const override { return "WavixDuoTDBSPattern"; }
    std::string repr() const override;

    static const PatternKind& kind();
    // config_id made an int (truncated); disabled, 0.0 and 0 dB.
    static std::shared_ptr<WavixDuoTDBSPattern> create(const Value& configId);
    // Missing keys: enable true, ele_gain_db 5, com_gain_db 0.0.
    static std::shared_ptr<WavixDuoTDBSPattern> fromDict(const Value& data);

    const Value& configId() const { return configId_; }
    const Value& comGainDb() const { return comGainDb_; }
    const Value& enable() const { return enable_; }
    const Value& eleGainDb() const { return eleGainDb_; }
    void setConfigId(Value v) { configId_ = std::move(v); }
    void setEnable(Value v) { enable_ = std::move(v); }
    void setComGainDb(const Value& v);
    void setEleGainDb(const Value& v);

    // update_element(enable=None, com_gain_db=None, ele_gain_db=None): converted, then all
    // checked, then assigned; a rejection changes nothing.
    void updateElement(const Args& args, const Kwargs& kwargs) override;
    Value serialize() const override;

    static void checkComGain(const Value& v);
    static void checkEleGain(const Value& v);

    struct Fields {
        Value configId;
        Value comGainDb;
        Value enable;
        Value eleGainDb;
    };
    Fields fields() const { return {configId_, comGainDb_, enable_, eleGainDb_}; }
    void restoreFields(Fields f);

  private:
    Value configId_;
    Value comGainDb_;
    Value enable_;
    Value eleGainDb_;
};

// int() of a number as the records take an id or a gain: truncated, NaN ValueError,
// infinity OverflowError, a whole float past 64 bits as its exact big integer; anything but
// a number is TypeError naming `what`.
Value truncatedInt(const Value& v, const std::string& what);

}  // namespace qrn::devices::fastbeam
