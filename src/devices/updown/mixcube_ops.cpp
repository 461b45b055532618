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
        t.document({
            {"queryFWVer", "Query the firmware version and check that the box supports it."},
            {"queryStaticIP", "Query the box's static IP address."},
            {"resetStaticIP",
             "Reset the box's static IP address; reboot restarts the box afterwards."},
            {"getUDState", "The box state: the item asked (a UDState member; NO_SET: all)."},
            {"setUDState", "Set the state item (a UDState member) to newState."},
        });
        return t;
    }();
    return table;
}

}  // namespace qrn::devices
