// The tile's operations by name: the box's list, with the tile's replacements and its own
// operations added. Parameters typed `const Value&` accept several kinds; the member checks.
#include "devices/base/operation.h"
#include "devices/orbweave/orbweave.h"

namespace qrn::devices {

namespace {

// Starts from the box's table and adds the tile's operations, each a name, a callable taking the
// cell, and its parameters. A parameter written as a name with a value has that value as its
// default; one written as a bare name has none.
MethodTable buildTable() {
    MethodTable t = wavixMethodTable();
    const Value none;
    // Leaving out polar in switchChannel therefore addresses both polarisations.
    const Value dual(Polarization::DUAL);
    const std::vector<Method> ops = {
        // The query's failure is the answer itself, not an exception.
        op("_getICRFMode",
           [](OrbweaveCell& w, const Value& mode, const Value& slotBit) -> MethodResult {
               // The result holds either a RetType or a Value. The failure is tested first,
               // because std::get would throw if the other alternative were held.
               auto r = w.icRFMode(mode, slotBit);
               if (auto* failed = std::get_if<RetType>(&r)) return *failed;
               return std::get<Value>(r);
           },
           {{"mode", none}, {"slot_bit", none}}),
        op("_getABValue",
           [](OrbweaveCell&, const Value& pol) { return Value(OrbweaveCell::getABValue(pol)); },
           {"pol"}),
        op("_constructDefaultAAKit", &OrbweaveCell::constructDefaultAAKit, {}),
        op("getOperatingStatus", &OrbweaveCell::getOperatingStatus, {}),
        op("getOperatingConfig", &OrbweaveCell::getOperatingConfig, {"mode"}),
        op("switchChannel", &OrbweaveCell::switchChannelPolar,
           {addressArg("channel", 0), {"disable", false}, {"polar", dual}}),
        op("setIcComGain", &OrbweaveCell::setIcComGain,
           {"polar", addressArg("board"), "common_gain"}),
        // The gains, phases and apply flag are accepted and not used.
        op("setAllGainPhase",
           [](OrbweaveCell& w, const Value& polar, const Value&, const Value&, const Value&,
              const Value&) { return w.setAllGainPhase(polar); },
           {"polar",
            {"common_gain", none},
            {"gain_db", none},
            {"phase_deg", none},
            {"applySetting", true}}),
        op("_setPolarSynthesis", &OrbweaveCell::setPolarSynthesis, {"delta_phase"}),
        op("_getPolarSynthesis", &OrbweaveCell::getPolarSynthesis, {}),
        op("_getPolarSynthesisName", &OrbweaveCell::getPolarSynthesisName, {}),
    };
    for (const Method& m : ops) t.add(m);
    // Texts are matched to operations by name, so a renamed operation needs its entry here renamed
    // too.
    t.document({
        {"getOperatingStatus", "The operating status registers of the tile."},
        {"getOperatingConfig", "The channel configuration of mode (an RFMode member)."},
        {"switchChannel",
         "Switch a channel of polar off (disable=True) or on; channel numbered from 1, 0 meaning "
         "all."},
        {"setIcComGain", "Set the common gain common_gain (dB) of board for polar."},
        {"setAllGainPhase",
         "Accepts gains and phases for polar and changes nothing (kept for callers of the box's "
         "form)."},
    });
    return t;
}

}  // namespace

// The table is built on the first call and then shared by all callers. C++ makes this
// initialisation safe against concurrent first calls, and the reference stays valid until the
// program ends.
const MethodTable& orbweaveMethodTable() {
    static const MethodTable table = buildTable();
    return table;
}

// No state of the object enters the table, since each operation receives its cell as an argument;
// all tiles can share one.
const MethodTable& OrbweaveCell::methodTable() const {
    return orbweaveMethodTable();
}

}  // namespace qrn::devices
