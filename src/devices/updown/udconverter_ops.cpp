// The converter's operations by name, in the order the class defines them. Frequencies
// and sources stay generic values: each accepts several kinds (int or float; a member or
// its value) and the operation checks them.
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/updown/udconverter.h"
#include "devices/updown/udconverter_internal.h"

namespace qrn::devices {

namespace {

Method um(std::string name, std::vector<Param> params,
          std::function<MethodResult(UDConverter&, const Args&)> call) {
    Method m;
    m.name = std::move(name);
    m.params = std::move(params);
    m.call = [call = std::move(call)](Device& d, const Args& a) {
        return call(static_cast<UDConverter&>(d), a);
    };
    return m;
}

}  // namespace

const MethodTable& UDConverter::methodTable() const {
    return udConverterMethodTable();
}

const MethodTable& udConverterMethodTable() {
    static const MethodTable table = [] {
        MethodTable t = deviceMethodTable();
        using U = UDConverter&;
        using A = const Args&;
        const std::optional<Value> req;
        auto flag = [](const Value& v) { return py::truthy(v); };
        t.add(um("_initDevStruct", {}, [](U u, A) {
            u.initDevStruct();
            return Value();
        }));
        t.add(um("_initDevCmd", {}, [](U u, A) {
            u.initDevCmd();
            return Value();
        }));
        t.add(um("getRecommendLO", {{"freq_rf", req}, {"freq_if", req}, {"bandwidth", req}},
                 [](U u, A) { return u.getRecommendLO(); }));
        t.add(um("getInjectionLO", {{"freq_rf", req}, {"freq_if", req}},
                 [](U u, A a) { return u.getInjectionLO(a[0], a[1]); }));
        t.add(um("getUDFreqLimit", {}, [](U u, A) { return u.getUDFreqLimit(); }));
        t.add(um("getUDFreqRange", {}, [](U u, A) { return u.getUDFreqRange(); }));
        t.add(um("getUDFreq", {}, [](U u, A) { return u.getUDFreq(); }));
        t.add(
            um("_sendUDFreqCmd",
               {{"freq_ud", req}, {"freq_rf", req}, {"freq_if", req}, {"forceSend", Value(false)}},
               [flag](U u, A a) { return u.sendUDFreqCmd(a[0], a[1], a[2], flag(a[3])); }));
        t.add(um("setUDFreq",
                 {{"freq_ud", req},
                  {"freq_rf", Value(0)},
                  {"freq_if", Value(0)},
                  {"bandwidth", Value(100000)},
                  {"forceSend", Value(false)}},
                 [flag](U u, A a) { return u.setUDFreq(a[0], a[1], a[2], a[3], flag(a[4])); }));
        t.add(um("getHarmonic", {{"freq_ud", req}, {"freq_if", req}, {"bandwidth", req}},
                 [](U u, A a) { return u.getHarmonic(a[0], a[1], a[2]); }));
        // Class-private: the mangled name, reaching the base's own check only.
        t.add(um("_UDConverter__checkSupportedRef", {{"source_name", req}, {"freq", req}},
                 [](U u, A a) {
                     if (!a[0].isStr()) raise(Error::Kind::KeyError, py::repr(a[0]));
                     return u.checkSupportedRef(a[0].asStr(), a[1]);
                 }));
        t.add(um("_getRefConfigList", {}, [](U u, A) { return u.getRefConfigList(); }));
        t.add(um("getRefFrequencyList", {{"source", req}},
                 [](U u, A a) { return u.getRefFrequencyList(a[0]); }));
        t.add(um("getRefConfig", {{"returnIntSource", Value(false)}},
                 [flag](U u, A a) { return u.getRefConfig(flag(a[0])); }));
        t.add(um("_convertToRefEnum", {{"source", req}, {"ref_freq", Value(0)}},
                 [](U u, A a) { return u.convertToRefEnum(ud::refOf(a[0]), a[1]); }));
        t.add(um("_setRefConfig", {{"source", req}, {"type_idx", req}}, [](U u, A a) {
            if (!(a[1].isInt() || a[1].isBool()))
                raise(Error::Kind::TypeError, "type_idx must be an int, not " + py::typeName(a[1]));
            return u.setRefConfig(ud::refOf(a[0]), a[1].asInt());
        }));
        t.add(um("setRefSource",
                 {{"source", req}, {"ext_ref_freq", Value(0)}, {"timeout", Value(0)}},
                 [](U u, A a) { return u.setRefSource(a[0], a[1], a[2]); }));
        t.add(um("getOutputReference", {}, [](U u, A) { return u.getOutputReference(); }));
        t.add(um("setOutputReference", {{"output", req}, {"ref_freq", Value(0)}},
                 [flag](U u, A a) { return u.setOutputReference(flag(a[0]), a[1]); }));
        t.add(um("_transformFWState", {{"value", req}},
                 [](U, A a) { return UDConverter::transformFWState(a[0]); }));
        t.add(um("_convertUDState", {{"state", req}},
                 [](U u, A a) { return u.convertUDState(a[0]); }));
        t.add(um("getUDState", {{"item", Value(LXMState::ALL)}, {"returnIntState", Value(false)}},
                 [flag](U u, A a) { return u.getUDState(a[0], flag(a[1])); }));
        t.add(um("getFullRefSourceStatus", {}, [](U u, A) { return u.getFullRefSourceStatus(); }));
        return t;
    }();
    return table;
}

}  // namespace qrn::devices
