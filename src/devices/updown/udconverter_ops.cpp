// The converter's operations by name, in the order the class defines them. Frequencies
// and sources stay generic values: each accepts several kinds (int or float; a member or
// its value) and the operation checks them.
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/operation.h"
#include "devices/updown/udconverter.h"
#include "devices/updown/udconverter_internal.h"

namespace qrn::devices {

// Virtual, so a derived driver can answer with a table of its own.
const MethodTable& UDConverter::methodTable() const {
    return udConverterMethodTable();
}

// Starts from the base device's operations, adds the converter's own and attaches the help texts.
// A new operation needs an entry in the list below and, if it is public, a text as well.
const MethodTable& udConverterMethodTable() {
    // Built once, on the first call, and constant afterwards. The language makes this
    // initialisation thread-safe, and the reference returned stays valid until the program ends.
    static const MethodTable table = [] {
        using U = UDConverter;
        MethodTable t = deviceMethodTable();
        // A bare name is a required argument and a name paired with a value carries its default. A
        // member pointer knows nothing of C++ default arguments, so the defaults are repeated here
        // and must be kept equal to those in the class declaration. Pointers to virtual members
        // still reach the override of a derived driver.
        const std::vector<Method> ops = {
            op("_initDevStruct", &U::initDevStruct, {}),
            op("_initDevCmd", &U::initDevCmd, {}),
            // Retired: takes its three arguments and refuses.
            op("getRecommendLO",
               [](U& u, const Value&, const Value&, const Value&) { return u.getRecommendLO(); },
               {"freq_rf", "freq_if", "bandwidth"}),
            op("getInjectionLO", &U::getInjectionLO, {"freq_rf", "freq_if"}),
            op("getUDFreqLimit", &U::getUDFreqLimit, {}),
            op("getUDFreqRange", &U::getUDFreqRange, {}),
            op("getUDFreq", &U::getUDFreq, {}),
            op("_sendUDFreqCmd", &U::sendUDFreqCmd,
               {"freq_ud", "freq_rf", "freq_if", {"forceSend", Value(false)}}),
            op("setUDFreq", &U::setUDFreq,
               {"freq_ud",
                {"freq_rf", Value(0)},
                {"freq_if", Value(0)},
                {"bandwidth", Value(100000)},
                {"forceSend", Value(false)}}),
            op("getHarmonic", &U::getHarmonic, {"freq_ud", "freq_if", "bandwidth"}),
            // Class-private: the mangled name reaches the base's own check only; a name
            // that is no source is a missing key, as in a mapping.
            op("_UDConverter__checkSupportedRef",
               [](U& u, const Value& name, const Value& freq) {
                   // The method takes a std::string, so a name that is not text has to be refused
                   // before the call. Text that names no source gets the same kind of error inside
                   // checkSupportedRef.
                   if (!name.isStr()) raise(Error::Kind::KeyError, py::repr(name));
                   return u.checkSupportedRef(name.asStr(), freq);
               },
               {"source_name", "freq"}),
            op("_getRefConfigList", &U::getRefConfigList, {}),
            op("getRefFrequencyList", &U::getRefFrequencyList, {"source"}),
            op("getRefConfig", &U::getRefConfig, {{"returnIntSource", Value(false)}}),
            // A source is a member or its value.
            op("_convertToRefEnum",
               [](U& u, const Value& source, const Value& freq) {
                   // refOf raises ValueError for anything that is neither a member nor its value,
                   // so the virtual method always receives a real UDRef.
                   return u.convertToRefEnum(ud::refOf(source), freq);
               },
               {"source", {"ref_freq", Value(0)}}),
            op("_setRefConfig",
               [](U& u, const Value& source, int64_t idx) {
                   // The index is passed on without a range check; setRefSource and
                   // setOutputReference are the calls that derive it from a checked frequency.
                   return u.setRefConfig(ud::refOf(source), idx);
               },
               {"source", "type_idx"}),
            op("setRefSource", &U::setRefSource,
               {"source", {"ext_ref_freq", Value(0)}, {"timeout", Value(0)}}),
            op("getOutputReference", &U::getOutputReference, {}),
            op("setOutputReference", &U::setOutputReference, {"output", {"ref_freq", Value(0)}}),
            op("_transformFWState",
               [](U&, const Value& v) { return UDConverter::transformFWState(v); }, {"value"}),
            op("_convertUDState", &U::convertUDState, {"state"}),
            op("getUDState", &U::getUDState,
               {{"item", Value(LXMState::ALL)}, {"returnIntState", Value(false)}}),
            op("getFullRefSourceStatus", &U::getFullRefSourceStatus, {}),
        };
        // Added in list order, so the order of the entries above is the order in which the table
        // receives them.
        for (const Method& m : ops) t.add(m);
        // Texts are matched by operation name, so renaming an operation means renaming its key
        // here. Each operation without a leading underscore has a text; the underscored ones have
        // none.
        t.document({
            {"getRecommendLO", "Retired: answers that the recommendation is no longer offered."},
            {"getInjectionLO",
             "The local-oscillator frequencies (kHz) for low- and high-side injection of freq_rf "
             "and freq_if (kHz)."},
            {"getUDFreqLimit",
             "The frequency limits (kHz) of the converter: IF, UD and RF, each min and max."},
            {"getUDFreqRange",
             "The frequency ranges (kHz) of the converter: IF, UD and RF, each min and max."},
            {"getUDFreq", "The converter frequencies (kHz): UDFreq, RFFreq and IFFreq."},
            {"setUDFreq",
             "Set the converter frequency freq_ud (kHz) for freq_rf and freq_if (kHz) within "
             "bandwidth (kHz); forceSend sends it even when unchanged."},
            {"getHarmonic",
             "Whether harmonics of freq_ud and freq_if (kHz) fall into bandwidth (kHz)."},
            {"getRefFrequencyList",
             "The reference frequencies (kHz) that source (a UD_REF member or its value) "
             "supports."},
            {"getRefConfig",
             "The reference-clock source (returnIntSource=True: as its int value)."},
            {"setRefSource",
             "Set the reference-clock source (a UD_REF member or its value), ext_ref_freq in kHz "
             "for an external one; timeout (s) bounds the wait for lock."},
            {"getOutputReference", "The reference-clock output setting."},
            {"setOutputReference",
             "Switch the reference-clock output on or off, at ref_freq (kHz)."},
            {"getUDState",
             "The converter state: the item asked (default all), as names or ints with "
             "returnIntState=True."},
            {"getFullRefSourceStatus", "The status of every reference-clock source."},
        });
        return t;
    }();
    // Callers share this one object and must not expect a private copy.
    return table;
}

}  // namespace qrn::devices
