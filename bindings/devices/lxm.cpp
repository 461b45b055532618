// qrncore.vkldev.DevLXM: the converter module class LXM and its reference enumerations. Its
// operations are reached by name through Device.__getattr__; this unit binds the class and
// its construction by exactly four positional values, which runs the first exchanges.
#include "devices/updown/lxm.h"

#include "bindings.h"
#include "core/log.h"
#include "devices/base.h"
#include "ints.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {
using qrn::devices::LXM;
using PyLXM = PyDeviceT<LXM>;
}  // namespace

void bindLXM(py::module_& m, py::module_&) {
    registerEnum(m, qrn::devices::enumInfoOf(qrn::devices::IntRefType{}));
    registerEnum(m, qrn::devices::enumInfoOf(qrn::devices::ExtRefType{}));

    py::class_<LXM, qrn::devices::UDConverter, PyLXM, std::shared_ptr<LXM>> cls(
        m, "LXM", py::dynamic_attr(),
        "Up/down converter module on the USB bridge, driven by binary frames.");
    cls.def(py::init([](py::args args, py::kwargs kwargs) {
        for (auto item : kwargs)
            throw qrn::Error(qrn::Error::Kind::TypeError,
                             "LXM.__init__() got an unexpected keyword argument '" +
                                 py::str(item.first).cast<std::string>() + "'");
        if (py::len(args) != 4)
            throw py::type_error(
                "LXM() takes 4 positional arguments (sn, address, devtype, "
                "connection) but " +
                std::to_string(py::len(args)) + " were given");
        const int64_t type = indexArg(args[2], "devtype");
        auto dev =
            std::make_shared<PyLXM>(requireText(args[0], "sn"), requireText(args[1], "address"),
                                    type, connectionOf(args[3]));
        // The set-up talks to the module: without the interpreter lock, as any operation.
        qrn::LogLevelSnapshot levels;
        GilRelease release;
        dev->setUp();
        return dev;
    }));
    cls.def(devicePickle<LXM>(
        [](qrn::devices::DeviceFields f) { return std::make_shared<PyLXM>(std::move(f)); }));
    cls.attr("__module__") = "qrncore.vkldev.DevLXM";
}

}  // namespace qrnpy
