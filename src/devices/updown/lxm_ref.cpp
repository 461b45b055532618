// Converter module: the reference configuration and state hooks of the converter base.
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/updown/lxm.h"

namespace qrn::devices {

namespace {
// Compares by value, so 10000.0 and 10000 both match; a bool counts as 0 or 1, and a value that is
// neither int, bool nor float matches nothing.
bool numberEquals(const Value& v, int64_t n) {
    if (v.isInt() || v.isBool()) return v.asInt() == n;
    return v.isFloat() && v.asFloat() == static_cast<double>(n);
}
}  // namespace

RetType LXM::getRefConfigList() {
    return callEntry("_getRefConfig");
}

Value LXM::convertToRefEnum(UDRef source, const Value& refFreq) {
    // An external source has one option, whatever the frequency.
    if (source != UDRef::INTERNAL) return Value(ExtRefType::EXTERNAL);
    // Frequencies are in kHz: 10000 picks the 10M output and 100000 the 100M one, while 0 means no
    // output.
    if (numberEquals(refFreq, 0)) return Value(IntRefType::INTERNAL);
    if (numberEquals(refFreq, 10000)) return Value(IntRefType::INTERNAL_OUT_10M);
    if (numberEquals(refFreq, 100000)) return Value(IntRefType::INTERNAL_OUT_100M);
    // An internal frequency other than these three has no option: the caller gets None, not an
    // exception.
    return Value();
}

RetType LXM::setRefConfig(UDRef source, int64_t typeIdx) {
    // Must come before the cast below, which would wrap 256 to 0 and select another option.
    if (typeIdx < 0 || typeIdx > 255)
        raise(Error::Kind::ValueError, "bytes must be in range(0, 256)");
    return sendCMDBytes(kSetRefConfig,
                        {static_cast<uint8_t>(source), static_cast<uint8_t>(typeIdx)});
}

Value LXM::convertUDState(const Value& state) {
    if (!(state.isList() || state.isTuple()))
        raise(Error::Kind::TypeError, "object of type '" + py::typeName(state) + "' has no len()");
    // A one-element sequence is unwrapped, so [x] is transformed as x; an empty or longer one goes
    // on whole.
    if (state.items().size() == 1) return transformFWState(state.items()[0]);
    return transformFWState(state);
}

}  // namespace qrn::devices
