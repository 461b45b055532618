// The converter module's operations by name: the converter base's list (whose frequency
// and hook entries reach the module's overrides) plus the frame and identity operations.
#include "core/errors.h"
#include "devices/base/operation.h"
#include "devices/updown/lxm.h"

namespace qrn::devices {

const MethodTable& LXM::methodTable() const {
    return lxmMethodTable();
}

const MethodTable& lxmMethodTable() {
    static const MethodTable table = [] {
        using L = LXM;
        MethodTable t = udConverterMethodTable();
        const std::vector<Method> ops = {
            // Class-private, by their mangled names. Header and payload are checked here:
            // exactly an int and a list.
            op("_LXM__genCMD",
               [](L& l, const Value& header, const Value& payload) {
                   return Value(Bytes{l.genCMDChecked(header, payload)});
               },
               {"header", {"payload", Value(List{})}}),
            op("_LXM__sendCMDBytes",
               [](L& l, const Value& header, const Value& payload) {
                   return l.sendCMD(Value(Bytes{l.genCMDChecked(header, payload)}),
                                    RspType::RSP_LIST);
               },
               {"header", {"payload", Value(List{})}}),
            op("queryDevType", &L::queryDevType, {}),
            op("querySN", &L::querySN, {}),
            op("queryHWVer", &L::queryHWVer, {}),
            op("queryFWVer", &L::queryFWVer, {}),
        };
        for (const Method& m : ops) t.add(m);
        t.document({
            {"queryDevType", "Query the module's device type."},
            {"querySN", "Query the module's serial number."},
            {"queryHWVer", "Query the module's hardware version."},
            {"queryFWVer", "Query the module's firmware version."},
        });
        return t;
    }();
    return table;
}

}  // namespace qrn::devices
