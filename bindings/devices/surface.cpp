// qrncore.vkldev.DevSurface: the surface controller RISController and its RD-tool variant
// RISRdtool. Operations are reached by name through Device.__getattr__; this unit binds the
// classes, their construction (which talks to the device), the class-private state the
// pattern operations read, and their state for pickling.
#include "bindings.h"
#include "core/log.h"
#include "devices/base.h"
#include "devices/surface/register.h"
#include "devices/surface/ris_controller.h"
#include "ints.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {

using qrn::devices::RISController;
using qrn::devices::RISRdtool;

// Positional values only, as the service passes them: sn, address, devtype, connection.
template <class Class>
std::shared_ptr<PyDeviceT<Class>> construct(const char* name, py::args args, py::kwargs kwargs) {
    // The first keyword ends the call, whatever the positional count; `name` makes the message fit
    // the class being built.
    for (auto item : kwargs)
        throw qrn::Error(qrn::Error::Kind::TypeError,
                         std::string(name) + "() got an unexpected keyword argument '" +
                             py::str(item.first).cast<std::string>() + "'");
    if (py::len(args) != 4)
        throw py::type_error(std::string(name) +
                             "() takes 4 positional arguments (sn, address, devtype, "
                             "connection) but " +
                             std::to_string(py::len(args)) + " were given");
    // Checked by hand because the string cast further down would also accept bytes. With sn and
    // address tested ahead of devtype, the leftmost bad value is the one reported.
    for (int i : {0, 1})
        if (!PyUnicode_Check(py::object(args[i]).ptr()))
            throw py::type_error(std::string(i == 0 ? "sn" : "address") + " must be str, not " +
                                 typeNameOf(args[i]));
    // Takes an int or any object with `__index__`, such as an IntEnum member; 1.0 and "1" raise
    // TypeError. The result is a new reference, which `reinterpret_steal` takes over without
    // another count.
    PyObject* idx = PyNumber_Index(py::object(args[2]).ptr());
    if (!idx) throw py::error_already_set();
    int64_t type = int64Of(py::reinterpret_steal<py::int_>(idx), "devtype");
    auto dev = std::make_shared<PyDeviceT<Class>>(
        args[0].cast<std::string>(), args[1].cast<std::string>(), type, connectionOf(args[3]));
    {
        // The inner scope ends the GIL release before `dev` is returned to pybind11, which needs
        // the GIL to attach it to the Python instance.
        qrn::LogLevelSnapshot levels;
        GilRelease release;
        // Called once the object is complete, so virtual calls reach the derived class. The Python
        // instance is not attached yet, so an override lookup made from here finds none. If this
        // throws, `dev` drops the object and the Python constructor raises.
        dev->setUp();
    }
    return dev;
}

}  // namespace

void bindSurface(py::module_& m, py::module_&) {
    qrn::devices::registerSurfaceFamily();
    m.attr("MAX_MEMORY_PATTERNS_INDEX") = qrn::devices::kMaxMemoryPatternsIndex;

    py::class_<RISController, qrn::devices::Device, PyDeviceT<RISController>,
               std::shared_ptr<RISController>>
        cls(m, "RISController", py::dynamic_attr(),
            "Reconfigurable Intelligent Surface controller: up to four surface modules, one "
            "per port; a surface pattern is the radiation pattern of one surface module.");
    cls.def(py::init(
        [](py::args a, py::kwargs k) { return construct<RISController>("RISController", a, k); }));
    // These are the mangled spellings of names such as `__size` used inside a class called
    // RISController. RISRdtool inherits them unchanged; code in the body of a class RISRdtool
    // would be mangled to `_RISRdtool__size` and miss them.
    cls.def_property_readonly(
           "_RISController__freq_config",
           [](const RISController& d) { return readOnlyCopy(qrn::Value(d.freqConfig())); })
        .def_property_readonly(
            "_RISController__pattern",
            [](const RISController& d) { return readOnlyCopy(qrn::Value(d.pattern())); })
        .def_property_readonly(
            "_RISController__freq_range",
            [](const RISController& d) { return readOnlyCopy(qrn::Value(d.freqRange())); })
        .def_property_readonly("_RISController__size",
                               [](const RISController&) { return RISController::kSize; })
        .def_property_readonly("_RISController__row_bytes",
                               [](const RISController&) { return RISController::kRowBytes; })
        .def_property_readonly("_hw_ver", [](const RISController& d) {
            // An unset version acts like an attribute that was never assigned. Since this is an
            // AttributeError, Python goes on to try `__getattr__` before giving up.
            if (!d.hwVer())
                throw py::attribute_error("'RISController' object has no attribute '_hw_ver'");
            return *d.hwVer();
        });
    // Restoring builds from the saved fields and does not pass through `construct`, so this
    // factory makes no `setUp` call.
    cls.def(devicePickle<RISController>([](qrn::devices::DeviceFields f) {
        return std::make_shared<PyDeviceT<RISController>>(std::move(f));
    }));
    cls.attr("__module__") = "qrncore.vkldev.DevSurface";

    // The base class has to be bound before this one, as pybind11 refuses a base it does not know.
    py::class_<RISRdtool, RISController, PyDeviceT<RISRdtool>, std::shared_ptr<RISRdtool>> rd(
        m, "RISRdtool", py::dynamic_attr(),
        "The surface controller used as the RD Tool: built-in module data, no network "
        "information, no firmware update.");
    rd.def(
        py::init([](py::args a, py::kwargs k) { return construct<RISRdtool>("RISRdtool", a, k); }));
    // The variant needs its own factory: the inherited one would build a plain RISController.
    rd.def(devicePickle<RISRdtool>([](qrn::devices::DeviceFields f) {
        return std::make_shared<PyDeviceT<RISRdtool>>(std::move(f));
    }));
    rd.attr("__module__") = "qrncore.vkldev.DevSurface";
}

}  // namespace qrnpy
