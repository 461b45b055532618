// The editions' operations by name: the tile's list with each edition's replacements and
// additions. Slot lists and ranges are taken as given (`const Value&`): the member insists
// on a list.
#include "devices/base/operation.h"
#include "devices/orbweave/editions.h"

namespace qrn::devices {

namespace {

// Slots count from 1, as convertDictToList expects: slot n sets bit n-1, so this full list stands
// for the mask 15.
Value allSlots() {
    return Value::list({Value(1), Value(2), Value(3), Value(4)});
}

// Starts from the tile's own list and lays the edition's entries over it. An entry such as
// setBeamAngle keeps the public name but leads to the edition's member, here setBeamAngleElite, so
// callers by name need not know which edition they hold.
MethodTable eliteTable() {
    MethodTable t = orbweaveMethodTable();
    const Value dual(Polarization::DUAL);
    // Each parameter list follows the argument order of its callable. A bare name must be given by
    // the caller; a name paired with a value may be left out. A changed member signature therefore
    // needs its list changed in step.
    const std::vector<Method> ops = {
        op("setPwrIC", &OrbweaveCellElite::setPwrIC, {"pwr_ic", {"disable", false}}),
        op("setLOFreq", &OrbweaveCellElite::sendLOFreq, {"freq"}),
        op("setBeamAngle", &OrbweaveCellElite::setBeamAngleElite,
           {{"gain_db", 0}, {"theta", 0}, {"phi", 0}, {"polar", dual}}),
        // The channel number is accepted and has no effect: a whole path switches.
        op("switchChannel",
           [](OrbweaveCellElite& e, const Value&, bool disable, const Value& polar) {
               // The order turns round here: callers give disable before polar, the member takes
               // polar first.
               return e.switchChannelElite(polar, disable);
           },
           {{"channel", 0}, {"disable", false}, {"polar", dual}}),
        op("setFastParallelMode", &OrbweaveCellElite::setFastParallel, {"toEnable"}),
        op("getFastParallelMode", &OrbweaveCellElite::getFastParallel, {}),
    };
    for (const Method& m : ops) t.add(m);
    // The keys must match the operation names above letter by letter, since the texts are tied to
    // their entries by name alone.
    t.document({
        {"setPwrIC", "Switch the power IC pwr_ic off (disable=True) or on."},
        {"setLOFreq", "Set the local-oscillator frequency freq (kHz)."},
        {"setBeamAngle", "Steer the beam of polar to theta and phi (degrees) with gain_db (dB)."},
        {"switchChannel",
         "Switch the path of polar off (disable=True) or on; the channel number has no effect."},
        {"setFastParallelMode", "Set the fast parallel mode on or off."},
        {"getFastParallelMode", "Get the fast parallel mode."},
    });
    return t;
}

// Built like the Elite list, but most operations here also take the slots they act on. The members
// with a Slots or Qnex suffix appear under the plain names, so getRFMode called by name reaches
// getRFModeSlots and not the getRFMode override without arguments.
MethodTable qnexTable() {
    MethodTable t = orbweaveMethodTable();
    const Value dual(Polarization::DUAL);
    const Value standby(CellRFMode::STANDBY);
    // One list serves as the default wherever slots may be left out, so such a call addresses all
    // four slots.
    const Value slots = allSlots();
    // The default beam_range is a list of two tuples, (0, 0) and (15, 15). Only setFlexibleBeam
    // has it; _setBeamBase takes the same six parameters in the same order but requires each of
    // them.
    const Value corners =
        Value::list({Value::tuple({Value(0), Value(0)}), Value::tuple({Value(15), Value(15)})});
    // Units differ between neighbouring entries: setOperatingFreq takes GHz, while setLOFreq and
    // ext_ref_freq take kHz, so the default of 100000.0 means 100 MHz. The two amplifier
    // attenuations reach their member as WholeSteps, already converted, whereas ud_att_step
    // arrives as a plain Value and is left to the member.
    const std::vector<Method> ops = {
        op("_initBF", &OrbweaveCellQnex::initBF, {{"slots", slots}}),
        op("getInitStatus", &OrbweaveCellQnex::getInitStatus, {}),
        op("_convertDictToList", &OrbweaveCellQnex::convertDictToList, {"slots"}),
        op("setRFMode", &OrbweaveCellQnex::setRFModeSlots, {"mode", {"slots", slots}}),
        op("getRFMode", &OrbweaveCellQnex::getRFModeSlots, {{"slots", slots}}),
        op("getFrequencyList", &OrbweaveCellQnex::getFrequencyList, {}),
        op("setOperatingFreq", &OrbweaveCellQnex::setOperatingFreqQnex, {"freq"}),
        op("getCaliTable", &OrbweaveCellQnex::getCaliTable, {{"slots", slots}}),
        op("setBeamAngle", &OrbweaveCellQnex::setBeamAngleSlots,
           {{"gain_att_step", 0},
            {"theta", 0},
            {"phi", 0},
            {"mode", standby},
            {"polar", dual},
            {"slots", slots}}),
        op("setFlexibleBeam", &OrbweaveCellQnex::setFlexibleBeam,
           {{"gain_att_step", 0},
            {"theta", 0},
            {"phi", 0},
            {"mode", standby},
            {"polar", dual},
            {"beam_range", corners}}),
        op("_setBeamBase", &OrbweaveCellQnex::setBeamBase,
           {"gain_att_step", "theta", "phi", "mode", "polar", "beam_range"}),
        op("disableSlot", &OrbweaveCellQnex::disableSlot,
           {{"disable", false}, {"mode", standby}, {"polar", dual}, {"slots", slots}}),
        op("setRefSource", &OrbweaveCellQnex::setRefSource,
           {"source", {"ext_ref_freq", 100000.0}, {"timeout", 0}}),
        op("_setRefConfig", &OrbweaveCellQnex::setRefConfig, {"source"}),
        op("getRefConfig", &OrbweaveCellQnex::getRefConfig, {{"returnIntSource", false}}),
        op("setLOFreq", &OrbweaveCellQnex::sendLOFreq, {"freq"}),
        op("getUDState", &OrbweaveCellQnex::getUDState, {{"returnIntState", false}}),
        op("setUdAttenuation", &OrbweaveCellQnex::setUdAttenuation,
           {"mode", {"polar", dual}, {"ud_att_step", 15}, {"slots", slots}}),
        op("setAmpAttenuation", &OrbweaveCellQnex::setAmpAttenuation,
           {"mode", {"polar", dual}, {"att_com", 15}, {"att_ele", 15}, {"slots", slots}}),
        op("setFastParallelMode", &OrbweaveCellQnex::setFastParallel, {"toEnable"}),
        op("getFastParallelMode", &OrbweaveCellQnex::getFastParallel, {}),
    };
    for (const Method& m : ops) t.add(m);
    // The four operations whose names begin with an underscore get no text here; the other entries
    // of the list above each have one.
    t.document({
        {"getInitStatus", "Which slots started up."},
        {"setRFMode", "Set the RF mode (a CellRFMode member) of slots."},
        {"getRFMode", "The RF mode of slots."},
        {"getFrequencyList", "The calibrated operating frequencies in GHz."},
        {"setOperatingFreq", "Set the operating frequency freq in GHz (one of getFrequencyList)."},
        {"getCaliTable", "The calibration tables of slots."},
        {"setBeamAngle",
         "Steer the beam of slots to theta and phi (degrees) with the attenuation gain_att_step "
         "(device steps) in mode for polar."},
        {"setFlexibleBeam",
         "Steer a beam of slots within beam_range (degrees) with the attenuation gain_att_step "
         "(device steps)."},
        {"disableSlot", "Switch slots off (disable=True) or on in mode for polar."},
        {"setRefSource",
         "Set the reference-clock source, ext_ref_freq in kHz for an external one; timeout (s) "
         "bounds the wait for lock."},
        {"getRefConfig", "The reference-clock source (returnIntSource=True: as its int value)."},
        {"setLOFreq", "Set the local-oscillator frequency freq (kHz)."},
        {"getUDState", "The converter state (returnIntState=True: as ints)."},
        {"setUdAttenuation",
         "Set the converter attenuation ud_att_step (device steps) of slots in mode for polar."},
        {"setAmpAttenuation",
         "Set the amplifier attenuations att_com and att_ele (device steps) of slots in mode for "
         "polar."},
        {"setFastParallelMode", "Set the fast parallel mode on or off."},
        {"getFastParallelMode", "Get the fast parallel mode."},
    });
    return t;
}

}  // namespace

// The table is built on the first call and then shared by all objects of this class. C++ runs the
// initialisation of a local static once even when threads arrive together, and the returned
// reference stays valid until the program's statics are destroyed.
const MethodTable& OrbweaveCellElite::methodTable() const {
    static const MethodTable table = eliteTable();
    return table;
}

// Being virtual, this gives the slot tile's list even through a reference to the base tile. The
// static belongs to this function alone, so the Elite table is neither built nor changed by it.
const MethodTable& OrbweaveCellQnex::methodTable() const {
    static const MethodTable table = qnexTable();
    return table;
}

}  // namespace qrn::devices
