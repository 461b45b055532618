// BeamPatternTableManager: argument conversion, the driver's check callables and the web
// back end's callbacks.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "convert.h"
#include "core/errors.h"
#include "ints.h"
#include "pyhelpers.h"
#include "tables/beam_table.h"

namespace qrnpy {

namespace {

using qrn::Value;
using qrn::tables::BeamOutcome;
using qrn::tables::BeamPatternTableManager;

// Takes the record out of a check's answer. Unlike the web callback, a check has to return a
// RetType; None or a bare bool raises the AttributeError that reading RetCode would raise in
// Python.
qrn::RetType recordOf(const py::object& r) {
    if (!py::isinstance<qrn::RetType>(r))
        throw qrn::Error(qrn::Error::Kind::AttributeError,
                         "'" + typeNameOf(r) + "' object has no attribute 'RetCode'");
    return resolvedRecord(r);
}

// The two checks of the driver, given as Python callables.
class PyBeamChecks : public qrn::tables::BeamChecks {
  public:
    // Keeps both callables alive for as long as the manager holds this object.
    PyBeamChecks(py::object beam, py::object ic) : beam_(std::move(beam)), ic_(std::move(ic)) {}
    ~PyBeamChecks() override {
        // The last owner may let go at a time when touching Python reference counts needs care, so
        // both references are given to releaseSafely and not left to the plain member destructors.
        releaseSafely(beam_);
        releaseSafely(ic_);
    }
    qrn::RetType checkBeam(const Value& mode, const Value& gainDb, const Value& theta,
                           const Value& phi, const Value& polar) override {
        return hostCall([&] {
            // The five values are passed by position, so the order is part of the contract with
            // the Python check: mode, gain, theta, phi, polarization.
            return recordOf(beam_(toPy(mode), toPy(gainDb), toPy(theta), toPy(phi), toPy(polar)));
        });
    }
    qrn::RetType checkIcChannelGain(const Value& mode, int64_t boardIdx, const qrn::List& gain,
                                    const Value& userComGain) override {
        return hostCall([&] {
            // The board index is a plain integer and goes over as int, while the gain list is
            // wrapped in a Value first because toPy is applied to Values here.
            return recordOf(ic_(toPy(mode), boardIdx, toPy(Value(gain)), toPy(userComGain)));
        });
    }

  private:
    py::object beam_, ic_;
};

// The web back end's callback; whatever it returns goes back as the very object.
class PyBeamCallback : public qrn::tables::BeamTableCallback {
  public:
    explicit PyBeamCallback(py::object fn) : fn_(std::move(fn)) {}
    qrn::tables::HostResult call(const qrn::Dict& kwargs) override {
        return hostCall([&] {
            py::dict kw;
            for (const auto& [k, v] : kwargs) kw[toPy(k)] = toPy(v);
            py::object r = fn_(**kw);
            // The object is stored whatever its type and the record is filled in only for a
            // RetType. So a callback that returns None is no error at this point, in contrast to
            // the kit manager's callbacks.
            qrn::tables::HostResult h;
            h.object = Value(qrn::ObjectPtr(std::make_shared<PyObjectRef>(r)));
            if (py::isinstance<qrn::RetType>(r)) h.record = resolvedRecord(r);
            return h;
        });
    }

