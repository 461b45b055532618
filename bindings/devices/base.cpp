// qrncore.vkldev.device: the Device base, VKLDevType, DevInitState and the device-class
// registry.
#include "devices/base.h"

#include <pybind11/stl.h>

#include "bindings.h"
#include "core/log.h"
#include "ints.h"

namespace qrnpy {

namespace {

using qrn::devices::Device;
using qrn::devices::DeviceFields;
using qrn::devices::DevInitState;

// None becomes an empty optional. The enum class is checked before the cast so that a wrong value
// raises a TypeError naming the argument, not pybind11's general cast error.
std::optional<qrn::DevInterface> interfaceArg(py::handle v) {
    if (v.is_none()) return std::nullopt;
    if (enumOfMember(v) != qrn::enumInfoOf(qrn::DevInterface{}))
        throw py::type_error("devinterface must be a DevInterface member or None, not " +
                             typeNameOf(v));
    return v.cast<qrn::DevInterface>();
}

// The inverse of interfaceArg: what deviceState stores through it can be read back by
// deviceFieldsFromState.
py::object interfaceObject(const std::optional<qrn::DevInterface>& i) {
    return i ? py::cast(*i) : py::none();
}

// The device's logger as drivers use it: a finished text, or a format and its arguments.
struct DeviceLogger {
    // Only the name is kept; each call to log builds its core logger from it.
    std::string name;
    // The level is checked before any formatting, so a suppressed line runs no Python formatting
    // code, and a format that does not match its arguments raises only when the level is enabled.
    void log(qrn::LogLevel level, py::handle msg, py::args args, const std::string& trace) const {
        qrn::Logger logger(name);
        if (!logger.enabled(level)) return;
        // Without arguments the message is taken as it is, so "100%" needs no escaping. With
        // arguments it is Python's % operator: "%s=%d" with ("a", 3) gives "a=3". The operator
        // returns a new reference, or null with a Python error set, which is thrown below.
        py::object text =
            py::len(args)
                ? py::reinterpret_steal<py::object>(PyNumber_Remainder(msg.ptr(), args.ptr()))
                : py::str(msg);
        if (!text) throw py::error_already_set();
        std::string line = py::str(text).cast<std::string>();
        // The trace alone selects the branch, and level is not passed on to exception(). The one
        // binding that gives a trace passes Error.
        if (trace.empty())
            logger.log(level, line);
        else
            logger.exception(line, {}, trace);
    }
};

// Gives the traceback of the exception being handled in Python, without its trailing newlines, or
// an empty string when there is none.
std::string currentTrace() {
    py::object exc = py::module_::import("sys").attr("exc_info")();
    // Outside an except block exc_info() is (None, None, None). Returning here lets the caller
    // tell that case from a real traceback.
    if (py::tuple(exc)[0].is_none()) return std::string();
    py::object lines = py::module_::import("traceback").attr("format_exc")();
    std::string text = lines.cast<std::string>();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

py::tuple classEntry(const qrn::devices::DevClassInfo& info) {
    return py::make_tuple(info.module, info.className);
}

}  // namespace

qrn::ObjectPtr connectionOf(py::handle conn) {
    // None and a null pointer stand for each other here and in connectionObject, so a device
    // without a connection survives a round trip through its state.
    if (conn.is_none()) return nullptr;
    if (py::isinstance<qrn::Object>(conn)) {
        auto obj = conn.cast<qrn::ObjectPtr>();
        // Only an object of one of our own classes is kept as itself: a Python subclass
        // would lose its Python part once only the core held it.
        const qrn::Object& ref = *obj;
        // typeid on the reference gives the object's dynamic type. With false, a type that
        // pybind11 does not know yields a null handle instead of an exception; it then matches
        // nothing and the object is wrapped below.
        py::handle own = py::detail::get_type_handle(typeid(ref), false);
        if (own.ptr() == reinterpret_cast<PyObject*>(Py_TYPE(conn.ptr()))) return obj;
    }
    // Borrowing adds a reference, so the wrapper keeps the Python object alive for as long as the
    // core holds the wrapper.
    return std::make_shared<PyObjectRef>(py::reinterpret_borrow<py::object>(conn));
}

py::object connectionObject(const qrn::ObjectPtr& conn) {
    if (!conn) return py::none();
    return toPy(qrn::Value(conn));
}

// PyNumber_Index applies operator.index: True gives 1, while 3.0 raises TypeError instead of being
// truncated. Its result is a new reference, hence the steal.
int64_t constructorType(py::handle v) {
    PyObject* idx = PyNumber_Index(v.ptr());
    if (!idx) throw py::error_already_set();
    return int64Of(py::reinterpret_steal<py::int_>(idx), "devtype");
}

void setWaitHooks(qrn::devices::WaitHooks& hooks, py::object sleep, py::object clock) {
    // Both hooks are cleared first, so passing None brings the default back even when an earlier
    // call had set a hook.
    hooks = {};
    if (!sleep.is_none()) {
        auto f = heldRef(sleep);
        // The closure holds its own copy of f, so the callable outlives this call. The wait runs
        // without the GIL, so it is taken for each call.
        hooks.sleep = [f](double s) { underGil([&] { callPy(*f, s); }); };
    }
    if (!clock.is_none()) {
        auto f = heldRef(clock);
        // The cast to double belongs inside underGil too, since it reads a Python object and then
        // drops it.
        hooks.now = [f]() { return underGil([&] { return callPy(*f).cast<double>(); }); };
    }
}

// These keys must stay the same as the list in deviceFieldsFromState, which refuses both an extra
// and a missing one; a new field has to be added in both places.
py::dict deviceState(const Device& d) {
    py::dict s;
    s["sn"] = d.sn();
    s["address"] = d.address();
    s["devtype"] = d.devtype();
    s["dev_interface"] = interfaceObject(d.devInterface());
    s["dev_state"] = py::cast(d.devState());
    s["connection"] = connectionObject(d.connection());
    s["driver"] = toPy(d.driverState());
    return s;
}

// Unknown keys are reported before missing ones, and both before any value is checked. A state
// with "adress" in place of "address" therefore fails with the misspelled name.
std::pair<DeviceFields, qrn::Value> deviceFieldsFromState(py::handle state) {
    if (!PyDict_Check(state.ptr()))
        throw py::type_error("a device state must be a dict, not " + typeNameOf(state));
    py::dict s = py::reinterpret_borrow<py::dict>(state);
    static const char* const keys[] = {"sn",        "address",    "devtype", "dev_interface",
                                       "dev_state", "connection", "driver"};
    for (auto item : s) {
        bool known = false;
        // This is Python equality, so a key that is not a string, such as 3, simply matches
        // nothing and is reported as unknown.
        for (const char* k : keys) known = known || py::str(k).equal(item.first);
        if (!known)
            throw py::value_error("unknown device state field: " +
                                  py::repr(item.first).cast<std::string>());
    }
    // Once both loops have passed, the dict has exactly the listed keys, so the lookups below
    // cannot fail for a missing one.
    for (const char* k : keys)
        if (!s.contains(k)) throw py::value_error(std::string("device state lacks '") + k + "'");
    DeviceFields f;
    f.sn = requireText(s["sn"], "sn");
    f.address = requireText(s["address"], "address");
    f.devtype = indexArg(s["devtype"], "devtype");
    f.devInterface = interfaceArg(s["dev_interface"]);
    py::object st = s["dev_state"];
    if (enumOfMember(st) != qrn::devices::enumInfoOf(DevInitState{}))
        throw py::type_error("dev_state must be a DevInitState member, not " + typeNameOf(st));
    f.devState = st.cast<DevInitState>();
    f.connection = connectionOf(s["connection"]);
    // The driver's own state is returned apart from the fields because devicePickle needs the
    // fields to build the object and only then passes this value to restoreDriverState.
    return {std::move(f), fromPy(s["driver"])};
}

// Must run before bindDeviceCalls, which looks up the Python type of Device to add its operations
// and attributes.
void bindDevice(py::module_& m, py::module_&) {
    registerEnum(m, qrn::enumInfoOf(qrn::DevType{}));
    registerEnum(m, qrn::devices::enumInfoOf(DevInitState{}));

    py::class_<DeviceLogger>(m, "_DeviceLogger")
        .def_readonly("name", &DeviceLogger::name)
        .def("debug", [](const DeviceLogger& l, py::object msg,
                         py::args a) { l.log(qrn::LogLevel::Debug, msg, a, ""); })
        .def("info", [](const DeviceLogger& l, py::object msg,
                        py::args a) { l.log(qrn::LogLevel::Info, msg, a, ""); })
        .def("warning", [](const DeviceLogger& l, py::object msg,
                           py::args a) { l.log(qrn::LogLevel::Warning, msg, a, ""); })
        .def("error", [](const DeviceLogger& l, py::object msg,
                         py::args a) { l.log(qrn::LogLevel::Error, msg, a, ""); })
        .def("exception",
             [](const DeviceLogger& l, py::object msg, py::args a) {
                 // Read before log is called, while the exception is still the one being handled.
                 // When there is none, the text Python's own logging prints in that case is used,
                 // because an empty trace would make log write an ordinary error line.
                 std::string trace = currentTrace();
                 l.log(qrn::LogLevel::Error, msg, a, trace.empty() ? "NoneType: None" : trace);
             })
        .attr("__module__") = "qrncore.vkldev.device";

    // PyDevice lets C++ calls reach a Python override of _instanceInit. dynamic_attr gives each
    // instance a __dict__, which devicePickle saves beside the device state.
    py::class_<Device, qrn::Object, PyDevice, std::shared_ptr<Device>> cls(
        m, "Device", py::dynamic_attr(),
        "Base class of every device driver: serial number, address, device type, connection, "
        "logger, start-up state.");
    // Builds a PyDevice even for a plain Device, so overrides work for whatever Python class is
    // being constructed. The arguments arrive as plain objects so that the helpers can check each
    // one and name it in the error.
    cls.def(py::init([](py::object sn, py::object address, py::object devtype,
                        py::object connection, py::object devinterface) {
                return std::make_shared<PyDevice>(
                    requireText(sn, "sn"), requireText(address, "address"),
                    indexArg(devtype, "devtype"), connectionOf(connection),
                    interfaceArg(devinterface));
            }),
            py::arg("sn"), py::arg("address"), py::arg("devtype"), py::arg("connection"),
            py::arg("devinterface") = py::none())
        .def_property(
            "sn", [](const Device& d) { return d.sn(); },
            [](Device& d, py::object v) { d.setSn(requireText(v, "sn")); })
        .def_property(
            "address", [](const Device& d) { return d.address(); },
            [](Device& d, py::object v) { d.setAddress(requireText(v, "address")); })
        .def_property(
            "devtype", [](const Device& d) { return d.devtype(); },
            [](Device& d, py::object v) { d.setDevtype(indexArg(v, "devtype")); })
        .def_property(
            "connection", [](const Device& d) { return connectionObject(d.connection()); },
            [](Device& d, py::object v) { d.setConnection(connectionOf(v)); })
        .def_property_readonly("is_web_mode", &Device::isWebMode)
        .def_property(
            "_dev_interface", [](const Device& d) { return interfaceObject(d.devInterface()); },
            [](Device& d, py::object v) { d.setDevInterface(interfaceArg(v)); })
        .def_property("_dev_state", &Device::devState, &Device::setDevState)
        .def_property_readonly("_logger",
                               [](const Device& d) { return DeviceLogger{d.logger().name()}; })
        .def("_checkState", &Device::checkState, py::arg("state"))
        .def(
            "_instanceInit",
            [](Device& d, py::object custom) {
                // The truth test may run a Python __bool__, so it comes before the GIL is
                // released; -1 means that it raised.
                int flag = PyObject_IsTrue(custom.ptr());
                if (flag < 0) throw py::error_already_set();
                // Start-up talks to the device: the lock is free meanwhile, as for every
                // other operation; a Python hook takes it back for its own run.
                qrn::LogLevelSnapshot levels;
                // From here to the return no Python object may be touched, which is why the flag
                // was already read into an int.
                GilRelease release;
                if (auto refused = d.refusedInsideExchange()) return *refused;
                // Declared after the GIL release and so destroyed before it: the device is let go
                // first, and this thread does not keep it while waiting to get the GIL back.
                auto held = d.holdDevice();
                return d.instanceInit(flag == 1);
            },
            py::arg("is_custom_calibration") = false)
        .def("_getCurrentDevClassInfo",
             [](py::object self) {
                 // Taken from the object's actual type, so an instance of a Python subclass
                 // reports the subclass's module and name.
                 py::handle type = py::type::handle_of(self);
                 return py::make_tuple(type.attr("__module__"), type.attr("__name__"));
             })
        .def("__repr__",
             [](py::object self) {
                 const auto& d = self.cast<const Device&>();
                 // The serial number goes through Python's repr, which quotes and escapes it: AB12
                 // with device type 3 ends in sn='AB12' devtype=3>.
                 return "<" + typeNameOf(self) +
                        " sn=" + py::repr(strOf(d.sn())).cast<std::string>() +
                        " devtype=" + std::to_string(d.devtype()) + ">";
             })
        .def(devicePickle<Device>(
            [](DeviceFields f) { return std::make_shared<PyDevice>(std::move(f)); }));
    cls.attr("__module__") = "qrncore.vkldev.device";

    m.def(
        "_dev_class_entry",
        [](py::object devType) {
            // A type past 64 bits is one no driver is registered for.
            py::int_ type = requireIndex(devType, "dev_type");
            // For 2**70 the optional is empty and the registry is not asked. The error below
            // prints the Python integer, so its digits appear in full.
            auto t = int64IfFits(type);
            auto info = t ? qrn::devices::devClassInfo(*t) : std::nullopt;
            if (!info)
                throw py::value_error("No driver class for device type: " +
                                      py::str(type).cast<std::string>());
            return classEntry(*info);
        },
        py::arg("dev_type"));
    m.def(
        "registerDevClass",
        [](py::object devType, py::object driver, py::object className) -> py::object {
            // The device type is converted before the driver is looked at, so with two bad
            // arguments this one is reported.
            int64_t t = indexArg(devType, "dev_type");
            qrn::devices::DevClassInfo info;
            if (PyType_Check(driver.ptr())) {
                if (!className.is_none())
                    throw py::type_error("class_name is taken from the class itself");
                // Only names go into the entry, not a reference to the class. For a nested class
                // __qualname__ gives the dotted form, such as Outer.Inner.
                info = {driver.attr("__module__").cast<std::string>(),
                        driver.attr("__qualname__").cast<std::string>()};
            } else {
                info = {requireText(driver, "driver module path"),
                        requireText(className, "class_name")};
            }
            auto old = qrn::devices::registerDevClass(t, std::move(info));
            return old ? py::object(classEntry(*old)) : py::none();
        },
        py::arg("dev_type"), py::arg("driver"), py::arg("class_name") = py::none(),
        "Registers the driver class of a device type (a class, or a module path and a class "
        "name); returns the entry it replaced as (module path, class name), or None.");
    m.def(
        "unregisterDevClass",
        [](py::object devType) -> py::object {
            // An integer that does not fit 64 bits removes nothing and returns None, as an
            // unregistered type does; _dev_class_entry raises ValueError for both.
            auto t = int64IfFits(requireIndex(devType, "dev_type"));
            auto old = t ? qrn::devices::unregisterDevClass(*t) : std::nullopt;
            return old ? py::object(classEntry(*old)) : py::none();
        },
        py::arg("dev_type"), "Removes the driver class of a device type; returns the entry.");
}

}  // namespace qrnpy
