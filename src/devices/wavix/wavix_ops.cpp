// Every operation of the beamformer box by name, in one list: its Python name, the C++
// member that does it, the parameters with their defaults, and whether custom calibration
// refuses it. Parameters typed `const Value&` accept several kinds; the member checks.
#include <set>

#include "core/errors.h"
#include "devices/base/operation.h"
#include "devices/wavix/wavix_internal.h"
#include "tables/aakit_table.h"
#include "tables/calibration_manager.h"

namespace qrn::devices {

namespace {

// Passed as the last argument of an entry to mark it as guarded. Entries without it, such as
// setRFMode or getBoardCount, carry no such mark.
constexpr Guard G = Guard::CustomCalibration;

// Delegates look the manager up at each call; an absent one raises as the host would.
tables::CalibrationTableManager& cali(Wavix& w, const char* name) {
    // noneHasNo has to throw, because the next line dereferences the pointer. The name passed in
    // is the method the caller asked for, so each delegate must hand over its own.
    if (!w.caliMgt) pytext::noneHasNo(name);
    return *w.caliMgt;
}
tables::AAKitTableManager& kit(Wavix& w, const char* name) {
    // The same contract as in cali: control must not come back from noneHasNo when the kit manager
    // is absent.
    if (!w.aakitMgt) pytext::noneHasNo(name);
    return *w.aakitMgt;
}
// Callbacks stay with Python callers (the Python delegates pass them on).
void noCallback(const Value& cb, const char* name) {
    // The delegates keep a callback parameter so that their signatures accept one, but any value
    // other than None is refused here instead of being silently ignored.
    if (!cb.isNone())
        raise(Error::Kind::TypeError,
              std::string(name) + "() takes no callback through the device");
}
// Unlike cali and kit, which hand back a C++ object to call directly, this forwards the method by
// name through Device::hostInvoke. The name therefore serves twice: in the error for an absent
// manager and as the method to run.
MethodResult beam(Wavix& w, const char* name, const Args& args) {
    if (!w.beamMgt) pytext::noneHasNo(name);
    return Device::hostInvoke(w.beamMgt, name, args, {});
}

// The operations that work on the operating frequency or its tables. After a failed
// frequency change whose previous table could not be read again the box has neither, and
// these refuse until a frequency is set.
bool needsFrequency(const std::string& name) {
    // The strings must equal the names given to op() in buildTable, including the prefixed
    // "_Wavix__setChannelParam"; a misspelt one would simply leave its operation unchecked. An
    // operation added later that reads the frequency or its tables needs an entry here too.
    // setOperatingFreq is absent because it is the way out of the state, and getFrequencyList is
    // absent so that the choices can still be listed. The set is built once, on the first call.
    static const std::set<std::string> names = {"getOperatingFreq",
                                                "_loadCalibrationTable",
                                                "_setChainConfig",
                                                "_setDeviceControl",
                                                "_checkDR",
                                                "_checkCommonGain",
                                                "_checkIcChannelGain",
                                                "_Wavix__setChannelParam",
                                                "setChannelGainPhase",
                                                "setIcChannelGain",
                                                "switchChannel",
                                                "setChannelPhaseStep",
                                                "setChannelGainStep",
                                                "setComGainStep",
                                                "_convertAngleToPhaseMatrix",
                                                "_checkBeam",
                                                "setBeamAngle",
                                                "_loadBeamPatternTable",
                                                "_syncBeamPatternTable",
                                                "setFastParallelMode",
                                                "getDR",
                                                "getCOMDR",
                                                "getELEDR",
                                                "getBeamIdStorage",
                                                "getBeamPattern",
                                                "setBeamPattern"};
    return names.count(name) > 0;
}

// The refusal is a failed result, not an exception, and the same text goes to the box's log. For
// serial "X1" and getDR it reads "[X1] getDR(): no operating frequency, please call
// setOperatingFreq() first".
RetType noFrequency(Wavix& w, const std::string& name) {
    RetType r =
        RetType::fail(RetCode::ERROR_FREQ_RANGE, "[" + w.sn() + "] " + name +
                                                     "(): no operating frequency, please call "
                                                     "setOperatingFreq() first");
    w.logger().error("%s", {r.msg});
    return r;
}

// Starts from the entries common to devices, adds the box's own operations, then attaches help
// texts and delegate declarations by name. A renamed operation must be changed in all of these
// places, and in needsFrequency when it is listed there.
MethodTable buildTable() {
    MethodTable t = deviceMethodTable();
    const Value none;
    const Value dual(Polarization::DUAL);
    // In a parameter list a bare name is required and a pair carries its default. C++ does not
    // expose the parameter names of a member, so the list must follow the order of the member's
    // own parameters. For example, setChannelGainPhase(3, 1.5, 90) leaves polar at DUAL, board at
    // -1 (all boards) and applySetting at true.
    const std::vector<Method> ops = {
        // ---- start-up, identity, tables and frequency -------------------------------------
        op("_initDevCmd", &Wavix::initDevCmd, {}),
        op("queryHWVer", &Wavix::queryHWVer, {}),
        op("queryMAC", &Wavix::queryMAC, {}),
        op("getBoardCount", &Wavix::getBoardCount, {}),
        op("getChannelCount", &Wavix::getChannelCount, {{"inBoard", false}}),
        op("_getRFLayout", &Wavix::getRFLayout, {}),
        op("_loadCalibrationTable", &Wavix::loadCalibrationTable, {{"forceLoad", false}}, G),
        op("_loadAAKitTable", &Wavix::loadAAKitTable, {{"preLoad", false}}, G),
        op("selectAAKit", &Wavix::selectAAKit, {"kitName"}, G),
        op("setOperatingFreq", &Wavix::setOperatingFreq, {"freq"}, G),
        op("getOperatingFreq", &Wavix::getOperatingFreq, {}),
        // ---- RF mode ------------------------------------------------------------------------
        op("setRFMode", &Wavix::setRFMode, {"mode", {"slots", none}}),
        op("getRFMode", &Wavix::getRFMode, {}),
        op("_getICRFMode", &Wavix::getICRFMode, {{"mode", none}}),
        // ---- log export: a folder that is not text is a failed export, not a TypeError --
        op("exportDevLog",
           [](Wavix& w, const Value& folder) {
               // Gives the same code and message as the catch block of Wavix::exportDevLog, so a
               // caller handles a bad folder value and a failure during the export alike.
               if (!folder.isStr()) return RetType::fail(RetCode::ERROR_EXPORT_LOG, "exception");
               return w.exportDevLog(folder.asStr());
           },
           {{"export_folder", "."}}),
        // ---- temperature compensation -------------------------------------------------------
        op("_constructDefaultTC", &Wavix::constructDefaultTC, {"per_IC_config"}),
        op("queryTCEnable", &Wavix::queryTCEnable, {}),
        op("queryTCConfig", &Wavix::queryTCConfig, {}),
        op("_checkTCConfig", &Wavix::checkTCConfig, {}),
        op("_setTCChainConfig", &Wavix::setTCChainConfig, {"chain_idx"}),
        op("getTemperatureADC", &Wavix::getTemperatureADC, {}),
        // ---- control engine: the configurations given come back with corrected phases ------
        op("_setChainConfig", &Wavix::setChainConfig,
           {"mode", "chain_idx", {"beamId", 0}, {"config_list", Value(List())}}),
        op("_setDeviceControl", &Wavix::setDeviceControl,
           {"mode", {"beamID", 0}, {"refConfigList", none}}, G),
        // ---- channel control ----------------------------------------------------------------
        op("_convertChainICCh", &Wavix::convertChainICCh,
           {addressArg("channel"), addressArg("board")}),
        op("_convertBoard", &Wavix::convertBoard, {addressArg("board")}),
        op("_setDevConfig", &Wavix::setDevConfig,
           {addressArg("board"), addressArg("channel"), "field", "value"}),
        op("_checkDR", &Wavix::checkDR, {"mode", "gain", {"polar", none}}, G),
        op("_checkCommonGain", &Wavix::checkCommonGain,
           {"mode", "board_idx", "user_com_gain", {"polar", none}}, G),
        op("_checkIcChannelGain", &Wavix::checkIcChannelGain,
           {"mode", "board_idx", "gain", {"user_com_gain", none}, {"polar", none}}, G),
        op("_Wavix__checkELEDR", &Wavix::checkELEDR, {"ele_limit", "gain", {"com_gain", none}}),
        // By name it answers the store parts themselves, keyed by polarisation.
        op("_Wavix__setChannelParam",
           [](Wavix& w, const Value& polar) -> MethodResult {
               // setChannelParam answers either a failure, passed on unchanged, or the resolved
               // parameters: mode, IC mode, polarisation and the keys of the store parts
               // concerned.
               auto prep = w.setChannelParam(polar);
               if (auto* failed = std::get_if<RetType>(&prep)) return *failed;
               const auto& p = std::get<Wavix::ChannelParam>(prep);
               // The reference points into the box's uiConfig, under the name of the mode; the
               // parts below are taken from this entry.
               Value& modeEntry = item(w.uiConfig, Value(p.modeName));
               Dict parts;
               // The key "NONE" stands for a mode entry that is not divided by polarisation, so it
               // maps to the whole entry. Any other key is looked up inside the entry. With keys
               // {"NONE"} the result is one part holding everything; with two polarisation keys it
               // is two parts, each from its own sub-entry.
               for (const std::string& key : p.keys)
                   parts.set(Value(key), key == "NONE" ? modeEntry : item(modeEntry, Value(key)));
               // The data is a four-element tuple in fixed order: mode, IC mode, polarisation,
               // parts. Callers that unpack it rely on that order.
               return RetType::ok(
                   Value::tuple({p.mode, p.icMode, p.polar, Value(std::move(parts))}));
           },
           {"polar"}),
        op("setChannelGainPhase", &Wavix::setChannelGainPhase,
           {addressArg("channel"),
            "gain_db",
            "phase_deg",
            {"polar", dual},
            addressArg("board", -1),
            {"applySetting", true}}),
        op("setIcChannelGain", &Wavix::setIcChannelGain,
           {addressArg("board"),
            "ch_gain",
            {"common_gain", none},
            {"polar", dual},
            {"applySetting", true}},
           G),
        op("switchChannel", &Wavix::switchChannel,
           {addressArg("channel"), "disable", addressArg("board", -1)}),
        op("getChannelSwitch", &Wavix::getChannelSwitch,
           {"mode", {"polar", none}, addressArg("chain", 1)}),
        op("setChannelPhaseStep", &Wavix::setChannelPhaseStep,
           {addressArg("channel"), "phase_step", addressArg("board", -1)}),
        op("setChannelGainStep", &Wavix::setChannelGainStep,
           {addressArg("channel"), "gain_step", addressArg("board", -1)}),
        op("setComGainStep", &Wavix::setComGainStep, {"gain_step", addressArg("board", -1)}),
        // ---- beam steering ------------------------------------------------------------------
        op("_phaseDegShift", &Wavix::phaseDegShiftValue, {"deg", {"step", 5}, {"divide", true}}),
        op("_convertAngleToPhaseMatrix", &Wavix::convertAngleToPhaseMatrix, {"theta", "phi"}),
        op("_checkBeam", &Wavix::checkBeam, {"mode", "gain_db", "theta", "phi", "polar"}),
        op("setBeamAngle", &Wavix::setBeamAngle,
           {"gain_db", "theta", "phi", {"polar", dual}, {"mode", none}}, G),
        op("getBeamGainList", &Wavix::getBeamGainList, {{"polar", dual}}),
        op("getBeamPhaseList", &Wavix::getBeamPhaseList, {{"polar", dual}}),
        op("_loadBeamPatternTable", &Wavix::loadBeamPatternTable,
           {{"forceLoad", false}, {"syncToDev", false}}, G),
        op("_syncBeamPatternTable", &Wavix::syncBeamPatternTable, {"mode", "beamId", "step"}),
        op("setFastParallelMode", &Wavix::setFastParallelMode, {"toEnable"}, G),
        op("getFastParallelMode", &Wavix::getFastParallelMode, {}, G),
        // ---- table-manager delegates (declared as such below) ------------------------------
        op(
            "getFrequencyList",
            [](Wavix& w, bool force) {
                // The manager is fetched inside the lambda, at call time. The table is shared by
                // the boxes and outlives any one manager, so an entry must not hold on to a
                // manager itself.
                return cali(w, "getFrequencyList").getFrequencyList(force);
            },
            {{"force_refresh", false}}, G),
        op(
            "checkCaliTableLocation",
            [](Wavix& w) { return cali(w, "checkCaliTableLocation").checkCaliTableLocation(); }, {},
            G),
        op(
            "queryCaliTableVer",
            [](Wavix& w) { return cali(w, "queryCaliTableVer").queryCaliTableVer(); }, {}, G),
        // The mode as given: a member of either RF-mode enumeration or its value.
        op(
            "getDR",
            [](Wavix& w, const Value& mode) {
                // The mode is passed through tableMode before the lookup, None included when the
                // caller leaves rf_mode out. This entry is also in needsFrequency, so without an
                // operating frequency the lambda is not reached.
                return cali(w, "getDR").getDR(tableMode(mode, false));
            },
            {{"rf_mode", none}}, G),
        op(
            "getCOMDR", [](Wavix& w) { return cali(w, "getCOMDR").getCOMDR(); }, {}, G),
        op(
            "getELEDR", [](Wavix& w) { return cali(w, "getELEDR").getELEDR(); }, {}, G),
        op(
            "getAAKitList",
            [](Wavix& w, bool force, const Value& callback) {
                // The callback is checked before the manager, so passing one raises the TypeError
                // even when there is no kit manager.
                noCallback(callback, "getAAKitList");
                // The manager's answer has more to it than the result; the caller by name gets
                // just the ret part.
                return kit(w, "getAAKitList").getAAKitList(force).ret;
            },
            {{"force_refresh", false}, {"callback", none}}, G),
        op(
            "getAAKitInfo",
            [](Wavix& w, const Value& name, bool local) {
                // This one has no callback parameter and its answer is returned whole, without the
                // ret step of the neighbouring kit entries.
                return kit(w, "getAAKitInfo").getAAKitInfo(name, local);
            },
            {{"kitName", none}, {"local", false}}, G),
        op(
            "setAAKitInfo",
            [](Wavix& w, const Value& kitName, const Value& spacing, const Value& steeringH,
               const Value& steeringV, const Value& offsetTx, const Value& offsetRx,
               const Value& custom, const Value& callback, const Value& devType,
               const Value& newKitName) {
                noCallback(callback, "setAAKitInfo");
                // The loose arguments are gathered into one KitEdit by field name. The lambda
                // takes them by position, so its parameters must stay in the order of the list
                // below, callback in eighth place included; swapping two would compile, as they
                // all have the same type, and would store values in the wrong fields. Arguments
                // left out arrive as None, apart from custom, which arrives as 1.
                tables::KitEdit e;
                e.kitName = kitName;
                e.spacing = spacing;
                e.steeringH = steeringH;
                e.steeringV = steeringV;
                e.offsetTx = offsetTx;
                e.offsetRx = offsetRx;
                e.custom = custom;
                e.devType = devType;
                e.newKitName = newKitName;
                return kit(w, "setAAKitInfo").setAAKitInfo(e).ret;
            },
            {{"kitName", none},
             {"spacing", none},
             {"steeringH", none},
             {"steeringV", none},
             {"offsetTx", none},
             {"offsetRx", none},
             {"custom", 1},
             {"callback", none},
             {"dev_type", none},
             {"newKitName", none}},
            G),
        op(
            "deleteAAKitInfo",
            [](Wavix& w, const Value& name, const Value& callback, bool check) {
                noCallback(callback, "deleteAAKitInfo");
                // nullptr fills the manager's callback slot, since noCallback has just ruled out a
                // real one. The check flag is true unless the caller turns it off.
                return kit(w, "deleteAAKitInfo").deleteAAKitInfo(name, nullptr, check).ret;
            },
            {"kitName", {"callback", none}, {"check", true}}, G),
        op(
            "saveAAKitFile",
            [](Wavix& w, const Value& name, const Value& callback, bool check,
               const Value& context) {
                noCallback(callback, "saveAAKitFile");
                // Again nullptr stands in for the callback, while check and context go through as
                // given. Without a kitName the manager receives None and decides what that means.
                return kit(w, "saveAAKitFile").saveAAKitFile(name, nullptr, check, context).ret;
            },
            {{"kitName", none}, {"callback", none}, {"check", true}, {"context", none}}, G),
        // The beam manager may be the host's own object: its arguments pass as given.
        op(
            "getBeamIdStorage", [](Wavix& w) { return beam(w, "getBeamIdStorage", {}); }, {}, G),
        op(
            "getBeamPattern",
            [](Wavix& w, const Value& mode,
               const Value& beamId) { return beam(w, "getBeamPattern", {mode, beamId}); },
            {"mode", "beamId"}, G),
        op(
            "setBeamPattern",
            [](Wavix& w, const Value& mode, const Value& beamId, const Value& beamType,
               const Value& config, const Value& description, const Value& save) {
                // All six arguments are forwarded by position, including those the caller left
                // out: setBeamPattern(mode, 1, type) reaches the manager with None, None and true
                // added. The order here must therefore match the manager's method.
                return beam(w, "setBeamPattern",
                            {mode, beamId, beamType, config, description, save});
            },
            {"mode", "beamId", "beamType", {"config", none}, {"description", none}, {"save", true}},
            G),
    };
    // The loop takes each entry by value because ops is const and the call of some entries is
    // replaced before they are added.
    for (Method m : ops) {
        if (needsFrequency(m.name)) {
            // Wraps the original call in one that tests the frequency first. The original is moved
            // into the closure before the closure is assigned back to m.call, so the wrapper never
            // calls itself. The name is captured by value because m is gone after this pass of the
            // loop, while the closure lives on in the table.
            m.call = [inner = std::move(m.call), name = m.name](Device& d,
                                                                Args& a) -> MethodResult {
                // static_cast does no check at run time, so this table must be used with Wavix
                // devices alone.
                auto& w = static_cast<Wavix&>(d);
                // The test runs on each call and not when the table is built, so the same entry
                // works again as soon as a frequency is set. It comes before the inner call, which
                // means a missing frequency is reported before that call looks at its arguments.
                if (w.freq.isNone()) return noFrequency(w, name);
                return inner(d, a);
            };
        }
        // The entry is added after the wrapping; adding it earlier would put the unchecked call in
        // the table.
        t.add(m);
    }
    // Help texts are matched by Python name. Each operation above without a leading underscore has
    // one, and those with an underscore have none; a new public operation needs its line here to
    // keep that so.
    t.document({
        {"queryHWVer", "Query the hardware version; the data is its text."},
        {"queryMAC", "Query the MAC address; the data is its text."},
        {"getBoardCount", "The number of boards."},
        {"getChannelCount", "The number of channels (inBoard=True: of one board)."},
        {"selectAAKit",
         "Select the antenna kit kitName (one of getAAKitList's names) for the beam operations."},
        {"setOperatingFreq",
         "Set the operating frequency freq in GHz (one of getFrequencyList) and load its "
         "calibration and beam tables."},
        {"getOperatingFreq", "The operating frequency in GHz."},
        {"setRFMode", "Set the RF mode (an RFMode member: TX, RX or STANDBY)."},
        {"getRFMode", "The RF mode as an RFMode member."},
        {"exportDevLog", "Export the device log into a DevLog_ file under export_folder."},
        {"queryTCEnable", "Whether temperature compensation is on."},
        {"queryTCConfig", "The temperature-compensation configuration."},
        {"getTemperatureADC", "The temperature sensor readings (ADC counts)."},
        {"setChannelGainPhase",
         "Set one channel's gain_db (dB) and phase_deg (degrees) on board (-1: all); channel "
         "numbered from 1, 0 meaning all."},
        {"setIcChannelGain",
         "Set the channel gains ch_gain (dB) of board, and its common gain (dB) when given."},
        {"switchChannel",
         "Switch a channel off (disable=True) or on; channel numbered from 1, 0 meaning all."},
        {"getChannelSwitch",
         "The channel switches of mode (an RFMode member) on chain, as per-IC lists of 0/1 flags."},
        {"setChannelPhaseStep", "Set one channel's phase in device steps (phase_step)."},
        {"setChannelGainStep", "Set one channel's gain in device steps (gain_step)."},
        {"setComGainStep", "Set the common gain in device steps (gain_step) on board (-1: all)."},
        {"setBeamAngle",
         "Steer the beam to theta and phi (degrees) with gain_db (dB), in the current "
         "RF mode unless mode is given."},
        {"getBeamGainList", "The channel gains (dB) of the last beam setting."},
        {"getBeamPhaseList", "The channel phases (degrees) of the last beam setting."},
        {"setFastParallelMode", "Set the fast parallel mode on or off."},
        {"getFastParallelMode", "Get the fast parallel mode."},
        {"getFrequencyList", "The calibrated operating frequencies in GHz."},
        {"checkCaliTableLocation", "Check where the calibration tables are."},
        {"queryCaliTableVer", "The version of the loaded calibration table."},
        {"getDR", "The gain dynamic range (dB) of rf_mode (default: the current RF mode)."},
        {"getCOMDR", "The common-gain dynamic range (dB)."},
        {"getELEDR", "The element-gain dynamic range (dB)."},
        {"getAAKitList",
         "The names of the antenna kits (files AAKIT_*); force_refresh reads them again."},
        {"getAAKitInfo", "The antenna kit kitName (default: the selected one)."},
        {"setAAKitInfo",
         "Create or change a custom antenna kit (spacing, steering ranges, offsets)."},
        {"deleteAAKitInfo", "Delete the custom antenna kit kitName."},
        {"saveAAKitFile", "Save the antenna kit kitName to its AAKIT_ file."},
        {"getBeamIdStorage", "The beam ids stored in the beam table."},
        {"getBeamPattern", "The stored beam pattern beamId of mode (an RFMode member)."},
        {"setBeamPattern",
         "Store beam pattern beamId of mode (beamType BEAM or CHANNEL, with its config); save "
         "writes the beam table file."},
    });
    // Declares which attribute and class these names belong to on the Python side. The list must
    // agree with the entries above that go through cali; the calls themselves still run through
    // those lambdas.
    t.addDelegates({"_cali_mgt",
                    "CalibrationTableManager",
                    {"getFrequencyList", "checkCaliTableLocation", "queryCaliTableVer", "getDR",
                     "getCOMDR", "getELEDR"}});
    // The five names are the entries that go through kit. selectAAKit is not among them, because
    // it is bound to a member of Wavix and changes the box's own selection.
    t.addDelegates(
        {"_aakit_mgt",
         "AAKitTableManager",
         {"getAAKitList", "getAAKitInfo", "setAAKitInfo", "deleteAAKitInfo", "saveAAKitFile"}});
    // These are the three entries that go through beam. _loadBeamPatternTable and
    // _syncBeamPatternTable stay out, being members of the box itself.
    t.addDelegates({"_beam_mgt",
                    "BeamPatternTableManager",
                    {"getBeamIdStorage", "getBeamPattern", "setBeamPattern"}});
    return t;
}

}  // namespace

const MethodTable& wavixMethodTable() {
    // Built on the first call and kept for the life of the program; C++ makes this initialisation
    // run once even when several threads arrive together. Being const, the table can then be read
    // without further locking.
    static const MethodTable table = buildTable();
    return table;
}

// All boxes share the one table, so its entries hold no state of a particular box and reach it
// through the device passed to each call.
const MethodTable& Wavix::methodTable() const {
    return wavixMethodTable();
}

}  // namespace qrn::devices
