// qrncore.vkldev.RIS_pattern_synth: the surface pattern synthesis and its helpers, as
// module functions of `_native._ris_synth`. The synthesis runs in the core without the
// GIL; `rotate_pattern_90` and `clip` work on the caller's objects as they are.
#include <algorithm>
#include <string>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/method_table.h"
#include "devices/surface/synth.h"
#include "ints.h"

namespace qrnpy {

namespace {

namespace synth = qrn::devices::surface;
using qrn::devices::Args;
using qrn::devices::Kwargs;
using qrn::devices::Method;

// Python-style binding of positional and keyword arguments to `sig`'s parameters.
Args bindCall(const Method& sig, const py::args& args, const py::kwargs& kwargs) {
    Args positional;
    for (py::handle a : args) positional.push_back(fromPy(a));
    Kwargs keywords;
    for (auto [k, v] : kwargs) keywords.emplace_back(py::str(k).cast<std::string>(), fromPy(v));
    if (positional.size() > sig.params.size()) {
        std::size_t required = 0;
        for (const auto& p : sig.params) required += p.def ? 0 : 1;
        qrn::devices::pytext::functionTooManyPositional(sig.name, required, sig.params.size(),
                                                        positional.size());
    }
    return bindArguments(sig, positional, keywords);
}

bool truth(const qrn::Value& v) {
    return qrn::py::truthy(v);
}

// The core's patterns as nested lists of the interpreter's own 0 and 1.
py::list toPyPatterns(const synth::SynthPatterns& p) {
    py::int_ zero(0), one(1);
    // One reference count update per value instead of one per element: thousands of
    // increments of the same two counters are a chain of dependent writes. Taken before
    // the lists hold them, so a failure part way only leaks counts of the two small ints.
    const auto ones = static_cast<Py_ssize_t>(std::count(p.states.begin(), p.states.end(), 1));
    const auto total = static_cast<Py_ssize_t>(p.states.size());
    Py_SET_REFCNT(one.ptr(), Py_REFCNT(one.ptr()) + ones);
    Py_SET_REFCNT(zero.ptr(), Py_REFCNT(zero.ptr()) + (total - ones));
    // Indexed by the state: a branch on it would be mispredicted half the time.
    PyObject* const values[2] = {zero.ptr(), one.ptr()};
    py::list out(static_cast<std::size_t>(p.modules));
    const uint8_t* s = p.states.data();
    for (int64_t k = 0; k < p.modules; ++k) {
        py::list module(static_cast<std::size_t>(p.rows));
        for (int64_t r = 0; r < p.rows; ++r) {
            PyObject* row = PyList_New(static_cast<Py_ssize_t>(p.cols));
            if (!row) throw py::error_already_set();
            for (int64_t c = 0; c < p.cols; ++c)
                PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c), values[*s++]);
            PyList_SET_ITEM(module.ptr(), static_cast<Py_ssize_t>(r), row);
        }
        out[static_cast<std::size_t>(k)] = std::move(module);
    }
    return out;
}

synth::SynthPatterns run(const qrn::Value& cfg, bool usingArray, bool plot) {
    synth::requireFacilities(usingArray, plot);
    GilRelease release;
    return synth::synthesize(cfg, usingArray ? synth::SynthPath::Array : synth::SynthPath::Plain);
}

// An entry with the array path fixed: (ptn_config, save=False, plot=False).
py::list fixedPathCall(const Method& sig, bool usingArray, const py::args& args,
                       const py::kwargs& kwargs) {
    Args a = bindCall(sig, args, kwargs);
    return toPyPatterns(run(a[0], usingArray, truth(a[2])));
}

