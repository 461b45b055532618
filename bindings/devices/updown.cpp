// qrncore.vkldev.DevUpDown: the converter family's registration, the base driver class and
// its enumerations. The operations are reached by name through Device.__getattr__; this
// unit binds the class, its construction, its data attributes and the wait's test seam.
#include <pybind11/functional.h>

#include "bindings.h"
#include "devices/base.h"
#include "devices/updown/register.h"
#include "devices/updown/udconverter.h"

namespace qrnpy {

namespace {

using qrn::devices::UDConverter;

std::optional<qrn::DevInterface> interfaceArg(py::handle v) {
    if (v.is_none()) return std::nullopt;
    // The enumerations' descriptions are compared, so a plain int or a member of another
    // enumeration is refused. The default-made `DevInterface{}` only selects the overload; its
    // value plays no part.
    if (enumOfMember(v) != qrn::enumInfoOf(qrn::DevInterface{}))
        throw py::type_error("devinterface must be a DevInterface member or None, not " +
                             typeNameOf(v));
    return v.cast<qrn::DevInterface>();
}

// A structure attribute reads as a read-only copy; before the set-up, or on a converter box,
// it does not exist.
const qrn::Value& structured(const UDConverter& u, const qrn::Value& v, const char* name) {
    // Raises AttributeError rather than returning an empty map, so `hasattr` and `getattr` with a
    // default can tell a missing structure from an empty one.
    if (!u.hasStructure())
        throw py::attribute_error(std::string("'UDConverter' object has no attribute '") + name +
                                  "'");
    return v;
}

// Unlike the exact check in PD's `setCaliConfig`, this accepts dict subclasses such as
// OrderedDict.
qrn::Value mapArg(py::handle v, const char* name) {
    if (!PyDict_Check(v.ptr()))
        throw py::type_error(std::string(name) + " must be a dict, not " + typeNameOf(v));
    return fromPy(v);
}

}  // namespace

void bindUpDown(py::module_& m, py::module_&) {
    qrn::devices::registerUpDownFamily();
    // As with `DevInterface{}` above, the empty value here only picks the enumeration by its type.
    registerEnum(m, qrn::devices::enumInfoOf(qrn::devices::RefType{}));
    registerEnum(m, qrn::devices::enumInfoOf(qrn::devices::SideBand{}));

    py::class_<UDConverter, qrn::devices::Device, PyDeviceT<UDConverter>,
               std::shared_ptr<UDConverter>>
        cls(m, "UDConverter", py::dynamic_attr(),
            "UDConverter class for up/down converter devices, inherits from Device.");
    // All five are positional-only, so `devinterface=None` as a keyword is refused. With four
    // values the last defaults to None, which `interfaceArg` turns into an empty optional.
    cls.def(py::init([](py::object sn, py::object address, py::object devtype,
                        py::object connection, py::object devinterface) {
                // Kept ahead of the call so that a bad devtype is reported first; the order among
                // the remaining arguments is up to the compiler.
                int64_t type = constructorType(devtype);
                return std::make_shared<PyDeviceT<UDConverter>>(
                    requireText(sn, "sn"), requireText(address, "address"), type,
                    connectionOf(connection), interfaceArg(devinterface));
            }),
            py::arg("sn"), py::arg("address"), py::arg("devtype"), py::arg("connection"),
            py::arg("devinterface") = py::none(), py::pos_only());
// The setter calls `structured` just for its check and drops the result: assigning cannot bring
// the attribute into being before the structure exists. `mapArg` throws before the member is
// written, so a refused value leaves the old map in place. `cls` is taken from the surrounding
// function.
#define QRN_MAP(pyname, member)                                                             \
    cls.def_property(                                                                       \
        pyname,                                                                             \
        [](const UDConverter& u) { return readOnlyCopy(structured(u, u.member, pyname)); }, \
        [](UDConverter& u, py::handle v) {                                                  \
            structured(u, u.member, pyname);                                                \
            u.member = mapArg(v, pyname);                                                   \
        })
    QRN_MAP("_ud_limit_dict", limitDict);
    QRN_MAP("_ud_range_dict", rangeDict);
    QRN_MAP("_ref_internal", refInternal);
    QRN_MAP("_ref_external", refExternal);
#undef QRN_MAP
    // Goes through `refView` and `setRefView` instead of a member, so the structure check of the
    // four maps above is not made in this binding.
    cls.def_property(
           "_ref", [](const UDConverter& u) { return readOnlyCopy(u.refView()); },
           [](UDConverter& u, py::handle v) { u.setRefView(mapArg(v, "_ref")); })
        .def_property_readonly(
            "_ud_type",
            [](const UDConverter& u) -> py::object {
                // The type is tested before it is dereferenced; while unset, the attribute reads
                // as missing instead of giving a default member.
                if (!u.udType())
                    throw py::attribute_error("'UDConverter' object has no attribute '_ud_type'");
                // Found by argument, wherever the device-type enumeration lives.
                return enumMember(enumInfoOf(qrn::devices::DevType{}), *u.udType());
            })
        .def(
            "_set_wait_hooks",
            [](UDConverter& u, py::object sleep, py::object clock) {
                setWaitHooks(u.waitHooks, std::move(sleep), std::move(clock));
            },
            py::arg("sleep") = py::none(), py::arg("clock") = py::none(),
            "Test seam: the reference wait's sleep(seconds) and monotonic clock() (None: the "
            "real ones).")
        .def(devicePickle<UDConverter>([](qrn::devices::DeviceFields f) {
            // Rebuilds the Python-aware subclass from the saved fields alone; the constructor's
            // argument checks are not repeated.
            return std::make_shared<PyDeviceT<UDConverter>>(std::move(f));
        }));
    // Pickled converters refer to the class by this module path, so changing it would break
    // loading those already stored.
    cls.attr("__module__") = "qrncore.vkldev.DevUpDown";
}

}  // namespace qrnpy
