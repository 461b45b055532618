// RF mode of the beamformer box: setting it on the device, reading it back, its IC mode.
#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "devices/wavix/wavix_internal.h"

namespace qrn::devices {

using namespace wavix_detail;

// ---- RF mode --------------------------------------------------------------------------------

RetType Wavix::setRFMode(const Value& modeIn, const std::optional<Value>& slots) {
    // The working copy is replaced by an enum member below, and the handler at the end prints
    // whichever form it had reached.
    Value mode = modeIn;
    try {
        if (mode.isInt() || mode.isBool()) {
            // A plain number is looked up in the enum that fits the box: CellRFMode with more than
            // one polarisation, RFMode otherwise. One without a member there ends as
            // ERROR_BF_RFMODE through the handler below.
            const EnumInfo* info =
                numPolarization > 1 ? enumInfoOf(CellRFMode{}) : enumInfoOf(RFMode{});
            if (!info->memberName(mode.asInt()))
                raise(Error::Kind::ValueError, py::str(mode) + " is not a valid " + info->name);
            mode = Value(EnumMember{info, mode.asInt()});
        }
        // Enum members given directly skip the number lookup, and ICMode members are accepted as
        // well.
        if (!isRfMember(mode) && !(mode.isEnum() && mode.asEnum().type == enumInfoOf(ICMode{})))
            raise(Error::Kind::TypeError, "not an RF mode");
        auto [name, value] = memberOf(mode);
        // The match goes by member name, not by value, so the number sent is the ICMode one and
        // may differ from the number the caller passed.
        auto ic = icModeByName(name);
        if (!ic) raise(Error::Kind::KeyError, name);
        std::string cmd = "TDD " + std::to_string(*ic);
        if (slots && !slots->isNone()) {
            Value mask = convertDictToList(*slots);
            cmd += "," + std::to_string(*ic) + "," + py::str(mask);
        }
        RetType r = sendCMD(Value(cmd), RspType::RSP_INT);
        // Only an integer 0 counts as acceptance; an ok status with other data is still a failure
        // and leaves rfMode as it was.
        if (!r.isOk() || !(r.data.isInt() && r.data.asInt() == 0)) {
            std::string msg = "[" + f_.sn + "] Set RF mode: " + name + " to device and return ";
            // The reply as received: it may be no int, or wider than 64 bits.
            msg += r.data.isNone() ? "error code: " + r.name : "error: " + py::str(r.data);
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_BF_RFMODE, msg);
        }
        rfMode = mode;
        logger_.info("[%s] Set RF mode: %s", {Value(f_.sn), Value(name)});
        return RetType();
    } catch (const std::exception& e) {
        Value shown = mode.isEnum() ? Value(mode.asEnum().value) : mode;
        std::string msg = "[Exception] Invalid RF mode: " +
                          (shown.isNumber() ? std::to_string(shown.asInt()) : py::repr(shown));
        logger_.exception("%s", {Value(msg)}, messageOf(e));
        return RetType::fail(RetCode::ERROR_BF_RFMODE, msg);
    }
}

RetType Wavix::getRFMode() {
    // Answers from the mode stored by the last successful setRFMode() or by a restored state; the
    // device is not asked.
    if (!rfMode.isNone()) return RetType::ok(rfMode);
    RetType r = RetType::fail(RetCode::ERROR_BF_RFMODE, "Please call setRFMode() first");
    logger_.error("%s", {r.msg});
    return r;
}

Value Wavix::getICRFMode(const Value& modeIn) {
    // None means the stored mode, and when that is unset too, the missing name is reported instead
    // of a mode being assumed.
    Value mode = modeIn.isNone() ? getRFMode().data : modeIn;
    if (mode.isNone()) pytext::noneHasNo("name");
    auto [name, value] = memberOf(mode);
    if (auto ic = icModeByName(name)) return Value(EnumMember{enumInfoOf(ICMode{}), *ic});
    logger_.error("Fail to convert RFMode(%d) to ICMode", {Value(value)});
    // A name without an ICMode counterpart yields the member with value 0, so the failure shows
    // only in the log.
    return Value(EnumMember{enumInfoOf(ICMode{}), 0});
}

}  // namespace qrn::devices
