// The device base as Python sees it, and the one state format every driver serialises
// with (see docs/architecture.md, "Device state").
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "convert.h"
#include "devices/base/device.h"
#include "devices/base/lock_wait.h"
#include "pyhelpers.h"

namespace py = pybind11;

// The device enumerations cross as members of their Python classes.
namespace qrnpy {
template <class E>
struct DeviceEnumCaster {
    PYBIND11_TYPE_CASTER(E, py::detail::const_name("enum.Enum"));
    bool load(py::handle src, bool) {
        if (enumOfMember(src) != qrn::devices::enumInfoOf(E{})) return false;
        auto v = enumValue(src);
        if (!v) return false;
        value = static_cast<E>(*v);
        return true;
    }
    static py::handle cast(E e, py::return_value_policy, py::handle) {
        return enumMember(qrn::devices::enumInfoOf(e), static_cast<int64_t>(e)).release();
    }
};
}  // namespace qrnpy
namespace pybind11::detail {
template <>
struct type_caster<qrn::devices::DevInitState>
    : qrnpy::DeviceEnumCaster<qrn::devices::DevInitState> {};
}  // namespace pybind11::detail

namespace qrnpy {

// Python subclasses override the start-up; C++ callers reach their version.
template <class Base = qrn::devices::Device>
class PyDeviceT : public Base {
  public:
    using Base::Base;
    qrn::RetType instanceInit(bool isCustomCalibration) override {
        QRN_OVERRIDE_NAME(qrn::RetType, Base, "_instanceInit", instanceInit, isCustomCalibration);
    }
};
using PyDevice = PyDeviceT<>;

// `device.<name>(*args, **kwargs)` straight through the driver's operations by name, when
// the name reaches them (nothing on the device's classes or instance shadows it); nothing
// otherwise, and the caller takes Python's own way. `text` is `name` as UTF-8.
std::optional<py::object> callOperation(py::handle device, py::handle name, const std::string& text,
                                        py::handle args, py::handle kwargs);

// A connection object as the core keeps it: one of ours, or any Python object by reference.
qrn::ObjectPtr connectionOf(py::handle conn);
py::object connectionObject(const qrn::ObjectPtr& conn);

// The base part of the device state: sn, address, devtype, dev_interface, dev_state,
// connection (it serialises without its callback) and driver (the driver's own state).
py::dict deviceState(const qrn::devices::Device& d);
// Checks a device state and gives back its fields and the driver's own state; raises
// TypeError or ValueError for anything else.
std::pair<qrn::devices::DeviceFields, qrn::Value> deviceFieldsFromState(py::handle state);

// A device type given to a constructor: any integer-like object (operator.index).
int64_t constructorType(py::handle v);

// The test seam of a confirmed wait: `sleep(seconds)` and `clock()` from the host (None: the
// real ones). The wait runs without the GIL; the hooks take it for their call.
void setWaitHooks(qrn::devices::WaitHooks& hooks, py::object sleep, py::object clock);

// A device of one driver class built without exchanges (restored from empty fields), from
// which a class's operations are read without a device at hand. devicePickle registers one
// for every driver class.
using OperationSample = std::function<std::shared_ptr<qrn::devices::Device>()>;
void registerOperationSample(const std::type_info& cls, OperationSample make);
// The documentation text and the inspect.Signature of a device's operation `name` (None
// for the signature of a name that is no operation).
py::object operationDoc(py::handle device, const std::string& name);
py::object operationSignature(py::handle device, const std::string& name);

// Serialisation of a device class: the state above plus the object's attribute dictionary.
// Restoring builds the object from the saved fields (make(fields) returns a new object of
// the class's trampoline; it must send nothing and start nothing), then hands the driver
// its own state. Bind it on every driver class: cls.def(devicePickle<Class>(make)).
template <class Class, class Make>
auto devicePickle(Make make) {
    registerOperationSample(typeid(Class), [make] {
        return std::shared_ptr<qrn::devices::Device>(make(qrn::devices::DeviceFields{}));
    });
    return py::pickle(
        [](py::object self) {
            py::object attrs =
                py::hasattr(self, "__dict__") ? py::dict(self.attr("__dict__")) : py::dict();
            return py::make_tuple(deviceState(self.cast<const qrn::devices::Device&>()), attrs);
        },
        [make](py::tuple t) {
            if (py::len(t) != 2) throw py::value_error("a device state is a pair");
            if (!PyDict_Check(py::object(t[1]).ptr()))
                throw py::type_error("device attributes must be a dict");
            auto [fields, driver] = deviceFieldsFromState(t[0]);
            std::shared_ptr<Class> dev = make(std::move(fields));
            dev->restoreDriverState(driver);
            return std::make_pair(std::move(dev), py::dict(t[1]));
        });
}

}  // namespace qrnpy
