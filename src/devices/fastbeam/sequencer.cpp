/*
 * Switches a device's fast-beam control and rewrites its stored patterns by sending named command
 * entries. Operations first find the Device half of their own object and send through its
 * callEntry, so the command table must have been added to that device beforehand. Changes to the
 * stored patterns go through one bracket that opens, erases, runs the caller's work and closes.
 * Between calls the object keeps only the external-control flag and the lazily made manager, and
 * the two state functions save and restore that pair.
 */
#include "devices/fastbeam/sequencer.h"

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"

namespace qrn::devices::fastbeam {

namespace {

// These numbers repeat StartEnd in the header and go out as the marker field of store commands, so
// both lists must change together.
const EnumInfo kStartEnd{"StartEndEnum",
                         "qrncore.vkldev.FastBeamSequencer",
                         EnumInfo::Base::IntEnum,
                         {{"OTHER", 0}, {"START", 1}, {"END", 2}, {"START_END", 3}},
                         "Enum for start and end states."};

// Erase and apply take the device a while; the reply is read that much later.
constexpr double kStoreDelay = 2;

}  // namespace

const EnumInfo* enumInfoOf(StartEnd) {
    return &kStartEnd;
}

std::vector<std::pair<std::string, CmdEntry>> fbsCmdDict() {
    const auto s = RspType::RSP_STRING;
    return {
        {"_getExtCtrl", {Value("ExtCtrl_EN?"), s}},
        {"_setExtCtrl", {Value("ExtCtrl_EN"), s}},
        {"_setBeamPatternEnable", {Value("BEAM_PATTERN_STORE_EN"), s}},
        {"_getBeamPatternEnable", {Value("BEAM_PATTERN_STORE_EN?"), s}},
        {"_eraseBeamPattern", {Value("BEAM_PATTERN_ERASE"), s}},
        {"_setBeamPatternStoreTDBS", {Value("BEAM_PATTERN_STORE_TDBS_BEAM"), s}},
        {"_setBeamPatternStoreFBS", {Value("BEAM_PATTERN_STORE_FBS_BEAM"), s}},
        {"_applyBeamPatternToBFIC", {Value("BEAM_PATTERN_APPLY_BFIC"), s}},
    };
}

// The returned optional covers only the opening steps. Work that fails without throwing must pass
// its result out through its own captures, because an empty optional says no more than that it
// ran.
std::optional<RetType> storageBracket(Device& dev, const std::function<void()>& work) {
    // Close and apply run on every path; an error while closing skips the apply.
    struct Closer {
        Device& d;
        bool armed = true;
        void close() {
            // Disarmed before the first call, so a throw from either call does not make the
            // destructor send the closing steps again.
            armed = false;
            d.callEntry("_setBeamPatternEnable", {Value("0")});
            d.callEntry("_applyBeamPatternToBFIC", {}, kStoreDelay);
        }
        ~Closer() {
            if (!armed) return;
            try {
                close();
            } catch (...) {
                // The error that is already on its way wins.
            }
        }
    } closer{dev};
    std::optional<RetType> failed;
    RetType r = dev.callEntry("_setBeamPatternEnable", {Value("1")});
    if (!r.isOk()) {
        failed = std::move(r);
    } else {
        r = dev.callEntry("_eraseBeamPattern", {}, kStoreDelay);
        if (!r.isOk())
            failed = std::move(r);
        else
            work();
    }
    // Closed by hand on the normal path: an error thrown here reaches the caller, while the
    // destructor would swallow it.
    closer.close();
    return failed;
}

Device& FastBeamSequencer::sequencerDevice() {
    // A cross-cast between unrelated classes: it succeeds only when the complete object also
    // derives from Device.
    auto* d = dynamic_cast<Device*>(this);
    if (!d) raise(Error::Kind::TypeError, "FastBeamSequencer is used without a Device");
    return *d;
}

std::shared_ptr<BeamSetManager> FastBeamSequencer::beamPatternMgr() {
    // A failed creation leaves it empty: the next use tries again.
    if (!mgr_) mgr_ = createBeamPatternMgr();
    return mgr_;
}

RetType FastBeamSequencer::getFastParallelMode() {
    RetType r = sequencerDevice().callEntry("_getExtCtrl");
    if (!r.isOk()) return r;
    const std::string text = r.data.isStr() ? r.data.asStr() : py::str(r.data);
    // "0" gives False, and "1" or another nonzero integer gives True. Text that does not parse
    // raises before the flag is touched.
    auto n = py::parseInt(text);
    if (!n)
        raise(Error::Kind::ValueError,
              "invalid literal for int() with base 10: " + py::strRepr(text));
    // The device knows best: an object made while the box was under external control
    // learns it here.
    externalControl_ = *n != 0;
    return RetType::ok(Value(*n != 0));
}

RetType FastBeamSequencer::setFastParallelMode(bool toEnable, const Value& fbsMode) {
    const EnumInfo* info = enumInfoOf(FBSMode{});
    int64_t mode = 0;
    if (fbsMode.isEnum() && fbsMode.asEnum().type == info) {
        mode = fbsMode.asEnum().value;
    } else if (fbsMode.isInt() || fbsMode.isBool()) {
        mode = fbsMode.asInt();
        if (!info->memberName(mode))
            raise(Error::Kind::ValueError, py::repr(fbsMode) + " is not a valid FBSMode");
    } else {
        pytext::wrongType("fbs_mode", "an FBSMode member", fbsMode);
    }
    // For a mode of value 1, enabling sends "1,1" and disabling "0,1": the mode goes along either
    // way.
    std::string param = std::string(toEnable ? "1" : "0") + "," + std::to_string(mode);
    RetType r = sequencerDevice().callEntry("_setExtCtrl", {Value(param)});
    if (!r.isOk()) return r;
    externalControl_ = toEnable;
    return RetType();
}

RetType FastBeamSequencer::eraseFastBeamConfig() {
    // The work is empty because the bracket's opening already erases.
    auto failed = storageBracket(sequencerDevice(), [] {});
    return failed ? *failed : RetType();
}

RetType FastBeamSequencer::syncFastBeamConfig() {
    Device& dev = sequencerDevice();
    RetType result;
    auto failed = storageBracket(dev, [&] { result = dev.callEntry("_reboot"); });
    return failed ? *failed : result;
}

Value FastBeamSequencer::sequencerState() const {
    Dict s;
    s.set(Value("external_control_enabled"), Value(externalControl_));
    s.set(Value("beam_pattern_mgr"), mgr_ ? mgr_->state() : Value());
    return Value(std::move(s));
}

void FastBeamSequencer::restoreSequencerState(const Value& state) {
    if (!state.isDict()) pytext::wrongType("fast beam state", "a dict", state);
    const Dict& s = state.asDict();
    const Value* ext = s.find(Value("external_control_enabled"));
    const Value* mgr = s.find(Value("beam_pattern_mgr"));
    if (!ext || !ext->isBool() || !mgr)
        raise(Error::Kind::ValueError, "fast beam state needs its flag and its manager");
    // Built aside and assigned last, so a throw while creating or restoring leaves the flag and
    // the old manager in place. A None entry drops the old manager, and the next beamPatternMgr
    // call makes a new one.
    std::shared_ptr<BeamSetManager> made;
    if (!mgr->isNone()) {
        made = createBeamPatternMgr();
        made->restoreState(*mgr);
    }
    externalControl_ = ext->asBool();
    mgr_ = std::move(made);
}

}  // namespace qrn::devices::fastbeam
