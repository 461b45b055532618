// qrncore.vkldev.DevMixcube: the converter box's driver class. The operations are reached
// by name through Device.__getattr__; this unit binds the class, its construction (which
// talks to the box), its attributes and the construction's wait seam.
#include "devices/updown/mixcube.h"

#include <pybind11/functional.h>

#include "bindings.h"
#include "devices/base.h"
#include "ints.h"
#include "pyhelpers.h"
#include "tables/delta_freq.h"

namespace qrnpy {

using qrn::devices::Mixcube;

void bindMixcube(py::module_& m, py::module_&) {
    py::class_<Mixcube, qrn::devices::UDConverter, PyDeviceT<Mixcube>, std::shared_ptr<Mixcube>>
        cls(m, "Mixcube", py::dynamic_attr(),
            "Mixcube class for the LAN up/down converter box, inherits from UDConverter.");
    cls.def(
        py::init([](py::object sn, py::object address, py::object devtype, py::object connection) {
            auto d = std::make_shared<PyDeviceT<Mixcube>>(
                requireText(sn, "sn"), requireText(address, "address"),
                indexArg(devtype, "devtype"), connectionOf(connection));
            {
                qrn::LogLevelSnapshot levels;
                GilRelease release;
                d->construct();
            }
            return d;
        }),
        py::arg("sn"), py::arg("address"), py::arg("devtype"), py::arg("connection"),
        py::pos_only());
    cls.def_property_readonly("_delta_mgt",
                              [](const Mixcube& d) -> py::object {
                                  if (!d.deltaMgt) return py::none();
                                  return py::cast(d.deltaMgt);
                              })
        .def_property_readonly(
            "_Mixcube__state",
            [](const Mixcube& d) {
                // A change in place would be lost, so it raises.
                return readOnlyCopy(d.lastState());
            },
            "A read-only copy of the last-known state items.")
        .def_property_readonly("_cmd_ending", [](const Mixcube& d) { return d.cmdEnding(); })
        .def_static(
            "_set_default_wait_hooks",
            [](py::object sleep, py::object clock) {
                setWaitHooks(Mixcube::defaultWaitHooks(), std::move(sleep), std::move(clock));
            },
            py::arg("sleep") = py::none(), py::arg("clock") = py::none(),
            "Test seam: the sleep(seconds) and clock() a box constructed from now on starts "
            "with (None: the real ones); `_set_wait_hooks` changes one box's.")
        .def(devicePickle<Mixcube>([](qrn::devices::DeviceFields f) {
            return std::make_shared<PyDeviceT<Mixcube>>(std::move(f));
        }));
    cls.attr("__module__") = "qrncore.vkldev.DevMixcube";
    // The default hooks are a static: they let go of the host's callables before exit.
    atTeardown([] { Mixcube::defaultWaitHooks() = {}; });
}

}  // namespace qrnpy