  private:
    py::object fn_;
};

// The callback's object takes precedence when there is one, and is handed back in place of the
// manager's own record.
py::object toPyOutcome(const BeamOutcome& o) {
    if (o.host) return toPy(*o.host);
    return py::cast(o.ret);
}

// Enumeration arguments: members of classes made in Python pass as their values.
Value enumArg(py::handle h) {
    Value v = fromPy(h);
    // The Enum class is fetched once and kept on the heap for the life of the process. A static
    // py::object would drop its reference in a static destructor, after the interpreter may be
    // gone.
    static auto* enumBase = new py::object(py::module_::import("enum").attr("Enum"));
    // Only a value that fromPy left as an opaque object is examined, so ints, strings and
    // enumerations it already understands skip the test. For a Python class with A = 2, the member
    // A is then converted as 2; an opaque object that is no Enum passes through unchanged.
    if (v.isObject() && PyObject_IsInstance(h.ptr(), enumBase->ptr()) == 1)
        return fromPy(h.attr("value"));
    return v;
}

int64_t intArg(py::handle h, const char* what) {
    // Stricter than indexArg in name and effect: a float such as 4.0 is refused, and so is an
    // object that merely offers __index__. A bool passes, being a subclass of int.
    if (!PyLong_Check(h.ptr()))
        throw py::type_error(std::string(what) + " must be int, not " + typeNameOf(h));
    return int64Of(h, what);
}

// Expects an indexable sequence with the beam check at 0 and the channel gain check at 1. None
// means that the manager runs without checks, one entry raises IndexError, and entries after the
// second are ignored.
std::shared_ptr<qrn::tables::BeamChecks> checksOf(const py::object& funcs) {
    if (funcs.is_none()) return nullptr;
    if (py::len(funcs) < 2) throw py::index_error("list index out of range");
    return std::make_shared<PyBeamChecks>(funcs[py::int_(0)], funcs[py::int_(1)]);
}

// Reproduces the Python statement that unpacks a layout into three names, including its error
// texts. The argument may be the three counts themselves or a callable that returns them.
qrn::tables::RfLayout layoutOf(const py::object& rfLayout) {
    py::object layout = PyCallable_Check(rfLayout.ptr()) ? rfLayout() : rfLayout;
    if (!py::isinstance<py::iterable>(layout))
        throw py::type_error("cannot unpack non-iterable " + typeNameOf(layout) + " object");
    std::vector<py::object> values;
    for (auto v : layout) {
        values.push_back(py::reinterpret_borrow<py::object>(v));
        // Stops at the fourth value, so an endless iterator cannot keep the loop going.
        if (values.size() > 3) throw py::value_error("too many values to unpack (expected 3)");
    }
    // A pair such as (4, 8) ends here with "expected 3, got 2". From this point on there are
    // exactly three values.
    if (values.size() < 3)
        throw py::value_error("not enough values to unpack (expected 3, got " +
                              std::to_string(values.size()) + ")");
    // The order is boards, ICs per board, channels per IC; (2, 4, 16) means two boards with four
    // ICs of sixteen channels each.
    return {intArg(values[0], "boards"), intArg(values[1], "ICs per board"),
            intArg(values[2], "channels per IC")};
}

// Runs f with a callback pointer, or with null when Python gave None. The callback object lives on
// this stack frame, so the pointer is valid only until f returns and must not be stored. Both
// calls to f have to return the same type, or the deduced return type does not compile.
template <class F>
auto withCallback(const py::object& callback, F&& f) {
    if (callback.is_none()) return f(nullptr);
    PyBeamCallback cb(callback);
    return f(&cb);
}

}  // namespace

// After the table module's enumerations (order 500).
void bindBeamTables(py::module_& m, py::module_&) {
    // The filter default is the table module's member when its class is there.
    py::object allFilter = py::int_(3);
    if (py::hasattr(m, "BTModeFilter")) allFilter = m.attr("BTModeFilter").attr("ALL");

    // Shared: a driver's own manager is handed to Python as this class.
    py::class_<BeamPatternTableManager, std::shared_ptr<BeamPatternTableManager>> cls(
        m, "BeamPatternTableManager");
    cls.def(py::init([](py::object sn, py::object devtype, py::object numBeam, py::object rfLayout,
                        py::object checkFuncs, py::object webMode) {
                // The arguments are checked in a fixed order: sn, num_beam, web mode, checks,
                // layout. A callable rf_layout therefore runs only after the ones before it were
                // accepted.
                if (!PyUnicode_Check(sn.ptr()))
                    throw py::type_error("sn must be str, not " + typeNameOf(sn));
                int64_t beams = intArg(numBeam, "num_beam");
                bool web = truthy(webMode);
                auto checks = checksOf(checkFuncs);
                qrn::tables::RfLayout layout = layoutOf(rfLayout);
                // The checks are moved into the manager, which then shares ownership of the Python
                // callables with no one in this function.
                return std::make_shared<BeamPatternTableManager>(
                    sn.cast<std::string>(), fromPy(devtype), beams, layout, std::move(checks), web);
            }),
            py::arg("sn"), py::arg("devtype"), py::arg("num_beam"), py::arg("rf_layout"),
            py::arg("check_funcs"), py::arg("is_web_mode") = false)
        .def(
            "_updateFreq",
            [](BeamPatternTableManager& s, py::handle freq, py::handle dr, py::handle comDr,
               py::handle eleDr) {
                s.updateFreq(fromPy(freq), fromPy(dr), fromPy(comDr), fromPy(eleDr));
            },
            py::arg("freq"), py::arg("DR"), py::arg("comDR"), py::arg("eleDR"))
        .def(
            "_updateAAKit",
            [](BeamPatternTableManager& s, py::handle kitName) { s.updateAAKit(fromPy(kitName)); },
            py::arg("kitName"))
        .def(
            "_load",
            [](BeamPatternTableManager& s, py::handle freq, py::handle aakit, py::object callback) {
                return withCallback(callback, [&](qrn::tables::BeamTableCallback* cb) {
                    // The outcome becomes a Python object inside the lambda, while the callback
                    // still exists.
                    return toPyOutcome(s.load(fromPy(freq), fromPy(aakit), cb));
                });
            },
            py::arg("freq"), py::arg("aakit") = "", py::arg("callback") = py::none())
        .def(
            "_saveToBeamTableFile",
            [](BeamPatternTableManager& s, py::object callback, py::object newTable) {
                // An empty optional says that no table was given, which is different from a table
                // whose value is None. A given table is converted with the same flag as the batch
                // map below, which keeps it by reference.
                std::optional<Value> table;
                if (!newTable.is_none()) table = fromPy(newTable, true);
                return withCallback(callback, [&](qrn::tables::BeamTableCallback* cb) {
                    return toPyOutcome(s.saveToBeamTableFile(cb, table));
                });
            },
            py::arg("callback") = py::none(), py::arg("new_table") = py::none())
        .def("getBeamIdStorage", &BeamPatternTableManager::getBeamIdStorage)
        .def(
            "getBeamPattern",
            [](BeamPatternTableManager& s, py::handle mode, py::handle beamId) {
                return s.getBeamPattern(enumArg(mode), fromPy(beamId));
            },
            py::arg("mode"), py::arg("beamId"))
        .def(
            "setBeamPattern",
            [](BeamPatternTableManager& s, py::handle mode, py::handle beamId, py::handle beamType,
               py::handle config, py::handle description, py::handle save) {
                // The types are tested before anything is passed on, so a wrong config or
                // description raises TypeError without touching the table.
                if (!config.is_none() && !PyDict_Check(config.ptr()))
                    throw py::type_error("config must be dict or None, not " + typeNameOf(config));
                if (!description.is_none() && !PyUnicode_Check(description.ptr()))
                    throw py::type_error("description must be str or None, not " +
                                         typeNameOf(description));
                return s.setBeamPattern(enumArg(mode), fromPy(beamId), enumArg(beamType),
                                        fromPy(config), fromPy(description), truthy(save));
            },
            py::arg("mode"), py::arg("beamId"), py::arg("beamType"), py::arg("config") = py::none(),
            py::arg("description") = py::none(), py::arg("save") = true)
        .def(
            "_getBatchBeamPattern",
            [](BeamPatternTableManager& s, py::handle modeFilter, py::object callback) {
                return withCallback(callback, [&](qrn::tables::BeamTableCallback* cb) {
                    // The filter goes through enumArg, so the int fallback, the module's own
                    // member and a member of a Python-made Enum are all accepted.
                    return toPyOutcome(s.getBatchBeamPattern(enumArg(modeFilter), cb));
                });
            },
            py::arg("mode_filter") = allFilter, py::arg("callback") = py::none())
        .def(
            "_setBatchBeamPattern",
            [](BeamPatternTableManager& s, py::handle batch, py::handle option,
               py::object callback) {
                // A mapping that is not a dict or a subclass of it is refused, since the caller's
                // map itself is what a GET returns.
                if (!PyDict_Check(batch.ptr()))
                    throw py::type_error("batch_config must be dict, not " + typeNameOf(batch));
                return withCallback(callback, [&](qrn::tables::BeamTableCallback* cb) {
                    // Kept by reference: GET hands the caller's own map back.
                    return toPyOutcome(
                        s.setBatchBeamPattern(fromPy(batch, true), enumArg(option), cb));
                });
            },
            py::arg("batch_config"), py::arg("option"), py::arg("callback"))
        .def_property(
            "_BeamTable", [](const BeamPatternTableManager& s) { return readOnlyCopy(s.table()); },
            [](BeamPatternTableManager& s, py::handle t) { s.setTable(fromPy(t)); });

    // Read-only views of the private state, for tests and diagnostics.
    auto ro = [&](const char* name, auto get) {
        // Adds the prefix that Python's name mangling gives a private attribute: "sn" becomes
        // _BeamPatternTableManager__sn, so code that read the private name of a Python class finds
        // it here.
        cls.def_property_readonly((std::string("_BeamPatternTableManager__") + name).c_str(), get);
    };
    // In web mode these attributes are meant to look absent. Raising AttributeError with Python's
    // usual text makes hasattr return False and getattr with a default work. Otherwise the path is
    // returned as a pathlib.Path.
    auto localOnly = [](const BeamPatternTableManager& s, const std::filesystem::path& p,
                        const char* name) -> py::object {
        if (s.webMode())
            throw py::attribute_error(
                "'BeamPatternTableManager' object has no attribute '_BeamPatternTableManager__" +
                std::string(name) + "'");
        return py::module_::import("pathlib").attr("Path")(p.string());
    };
    // The helper is captured by value, because the getters run long after this function and its
    // locals are gone.
    ro("defaultDir", [localOnly](const BeamPatternTableManager& s) {
        return localOnly(s, s.defaultDir(), "defaultDir");
    });
    ro("path", [localOnly](const BeamPatternTableManager& s) -> py::object {
        // pathlib turns an empty string into Path("."), which would look like the current
        // directory, so an unset path is returned as an empty str. In web mode the test is passed
        // over and localOnly raises.
        if (s.path().empty() && !s.webMode()) return py::str("");
        return localOnly(s, s.path(), "path");
    });
    ro("web_mode", [](const BeamPatternTableManager& s) { return s.webMode(); });
    ro("sn", [](const BeamPatternTableManager& s) { return s.sn(); });
    // Values that may hold lists or dicts go out as copies; the plain numbers, the flag and the
    // serial below and above need no such step.
    ro("devtype", [](const BeamPatternTableManager& s) { return readOnlyCopy(s.devtype()); });
    ro("num_beam", [](const BeamPatternTableManager& s) { return s.numBeam(); });
    ro("freq", [](const BeamPatternTableManager& s) { return readOnlyCopy(s.freq()); });
    ro("aakit", [](const BeamPatternTableManager& s) { return readOnlyCopy(s.aakit()); });
    ro("DR", [](const BeamPatternTableManager& s) { return readOnlyCopy(s.dr()); });
    ro("COMDR", [](const BeamPatternTableManager& s) { return readOnlyCopy(s.comDr()); });
    ro("ELEDR", [](const BeamPatternTableManager& s) { return readOnlyCopy(s.eleDr()); });
    ro("num_board", [](const BeamPatternTableManager& s) { return s.layout().boards; });
    ro("num_ic_per_board", [](const BeamPatternTableManager& s) { return s.layout().icsPerBoard; });
    ro("num_channel_per_ic",
       [](const BeamPatternTableManager& s) { return s.layout().channelsPerIc; });
    ro("totalCH", [](const BeamPatternTableManager& s) { return s.totalChannels(); });

    // Makes the class report the table module as its home, which is the name shown in its repr and
    // looked up when pickling refers to it.
    cls.attr("__module__") = qrn::tables::kTableModule;
}

}  // namespace qrnpy
