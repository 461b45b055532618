// qrncore.vkldev.DevPowerProbe: the power detector class PD. Its readings and `_reboot` are
// reached by name through Device.__getattr__; this unit binds the class, its construction
// by exactly four positional values, the dict-only calibration entry and its state.
#include "bindings.h"
#include "core/log.h"
#include "devices/base.h"
#include "devices/powerdetector/power_detector.h"
#include "devices/powerdetector/register.h"

namespace qrnpy {

namespace {

using qrn::devices::PowerDetector;
using PyPowerDetector = PyDeviceT<PowerDetector>;

}  // namespace

// Device calls bound here share one order: read the Python arguments, take the log level snapshot,
// release the GIL, ask for a refusal, then hold the device. Keep it when adding a method.
void bindPowerDetector(py::module_& m, py::module_&) {
    qrn::devices::registerPowerDetectorFamily();
    py::class_<PowerDetector, qrn::devices::Device, PyPowerDetector, std::shared_ptr<PowerDetector>>
        cls(m, "PD", py::dynamic_attr(),
            "Power detector on a serial port: power (dBm) and voltage (mV) per frequency (GHz) "
            "and its calibration, restored after a lost link.");
    cls.def(py::init([](py::args args, py::kwargs kwargs) {
        // Keywords are refused before the count is checked, so `PD("a", devtype=1)` reports
        // 'devtype' and not the missing values.
        for (auto item : kwargs)
            throw qrn::Error(qrn::Error::Kind::TypeError,
                             "PD.__init__() got an unexpected keyword argument '" +
                                 py::str(item.first).cast<std::string>() + "'");
        if (py::len(args) != 4)
            throw py::value_error(
                "PD init requires 4 parameters: sn, address, devtype, connection");
        // Converted in its own statement because C++ leaves the evaluation order of call arguments
        // open; a bad devtype is thus reported ahead of a bad sn.
        int64_t type = constructorType(args[2]);
        return std::make_shared<PyPowerDetector>(requireText(args[0], "sn"),
                                                 requireText(args[1], "address"), type,
                                                 connectionOf(args[3]));
    }));
    // The host's own dict only: a derived mapping could reorder or hide records.
    cls.def(
        "setCaliConfig",
        [](PowerDetector& d, py::object config) {
            if (!PyDict_CheckExact(config.ptr()))
                throw py::type_error("setCaliConfig() argument 'config' must be dict, not " +
                                     typeNameOf(config));
            // The dict is read while the GIL is still held; past the release only the converted
            // `v` may be touched.
            qrn::Value v = fromPy(config);
            qrn::LogLevelSnapshot levels;
            GilRelease release;
            if (auto refused = d.refusedInsideExchange()) return *refused;
            // Declared after `release`, so it is destroyed first: the hold ends before the GIL
            // scope does.
            auto held = d.holdDevice();
            return d.setCaliConfig(v);
        },
        py::arg("config"));
    cls.def(
        "_instanceInit",
        [](PowerDetector& d, py::object custom) {
            // Runs the object's own truth test, which needs the GIL and may raise (-1). An empty
            // list gives 0 and a non-empty string 1, so the argument need not be a bool.
            int flag = PyObject_IsTrue(custom.ptr());
            if (flag < 0) throw py::error_already_set();
            qrn::LogLevelSnapshot levels;
            GilRelease release;
            if (auto refused = d.refusedInsideExchange()) return *refused;
            auto held = d.holdDevice();
            return d.instanceInit(flag == 1);
        },
        py::arg("is_custom_calibration") = false);
    // Python code inside a class named PD that writes `self.__cali_cache` has it mangled to this
    // name.
    cls.def_property_readonly(
        "_PD__cali_cache",
        [](const PowerDetector& d) { return readOnlyCopy(qrn::Value(d.caliCache())); },
        "A read-only copy of the calibration records kept for resending.");
    cls.def(devicePickle<PowerDetector>([](qrn::devices::DeviceFields f) {
        return std::make_shared<PyPowerDetector>(std::move(f));
    }));
    // Pickle finds a class by its module and name, so this must be the path where Python code can
    // import PD.
    cls.attr("__module__") = "qrncore.vkldev.DevPowerProbe";
}

}  // namespace qrnpy
