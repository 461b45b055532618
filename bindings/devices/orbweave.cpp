// qrncore.vkldev.DevOrbweaveCell: the tile family's registration, the tile class and its
// enumerations. The operations are reached by name through Device.__getattr__; this unit
// binds the class, its construction and its own attribute.
#include "devices/orbweave/orbweave.h"

#include <pybind11/stl.h>

#include "bindings.h"
#include "devices/base.h"
#include "devices/orbweave/editions.h"
#include "devices/orbweave/register.h"

namespace qrnpy {

namespace {

using qrn::devices::OrbweaveCell;

// Python subclasses reach the start-up their way too.
using PyOrbweaveCell = PyDeviceT<OrbweaveCell>;

// An edition: positional-only construction under the most derived class's name (a Python
// subclass too), the tile's steps, then the edition's settings.
template <class C>
py::class_<C, OrbweaveCell, std::shared_ptr<C>> bindEdition(py::module_& m, const char* name,
                                                            const char* doc) {
    using Cls = py::class_<C, OrbweaveCell, std::shared_ptr<C>>;
    // OrbweaveCell must be bound before this runs, since pybind11 refuses a class whose base is
    // not registered. No trampoline class is given, unlike for the tile class itself.
    Cls cls(m, name, py::dynamic_attr(), doc);
    // The raw __init__ form is used because it hands over the instance being built; a py::init
    // factory sees only the arguments and could not tell which Python class was called.
    cls.def(
        "__init__",
        [](py::detail::value_and_holder& vh, py::object sn, py::object address, py::object devtype,
           py::object connection) {
            // Read in its own statement, so a bad devtype is reported before a bad sn, address or
            // connection.
            int64_t type = constructorType(devtype);
            auto d = std::make_shared<C>(requireText(sn, "sn"), requireText(address, "address"),
                                         type, connectionOf(connection));
            // The type of the instance is the most derived one: for a Python class My built on an
            // edition this stores "My". It is set before finishConstruction so that the start-up
            // already runs under that name, and it needs the interpreter lock, which is still held
            // here.
            d->className = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(vh.inst)))
                               .attr("__name__")
                               .cast<std::string>();
            {
                // The block ends the release before the instance is filled in below, which needs
                // the lock again.
                GilRelease release;
                d->finishConstruction();
            }
            // Hands the finished device to the Python instance; false says that no trampoline
            // object is required. If the start-up throws, this is not reached and the device is
            // dropped with `d`.
            py::detail::initimpl::construct<Cls>(vh, std::move(d), false);
        },
        py::detail::is_new_style_constructor(), py::arg("sn"), py::arg("address"),
        py::arg("devtype"), py::arg("connection"), py::pos_only());
    // The factory builds the object from the stored fields alone and does not call
    // finishConstruction.
    cls.def(devicePickle<C>(
        [](qrn::devices::DeviceFields f) { return std::make_shared<C>(std::move(f)); }));
    // pickle finds a class by its module and name, so each edition has to be reachable under this
    // module.
    cls.attr("__module__") = "qrncore.vkldev.DevOrbweaveCell";
    return cls;
}

}  // namespace

void bindOrbweave(py::module_& m, py::module_&) {
    namespace d = qrn::devices;
    d::registerOrbweaveFamily();
    registerEnum(m, d::enumInfoOf(d::TileStat{}));
    registerEnum(m, d::enumInfoOf(d::OPType{}));
    registerEnum(m, d::enumInfoOf(d::Slots{}));

    // Wavix has to be bound before this call, and this class before the editions further down,
    // because each names its base.
    py::class_<OrbweaveCell, qrn::devices::Wavix, PyOrbweaveCell, std::shared_ptr<OrbweaveCell>>
        cls(m, "OrbweaveCell", py::dynamic_attr(),
            "OrbweaveCell class for the dual-polarisation tile beamformer, inherits from Wavix.");
    cls.def(
        py::init([](py::object sn, py::object address, py::object devtype, py::object connection) {
            int64_t type = constructorType(devtype);
            auto t = std::make_shared<PyOrbweaveCell>(requireText(sn, "sn"),
                                                      requireText(address, "address"), type,
                                                      connectionOf(connection));
            {
                GilRelease release;
                // Runs once the object is complete, so virtual calls made from it reach
                // PyOrbweaveCell; from a base class constructor they would not.
                t->finishConstruction();
            }
            return t;
        }),
        py::arg("sn"), py::arg("address"), py::arg("devtype"), py::arg("connection"),
        py::pos_only());
    // Reading gives a read-only copy, so an element cannot be changed in place. To change one,
    // build a new value and assign it whole.
    cls.def_property(
        "_delta_polar_phase", [](const OrbweaveCell& t) { return readOnlyCopy(t.deltaPolarPhase); },
        [](OrbweaveCell& t, py::handle v) { t.deltaPolarPhase = fromPy(v); });
    cls.def(devicePickle<OrbweaveCell>([](qrn::devices::DeviceFields f) {
        return std::make_shared<PyOrbweaveCell>(std::move(f));
    }));
    cls.attr("__module__") = "qrncore.vkldev.DevOrbweaveCell";

    bindEdition<d::OrbweaveCellEvb>(m, "OrbweaveCellEvb", "EVB: 2x2 28GHz");
    bindEdition<d::OrbweaveCellElite>(m, "OrbweaveCellElite", "Elite: 32x32 29.5GHz");
    auto qnex = bindEdition<d::OrbweaveCellQnex>(m, "OrbweaveCellQnex",
                                                 "QNEX: 16*16 * 1/2/4  26.5/28/29.5 GHz");
    using Q = d::OrbweaveCellQnex;
// Each property follows the same rule as _delta_polar_phase: a read-only copy out, a whole new
// value in.
#define QRN_QNEX(pyname, member)                                   \
    qnex.def_property(                                             \
        pyname, [](const Q& q) { return readOnlyCopy(q.member); }, \
        [](Q& q, py::handle v) { q.member = fromPy(v); })
    QRN_QNEX("_supported_freq", supportedFreq);
    // Inside a Python class OrbweaveCellQnex, self.__init_list is compiled to this mangled name,
    // so the binding must spell it out.
    QRN_QNEX("_OrbweaveCellQnex__init_list", initList);
    QRN_QNEX("_rf_mode_list", rfModeList);
    QRN_QNEX("_cali_tbl_L2", caliTblL2);
    QRN_QNEX("_cali_tbl", caliTbl);
#undef QRN_QNEX
    // Affects one instance, and only after its constructor has returned; waits during the start-up
    // use the hooks the object began with. Calling it without arguments puts both real ones back.
    qnex.def(
        "_set_wait_hooks",
        [](Q& q, py::object sleep, py::object clock) {
            setWaitHooks(q.waitHooks, std::move(sleep), std::move(clock));
        },
        py::arg("sleep") = py::none(), py::arg("clock") = py::none(),
        "Test seam: the reference wait's sleep(seconds) and monotonic clock() (None: the real "
        "ones).");
}

}  // namespace qrnpy
