// qrncore.vkldev.DevOrbweaveCell: the tile family's registration, the tile class and its
// enumerations. The operations are reached by name through Device.__getattr__; this unit
// binds the class, its construction and its own attribute.
#include "devices/orbweave/orbweave.h"

#include <pybind11/stl.h>

#include "bindings.h"
#include "devices/base.h"
#include "devices/orbweave/register.h"

namespace qrnpy {

namespace {

using qrn::devices::OrbweaveCell;

std::string textArg(py::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string(what) + " must be str, not " +
                             py::type::handle_of(v).attr("__name__").cast<std::string>());
    return v.cast<std::string>();
}

// Python subclasses reach the start-up their way too.
using PyOrbweaveCell = PyDeviceT<OrbweaveCell>;

}  // namespace

void bindOrbweave(py::module_& m, py::module_&) {
    namespace d = qrn::devices;
    d::registerOrbweaveFamily();
    registerEnum(m, d::enumInfoOf(d::TileStat{}));
    registerEnum(m, d::enumInfoOf(d::OPType{}));
    registerEnum(m, d::enumInfoOf(d::Slots{}));

    py::class_<OrbweaveCell, qrn::devices::Wavix, PyOrbweaveCell, std::shared_ptr<OrbweaveCell>>
        cls(m, "OrbweaveCell", py::dynamic_attr(),
            "OrbweaveCell class for the dual-polarisation tile beamformer, inherits from Wavix.");
    cls.def(
        py::init([](py::object sn, py::object address, py::object devtype, py::object connection) {
            PyObject* idx = PyNumber_Index(devtype.ptr());
            if (!idx) throw py::error_already_set();
            int64_t type = py::reinterpret_steal<py::int_>(idx).cast<int64_t>();
            auto t = std::make_shared<PyOrbweaveCell>(textArg(sn, "sn"),
                                                      textArg(address, "address"), type,
                                                      connectionOf(connection));
            {
                py::gil_scoped_release release;
                t->finishConstruction();
            }
            return t;
        }),
        py::arg("sn"), py::arg("address"), py::arg("devtype"), py::arg("connection"),
        py::pos_only());
    cls.def_property(
        "_delta_polar_phase", [](const OrbweaveCell& t) { return toPy(t.deltaPolarPhase); },
        [](OrbweaveCell& t, py::handle v) { t.deltaPolarPhase = fromPy(v); });
    cls.def(devicePickle<OrbweaveCell>([](qrn::devices::DeviceFields f) {
        return std::make_shared<PyOrbweaveCell>(std::move(f));
    }));
    cls.attr("__module__") = "qrncore.vkldev.DevOrbweaveCell";
}

}  // namespace qrnpy
