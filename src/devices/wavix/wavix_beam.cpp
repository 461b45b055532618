// Beam steering of the beamformer box: steering angles to channel phases, the beam
// request check, steering and readback, the beam table (load, sync to the device's beam
// storage) and fast parallel mode.
#include <cmath>
#include <numbers>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
#include "core/utils.h"
#include "devices/wavix/wavix_internal.h"
#include "tables/aakit_table.h"
#include "tables/beam_table.h"
#include "tables/calibration_manager.h"
#include "tables/calibration_modes.h"

namespace qrn::devices {

namespace {

using Kind = Error::Kind;

// loadBeamPatternTable only logs this text as a warning, while the fast parallel calls also return
// it as an error.
const char* const kFwGateText =
    "This FW not support FPGA & beam table functions, please upgrade FW to v1.2.10 or later";

// The newest firmware without them; parsed once, not on every call.
const Ver& lastUngatedFw() {
    static const Ver v("1.2.9");
    return v;
}

// Read access. The result refers into `c`, so `c` must outlive it and must not be a temporary if
// the reference is kept.
const Value& key(const Value& c, const Value& k) {
    return citem(c, k);
}
// The writable counterpart of key: an assignment through it changes the container passed in.
Value& slot(Value& c, const Value& k) {
    return item(c, k);
}
std::string nameOf(const Value& v) {
    return memberOf(v).first;
}

// float(x): an int past 64 bits included.
double real(const Value& v) {
    // Text is refused here even if it spells a number; toFloat is the variant that parses it.
    if (!v.isNumber() && v.kind() != Value::Kind::BigInt)
        raise(Kind::TypeError, "must be real number, not " + py::typeName(v));
    return v.asFloat();
}

// float(x) as the host reads a stored value.
Value toFloat(const Value& v) {
    if (v.isNumber()) return Value(v.asFloat());
    // A stored "3.5" reads as 3.5; text that is no number falls through to the error below.
    if (v.isStr())
        if (auto d = py::parseFloat(v.asStr())) return Value(*d);
    raise(Kind::TypeError,
          "float() argument must be a string or a real number, not " + py::typeName(v));
}

// The driver's checks as the beam manager calls them. Holds the device weakly: the host
// may keep the manager after the device is gone.
class DriverBeamChecks : public tables::BeamChecks {
  public:
    explicit DriverBeamChecks(Wavix& w) : owner_(w.weak_from_this()), raw_(&w) {}
    RetType checkBeam(const Value& mode, const Value& gainDb, const Value& theta, const Value& phi,
                      const Value& polar) override {
        // Called directly, since checkBeam itself decides whether the range check has to go by
        // name.
        return device()->checkBeam(mode, gainDb, theta, phi, polar);
    }
    RetType checkIcChannelGain(const Value& mode, int64_t boardIdx, const List& gain,
                               const Value& userComGain) override {
        // Goes by name, so a driver that replaces this entry in its method table has its own check
        // applied.
        return device()->invokeRet("_checkIcChannelGain",
                                   {mode, Value(boardIdx), Value(gain), userComGain});
    }

  private:
    // Gives a pointer that keeps a shared device alive for the length of one call. For a device
    // that no shared pointer owns, the pointer has no owner either, so dropping it deletes
    // nothing.
    std::shared_ptr<Wavix> device() {
        if (owner_.expired()) {
            // A device not owned by a shared pointer (a C++ caller's own object) has no
            // owner to watch; it outlives its manager by construction.
            if (!ownedAtStart_) return std::shared_ptr<Wavix>(std::shared_ptr<Wavix>(), raw_);
            raise(Kind::RuntimeError, "the beam table's device no longer exists");
        }
        return std::static_pointer_cast<Wavix>(owner_.lock());
    }
    std::weak_ptr<Object> owner_;
    Wavix* raw_;
    // Must stay declared below owner_, because members are initialised in the order of declaration
    // and this one reads owner_. It tells a device that has since been destroyed from one that
    // never had a shared owner; both look expired later.
    bool ownedAtStart_ = !owner_.expired();
};

// The beam manager the driver made, callable by name without a host.
class NativeBeamManager : public Object, public CallableByName {
  public:
    explicit NativeBeamManager(std::shared_ptr<tables::BeamPatternTableManager> m)
        : mgr_(std::move(m)) {}
    // Answers with the wrapped manager's type name, the same one the error for an unknown method
    // uses.
    std::string typeName() const override { return "BeamPatternTableManager"; }
    const std::shared_ptr<tables::BeamPatternTableManager>& manager() const { return mgr_; }

