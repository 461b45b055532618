// The converter box's operations by name: the converter's, with the box's state operations
// in place of the converter's state read. Items and state values stay generic values: each
// takes a member or its value, and the operation checks them.
#include "devices/base/operation.h"
#include "devices/updown/mixcube.h"

namespace qrn::devices {

const MethodTable& Mixcube::methodTable() const {
    return mixcubeMethodTable();
}

const MethodTable& mixcubeMethodTable() {
    static const MethodTable table = [] {
        using M = Mixcube;
        MethodTable t = udConverterMethodTable();
        const std::vector<Method> ops = {
            op("queryFWVer", &M::queryFWVerChecked, {}),
            op("queryStaticIP", &M::queryStaticIP, {}),
            op("resetStaticIP", &M::resetStaticIP, {{"reboot", Value(false)}}),
            op("getUDState", &M::readState, {{"item", Value(UDState::NO_SET)}}),
            op("setUDState", &M::setUDState, {"newState", {"item", Value(UDState::NO_SET)}}),
            // Class-private: reachable by its mangled name only.
            op("_Mixcube__checkUDState",
               [](M& m, const Value& text, const Value& item) {
                   const EnumInfo* info = enumInfoOf(UDState{});
                   if (!item.isEnum() || item.asEnum().type != info)
                       pytext::wrongType("item_get", "a UDState member", item);
                   return m.checkUDState(text, static_cast<UDState>(item.asEnum().value));
               },
               {"state_str", {"item_get", Value(UDState::NO_SET)}}),
        };
        for (const Method& m : ops) t.add(m);
        return t;
    }();
    return table;
}

}  // namespace qrn::devices
