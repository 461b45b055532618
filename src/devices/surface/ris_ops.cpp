// Every operation of the surface controller by name, in one list. Members the variant
// replaces are virtual, so one table serves both classes.
#include "devices/base/operation.h"
#include "devices/base/py_texts.h"
#include "devices/surface/ris_controller.h"

namespace qrn::devices {

namespace {

// Builds the one table through which a surface controller's operations are called by name. It
// starts from the general device table, adds the controller's own entries, attaches help texts to
// the public names, and is then handed out unchanged by methodTable(). Entries are either direct
// member pointers or small lambdas; the lambdas check or unwrap arguments and turn results into
// the form a caller expects. Arguments that must be mappings pass through mapArg, which raises a
// type error before the controller is touched.
Dict mapArg(const Value& v) {
    if (!v.isDict()) pytext::wrongType("mod_info", "a dict", v);
    return v.asDict();
}

}  // namespace

// The table is a function-local static, so it is built on the first call, under the language's
// guarantee of a single initialisation, and the returned reference stays valid afterwards. The
// entries hold no controller: the object comes in with each call. A pointer to a virtual member
// still dispatches on that object, which is how a derived class gets its own version from the same
// entry.
const MethodTable& risControllerMethodTable() {
    // The lambda is invoked on the spot, so the table can be filled in steps and still end up
    // const.
    static const MethodTable table = [] {
        using R = RISController;
        MethodTable t = deviceMethodTable();
        // Each entry gives the name, the callable and the parameters in call order. A bare
        // parameter name has no default; a name paired with a Value has one, so leaving out f_mhz
        // passes 28000.
        const std::vector<Method> ops = {
            op("getRISModuleInfo", &R::getRISModuleInfo, {}),
            // Plain values back, not result records; the frequency compares as Python's ==.
            op("_createDefaultModuleInfo",
               [](R& d, const Value& fMhz, bool includeModId) {
                   return d.createDefaultModuleInfo(fMhz, includeModId);
               },
               {{"f_mhz", Value(int64_t{28000})}, {"package_include_mod_id", Value(true)}}),
            // The configuration is replaced; a bad size is raised here, as the caller
            // gets no result record from this step.
            op("_updateFreqConfig",
               [](R& d, const Value& modInfo) {
                   // Kept in a local because it is used twice: the update works on it first, then
                   // it is moved out as the result. The move must therefore stay last.
                   Dict m = mapArg(modInfo);
                   RetType r = d.updateFreqConfig(m);
                   if (!r.isOk()) raise(Error::Kind::ValueError, r.msgText());
                   return Value(std::move(m));
               },
               {"mod_info"}),
            op("_update_features_config",
               [](R& d, const Value& modInfo) {
                   // The argument check runs before the update, so a value that is not a mapping
                   // changes no feature settings.
                   return Value(d.updateFeaturesConfig(mapArg(modInfo)));
               },
               {"mod_info"}),
            op("_RISController__getDefaultPattern",
               [](R& d, const Value& size) { return d.getDefaultPattern(size); }, {"size"}),
            // Exactly a list of words: another sequence is refused before anything is built.
            op("_RISController__sendCMDBytes",
               [](R& d, const std::string& header, const Value& payload) {
                   // The default payload is an empty list, so a call with only a header passes
                   // this check.
                   if (!payload.isList()) pytext::wrongType("payload", "a list", payload);
                   return d.sendCMDBytes(header, payload.items());
               },
               {"header", {"payload", Value(List())}}),
            op("getNetInfo", &R::getNetInfo, {}),
            op("setIPMode", &R::setIPMode, {"ip_mode"}),
            op("setSubnetMsk", &R::setSubnetMsk, {"mask"}),
            op("setGateway", &R::setGateway, {"gateway"}),
            op("_validateModuleNumber", &R::validateModuleNumber, {"module_number"}),
            op("getPort", &R::getPort, {}),
            op("selectPort", &R::selectPort, {"module_number"}),
            op("setFindMe", &R::setFindMe, {"isEnable", "module_number"}),
            // The pattern forms: plain values back (a list, or the failed module check).
            op("_RISController__scalePattern",
               [](R& d, const Value& orip, const Value& driSize, int64_t phySize) {
                   // orip and dri_size stay generic values here, because scalePattern checks the
                   // pattern's shape itself and reads only one item of the driver size.
                   return d.scalePattern(orip, driSize, phySize);
               },
               {"orip", "dri_size", "phy_size"}),
            op("hexPatternToIntMatrix",
               [](R& d, int64_t m, const std::string& hex) {
                   // The integer converts to the module number type the member takes. A module
                   // number that fails validation comes back as a failed result, while a character
                   // that is not a hex digit raises.
                   return d.hexPatternToIntMatrix(m, hex);
               },
               {"module_number", "hex_pattern"}),
            op("_RISController__traverse_list",
               [](R& d, const Value& lst) {
                   // The outer container has to be tested here, since traverseList walks its items
                   // without asking what it is. Both kinds are accepted at this level, so (3, [2,
                   // 1]) gives [1, 2, 3].
                   if (!lst.isList() && !lst.isTuple()) pytext::wrongType("lst", "a list", lst);
                   return d.traverseList(lst);
               },
               {"lst"}),
            // A pattern or a mapping; a module number or nested lists: the member checks.
            op("setRISPattern", &R::setRISPattern, {"module_pattern"}),
            op("getRISPattern", &R::getRISPattern, {{"module", Value(int64_t{1})}}),
            // Directions and the request are read by key, as mappings of any kind.
            op("setRISAngle", &R::setRISAngle,
               {"incident", "reflection", "module_config", {"save", Value(false)}}),
            op("clearMemoryPatterns", &R::clearMemoryPatterns, {{"module_number", Value()}}),
            op("setMemoryPatterns", &R::setMemoryPatterns,
               {"pattern_dict", {"override", Value(true)}, {"module_number", Value()}}),
            op("getMemoryPatterns", &R::getMemoryPatterns,
               {{"indexs", Value(List{Value(int64_t{0})})}, {"module_number", Value()}}),
            op("setMemoryPointer", &R::setMemoryPointer, {"index", {"module_number", Value()}}),
            op("getMemoryPointer", &R::getMemoryPointer, {{"module_number", Value()}}),
            op("applyMemoryPatternToAnt", &R::applyMemoryPatternToAnt,
               {"index", {"module_number", Value()}}),
            op("LoadPatternFromMemory", &R::applyMemoryPatternToAnt,
               {"index", {"module_number", Value()}}),
            op("getLoadedId", &R::getLoadedId, {}),
            op("getFastParallelMode", &R::getFastParallelMode, {}),
            op("setFastParallelMode", &R::setFastParallelMode, {"toEnable"}),
        };
        for (const Method& m : ops) t.add(m);
        // Texts are matched to operations by name, so renaming an entry above means renaming it
        // here too. Operations whose names start with an underscore have no text in this list.
        t.document({
            {"getRISModuleInfo",
             "The information of every module of the surface, keyed by module number."},
            {"getNetInfo", "The controller's network settings."},
            {"setIPMode",
             "Set how the controller gets its address: ip_mode an IPMode member (DHCP or STATIC)."},
            {"setSubnetMsk", "Set the subnet mask (dotted text)."},
            {"setGateway", "Set the gateway address (dotted text)."},
            {"getPort", "The module port in use."},
            {"selectPort", "Select the port of module module_number."},
            {"setFindMe", "Switch the find-me indication of module module_number on or off."},
            {"hexPatternToIntMatrix",
             "The element states (0/1 matrix) of module module_number's hex pattern text."},
            {"setRISPattern",
             "Set the pattern (element states) of the modules: a pattern, or a mapping module "
             "number to pattern."},
            {"getRISPattern", "The pattern (element states) of module."},
            {"setRISAngle",
             "Steer the surface: incident and reflection directions (angles in degrees, distance "
             "in m) for module_config (centre frequency in MHz, module layout)."},
            {"clearMemoryPatterns",
             "Clear the patterns stored in memory (of module_number, default all modules)."},
            {"setMemoryPatterns", "Store patterns in memory: pattern_dict maps index to pattern."},
            {"getMemoryPatterns", "The patterns stored in memory at indexs."},
            {"setMemoryPointer", "Set the memory pointer to index."},
            {"getMemoryPointer", "The memory pointer."},
            {"applyMemoryPatternToAnt", "Apply the pattern stored at index to the elements."},
            {"LoadPatternFromMemory", "Apply the pattern stored at index to the elements."},
            {"getLoadedId", "The id of the pattern loaded on the elements."},
            {"getFastParallelMode", "Get the fast parallel mode."},
            {"setFastParallelMode", "Set the fast parallel mode on or off."},
        });
        return t;
    }();
    return table;
}

// The same table is returned for every instance, so nothing specific to one controller may be
// stored in it.
const MethodTable& RISController::methodTable() const {
    return risControllerMethodTable();
}

}  // namespace qrn::devices
