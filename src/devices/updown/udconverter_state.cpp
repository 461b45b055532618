// Converter state: the four status commands and the firmware's bit-4 value encoding.
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/updown/udconverter.h"
#include "devices/updown/udconverter_internal.h"

namespace qrn::devices {

using namespace ud;

namespace {

// Reads the converter's status and returns it as a dict of enum members or plain integers. A reply
// travels from callEntry through convertUDState, which splits text into integers, and
// transformFWState, which decodes them; memberOf then turns a number into an enum member or
// raises. getUDState drives this path, with a single command for ALL and otherwise one command per
// selected item. Both routes store the reference reading in refSource, so a query also changes the
// object.
int64_t decode(const Value& v) {
    if (!(v.isInt() || v.isBool()))
        raise(Error::Kind::TypeError,
              "unsupported operand type(s) for &: '" + py::typeName(v) + "' and 'int'");
    const int64_t x = v.asInt();
    // With bit 4 set, the result is 16 minus the value: 17 becomes -1, 19 becomes -3 and 16
    // becomes 0. With the bit clear, 5 stays 5.
    return (x & 16) == 16 ? 16 - x : x;
}

template <class E>
Value memberOf(int64_t value, const char* what) {
    const EnumInfo* info = enumInfoOf(E{});
    if (!info->memberName(value))
        raise(Error::Kind::ValueError, std::to_string(value) + " is not a valid " + what);
    return Value(static_cast<E>(value));
}

LXMState selectionOf(const Value& item) {
    const EnumInfo* info = enumInfoOf(LXMState{});
    if (item.isEnum() && item.asEnum().type == info)
        return static_cast<LXMState>(item.asEnum().value);
    if ((item.isInt() || item.isBool()) && info->accepts(item.asInt()))
        return static_cast<LXMState>(item.asInt());
    raise(Error::Kind::ValueError, py::repr(item) + " is not a valid LXMState");
}

}  // namespace

Value UDConverter::transformFWState(const Value& value) {
    if (value.isList() || value.isTuple()) {
        List out;
        for (const Value& v : value.items()) out.push_back(Value(decode(v)));
        return Value(std::move(out));
    }
    return Value(decode(value));
}

Value UDConverter::convertUDState(const Value& state) {
    if (state.isInt() || state.isBool()) return transformFWState(state);
    if (!state.isStr())
        raise(Error::Kind::TypeError, "a state reply is text, not " + py::typeName(state));
    List values = splitInts(state);
    // A lone number is unwrapped so that the single-item queries get an integer; several numbers
    // stay a list, which the ALL branch needs.
    if (values.size() == 1) return transformFWState(values[0]);
    return transformFWState(Value(std::move(values)));
}

RetType UDConverter::getUDState(const Value& item, bool returnIntState) {
    const LXMState sel = selectionOf(item);
    if (auto no = needStructure("getUDState")) return *no;
    Dict d;
    auto has = [sel](LXMState s) {
        // An item counts as selected only when all its bits are in sel, so a combined selection
        // runs several of the queries below.
        return (static_cast<int64_t>(sel) & static_cast<int64_t>(s)) == static_cast<int64_t>(s);
    };
    if (sel == LXMState::ALL) {
        RetType ret = callEntry("_getAllStatus");
        if (!ret.isOk()) return ret;
        Value v = convertUDState(ret.data);
        // Fewer than three values raise before any is indexed; values past the third are ignored.
        if (!v.isList() || v.items().size() < 3)
            raise(Error::Kind::ValueError,
                  "an all-items state reply holds three values, not " + py::repr(ret.data));
        d.set(Value("SYSTEM"), memberOf<LXMSys>(v.items()[0].asInt(), "LXM_SYS"));
        d.set(Value("PLO_LOCK"), memberOf<UDPlo>(v.items()[1].asInt(), "UD_PLO"));
        Value ref = memberOf<UDRef>(v.items()[2].asInt(), "UD_REF");
        d.set(Value("REF_LOCK"), ref);
        // Set only after memberOf has accepted the number, so an unknown reference value raises
        // and leaves refSource as it was.
        refSource = static_cast<UDRef>(ref.asEnum().value);
    } else {
        auto one = [this](const char* entry) -> std::pair<RetType, int64_t> {
            RetType ret = callEntry(entry);
            if (!ret.isOk()) return {ret, 0};
            Value v = convertUDState(ret.data);
            if (!v.isInt())
                raise(Error::Kind::ValueError,
                      std::string("a single-item state reply holds one value, not ") +
                          py::repr(ret.data));
            return {ret, v.asInt()};
        };
        if (has(LXMState::SYSTEM)) {
            auto [ret, v] = one("_getSysStatus");
            if (!ret.isOk()) return ret;
            d.set(Value("SYSTEM"), memberOf<LXMSys>(v, "LXM_SYS"));
        }
        if (has(LXMState::PLO_LOCK)) {
            auto [ret, v] = one("_getLOStatus");
            // A failure here also drops a SYSTEM entry already read: the caller gets the failed
            // reply, not a partial dict.
            if (!ret.isOk()) return ret;
            d.set(Value("PLO_LOCK"), memberOf<UDPlo>(v, "UD_PLO"));
        }
        if (has(LXMState::REF_LOCK)) {
            auto [ret, v] = one("_getRefStatus");
            if (!ret.isOk()) return ret;
            Value ref = memberOf<UDRef>(v, "UD_REF");
            d.set(Value("REF_LOCK"), ref);
            refSource = static_cast<UDRef>(ref.asEnum().value);
        }
    }
    if (returnIntState) {
        Dict ints;
        // Each value in d came from memberOf, so asEnum holds for every entry.
        for (const auto& [k, v] : d) ints.set(k, Value(v.asEnum().value));
        d = std::move(ints);
    }
    Value state(std::move(d));
    logger_.debug("UDC state: %s", {state});
    return RetType::ok(state);
}

}  // namespace qrn::devices
