// Every driver operation by name: Device.__getattr__ reaches the driver's method table and
// its command table, so the facade's forwarding is a plain getattr. Also the command
// table as a mutable mapping, `_sendCMD`, the firmware attributes, and the seams through
// which the core sends on and calls into host objects.
#include <pybind11/stl.h>

#include "bindings.h"
#include "core/errors.h"
#include "core/log.h"
#include "devices/base.h"
#include "py_error.h"

namespace qrnpy {

namespace {

using qrn::devices::Args;
using qrn::devices::CmdEntry;
using qrn::devices::Device;
using qrn::devices::Kwargs;
using qrn::devices::MethodResult;

py::object resultObject(MethodResult r) {
    if (auto* ret = std::get_if<qrn::RetType>(&r)) return py::cast(std::move(*ret));
    return toPy(std::get<qrn::Value>(r));
}

MethodResult hostResult(py::handle result) {
    if (py::isinstance<qrn::RetType>(result)) return resolvedRecord(result);
    return fromPy(result);
}

bool sameLeaf(const qrn::Value& a, const qrn::Value& b) {
    return a.kind() == b.kind() && a == b;
}

// Writes into `target` (the caller's object) every leaf where `after` differs from
// `before`; `before` was read from `target`, so its shape matches it.
void writeBack(py::handle target, const qrn::Value& before, const qrn::Value& after) {
    if (after.isDict() && before.isDict()) {
        for (const auto& [key, value] : after.asDict()) {
            const qrn::Value* old = before.asDict().find(key);
            if (old) writeBack(target[toPy(key)], *old, value);
        }
    } else if ((after.isList() || after.isTuple()) && (before.isList() || before.isTuple())) {
        const auto& a = after.items();
        const auto& b = before.items();
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            bool container = a[i].isDict() || a[i].isList() || a[i].isTuple();
            if (container)
                writeBack(target[py::int_(i)], b[i], a[i]);
            else if (!sameLeaf(a[i], b[i]))
                target[py::int_(i)] = toPy(a[i]);
        }
    }
}

// The Python object given for parameter `i` of `m`; none when it took its default.
py::object givenFor(const qrn::devices::Method& m, std::size_t i, const py::args& args,
                    const py::kwargs& kwargs) {
    if (i < py::len(args)) return args[i];
    py::str key(m.params[i].name);
    if (kwargs.contains(key)) return kwargs[key];
    return py::none();
}

// Debug lines of the device and of its connection are asked about on every command; asked
// while the interpreter lock is still held, the operation need not take it back for them.
void primeLevels(const Device& d) {
    static const qrn::Logger comm("Comm");
    (void)d.logger().enabled(qrn::LogLevel::Debug);
    (void)comm.enabled(qrn::LogLevel::Debug);
}

// Whether `h` holds a read-only copy (a driver attribute as read): such a container
// cannot take an operation's changes.
bool holdsReadOnly(py::handle h) {
    static auto* types = new py::tuple(
        py::make_tuple(py::module_::import("qrncore._readonly").attr("ReadOnlyList"),
                       py::module_::import("qrncore._readonly").attr("ReadOnlyDict")));
    if (PyList_CheckExact(h.ptr()) || PyTuple_Check(h.ptr())) {
        for (py::handle item : h)
            if (holdsReadOnly(item)) return true;
        return false;
    }
    if (PyDict_CheckExact(h.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(h))
            if (holdsReadOnly(item.second)) return true;
        return false;
    }
    int found = PyObject_IsInstance(h.ptr(), types->ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// An operation that changes containers in place (an in-out parameter): a Python list the
// caller gave gets the changes, also when the call failed half-way.
py::object invokeInOut(Device& d, const qrn::devices::Method& m, const Args& a, const Kwargs& kw,
                       const py::args& args, const py::kwargs& kwargs) {
    Args bound = qrn::devices::bindArguments(m, a, kw);
    // Refused before the device is touched, rather than failing to hand results back.
    for (std::size_t i : m.inOut)
        if (holdsReadOnly(givenFor(m, i, args, kwargs)))
            throw py::type_error(m.name + "() changes its '" + m.params[i].name +
                                 "' in place: pass a changeable copy (copy.deepcopy()) "
                                 "instead of a read-only attribute value");
    const Args before = bound;
    MethodResult r;
    // A request to stop leaves the caller's lists as a failure there would: changed so far.
    std::exception_ptr stop;
    {
        qrn::LogLevelSnapshot levels;
        primeLevels(d);
        GilRelease release;
        try {
            r = d.invokeBound(m, bound);
        } catch (const qrn::Stop&) {
            stop = std::current_exception();
        }
    }
    for (std::size_t i : m.inOut) {
        py::object given = givenFor(m, i, args, kwargs);
        if (!PyList_Check(given.ptr())) continue;
        try {
            writeBack(given, before[i], bound[i]);
        } catch (py::error_already_set&) {
            if (!stop) throw;
        }
    }
    if (stop) std::rethrow_exception(stop);
    return resultObject(std::move(r));
}

// `m` is the method table's entry for `name`, or null for a command-table entry.
py::object invokeFound(Device& d, const qrn::devices::Method* m, const std::string& name,
                       const py::args& args, const py::kwargs& kwargs) {
    Args a;
    a.reserve(py::len(args));
    for (py::handle h : args) a.push_back(fromPy(h));
    Kwargs kw;
    for (auto item : kwargs) kw.emplace_back(item.first.cast<std::string>(), fromPy(item.second));
    if (m && !m->inOut.empty()) return invokeInOut(d, *m, a, kw, args, kwargs);
    MethodResult r;
    {
        qrn::LogLevelSnapshot levels;
        primeLevels(d);
        GilRelease release;
        if (m) {
            Args bound = qrn::devices::bindArguments(*m, a, kw);
            r = d.invokeBound(*m, bound);
        } else {
            r = d.invoke(name, a, kw);
        }
    }
    return resultObject(std::move(r));
}

py::object invokeByName(py::object self, const std::string& name, py::args args,
                        py::kwargs kwargs) {
    Device& d = self.cast<Device&>();
    return invokeFound(d, d.methodTable().find(name), name, args, kwargs);
}

// The native Device.__getattr__ as the class holds it, once bound.
PyObject*& nativeGetattr() {
    static PyObject* f = nullptr;
    return f;
}

std::optional<py::object> callOperationByName(py::handle device, py::handle name,
                                              const std::string& text, py::handle args,
                                              py::handle kwargs) {
    static PyObject* getattrName = PyUnicode_InternFromString("__getattr__");
    static PyObject* getattributeName = PyUnicode_InternFromString("__getattribute__");
    PyTypeObject* type = Py_TYPE(device.ptr());
    if (!nativeGetattr() || _PyType_Lookup(type, getattrName) != nativeGetattr() ||
        _PyType_Lookup(type, getattributeName) !=
            _PyType_Lookup(&PyBaseObject_Type, getattributeName) ||
        !lacksAttribute(device, name))
        return std::nullopt;
    // Held for the call: another thread may drop the caller's reference meanwhile.
    auto held = py::reinterpret_borrow<py::object>(device);
    Device& d = held.cast<Device&>();
    const qrn::devices::Method* m = d.methodTable().find(text);
    if (!m && !d.hasEntry(text)) return std::nullopt;
    return invokeFound(d, m, text, py::reinterpret_borrow<py::args>(args),
                       py::reinterpret_borrow<py::kwargs>(kwargs));
}

// One operation of one device, as `device.<name>` gives it.
struct BoundOperation {
    py::object device;
    std::string name;
};

py::tuple entryTuple(const CmdEntry& e) {
    return py::make_tuple(toPy(e.command), py::cast(e.rsp));
}

CmdEntry entryOf(py::handle v) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(v);
    if (!PySequence_Check(v.ptr()) || py::len(seq) != 2)
        throw py::type_error("a command entry is (command, _RspType member)");
    py::object cmd = seq[0];
    if (!PyUnicode_Check(cmd.ptr()) && !PyBytes_Check(cmd.ptr()))
        throw py::type_error("a command is str or bytes");
    if (enumOfMember(seq[1]) != qrn::enumInfoOf(qrn::RspType{}))
        throw py::type_error("a command entry's reply type is an _RspType member");
    return {fromPy(cmd), seq[1].cast<qrn::RspType>()};
}

// `_cmd_list`: a live view of the device's command table.
struct CmdListView {
    std::shared_ptr<Device> dev;
    qrn::devices::CmdList& map() const { return dev->cmdList(); }
};

}  // namespace

std::optional<py::object> callOperation(py::handle device, py::handle name, const std::string& text,
                                        py::handle args, py::handle kwargs) {
    return callOperationByName(device, name, text, args, kwargs);
}

void bindDeviceCalls(py::module_& m, py::module_&) {
    Device::setHostSender([](const qrn::ObjectPtr& conn, const qrn::Value& cmd, qrn::RspType rsp,
                             std::optional<double> delay) {
        return underGil([&] {
            py::object c = toPy(qrn::Value(conn));
            py::object r;
            try {
                r = delay ? callPy(c.attr("sendCmd"), toPy(cmd), rsp, *delay)
                          : callPy(c.attr("sendCmd"), toPy(cmd), rsp);
            } catch (py::error_already_set& e) {
                raiseFromHost(e, "Comm", "Exception from " + typeNameOf(c) + ".sendCmd");
            }
            if (!py::isinstance<qrn::RetType>(r))
                return qrn::RetType::fail(qrn::RetCode::ERROR_SEND_CMD,
                                          "the connection answered without a result record");
            return resolvedRecord(r);
        });
    });
    // Never wait for a device while holding the GIL: the thread that holds the device may
    // need the GIL to finish.
    Device::setDeviceWaiter([](const std::function<void()>& wait) {
        if (!PyGILState_Check()) return wait();
        GilRelease release;
        wait();
    });
    Device::setHostInvoker([](const qrn::ObjectPtr& obj, const std::string& name, const Args& args,
                              const Kwargs& kwargs) {
        return underGil([&]() -> MethodResult {
            py::object o = toPy(qrn::Value(obj));
            py::tuple a(args.size());
            for (std::size_t i = 0; i < args.size(); ++i) a[i] = toPy(args[i]);
            py::dict kw;
            for (const auto& [k, v] : kwargs) kw[strOf(k)] = toPy(v);
            try {
                return hostResult(callPython(o.attr(strOf(name)), a, kw));
            } catch (py::error_already_set& e) {
                // The core's own error, as the driver handles those: the kind and the
                // error's type and text, its trace in the log.
                passStop(e);
                logWithTrace(e, "Device", "Exception from calling " + typeNameOf(o) + "." + name);
                if (e.matches(PyExc_AttributeError))
                    throw qrn::Error(qrn::Error::Kind::AttributeError, errorText(e));
                throw qrn::Error(qrn::Error::Kind::RuntimeError, errorMessage(e));
            }
        });
    });

    py::class_<BoundOperation>(m, "_DeviceOperation")
        .def("__call__",
             [](const BoundOperation& op, py::args args, py::kwargs kwargs) {
                 return invokeByName(op.device, op.name, std::move(args), std::move(kwargs));
             })
        .def_property_readonly("name", [](const BoundOperation& op) { return op.name; })
        // What help(), inspect and editors read: the operation's name, text and signature.
        // A type's own __name__ cannot be a property: instances answer these two here.
        .def("__getattr__",
             [](const BoundOperation& op, const std::string& attr) -> py::object {
                 if (attr == "__name__") return strOf(op.name);
                 if (attr == "__qualname__") return strOf(typeNameOf(op.device) + "." + op.name);
                 throw qrn::Error(qrn::Error::Kind::AttributeError,
                                  "'_DeviceOperation' object has no attribute '" + attr + "'");
             })
        .def_property_readonly(
            "__doc__", [](const BoundOperation& op) { return operationDoc(op.device, op.name); })
        .def_property_readonly(
            "__signature__",
            [](const BoundOperation& op) { return operationSignature(op.device, op.name); })
        // Bound already: taken from anywhere it stays this device's operation. Having it makes
        // pydoc document the object as a routine (signature and text).
        .def(
            "__get__", [](py::object self, py::object, py::object) { return self; },
            py::arg("instance"), py::arg("owner") = py::none())
        .def("__repr__", [](const BoundOperation& op) {
            return "<device operation " + op.name + " of " +
                   py::repr(op.device).cast<std::string>() + ">";
        });

    py::class_<CmdListView>(m, "_CmdList")
        .def("__getitem__",
             [](const CmdListView& v, const std::string& k) {
                 auto it = v.map().find(k);
                 if (it == v.map().end()) throw qrn::Error(qrn::Error::Kind::KeyError, k);
                 return entryTuple(it->second);
             })
        .def("__setitem__", [](const CmdListView& v, const std::string& k,
                               py::handle e) { v.map()[k] = entryOf(e); })
        .def("__delitem__",
             [](const CmdListView& v, const std::string& k) {
                 if (!v.map().erase(k)) throw qrn::Error(qrn::Error::Kind::KeyError, k);
             })
        .def("__contains__",
             [](const CmdListView& v, py::handle k) {
                 return PyUnicode_Check(k.ptr()) && v.map().count(k.cast<std::string>()) > 0;
             })
        .def("__len__", [](const CmdListView& v) { return v.map().size(); })
        .def("__iter__",
             [](const CmdListView& v) {
                 py::list keys;
                 for (const auto& item : v.map()) keys.append(item.first);
                 return py::iter(keys);
             })
        .def("keys",
             [](const CmdListView& v) {
                 py::list keys;
                 for (const auto& item : v.map()) keys.append(item.first);
                 return keys;
             })
        .def("items",
             [](const CmdListView& v) {
                 py::list out;
                 for (const auto& item : v.map())
                     out.append(py::make_tuple(item.first, entryTuple(item.second)));
                 return out;
             })
        .def(
            "get",
            [](const CmdListView& v, const std::string& k, py::object def) -> py::object {
                auto it = v.map().find(k);
                return it == v.map().end() ? def : py::object(entryTuple(it->second));
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("update",
             [](const CmdListView& v, py::dict d) {
                 std::vector<std::pair<std::string, CmdEntry>> entries;
                 for (auto item : d)
                     entries.emplace_back(item.first.cast<std::string>(), entryOf(item.second));
                 for (auto& [k, e] : entries) v.map()[k] = std::move(e);
             })
        .def("__repr__", [](const CmdListView& v) {
            py::dict d;
            for (const auto& item : v.map()) d[strOf(item.first)] = entryTuple(item.second);
            return py::repr(d);
        });

    m.def("_custom_calibration_refusal", &qrn::devices::customCalibrationRefusal,
          py::arg("method"));

    py::object cls = py::type::of<Device>();
    auto def = [&](const char* name, py::cpp_function f) { py::setattr(cls, name, f); };
    def("__getattr__",
        py::cpp_function(
            [](py::object self, const std::string& name) -> py::object {
                Device& d = self.cast<Device&>();
                if (d.methodTable().find(name) || d.hasEntry(name))
                    return py::cast(BoundOperation{self, name});
                throw qrn::Error(
                    qrn::Error::Kind::AttributeError,
                    "'" + py::type::handle_of(self).attr("__name__").cast<std::string>() +
                        "' object has no attribute '" + name + "'");
            },
            py::is_method(cls), py::arg("name")));
    nativeGetattr() =
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::str("__getattr__").ptr());
    auto property = [&](const char* name, py::cpp_function get, py::cpp_function set) {
        py::setattr(cls, name, py::module_::import("builtins").attr("property")(get, set));
    };
    property("_cmd_list", py::cpp_function([](py::object self) {
                 return CmdListView{self.cast<std::shared_ptr<Device>>()};
             }),
             py::cpp_function([](py::object self, py::dict d) {
                 auto& map = self.cast<Device&>().cmdList();
                 qrn::devices::CmdList fresh;
                 for (auto item : d) fresh[item.first.cast<std::string>()] = entryOf(item.second);
                 map = std::move(fresh);
             }));
    property("_fw_ver", py::cpp_function([](const Device& d) { return d.fwVer(); }),
             py::cpp_function([](Device& d, const qrn::Ver& v) { d.setFwVer(v); }));
    property("_cmd_ending", py::cpp_function([](const Device& d) { return d.cmdEnding(); }),
             py::cpp_function([](Device& d, std::string e) { d.setCmdEnding(std::move(e)); }));
    property("_dfu_support", py::cpp_function([](const Device& d) { return d.dfuSupport(); }),
             py::cpp_function([](Device& d, bool b) { d.setDfuSupport(b); }));
    property("_fpga_ver", py::cpp_function([](const Device& d) { return d.fpgaVer(); }),
             py::cpp_function([](Device& d, const qrn::Ver& v) { d.setFpgaVer(v); }));
    py::setattr(
        cls, "_endian",
        py::module_::import("builtins").attr("property")(py::cpp_function([](const Device& d) {
            return d.endian();
        })));
    def("checkFPGAVersion",
        py::cpp_function([](Device& d, const qrn::Ver& v) { return d.checkFPGAVersion(v); },
                         py::name("checkFPGAVersion"), py::is_method(cls), py::arg("version")));
    def("checkHWVersion",
        py::cpp_function(
            [](Device& d, const std::vector<qrn::Ver>& supported,
               std::optional<qrn::Ver> check) -> qrn::RetType {
                if (!check) {
                    qrn::RetType hw;
                    {
                        GilRelease release;
                        hw = d.invokeRet("queryHWVer");
                    }
                    if (!hw.isOk()) return hw;
                    check = qrn::Ver(hw.data.isStr() ? hw.data.asStr() : std::string());
                }
                return d.checkHWVersion(supported, *check);
            },
            py::name("checkHWVersion"), py::is_method(cls), py::arg("supported"),
            py::arg("check_version") = py::none()));
    def("checkFWVersion",
        py::cpp_function([](Device& d, const qrn::Ver& v) { return d.checkFWVersion(v); },
                         py::name("checkFWVersion"), py::is_method(cls), py::arg("version")));
    // Bound here rather than in the operation lists, so their signatures and texts are
    // declared here; qrncore.vkldev.device applies them.
    py::dict signatures;
    signatures["checkFPGAVersion"] = py::make_tuple(
        "(self, version: VER) -> RetType",
        "OK when the device's FPGA version is at least version, else ERROR_FW_NOT_SUPPORT.");
    signatures["checkHWVersion"] = py::make_tuple(
        "(self, supported: Sequence[VER], check_version: VER | None = None) -> RetType",
        "OK when check_version (None: the hardware version the device reports) is one of "
        "supported, else ERROR_NOT_SUPPORT.");
    signatures["checkFWVersion"] =
        py::make_tuple("(self, version: VER) -> RetType",
                       "OK when the device's firmware version is at least version, else "
                       "ERROR_FW_NOT_SUPPORT.");
    py::setattr(cls, "_method_signatures", signatures);
}

}  // namespace qrnpy
