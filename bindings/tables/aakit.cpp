// The table module's enumerations, the antenna-kit and delta-frequency managers, the test
// callbacks and the kit-file generator of the simulator.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cstdio>

#include "bindings.h"
#include "convert.h"
#include "core/errors.h"
#include "ints.h"
#include "pyhelpers.h"
#include "sim/data/kit_gen.h"
#include "tables/aakit_table.h"
#include "tables/delta_freq.h"
#include "tables/table_enums.h"

namespace qrnpy {

namespace {

using qrn::Value;
using qrn::tables::AAKitTableManager;
using qrn::tables::Reply;
using qrn::tables::UDDeltaFreqTableManager;

// A callback of the web back end; its answer goes back to the caller as the very object.
class PyHostCallable : public qrn::tables::HostCallable {
  public:
    // Holds its own reference, so the callable outlives the Python call that passed it in for as
    // long as the manager keeps this object.
    explicit PyHostCallable(py::object fn) : fn_(std::move(fn)) {}
    Reply callKw(const qrn::Dict& kwargs) override {
        return hostCall([&] {
            py::dict kw;
            // The keys become the keyword names of the Python call, so they have to be strings;
            // otherwise Python rejects the ** expansion.
            for (const auto& [k, v] : kwargs) kw[toPy(k)] = toPy(v);
            return replyOf(fn_(**kw));
        });
    }
    Reply callPos(const qrn::List& args) override {
        return hostCall([&] {
            // The tuple is created at its final size and each slot filled once, so the positions
            // match those in args.
            py::tuple t(args.size());
            for (std::size_t i = 0; i < args.size(); ++i) t[i] = toPy(args[i]);
            return replyOf(fn_(*t));
        });
    }

  private:
    // Produces both halves of a Reply: the record that the C++ side evaluates and a reference to
    // the Python object that toPyReply later unwraps. An answer that is not a RetType, None
    // included, raises the AttributeError that Python would give for reading RetCode on it.
    static Reply replyOf(py::object ret) {
        if (!py::isinstance<qrn::RetType>(ret))
            throw qrn::Error(qrn::Error::Kind::AttributeError,
                             "'" + typeNameOf(ret) + "' object has no attribute 'RetCode'");
        return Reply{resolvedRecord(ret),
                     Value(qrn::ObjectPtr(std::make_shared<PyObjectRef>(ret)))};
    }
    py::object fn_;
};

// None becomes a null pointer, which is how a manager is told that there is no callback. No test
// for callability is made here, so a wrong object fails at the first call.
qrn::tables::HostCallablePtr callbackOf(const py::object& fn) {
    if (fn.is_none()) return nullptr;
    return std::make_shared<PyHostCallable>(fn);
}

// Prefers the callback's own object, so the caller gets the identical instance with its subclass
// and extra attributes. Without one, or when the held object is not a Python reference, the C++
// record is converted.
py::object toPyReply(const Reply& r) {
    if (r.host.isObject())
        if (auto ref = r.host.objectAs<PyObjectRef>()) return ref->object();
    return py::cast(r.ret);
}

// The self-test's host: the calibration manager of the table module and standard output.
class PySelfTestHost : public qrn::tables::SelfTestHost {
  public:
    void applyLoggingConfig() override {
        // The name is relative, so the file is looked for in the current working directory.
        hostCall([&] {
            // Applied when present: a missing file only means the default logging.
            if (py::module_::import("os").attr("path").attr("exists")("logging.conf").cast<bool>())
                py::module_::import("logging.config").attr("fileConfig")("logging.conf");
        });
    }
    void createCalibration(const std::string& sn, const Value& freq) override {
        hostCall([&] {
            // Goes through the Python import system on purpose of reaching the public names: the
            // class and fake_rf_layout are fetched as attributes of the module, and the function
            // is passed uncalled.
            py::object mod = py::module_::import(qrn::tables::kTableModule);
            // The instance is kept in cali_, which call uses; createCalibration therefore has to
            // run before the first call.
            cali_ = mod.attr("CalibrationTableManager")(sn, toPy(freq), mod.attr("fake_rf_layout"),
                                                        py::arg("is_web_mode") = true);
        });
    }
    Value call(const std::string& method, const qrn::List& args) override {
        return hostCall([&] {
            py::tuple t(args.size());
            for (std::size_t i = 0; i < args.size(); ++i) t[i] = toPy(args[i]);
            // The method is found by name at run time, so a misspelt one shows up as a Python
            // AttributeError and not at compile time.
            return fromPy(cali_.attr(strOf(method))(*t), true);
        });
    }
    qrn::RetCode codeOf(const Value& result) override {
        // The value is turned back into a Python object and its RetCode attribute read, so a
        // result without that attribute raises.
        return hostCall([&] { return toPy(result).attr("RetCode").cast<qrn::RetCode>(); });
    }
    Value item(const Value& v, int64_t i) override {
        // Plain Python indexing: -1 is the last item of a list, and an index past the end raises
        // IndexError.
        return hostCall([&] { return fromPy(toPy(v)[py::int_(i)], true); });
    }
    void print(const Value& v) override {
        hostCall([&] { py::print(toPy(v)); });
    }