    MethodResult callByName(const std::string& name, const Args& args,
                            const Kwargs& kwargs) override {
        auto& m = *mgr_;
        // Puts the arguments into the order of the given parameters, so the branches below can use
        // a[0], a[1] and so on whether the caller passed them by position or by keyword.
        auto bind = [&](std::vector<Param> params) {
            Method sig;
            sig.name = name;
            sig.params = std::move(params);
            return bindArguments(sig, args, kwargs);
        };
        // An empty optional marks a parameter the caller must give. A default of Value() differs
        // from it: that parameter may be left out and then reads as none.
        const std::optional<Value> req;
        // The manager is called without a callback on this path, so one that was passed raises an
        // error instead of being silently dropped.
        auto noCallback = [&](const Value& cb) {
            if (!cb.isNone())
                raise(Kind::TypeError, name + "() takes no callback through the device");
        };
        if (name == "getBeamPattern") {
            // A sync reads every beam through here: the signature is made once.
            static const Method sig = [&] {
                Method s;
                s.name = "getBeamPattern";
                s.params = {{"mode", req}, {"beamId", req}};
                return s;
            }();
            Args a = bindArguments(sig, args, kwargs);
            return m.getBeamPattern(a[0], a[1]);
        }
        if (name == "setBeamPattern") {
            Args a = bind({{"mode", req},
                           {"beamId", req},
                           {"beamType", req},
                           {"config", Value()},
                           {"description", Value()},
                           {"save", Value(true)}});
            return m.setBeamPattern(a[0], a[1], a[2], a[3], a[4], py::truthy(a[5]));
        }
        if (name == "getBeamIdStorage") {
            // Called for its argument check alone; the bound list is empty and not used.
            bind({});
            return m.getBeamIdStorage();
        }
        if (name == "_updateFreq") {
            Args a = bind({{"freq", req}, {"DR", req}, {"comDR", req}, {"eleDR", req}});
            m.updateFreq(a[0], a[1], a[2], a[3]);
            return Value();
        }
        if (name == "_updateAAKit") {
            Args a = bind({{"kitName", req}});
            m.updateAAKit(a[0]);
            return Value();
        }
        if (name == "_load") {
            Args a = bind({{"freq", req}, {"aakit", Value("")}, {"callback", Value()}});
            noCallback(a[2]);
            // Only the result record goes back to the caller; the rest of what load returns is
            // dropped.
            return m.load(a[0], a[1]).ret;
        }
        if (name == "_saveToBeamTableFile") {
            Args a = bind({{"callback", Value()}, {"new_table", Value()}});
            noCallback(a[0]);
            // None from the caller becomes an empty optional, so the manager sees "no table given"
            // and not a table whose value is none.
            std::optional<Value> table;
            if (!a[1].isNone()) table = a[1];
            return m.saveToBeamTableFile(nullptr, table).ret;
        }
        pytext::noAttribute("BeamPatternTableManager", name);
    }