// `pattern` rows as object lists; any sequence serves as a row.
std::vector<std::vector<py::object>> rowsOf(py::handle pattern) {
    std::vector<std::vector<py::object>> rows;
    for (py::handle r : pattern) {
        const Py_ssize_t len = PyObject_Length(r.ptr());
        if (len < 0) throw py::error_already_set();
        std::vector<py::object> row;
        row.reserve(static_cast<std::size_t>(len));
        for (Py_ssize_t i = 0; i < len; ++i) {
            PyObject* v = PySequence_GetItem(r.ptr(), i);
            if (!v) throw py::error_already_set();
            row.push_back(py::reinterpret_steal<py::object>(v));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

py::object rotate(py::object pattern, py::object n) {
    if (!PyList_Check(pattern.ptr()))
        throw py::type_error("pattern must be a list of rows, not " +
                             py::type::handle_of(pattern).attr("__name__").cast<std::string>());
    if (!PyLong_Check(n.ptr()))
        throw py::type_error("'" + py::type::handle_of(n).attr("__name__").cast<std::string>() +
                             "' object cannot be interpreted as an integer");
    if (PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LE) == 1) return pattern;
    // Four turns give the same values again; Python's own % keeps big counts exact.
    const int64_t turns = 1 + int64Of((n - py::int_(1)).attr("__mod__")(4), "n");
    py::list out;
    for (auto& row : synth::rotateRows90(rowsOf(pattern), turns)) {
        py::list r(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) r[i] = std::move(row[i]);
        out.append(std::move(r));
    }
    return out;
}

bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

void bindSurfaceSynth(py::module_& m, py::module_&) {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const synth::FacilityMissing& e) {
            setErrorText(PyExc_ImportError, qrn::messageOf(e));
        }
    });
    // Plotting is only ever loaded, never used: the host's module or its ImportError.
    synth::setPlotLoader([] { underGil([] { py::module_::import("matplotlib.pyplot"); }); });

    py::module_ s = m.def_submodule("_ris_synth", "Surface pattern synthesis");
    s.attr("light_speed") = synth::kLightSpeed;
    s.def(
        "calc",
        [](py::args args, py::kwargs kwargs) {
            static const Method sig{"calc", {"ptn_config", "using_numpy", "save", "plot"}};
            Args a = bindCall(sig, args, kwargs);
            return toPyPatterns(run(a[0], truth(a[1]), truth(a[3])));
        },
        "calc(ptn_config, using_numpy, save, plot): one list of element rows per module.");
    s.def(
        "calc_numpy",
        [](py::args args, py::kwargs kwargs) {
            static const Method sig{"calc_numpy", {"ptn_config", {"save", false}, {"plot", false}}};
            return fixedPathCall(sig, true, args, kwargs);
        },
        "calc(ptn_config, True, save, plot)");
    s.def(
        "calc_math",
        [](py::args args, py::kwargs kwargs) {
            static const Method sig{"calc_math", {"ptn_config", {"save", false}, {"plot", false}}};
            return fixedPathCall(sig, false, args, kwargs);
        },
        "calc(ptn_config, False, save, plot)");
    s.def("rotate_pattern_90", &rotate, py::arg("pattern"), py::arg("n") = 1,
          "The pattern turned counter-clockwise n quarter turns (n <= 0: the pattern itself).");
    s.def(
        "clip",
        [](py::object n, py::object minn, py::object maxn) {
            py::object v = compare(n, maxn, Py_LT) ? n : maxn;
            return compare(minn, v, Py_GT) ? minn : v;
        },
        py::arg("n"), py::arg("minn"), py::arg("maxn"),
        "n bounded by maxn, then by minn (both inclusive; the lower bound wins).");
    s.def(
        "get_wave_len", [](py::object freq) { return synth::getWaveLen(fromPy(freq)); },
        py::arg("freq_hz"), "Wavelength in metres of a frequency in Hz.");
    s.def(
        "_states",
        [](py::object cfg, bool usingArray) {
            synth::SynthPatterns p = run(fromPy(cfg), usingArray, false);
            return py::bytes(reinterpret_cast<const char*>(p.states.data()), p.states.size());
        },
        py::arg("ptn_config"), py::arg("using_numpy"),
        "The states alone as bytes, without building lists (benchmarks).");
    s.def("_set_array_facility", &synth::setArrayFacilityAvailable, py::arg("available"),
          "Test seam: False makes the array path report its facility missing.");
    s.def("_array_facility_available", &synth::arrayFacilityAvailable);
}

}  // namespace qrnpy
