// Test seam: the core's Python-compatible helpers, so tests can hold them against CPython.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>

#include "bindings.h"
#include "convert.h"
#include "core/pycompat.h"
#include "ints.h"

namespace qrnpy {

// Helpers that take any Python object first turn it into a core Value with fromPy. Those bound by
// address rely on pybind11's own argument conversion, so an argument that does not fit the C++
// parameter is refused before the helper runs.
void bindPyCompat(py::module_& m) {
    namespace cp = qrn::py;
    py::module_ s = m.def_submodule("_pycompat", "Core text and number helpers (tests only)");
    s.def("repr", [](py::handle o) { return cp::repr(fromPy(o)); });
    s.def("str", [](py::handle o) { return cp::str(fromPy(o)); });
    s.def("float_repr", &cp::floatRepr);
    s.def("round_int", &cp::roundInt);
    s.def("round", static_cast<double (*)(double, int)>(&cp::round));
    // floorMod is overloaded, so each cast picks one version. Under separate names, floor_mod(7,
    // 2) reaches the double version even though both arguments are ints.
    s.def("floor_mod_int", static_cast<int64_t (*)(int64_t, int64_t)>(&cp::floorMod));
    s.def("floor_mod", static_cast<double (*)(double, double)>(&cp::floorMod));
    s.def("floor_div_int", &cp::floorDiv);
    s.def("parse_int", &cp::parseInt);
    s.def("parse_float", &cp::parseFloat);
    s.def("truthy", [](py::handle o) { return cp::truthy(fromPy(o)); });
    s.def("percent_format", [](const std::string& fmt, py::tuple args) {
        std::vector<qrn::Value> values;
        for (auto a : args) values.push_back(fromPy(a));
        return cp::percentFormat(fmt, values);
    });
    s.def(
        "json_dumps",
        [](py::handle o, py::object indent, bool ensureAscii, bool allowNan, bool sortKeys) {
            cp::JsonOptions opt;
            // None becomes -1, so it gives the same options as an explicit -1, while 0 stays
            // distinct. The bounds passed are those of int, which keeps the narrowing cast from
            // changing the value.
            opt.indent = indent.is_none()
                             ? -1
                             : static_cast<int>(intWithin(indent, "indent", INT_MIN, INT_MAX));
            opt.ensureAscii = ensureAscii;
            opt.allowNan = allowNan;
            opt.sortKeys = sortKeys;
            return cp::jsonDumps(fromPy(o), opt);
        },
        py::arg("obj"), py::arg("indent") = py::none(), py::arg("ensure_ascii") = true,
        py::arg("allow_nan") = true, py::arg("sort_keys") = false);
    s.def("json_loads", [](const std::string& text) { return toPy(cp::jsonLoads(text)); });
    // No helper runs between the two conversions, so a result that differs from its argument
    // points at fromPy or toPy.
    s.def("roundtrip", [](py::handle o) { return toPy(fromPy(o)); });
}

}  // namespace qrnpy