  private:
    std::shared_ptr<tables::BeamPatternTableManager> mgr_;
};

RetType beamCall(const ObjectPtr& mgr, const std::string& name, const Args& args) {
    // A missing manager raises an error instead of returning a failure, so callers have to create
    // or check it first.
    if (!mgr) pytext::noneHasNo(name);
    // The same call serves the driver's own manager and one set by the host, so the code below
    // need not know which of them is in use.
    MethodResult r = Device::hostInvoke(mgr, name, args, {});
    if (auto* ret = std::get_if<RetType>(&r)) return std::move(*ret);
    raise(Kind::TypeError, name + "() did not answer with a result record");
}

// A mode command's reply as a failure, or nothing when the device accepted it.
std::optional<RetType> showErrorMsg(const RetType& ret, const std::string& funcMsg) {
    if (!ret.isOk())
        return RetType::fail(RetCode::ERROR_BF_BEAM, funcMsg + " failed due to network issue");
    // A reply without data counts as code 0, which means accepted. Any other code ends up in the
    // text: 3 gives "_setExtSPI(True) failed: 3".
    const int64_t code = ret.data.isNone() ? 0 : pytext::toInt(ret.data, "code");
    if (code != 0)
        return RetType::fail(RetCode::ERROR_BF_BEAM, funcMsg + " failed: " + std::to_string(code));
    return std::nullopt;
}

}  // namespace

// ---- phases ---------------------------------------------------------------------------------

Value Wavix::phaseDegShiftValue(const Value& deg, const Value& stepIn, bool divide) const {
    // The step is made whole before it is tested, so a step of 0.5 becomes 0 and takes the warning
    // path below.
    const int64_t step = pytext::toInt(stepIn, "step");
    if (step < 1) {
        logger_.warning("Invalid step:%d", {Value(step)});
        return Value(0);
    }
    const double d = real(deg);
    // A NaN or an infinity has no grid point (Python fails on int() of the quotient).
    if (divide && !std::isfinite(d)) raise(Kind::ValueError, "cannot convert float NaN to integer");
    // The finite check has to come first: converting a NaN or an infinity to an integer, as the
    // next line may do, is undefined in C++.
    const double r = phaseDegShift(d, static_cast<double>(step), divide);
    // A float comes back only for a float input with `divide` off; otherwise the result is an
    // integer.
    if (divide || !deg.isFloat()) return Value(static_cast<int64_t>(r));
    return Value(r);
}

RetType Wavix::convertAngleToPhaseMatrix(const Value& theta, const Value& phi) {
    utils::setFuncName("AngleToPhaseMatrix");
    try {
        const double f = real(freq);
        // Tested by hand because a floating-point division by zero does not throw in C++; it would
        // give an infinite wavelength and carry on.
        if (f == 0) raise(Kind::ZeroDivisionError, "float division by zero");
        // The speed of light over the frequency. With freq in GHz the result is in millimetres,
        // 300 / 28 = 10.71 for the default, and SPACING must use the same unit.
        const double lumda = 3e2 / f;
        // Raised inside the try block, so a missing kit manager ends as ERROR_BF_PHASE, while a
        // failure reported by the manager itself is returned unchanged.
        if (!aakitMgt) pytext::noneHasNo("getAAKitInfo");
        RetType kit = aakitMgt->getAAKitInfo();
        if (!kit.isOk()) return kit;
        const auto& spacing = key(kit.data, Value("SPACING")).items();
        if (spacing.size() != 2)
            raise(Kind::ValueError,
                  "SPACING must hold exactly 2 values, not " + std::to_string(spacing.size()));
        const double sx = real(spacing[0]), sy = real(spacing[1]);
        const double t = real(theta), p = real(phi);
        constexpr double pi = std::numbers::pi;
        // Evaluated left to right as the formula reads, so results match to the last bit.
        double dx =
            sx * 2 * pi / lumda * std::sin(t * pi / 180) * std::cos(p * pi / 180) * 180 / pi;
        // dx is the phase step from one column to the next and dy the step from one row to the
        // next. With a spacing of half a wavelength, theta 30 and phi 0, dx is about 0.5 * 360 *
        // 0.5 = 90 degrees and dy is 0.
        double dy =
            sy * 2 * pi / lumda * std::sin(t * pi / 180) * std::sin(p * pi / 180) * 180 / pi;
        // Wide angles on single-polarisation arrays: the measured correction.
        if (std::fabs(t) > 30 && numPolarization < 2) {
            const double magicFactor = 0.015;
            // At theta 45 or -45 the factor is 1 + 0.015 * 14 = 1.21. Both steps are scaled alike,
            // so their ratio, and with it the phi direction, does not change.
            const double factor = 1 + magicFactor * (std::fabs(t) - 31);
            dx *= factor;
            dy *= factor;
        }
        // Asked once, so that the loops below do not build log arguments for every channel when
        // debug logging is off.
        const bool debug = logger_.enabled(LogLevel::Debug);
        if (debug)
            logger_.debug("[%s] PhaseDiff, X:%f, Y:%f",
                          {Value(utils::funcName()), Value(dx), Value(dy)});
        if (numChannelPerRow == 0) raise(Kind::ZeroDivisionError, "division by zero");
        const int64_t perRow = numChannelPerRow;
        // With 4 channels per IC this is 1 row at 4 per row and 2 rows at 2 per row.
        const int64_t rows = numChannelPerIc / perRow;
        // Never reset between ICs or chains: the rows of the whole device form one column, in
        // chain order. With dx 10, dy 5 and one row of 4 per IC, the first IC gets 0, 10, 20, 30
        // and the second 5, 15, 25, 35.
        double baseY = 0;
        List matrix;
        matrix.reserve(chainIcMap.size());
        for (std::size_t c = 0; c < chainIcMap.size(); ++c) {
            List perChain;
            for (int64_t i = 0; i < chainIcMap[c]; ++i) {
                List perIc;
                // The lower bound of 0 keeps a negative count from turning into a huge unsigned
                // size.
                perIc.reserve(static_cast<std::size_t>(std::max<int64_t>(rows * perRow, 0)));
                for (int64_t r = 0; r < rows; ++r) {
                    for (int64_t ch = 0; ch < perRow; ++ch) {
                        const double sum = baseY + static_cast<double>(ch) * dx;
                        perIc.emplace_back(sum);
                        if (debug)
                            logger_.debug("phase c%d/ic%d/r%d/ch%d: %10.6f",
                                          {Value(static_cast<int64_t>(c)), Value(i), Value(r),
                                           Value(ch), Value(sum)});
                    }
                    baseY += dy;
                }
                perChain.emplace_back(std::move(perIc));
            }
            matrix.emplace_back(std::move(perChain));
        }
        return RetType::ok(Value(std::move(matrix)));
    } catch (const std::exception& e) {
        // The cause goes to the log only; the caller sees a fixed text.
        logger_.exception("exception", {}, messageOf(e));
        return RetType::fail(RetCode::ERROR_BF_PHASE, "exception");
    }
}

// ---- the request check and steering --------------------------------------------------------

RetType Wavix::checkBeam(const Value& mode, const Value& gainDb, const Value& theta,
                         const Value& phi, const Value& polar) {
    if (!checkState(DevInitState::ST_AAKIT_TABLE))
        return RetType::fail(RetCode::ERROR_BF_AAKIT, "Invalid state while checkBeam");
    // There is no try block here, so a missing kit manager throws to the caller, whereas the
    // refusals in this method come back as result records.
    if (!aakitMgt) pytext::noneHasNo("getAAKitInfo");
    RetType ret = aakitMgt->getAAKitInfo();
    if (!ret.isOk()) return ret;
    // A NaN passes every range test and an infinity has no integer to show: refused here,
    // before anything is computed or stored.
    for (auto [name, v] : {std::pair<const char*, const Value*>{"theta", &theta}, {"phi", &phi}}) {
        // Only floats need this test, as an integer can be neither NaN nor infinite.
        if (v->isFloat() && !std::isfinite(v->asFloat())) {
            RetType bad =
                RetType::fail(RetCode::ERROR_BF_BEAM,
                              std::string("Set BeamAngle: Invalid ") + name + ": " + py::str(*v));
            logger_.error("%s", {bad.msg});
            return bad;
        }
    }
    // Called for its type error alone, so that theta is known to be a number before asFloat()
    // reads it below.
    real(theta);
    Value normPhi;
    if (numChannelPerRow == 0) raise(Kind::ZeroDivisionError, "division by zero");
    // Divided as doubles on purpose: 6 channels at 4 per row give 1.5 and do not count as a single
    // row, where an integer division would give 1.
    const bool singleRow =
        numBoard == 1 &&
        static_cast<double>(numChannelPerIc) / static_cast<double>(numChannelPerRow) == 1.0;
    // A single row takes phi through the rounding with a step of 180. Other layouts wrap it by
    // floor modulo, so -30 becomes 330 and 370 becomes 10, and an integer stays an integer.
    if (singleRow)
        normPhi = phaseDegShiftValue(phi, Value(180));
    else if (phi.isFloat())
        normPhi = Value(py::floorMod(phi.asFloat(), 360.0));
    else
        normPhi = Value(py::floorModInt(pytext::intOf(phi, "phi"), 360));
    // The second STEERING_H entry is the limit for both signs of theta, and theta equal to the
    // limit is still accepted.
    const double thetaMax = real(key(key(ret.data, Value("STEERING_H")), Value(1)));
    if (std::fabs(theta.asFloat()) > thetaMax) {
        // The kit's own record is turned into the failure, so its data still holds the kit
        // information.
        ret.code = RetCode::ERROR_BF_BEAM;
        ret.name = "ERROR_BF_BEAM";
        ret.msg = Value(py::percentFormat("Set BeamAngle: Invalid theta: %d", {theta}));
        logger_.error("%s", {ret.msg});
        return ret;
    }
    // The box's own range check is called straight; a driver's own entry (or the guard's
    // refusal) by name.
    const Method* own = methodTable().find("_checkDR");
    RetType dr = own && own == wavixMethodTable().find("_checkDR") && !customCalibration()
                     ? checkDR(mode, gainDb, polar)
                     : invokeRet("_checkDR", {mode, gainDb, polar});
    // On success the data is replaced by the three values setBeamAngle unpacks by position; on
    // failure the range check's record passes through as it is.
    if (dr.isOk()) dr.data = Value::tuple({gainDb, theta, normPhi});
    return dr;
}

RetType Wavix::setBeamAngle(const Value& gainDb, const Value& theta, const Value& phi,
                            const Value& polar, const Value& modeIn) {
    Value mode = modeIn;
    if (mode.isNone()) {
        RetType r = getRFMode();
        if (!r.isOk()) return r;
        mode = r.data;
    }
    const Value icMode = getICRFMode(mode);
    const Value modeName(nameOf(mode));
    // The result is not used: the lookup makes a mode without a store fail before anything is
    // computed or written.
    key(uiConfig, modeName);
    std::vector<std::string> pols;
    Value checkPolar;
    if (numPolarization > 1) {
        // Only reached with more than one polarisation. Otherwise `polar` is ignored and
        // checkPolar stays none.
        checkPolar = polarMember(polar);
        pols = polarParts(checkPolar);
        for (const auto& p : pols) key(key(uiConfig, modeName), Value(p));
    }
    RetType checked = checkBeam(mode, gainDb, theta, phi, checkPolar);
    if (!checked.isOk()) return checked;
    const auto& accepted = checked.data.items();
    // From here on the checked values are used and not the arguments, since checkBeam may have
    // changed phi.
    const Value gain = accepted.at(0), th = accepted.at(1), ph = accepted.at(2);
    // Done before the first write, so a refused request or a failed phase calculation leaves the
    // user store as it was.
    RetType matrix = convertAngleToPhaseMatrix(th, ph);
    if (!matrix.isOk()) return matrix;

    Value& modeEntry = slot(uiConfig, modeName);
    // These pointers lead into uiConfig itself, so no entry of the mode may be added or removed
    // until the loop below is done.
    std::vector<Value*> configs;
    if (pols.empty()) configs.push_back(&modeEntry);
    for (const auto& p : pols) configs.push_back(&slot(modeEntry, Value(p)));
    for (Value* cfg : configs) {
        slot(*cfg, Value("PHASE")) = matrix.data;
        Value& disable = slot(*cfg, Value("DISABLE"));
        Value& gains = slot(*cfg, Value("GAIN"));
        for (std::size_t c = 0; c < chainIcMap.size(); ++c) {
            const Value C(static_cast<int64_t>(c));
            for (int64_t i = 0; i < chainIcMap[c]; ++i)
                for (int64_t h = 0; h < numChannelPerIc; ++h) {
                    // Steering switches every channel on again, including those switched off
                    // earlier, and overwrites gains that were set per channel.
                    slot(slot(slot(disable, C), Value(i)), Value(h)) = Value(0);
                    slot(slot(slot(gains, C), Value(i)), Value(h)) = gain;
                }
        }
    }
    // With no configuration list given, the engine works from the user store just written. If the
    // send fails, the new values are not rolled back here.
    RetType ret = setDeviceControl(icMode);
    if (ret.isOk() && logger_.enabled(LogLevel::Info))
        logger_.info("%s(): theta/phi: %d/%d with gain: %2.1f -> %s",
                     {Value("setBeamAngle"), th, ph, gain, Value(ret.name)});
    return ret;
}

namespace {

// One field of the current mode's user store as per-IC lists, each value converted.
template <class Convert>
RetType beamAttr(Wavix& w, const char* field, const Value& polar, Convert convert) {
    // The values come from the user store, so they show what was last requested; the device is
    // asked nothing about them.
    RetType r = w.getRFMode();
    if (!r.isOk()) return r;
    const Value modeName(nameOf(r.data));
    const Value* table = nullptr;
    if (w.numPolarization > 1) {
        auto refuse = [&](const char* msg) {
            RetType bad = RetType::fail(RetCode::ERROR_CMD, msg);
            w.logger().error("%s", {bad.msg});
            return bad;
        };
        if (polar.isNone()) return refuse("Please assign polarization");
        Value p = polarMember(polar);
        // The answer has room for one polarisation, so a caller who wants both has to ask twice.
        if (p.asEnum().value == static_cast<int64_t>(Polarization::DUAL))
            return refuse("Not allow to get dual polarization");
        table = &key(key(key(w.uiConfig, modeName), Value(nameOf(p))), Value(field));
    } else {
        table = &key(key(w.uiConfig, modeName), Value(field));
    }
    // Only reading and converting the cells is covered here. A missing mode, polarisation or field
    // in the lookups above throws to the caller instead.
    try {
        List out;
        for (std::size_t c = 0; c < w.chainIcMap.size(); ++c) {
            const Value& chain = key(*table, Value(static_cast<int64_t>(c)));
            for (int64_t i = 0; i < w.chainIcMap[c]; ++i) {
                const Value& ic = key(chain, Value(i));
                List values;
                for (int64_t h = 0; h < w.numChannelPerIc; ++h)
                    values.push_back(convert(key(ic, Value(h))));
                // The chain level is dropped: with chainIcMap {2, 1} the answer has three lists,
                // and the third is chain 1, IC 0.
                out.emplace_back(std::move(values));
            }
        }
        return RetType::ok(Value(std::move(out)));
    } catch (const std::exception& e) {
        w.logger().exception("", {}, messageOf(e));
        return RetType::fail(RetCode::ERROR_BF_BEAM, "exception");
    }
}

}  // namespace

RetType Wavix::getBeamGainList(const Value& polar) {
    return beamAttr(*this, "GAIN", polar, toFloat);
}

RetType Wavix::getBeamPhaseList(const Value& polar) {
    return beamAttr(*this, "PHASE", polar,
                    [this](const Value& v) { return phaseDegShiftValue(v); });
}

// ---- beam table -------------------------------------------------------------------------------

std::shared_ptr<tables::BeamPatternTableManager> Wavix::nativeBeamManager() const {
    // The cast gives null both for an empty beamMgt and for a manager of another type, so one test
    // covers the two cases.
    auto* own = dynamic_cast<NativeBeamManager*>(beamMgt.get());
    return own ? own->manager() : nullptr;
}

ObjectPtr Wavix::makeBeamManager(std::string sn, Value devtype, int64_t numBeam,
                                 const tables::RfLayout& layout, bool webMode, const Value& state) {
    auto mgr = std::make_shared<tables::BeamPatternTableManager>(
        std::move(sn), std::move(devtype), numBeam, layout,
        std::make_shared<DriverBeamChecks>(*this), webMode);
    // Restoring takes the place of a load, so a manager made with a state needs no table file.
    if (!state.isNone()) mgr->restoreState(state);
    return std::make_shared<NativeBeamManager>(std::move(mgr));
}

RetType Wavix::loadBeamPatternTable(bool forceLoad, bool syncToDev) {
    RetType ret;
    // Old firmware gets a warning and the default record, which counts as success, so start-up
    // code is not stopped by it. Callers that need the table have to test the version themselves.
    if (fwVer_ <= lastUngatedFw()) {
        logger_.warning("%s", {Value(kFwGateText)});
        return ret;
    }
    if (!beamMgt) {
        logger_.debug("Null beam table, first loading");
        const Value rf = getRFLayout();
        // `l` refers into `rf`, which is why the layout is held in a named variable first.
        const auto& l = rf.items();
        tables::RfLayout layout{l.at(0).asInt(), l.at(1).asInt(), l.at(2).asInt()};
        beamMgt = makeBeamManager(f_.sn, Value(f_.devtype), beamStorageLimit, layout, isWebMode());
        // A manager just made has no table yet, so the load below runs even if the caller did not
        // ask for it.
        forceLoad = true;
    }
    if (!caliMgt) pytext::noneHasNo("getDR");
    // Runs on every call and before the load, so that the manager has the present frequency and
    // gain ranges when it reads the table.
    hostInvoke(beamMgt, "_updateFreq",
               {freq, caliMgt->getDR().data, caliMgt->getCOMDR().data, caliMgt->getELEDR().data},
               {});
    if (forceLoad && !isWebMode()) {
        ret = beamCall(beamMgt, "_load", {freq, aakitName});
        if (!ret.isOk()) return ret;
    }
    if (!syncToDev) return ret;
    // A step of 0 would keep the loop below at the same id forever. A negative step passes this
    // test, but the loop's own condition then sends nothing.
    if (beamSavingCount == 0) raise(Kind::ValueError, "range() arg 3 must not be zero");
    for (RFMode m : {RFMode::TX, RFMode::RX}) {
        // With 64 beams saved 2 at a time the ids run 1, 3, 5 up to 63, which makes 32 groups per
        // mode.
        for (int64_t id = 1; beamSavingCount > 0 && id <= beamStorageLimit; id += beamSavingCount) {
            // The first failure ends the sync, so the table file is not saved, though the groups
            // sent before it have already gone to the device.
            ret = syncBeamPatternTable(Value(m), id, beamSavingCount);
            if (!ret.isOk()) {
                logger_.error("Sync beam table failed at beamId:%d, discard non-saving file",
                              {Value(id)});
                return ret;
            }
        }
    }
    // Reached only when every group of both modes went through.
    if (!isWebMode()) ret = beamCall(beamMgt, "_saveToBeamTableFile", {});
    return ret;
}

RetType Wavix::syncBeamPatternTable(const Value& mode, int64_t beamId, int64_t step) {
    utils::setFuncName("SyncBeamTable");
    const std::string modeName = nameOf(mode);
    logger_.debug("%s with %s beamID: %02d-%02d", {Value(utils::funcName()), Value(modeName),
                                                   Value(beamId), Value(beamId + step - 1)});
    const Value icMode = getICRFMode(mode);
    // Each beam starts from the mode's user store, so whatever the beam does not set itself is
    // sent with its present value.
    const Value& current = key(uiConfig, Value(modeName));
    const bool debug = logger_.enabled(LogLevel::Debug);
    // Channels map by name, unless the name leads to the box's own mapping (a driver's
    // table may hold another one): then it is called directly, once per stored channel.
    const Method* mapping = methodTable().find("_convertChainICCh");
    const bool ownMapping = mapping && mapping == wavixMethodTable().find("_convertChainICCh");
    List refs;
    for (int64_t id = beamId; id < beamId + step; ++id) {
        logger_.info("BeamID: %d", {Value(id)});
        RetType got = beamCall(beamMgt, "getBeamPattern", {mode, Value(id)});
        // No table (web mode, a failed load) or an id outside the storage: nothing to send.
        if (!got.isOk()) return got;
        const Value& beam = got.data;
        Value config = current;  // copies on write: the store is not touched
        // The type is checked against the enumeration, because the else branch below would
        // otherwise treat an unknown number as a per-channel beam.
        const int64_t type = pytext::toInt(key(beam, Value("beam_type")), "beam_type");
        if (!enumInfoOf(BeamType{})->memberName(type))
            raise(Kind::ValueError, std::to_string(type) + " is not a valid BeamType");
        if (type == static_cast<int64_t>(BeamType::BEAM)) {
            const Value& cfg = key(beam, Value("beam_config"));
            RetType matrix =
                convertAngleToPhaseMatrix(key(cfg, Value("theta")), key(cfg, Value("phi")));
            if (!matrix.isOk()) return matrix;
            slot(config, Value("PHASE")) = matrix.data;
            // A beam of this type has one gain for all channels. Its DISABLE values are not set
            // here and stay those of the user store.
            const Value db = key(cfg, Value("db"));
            Value& gains = slot(config, Value("GAIN"));
            for (std::size_t c = 0; c < chainIcMap.size(); ++c)
                for (int64_t i = 0; i < chainIcMap[c]; ++i)
                    for (int64_t h = 0; h < numChannelPerIc; ++h)
                        slot(slot(slot(gains, Value(static_cast<int64_t>(c))), Value(i)),
                             Value(h)) = db;
        } else {
            const Value& all = key(beam, Value("channel_config"));
            for (int64_t b = 1; b <= numBoard; ++b) {
                // Boards and channels are named from 1 in the table, while the store indices start
                // at 0.
                const Value& board = key(all, Value("board_" + std::to_string(b)));
                const Value& com = key(board, Value("common_db"));
                for (int64_t ch = 1; ch <= numChannelPerIc; ++ch) {
                    Value C, I, H;
                    if (ownMapping) {
                        auto [c, i, k] = convertChainICCh(ch, b);
                        C = Value(c), I = Value(i), H = Value(k);
                    } else {
                        const auto& idx = invoke("_convertChainICCh", {Value(ch), Value(b)});
                        const auto& t = std::get<Value>(idx).items();
                        C = t.at(0), I = t.at(1), H = t.at(2);
                    }
                    // The entry is named after the mapped index within the IC and not after `ch`:
                    // if channel 1 maps to index 2, "channel_3" is read.
                    const Value& chCfg =
                        key(board, Value("channel_" + std::to_string(H.asInt() + 1)));
                    const Value& db = key(chCfg, Value("db"));
                    const Value& deg = key(chCfg, Value("deg"));
                    // Without a common gain the channel's own value is the total. Otherwise they
                    // are added: 3 and 10 give the integer 13, and the sum is a float as soon as
                    // one of them is.
                    Value total = com.isNone() ? db : Value();
                    if (!com.isNone()) {
                        if (db.isFloat() || com.isFloat())
                            total = Value(real(db) + real(com));
                        else
                            total = Value(db.asInt() + com.asInt());
                    }
                    slot(slot(slot(slot(config, Value("DISABLE")), C), I), H) =
                        key(chCfg, Value("sw"));
                    slot(slot(slot(slot(config, Value("GAIN")), C), I), H) = total;
                    slot(slot(slot(slot(config, Value("PHASE")), C), I), H) = deg;
                    // Runs whatever the log level, so a phase that cannot be read as an integer
                    // stops the sync even with debug logging off.
                    const int64_t shownDeg = pytext::toInt(deg, "deg");
                    if (debug)
                        logger_.debug(
                            "Store Channel GainPhase into beam config['%s']['%s'/'%s'][%d][%d][%d] "
                            "= %f/%d",
                            {Value(modeName), Value("GAIN"), Value("PHASE"), C, I, H, total,
                             Value(shownDeg)});
                }
            }
        }
        // One configuration per beam, in id order, so the first entry belongs to `beamId`.
        refs.push_back(std::move(config));
    }
    // This happens when `step` is below 1, as the loop then never runs.
    if (refs.empty()) {
        RetType bad = RetType::fail(RetCode::ERROR_BF_BEAM_FILE,
                                    utils::funcName() + ": config count is empty");
        logger_.error("%s", {bad.msg});
        return bad;
    }
    // The engine corrects phases in place. It works on these local copies, so the user store keeps
    // its uncorrected values.
    RetType ret = setDeviceControl(icMode, beamId, &refs);
    if (ret.isOk()) logger_.info("%s: %s", {Value(utils::funcName()), Value(ret.name)});
    return ret;
}

// ---- fast parallel mode -----------------------------------------------------------------------

RetType Wavix::getFastParallelMode() {
    if (fwVer_ <= lastUngatedFw()) {
        logger_.error("%s", {Value(kFwGateText)});
        return RetType::fail(RetCode::ERROR_FW_NOT_SUPPORT, kFwGateText);
    }
    bool ready = true;
    // The mode counts as ON only if all three switches are on. The first one that is off settles
    // the answer and the rest are not asked.
    for (const char* entry : {"_queryTDBS", "_queryFBS", "_queryExtSPI"}) {
        RetType r = callEntry(entry);
        if (!r.isOk()) return r;
        ready = py::truthy(r.data);
        if (!ready) break;
    }
    logger_.info("Current FastParallelMode: %s", {Value(ready ? "ON" : "OFF")});
    return RetType::ok(Value(ready));
}

RetType Wavix::setFastParallelMode(bool toEnable) {
    if (fwVer_ <= lastUngatedFw()) {
        logger_.error("%s", {Value(kFwGateText)});
        return RetType::fail(RetCode::ERROR_FW_NOT_SUPPORT, kFwGateText);
    }
    RetType now = getFastParallelMode();
    // A device that cannot be read is not switched: its state is unknown.
    if (!now.isOk()) return now;
    // Nothing is sent or synced if the mode is already as wanted. A device with only some of the
    // switches on reads as OFF, so enabling it runs the full sequence.
    if (now.data.isBool() && now.data.asBool() == toEnable) return RetType();
    auto send = [&](const char* entry, bool on, const char* text) {
        return showErrorMsg(callEntry(entry, {Value(on)}), text);
    };
    if (toEnable) {
        // The beams are written to the device before the mode goes on, so a failed sync leaves
        // both switches untouched.
        RetType loaded = loadBeamPatternTable(false, true);
        if (!loaded.isOk()) return loaded;
        // Switching on sets the fast beam mode first and the external SPI second; switching off
        // goes in reverse. Each command must be accepted before the next is sent, and a failure
        // returns at once without undoing the steps before it.
        if (auto fail = send("_setFastBeamMode", true, "_setFastBeamMode(True)")) return *fail;
        if (auto fail = send("_setExtSPI", true, "_setExtSPI(True)")) return *fail;
    } else {
        if (auto fail = send("_setExtSPI", false, "_setExtSPI(False)")) return *fail;
        if (auto fail = send("_setFastBeamMode", false, "_setFastBeamMode(False)")) return *fail;
    }
    logger_.info("Turned %s FastParallelMode done", {Value(toEnable ? "ON" : "OFF")});
    return RetType();
}

// ---- operations by name -----------------------------------------------------------------------

}  // namespace qrn::devices
