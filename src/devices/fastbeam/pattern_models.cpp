/*
 * Implements the checked records behind the beam tables: an angle entry holding a frequency and a
 * direction, and a gain entry holding two gains and an enable flag. Values arrive as dynamic host
 * values, are converted or type-checked by the small helpers at the top, and then pass range
 * checks before they are stored. The bulk updates check all they will store before the first
 * assignment, so a refusal leaves the record unchanged. serialize writes flat maps that fromDict
 * can read back, while restoreFields bypasses the checks to reinstate a saved state.
 */
#include "devices/fastbeam/pattern_models.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/fastbeam/limits.h"

namespace qrn::devices::fastbeam {

namespace {

const EnumInfo kBeamMode = [] {
    EnumInfo e{
        "BeamMode", "qrncore.vkldev.modules.pattern_models", EnumInfo::Base::Enum, {}, "FBS mode"};
    // These texts must agree with beamModeText, and they are also the keys under which fromDict
    // looks for ready-made angle objects.
    e.textMembers = {{"THETA_PHI", "theta_phi_deg"}, {"AZ_EL", "az_el_deg"}};
    return e;
}();

std::string lim(int64_t v) {
    return std::to_string(v);
}

// `lo <= v <= hi` as Python evaluates it: NaN and big ints fall outside, a value that is no
// number cannot be compared.
bool within(const Value& v, int64_t lo, int64_t hi) {
    // A bool is compared as 0 or 1, so True passes a 0 to 5 gain check.
    if (v.isInt() || v.isBool()) return lo <= v.asInt() && v.asInt() <= hi;
    if (v.isFloat()) {
        double d = v.asFloat();
        // Both comparisons are written so that they must hold: NaN makes each of them false and is
        // refused.
        return static_cast<double>(lo) <= d && d <= static_cast<double>(hi);
    }
    if (v.kind() == Value::Kind::BigInt) return false;
    raise(Error::Kind::TypeError,
          "'<=' not supported between instances of 'int' and '" + py::typeName(v) + "'");
}

bool isReal(const Value& v) {
    return v.isNumber() || v.kind() == Value::Kind::BigInt;
}

// float() of a number; TypeError naming `what` for anything else.
double realOf(const Value& v, const std::string& what) {
    if (v.isNumber()) return v.asFloat();
    if (v.kind() == Value::Kind::BigInt) {
        // strtod gives infinity when the digits exceed the range of a double, for example a 1
        // followed by 400 zeros. That is turned into an error instead of letting infinity through.
        double d = std::strtod(v.asBigInt().digits.c_str(), nullptr);
        if (std::isinf(d)) raise(Error::Kind::OverflowError, "int too large to convert to float");
        return d;
    }
    // wrongType has to raise: no value is returned after it.
    pytext::wrongType(what, "a real number", v);
}

// None becomes a null pointer, which the callers read as "no pair given"; an object of another
// type is a TypeError.
template <class A>
std::shared_ptr<A> angleArg(const Value& v, const std::string& what) {
    if (v.isNone()) return nullptr;
    if (auto a = v.objectAs<A>()) return a;
    pytext::wrongType(what, std::string(A::kName) + " or None", v);
}

const Value* lookup(const Dict& d, const char* key) {
    return d.find(Value(key));
}

const Dict& mapArg(const Value& data) {
    if (!data.isDict()) pytext::wrongType("data", "a dict", data);
    return data.asDict();
}

// The reference points into the map, so it is good only while the map lives and keeps that entry.
const Value& required(const Dict& d, const char* key) {
    const Value* v = lookup(d, key);
    if (!v) raise(Error::Kind::KeyError, key);
    return *v;
}

// Only an absent key gets the default. A key that holds None yields None, which a later range
// check refuses with a TypeError.
Value orDefault(const Dict& d, const char* key, Value def) {
    const Value* v = lookup(d, key);
    return v ? *v : def;
}

std::string angleRepr(const std::shared_ptr<AngleRecord>& a) {
    return a ? a->repr() : "None";
}

}  // namespace

const EnumInfo* beamModeInfo() {
    return &kBeamMode;
}

const char* beamModeText(BeamMode m) {
    return m == BeamMode::THETA_PHI ? "theta_phi_deg" : "az_el_deg";
}

Value truncatedInt(const Value& v, const std::string& what) {
    return pytext::intOf(v, what);
}

// ---- angles -----------------------------------------------------------------------------

AngleRecord::AngleRecord(Value a, Value b, const char* aName, const char* bName)
    : a_(std::move(a)), b_(std::move(b)) {
    // Only the type is tested here, on the members because the parameters have been moved from.
    // Ranges are checked when an angle entry takes the pair, so a theta of 90 can exist as an
    // angle but not be stored in an entry.
    if (!isReal(a_)) pytext::wrongType(aName, "a real number", a_);
    if (!isReal(b_)) pytext::wrongType(bName, "a real number", b_);
}

std::string AngleRecord::repr() const {
    return typeName() + "(" + firstName() + "=" + py::repr(a_) + ", " + secondName() + "=" +
           py::repr(b_) + ")";
}

// ---- angle entry ------------------------------------------------------------------------

WavixDuoFBSPattern::WavixDuoFBSPattern(Value configId, BeamMode mode, Value freq,
                                       std::shared_ptr<ThetaPhiAngle> thetaPhi,
                                       std::shared_ptr<AzElAngle> azEl)
    : configId_(std::move(configId)), mode_(mode) {
    // The setters are used so that a bad value raises and no record comes into being; with several
    // bad values the frequency is reported first. The mode is not compared with the pairs given:
    // serialize is where a missing pair shows.
    setFreq(freq);
    setThetaPhi(std::move(thetaPhi));
    setAzEl(std::move(azEl));
}

void WavixDuoFBSPattern::checkFreq(const Value& v) {
    using namespace limits;
    // Both ends are allowed. The unit is kHz: 28000000 passes, while the same frequency written in
    // MHz as 28000 raises.
    if (!within(v, kRfFreqMinKHz, kRfFreqMaxKHz))
        raise(Error::Kind::ValueError, "Frequency must be " + lim(kRfFreqMinKHz) + "-" +
                                           lim(kRfFreqMaxKHz) + " kHz, got " + py::repr(v));
}

void WavixDuoFBSPattern::checkThetaPhi(const ThetaPhiAngle& a) {
    using namespace limits;
    // Theta is tested before phi, so a pair with both out of range is reported by its theta.
    // Neither may be negative.
    if (!within(a.theta(), 0, kThetaMaxDeg))
        raise(Error::Kind::ValueError,
              "Theta must be 0 to " + lim(kThetaMaxDeg) + ", got " + py::repr(a.theta()));
    if (!within(a.phi(), 0, kPhiMaxDeg))
        raise(Error::Kind::ValueError,
              "Phi must be 0 to " + lim(kPhiMaxDeg) + ", got " + py::repr(a.phi()));
}

void WavixDuoFBSPattern::checkAzEl(const AzElAngle& a) {
    using namespace limits;
    // The window is symmetric and each axis is tested alone, so the corner (60, 30) is accepted
    // and (-61, 0) is not.
    if (!within(a.azimuth(), -kAzMaxDeg, kAzMaxDeg))
        raise(Error::Kind::ValueError, "Azimuth must be -" + lim(kAzMaxDeg) + " to " +
                                           lim(kAzMaxDeg) + ", got " + py::repr(a.azimuth()));
    if (!within(a.elevation(), -kElMaxDeg, kElMaxDeg))
        raise(Error::Kind::ValueError, "Elevation must be -" + lim(kElMaxDeg) + " to " +
                                           lim(kElMaxDeg) + ", got " + py::repr(a.elevation()));
}

void WavixDuoFBSPattern::setFreq(const Value& v) {
    checkFreq(v);
    freq_ = v;
}

// A null pointer clears the pair without a check. The mode is left as it is, so clearing the pair
// it names makes serialize raise; update changes pair and mode together.
void WavixDuoFBSPattern::setThetaPhi(std::shared_ptr<ThetaPhiAngle> a) {
    if (a) checkThetaPhi(*a);
    thetaPhi_ = std::move(a);
}

void WavixDuoFBSPattern::setAzEl(std::shared_ptr<AzElAngle> a) {
    if (a) checkAzEl(*a);
    azEl_ = std::move(a);
}

const PatternKind& WavixDuoFBSPattern::kind() {
    // Built once on the first call and kept for the whole run, so a pointer to it stays valid.
    static const PatternKind k{"WavixDuoFBSPattern",
                               [](const Value& id) -> PatternPtr { return create(id); },
                               [](const Value& data) -> PatternPtr { return fromDict(data); }};
    return k;
}

std::shared_ptr<WavixDuoFBSPattern> WavixDuoFBSPattern::create(const Value& configId) {
    // The defaults pass the constructor's own checks: 28000000.0 kHz lies between the limits, and
    // (0, 0) is inside the theta and phi ranges.
    return std::make_shared<WavixDuoFBSPattern>(truncatedInt(configId, "config_id"),
                                                BeamMode::THETA_PHI, Value(28000000.0),
                                                std::make_shared<ThetaPhiAngle>(0, 0));
}

std::shared_ptr<WavixDuoFBSPattern> WavixDuoFBSPattern::fromDict(const Value& data) {
    const Dict& d = mapArg(data);
    // Kept in the form given, whereas create truncates its id to an int.
    Value configId = required(d, "config_id");
    // The 0.0 lies below the lowest allowed frequency, so a map without "freq" ends in the
    // constructor's ValueError.
    Value freq = orDefault(d, "freq", Value(0.0));
    std::shared_ptr<ThetaPhiAngle> tp;
    std::shared_ptr<AzElAngle> ae;
    if (const Value* v = lookup(d, "theta_phi_deg"))
        tp = angleArg<ThetaPhiAngle>(*v, "theta_phi_deg");
    if (const Value* v = lookup(d, "az_el_deg")) ae = angleArg<AzElAngle>(*v, "az_el_deg");
    // The flat pairs are what serialize writes.
    const Value *theta = lookup(d, "theta"), *phi = lookup(d, "phi");
    // An angle object takes precedence over the flat numbers. A flat pair needs both halves: theta
    // without phi is ignored, and the record then depends on the az and el pair.
    if (!tp && theta && phi) tp = std::make_shared<ThetaPhiAngle>(*theta, *phi);
    const Value *az = lookup(d, "az"), *el = lookup(d, "el");
    if (!ae && az && el) ae = std::make_shared<AzElAngle>(*az, *el);
    if (!tp && !ae)
        raise(Error::Kind::ValueError,
              "An FBS beam needs an angle pair: 'theta' and 'phi', or 'az' and 'el'");
    // The mode is derived, not read from the map. When both pairs are given both are stored, but
    // the mode is THETA_PHI and serialize writes only theta and phi.
    BeamMode mode = tp ? BeamMode::THETA_PHI : BeamMode::AZ_EL;
    return std::make_shared<WavixDuoFBSPattern>(configId, mode, freq, tp, ae);
}

void WavixDuoFBSPattern::updateElement(const Args& args, const Kwargs& kwargs) {
    static const Method sig{"update_element",
                            {"freq", {"theta_phi_deg", Value()}, {"az_el_deg", Value()}}};
    // The result follows the order of the signature: a[0] is freq, the one argument without a
    // default, then the two angle pairs.
    Args a = bindArguments(sig, args, kwargs);
    // The frequency is stored as a float after an update: 28000000 becomes 28000000.0.
    double freq = realOf(a[0], "freq");
    update(freq, angleArg<ThetaPhiAngle>(a[1], "theta_phi_deg"),
           angleArg<AzElAngle>(a[2], "az_el_deg"));
}

void WavixDuoFBSPattern::update(double freq, std::shared_ptr<ThetaPhiAngle> thetaPhi,
                                std::shared_ptr<AzElAngle> azEl) {
    // Everything is checked first: a refused update leaves the entry as it was.
    checkFreq(Value(freq));
    // When both pairs are passed, only theta and phi are checked and used; the az and el pair is
    // dropped unchecked, matching the assignment below.
    if (thetaPhi)
        checkThetaPhi(*thetaPhi);
    else if (azEl)
        checkAzEl(*azEl);
    freq_ = Value(freq);
    if (thetaPhi) {
        thetaPhi_ = std::move(thetaPhi);
        // The other pair is cleared so that the mode and the one remaining pair agree. With
        // neither pair given, both branches are skipped and the old direction stays.
        azEl_ = nullptr;
        mode_ = BeamMode::THETA_PHI;
    } else if (azEl) {
        azEl_ = std::move(azEl);
        thetaPhi_ = nullptr;
        mode_ = BeamMode::AZ_EL;
    }
}

// Assigns without checks, so it should be given only what fields() returned earlier. The pairs and
// the mode come back together, which keeps them consistent.
void WavixDuoFBSPattern::restoreFields(Fields f) {
    configId_ = std::move(f.configId);
    mode_ = f.mode;
    freq_ = std::move(f.freq);
    thetaPhi_ = std::move(f.thetaPhi);
    azEl_ = std::move(f.azEl);
}

Value WavixDuoFBSPattern::serialize() const {
    Dict d;
    d.set(Value("config_id"), configId_);
    d.set(Value("freq"), freq_);
    // Only the pair named by the mode is written, and the mode itself is not: fromDict works it
    // out from the keys. An AZ_EL entry at (10, -5) gives config_id, freq, az 10 and el -5.
    if (mode_ == BeamMode::THETA_PHI) {
        if (!thetaPhi_)
            raise(Error::Kind::TypeError, "a THETA_PHI entry without theta_phi_deg has no form");
        d.set(Value("theta"), thetaPhi_->theta());
        d.set(Value("phi"), thetaPhi_->phi());
    } else {
        if (!azEl_) raise(Error::Kind::TypeError, "an AZ_EL entry without az_el_deg has no form");
        d.set(Value("az"), azEl_->azimuth());
        d.set(Value("el"), azEl_->elevation());
    }
    return Value(std::move(d));
}

// Shows both pairs whatever the mode is, with None for an empty one, so it also works on an entry
// that serialize refuses.
std::string WavixDuoFBSPattern::repr() const {
    return "WavixDuoFBSPattern(config_id=" + py::repr(configId_) + ", mode=<BeamMode." +
           (mode_ == BeamMode::THETA_PHI ? "THETA_PHI" : "AZ_EL") + ": '" + beamModeText(mode_) +
           "'>, freq=" + py::repr(freq_) + ", theta_phi_deg=" + angleRepr(thetaPhi_) +
           ", az_el_deg=" + angleRepr(azEl_) + ")";
}

// ---- gain entry -------------------------------------------------------------------------

WavixDuoTDBSPattern::WavixDuoTDBSPattern(Value configId, Value comGainDb, Value enable,
                                         Value eleGainDb)
    : configId_(std::move(configId)) {
    // The two gains go through their checks, the com gain first; enable is stored as given, and
    // only updateElement insists on a bool.
    setComGainDb(comGainDb);
    enable_ = std::move(enable);
    setEleGainDb(eleGainDb);
}

void WavixDuoTDBSPattern::checkComGain(const Value& v) {
    const auto r = limits::kComGainDb;
    // Both ends are allowed: 0 and 5 pass, 5.5 raises. The value is compared without rounding.
    if (!within(v, r.min, r.max))
        raise(Error::Kind::ValueError,
              "Com gain must be " + lim(r.min) + "-" + lim(r.max) + ", got " + py::repr(v));
}

void WavixDuoTDBSPattern::checkEleGain(const Value& v) {
    const auto r = limits::kEleGainDb;
    if (!within(v, r.min, r.max))
        raise(Error::Kind::ValueError,
              "Element gain must be " + lim(r.min) + "-" + lim(r.max) + ", got " + py::repr(v));
}

// The check comes before the assignment, so a refused gain leaves the old one in place.
void WavixDuoTDBSPattern::setComGainDb(const Value& v) {
    checkComGain(v);
    comGainDb_ = v;
}

void WavixDuoTDBSPattern::setEleGainDb(const Value& v) {
    checkEleGain(v);
    eleGainDb_ = v;
}

const PatternKind& WavixDuoTDBSPattern::kind() {
    static const PatternKind k{"WavixDuoTDBSPattern",
                               [](const Value& id) -> PatternPtr { return create(id); },
                               [](const Value& data) -> PatternPtr { return fromDict(data); }};
    return k;
}

std::shared_ptr<WavixDuoTDBSPattern> WavixDuoTDBSPattern::create(const Value& configId) {
    // The com gain starts as a float and the element gain as an int, the same forms updateElement
    // converts them to.
    return std::make_shared<WavixDuoTDBSPattern>(truncatedInt(configId, "config_id"), Value(0.0),
                                                 Value(false), Value(0));
}

std::shared_ptr<WavixDuoTDBSPattern> WavixDuoTDBSPattern::fromDict(const Value& data) {
    const Dict& d = mapArg(data);
    Value configId = required(d, "config_id");
    // These defaults differ from those of create: a map holding only config_id 3 gives an enabled
    // beam with 5 dB element gain, while create(3) gives a disabled one with 0.
    Value enable = orDefault(d, "enable", Value(true));
    Value ele = orDefault(d, "ele_gain_db", Value(5));
    Value com = orDefault(d, "com_gain_db", Value(0.0));
    return std::make_shared<WavixDuoTDBSPattern>(configId, com, enable, ele);
}

void WavixDuoTDBSPattern::updateElement(const Args& args, const Kwargs& kwargs) {
    static const Method sig{
        "update_element",
        {{"enable", Value()}, {"com_gain_db", Value()}, {"ele_gain_db", Value()}}};
    Args a = bindArguments(sig, args, kwargs);
    // An empty optional means "leave this field alone", so a call without arguments changes
    // nothing.
    std::optional<Value> com, ele, enable;
    if (!a[1].isNone()) com = Value(realOf(a[1], "com_gain_db"));
    // Truncation comes before the range check: an element gain of 5.9 becomes 5 and passes, while
    // a com gain of 5.9 stays a float and is refused.
    if (!a[2].isNone()) ele = truncatedInt(a[2], "ele_gain_db");
    if (!a[0].isNone()) {
        // Strictly a bool: 1 or "true" raises TypeError here, before any field has changed.
        if (!a[0].isBool()) pytext::wrongType("enable", "a bool", a[0]);
        enable = a[0];
    }
    // Every value is checked before any field changes.
    if (com) checkComGain(*com);
    if (ele) checkEleGain(*ele);
    if (enable) enable_ = *enable;
    if (com) comGainDb_ = *com;
    if (ele) eleGainDb_ = *ele;
}

// Skips the range checks, as the angle entry does, so the fields must come from an earlier
// fields() call.
void WavixDuoTDBSPattern::restoreFields(Fields f) {
    configId_ = std::move(f.configId);
    comGainDb_ = std::move(f.comGainDb);
    enable_ = std::move(f.enable);
    eleGainDb_ = std::move(f.eleGainDb);
}

Value WavixDuoTDBSPattern::serialize() const {
    Dict d;
    // The keys are the ones fromDict reads. All four are written, so reading the map back never
    // falls on the defaults there.
    d.set(Value("config_id"), configId_);
    d.set(Value("enable"), enable_);
    d.set(Value("ele_gain_db"), eleGainDb_);
    d.set(Value("com_gain_db"), comGainDb_);
    return Value(std::move(d));
}

std::string WavixDuoTDBSPattern::repr() const {
    return "WavixDuoTDBSPattern(config_id=" + py::repr(configId_) +
           ", com_gain_db=" + py::repr(comGainDb_) + ", enable=" + py::repr(enable_) +
           ", ele_gain_db=" + py::repr(eleGainDb_) + ")";
}

}  // namespace qrn::devices::fastbeam