  private:
    py::object cali_;
};

// Accepts any iterable, not just a list, and copies it, so the manager does not see later changes
// to the caller's object. The first element that indexArg refuses ends the conversion.
std::vector<int64_t> intList(py::handle seq, const char* what) {
    std::vector<int64_t> out;
    for (auto e : seq) out.push_back(indexArg(e, what));
    return out;
}

}  // namespace

void bindTables(py::module_& m, py::module_& sim) {
    const char* mod = qrn::tables::kTableModule;
    // The enumerations are registered ahead of the classes, and bindBeamTables relies on them
    // being in the module when it picks its filter default.
    for (const qrn::EnumInfo* info : qrn::tables::tableEnums()) registerEnum(m, info);

    // Shared with the driver that holds it.
    py::class_<AAKitTableManager, std::shared_ptr<AAKitTableManager>>(m, "AAKitTableManager")
        .def(py::init([](py::object devtype, py::object totalCh, py::object numPolar,
                         py::object supportDev, py::object webMode) {
                 // The arguments arrive as plain objects and are converted here, so a wrong type
                 // gives the error of indexArg with the argument's name and not pybind11's
                 // overload message.
                 return std::make_shared<AAKitTableManager>(
                     indexArg(devtype, "devtype"), indexArg(totalCh, "total_ch"),
                     indexArg(numPolar, "num_polar"), intList(supportDev, "support_dev"),
                     truthy(webMode));
             }),
             py::arg("devtype"), py::arg("total_ch"), py::kw_only(), py::arg("num_polar") = 1,
             py::arg("support_dev") = py::list(), py::arg("is_web_mode") = false)
        .def("_getAAKitTablePath", &AAKitTableManager::getAAKitTablePath)
        .def("parse", &AAKitTableManager::parse)
        .def(
            "_selectAAKit",
            [](AAKitTableManager& k, py::object name) { return k.selectAAKit(fromPy(name)); },
            py::arg("kitName"))
        .def(
            "getAAKitList",
            [](AAKitTableManager& k, py::object force, py::object callback) {
                // Methods that take a callback return through toPyReply, since the answer may be
                // the callback's own object; getAAKitInfo takes none and returns its result
                // directly.
                return toPyReply(k.getAAKitList(truthy(force), callbackOf(callback)));
            },
            py::arg("force_refresh") = false, py::arg("callback") = py::none())
        .def(
            "getAAKitInfo",
            [](AAKitTableManager& k, py::object name, py::object local) {
                return k.getAAKitInfo(fromPy(name), truthy(local));
            },
            py::arg("kitName") = py::none(), py::arg("local") = false)
        .def(
            "setAAKitInfo",
            [](AAKitTableManager& k, py::object kitName, py::object spacing, py::object steeringH,
               py::object steeringV, py::object offsetTx, py::object offsetRx, py::object custom,
               py::object callback, py::object devType, py::object newKitName) {
                // The edit travels as one structure with named fields, which keeps ten similar
                // arguments from being mixed up on the way. The values are only converted here;
                // judging them is left to setAAKitInfo.
                qrn::tables::KitEdit e;
                e.kitName = fromPy(kitName);
                e.spacing = fromPy(spacing);
                e.steeringH = fromPy(steeringH);
                e.steeringV = fromPy(steeringV);
                e.offsetTx = fromPy(offsetTx);
                e.offsetRx = fromPy(offsetRx);
                e.custom = fromPy(custom);
                e.callback = callbackOf(callback);
                e.devType = fromPy(devType);
                e.newKitName = fromPy(newKitName);
                return toPyReply(k.setAAKitInfo(e));
            },
            py::arg("kitName"), py::arg("spacing"), py::arg("steeringH"), py::arg("steeringV"),
            py::arg("offsetTx"), py::arg("offsetRx"), py::arg("custom") = 1,
            py::arg("callback") = py::none(), py::arg("dev_type") = py::none(),
            py::arg("newKitName") = py::none())
        .def(
            "deleteAAKitInfo",
            [](AAKitTableManager& k, py::object name, py::object callback, py::object check) {
                return toPyReply(
                    k.deleteAAKitInfo(fromPy(name), callbackOf(callback), truthy(check)));
            },
            py::arg("kitName"), py::arg("callback") = py::none(), py::arg("check") = true)
        .def(
            "saveAAKitFile",
            [](AAKitTableManager& k, py::object name, py::object callback, py::object check,
               py::object context) {
                return toPyReply(k.saveAAKitFile(fromPy(name), callbackOf(callback), truthy(check),
                                                 fromPy(context)));
            },
            py::arg("kitName") = py::none(), py::arg("callback") = py::none(),
            py::arg("check") = true, py::arg("context") = py::none())
        .def("computeAAKitFullName", &AAKitTableManager::computeAAKitFullName, py::arg("kitName"))
        .def_static(
            "_AAKitTableManager__checkAAKitTimeFormat",
            [](py::object s) {
                // The type test comes first and short-circuits: None or a number gives False,
                // where the string cast alone would raise. The bound name is the one Python's name
                // mangling makes of a private method of the class.
                return PyUnicode_Check(s.ptr()) &&
                       AAKitTableManager::checkAAKitTimeFormat(s.cast<std::string>());
            },
            py::arg("time_str"))
        .def_property_readonly(
            "_AAKitTable",
            [](const AAKitTableManager& k) { return readOnlyCopy(Value(k.table())); })
        .def_property(
            "_aakit_name", [](const AAKitTableManager& k) { return toPy(k.selectedName()); },
            [](AAKitTableManager& k, py::object v) { k.setSelectedName(fromPy(v)); })
        .def_property_readonly("_num_polarization", &AAKitTableManager::numPolarization)
        .attr("__module__") = mod;

    py::class_<UDDeltaFreqTableManager, std::shared_ptr<UDDeltaFreqTableManager>>(
        m, "UDDeltaFreqTableManager")
        .def(py::init<std::string>(), py::arg("sn"))
        .def("parse", &UDDeltaFreqTableManager::parse)
        .def("getUDDeltaFreq", &UDDeltaFreqTableManager::getUDDeltaFreq)
        .attr("__module__") = mod;

    // Takes no arguments and returns the layout, so it can itself be given as rf_layout: layoutOf
    // calls a callable to get the three counts.
    m.def("fake_rf_layout", [] { return toPy(qrn::tables::fakeRfLayout()); });
    m.def("fake_check", [](py::object a, py::object b, py::object c, py::object d) {
        return qrn::tables::fakeCheck(fromPy(a, true), fromPy(b, true), fromPy(c, true),
                                      fromPy(d, true));
    });
    m.def("fake_ic_check", [](py::object a, py::object b, py::object c) {
        return qrn::tables::fakeIcCheck(fromPy(a, true), fromPy(b, true), fromPy(c, true));
    });
    // Functions defined with m.def report the extension as their module; this makes them name the
    // table module, as the classes above do.
    for (const char* name : {"fake_rf_layout", "fake_check", "fake_ic_check"})
        m.attr(name).attr("__module__") = mod;

    // Runs the self-test, flushes standard output and ends the process with its status.
    m.def("_table_selftest", [] {
        PySelfTestHost host;
        // The host imports and calls back into Python, so this has to run while the interpreter is
        // fully alive.
        int status = qrn::tables::runSelfTest(host);
        // Python's sys.stdout and the C streams have separate buffers. Both are flushed, because
        // _exit skips interpreter shutdown, atexit handlers and static destructors, and text still
        // buffered would be lost.
        py::module_::import("sys").attr("stdout").attr("flush")();
        std::fflush(nullptr);
        ::_exit(status);
    });

    // Kit files for the simulated beamformers.
    sim.def(
        "write_kit_file",
        [](const std::string& dir, const std::string& name, int64_t devType, int64_t type,
           std::vector<double> spacing, std::vector<double> steeringH,
           std::vector<double> steeringV, std::vector<int64_t> offsetTx,
           std::vector<int64_t> offsetRx) {
            // Positional initialisation in the field order of KitSpec. The device type precedes
            // the kit type and both are integers, so swapping them would compile and write a
            // different file.
            qrn::sim::KitSpec k{name,      devType,   type,     spacing,
                                steeringH, steeringV, offsetTx, offsetRx};
            return qrn::sim::writeKitFile(dir, k).string();
        },
        py::arg("dir"), py::arg("name"), py::arg("dev_type"), py::arg("type"), py::arg("spacing"),
        py::arg("steering_h"), py::arg("steering_v"), py::arg("offset_tx"), py::arg("offset_rx"),
        "Writes AAKIT_<name>.csv into dir; returns its path.");
    sim.def(
        "generate_kit_files",
        [](const std::string& dir, int64_t devType, int64_t totalCh) {
            std::vector<std::string> out;
            // The paths are copied out as text in the order the generator returns them.
            for (const auto& p : qrn::sim::generateKitFiles(dir, devType, totalCh))
                out.push_back(p.string());
            return out;
        },
        py::arg("dir"), py::arg("dev_type"), py::arg("total_ch"),
        "Writes the default kits of a simulated beamformer into dir; returns their paths.");
}

}  // namespace qrnpy
