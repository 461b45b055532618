// Forwarding of the service: an operation the service lacks goes to the device its first
// argument (or `sn`) names.
#include <Python.h>
#include <structmember.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "bindings.h"
#include "devices/base.h"
#include "gil.h"
#include "service/facade.h"

namespace qrnpy::svc {

namespace {

py::object callFailed(const Facade& f, const std::string& name, py::error_already_set& e) {
    std::string msg = "Exception from calling: " + name;
    logError(f, msg, e);
    return retType(qrn::RetType::fail(qrn::RetCode::ERROR, msg));
}

// `attr` is the name object the attribute access came with (interned), so the device's
// class finds it through Python's look-up cache.
py::object forwardCall(py::handle self, const py::str& attr, py::args args, py::kwargs kwargs) {
    Facade& f = facadeOf(self);
    const std::string name = attr.cast<std::string>();
    const py::object& logger = f.log();
    try {
        if (pyLoggerEnabled(logger, 10))
            callPy(logger.attr("debug"), "Calling func: '" + name + "()' with " +
                                             text(py::repr(args)) + " and " +
                                             text(py::repr(kwargs)));
        py::object sn = py::none();
        py::tuple pass;
        if (py::len(args) >= 1) {
            sn = args[0];
            pass = args[py::slice(1, static_cast<Py_ssize_t>(py::len(args)), 1)];
        }
        // "sn" is taken out of a private copy: the caller may hold on to its dict.
        static PyObject* snKey = PyUnicode_InternFromString("sn");
        py::dict kw = std::move(kwargs);
        if (PyObject* given = PyDict_GetItemWithError(kw.ptr(), snKey)) {
            sn = py::reinterpret_borrow<py::object>(given);
            kw = py::reinterpret_steal<py::dict>(PyDict_Copy(kw.ptr()));
            if (!kw || PyDict_DelItem(kw.ptr(), snKey) != 0) throw py::error_already_set();
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (!truthy(sn)) {
            std::string msg =
                "Invalid parameter: parameters is empty, please input device sn or check this "
                "function exists or not";
            callPy(logger.attr("error"), logStrOf(msg));
            return retType(qrn::RetType::fail(qrn::RetCode::ERROR_GET_SN, msg));
        }
        PyObject* found = findDevice(f, sn);
        if (!found) {
            std::string msg = "Can not find sn: " + text(sn);
            callPy(logger.attr("error"), logStrOf(msg));
            return retType(qrn::RetType::fail(qrn::RetCode::ERROR_GET_SN, msg));
        }
        if (auto done = callOperation(found, attr, name, pass, kw)) return *done;
        PyObject* op = PyObject_GetAttr(found, attr.ptr());
        if (!op) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            std::string msg = "Device not support func: '" + name + "'";
            callPy(logger.attr("error"), logStrOf(msg));
            return retType(qrn::RetType::fail(qrn::RetCode::ERROR_METHOD_NOT_FOUND, msg));
        }
        auto operation = py::reinterpret_steal<py::object>(op);
        return callPython(operation, pass, kw);
    } catch (py::error_already_set& e) {
        if (!isFailure(e)) throw;
        return callFailed(f, name, e);
    } catch (const std::exception&) {
        // A native failure (binding the arguments, inside the operation) is logged as the
        // Python error it would raise, so its trace reaches the log as exc_info.
        py::detail::try_translate_exceptions();
        py::error_already_set e;
        if (!isFailure(e)) throw;  // a request to stop goes on
        return callFailed(f, name, e);
    }
}

// What a forwarder is bound to: the service and the operation name, in the two slots of a
// module subtype, because help() calls a built-in bound to anything but a module "method of
// <its type> instance". Made without the module set-up (no dict), it stays cheap to make on
// every access.
struct ForwardTarget {
    PyTypeObject* type = nullptr;
    Py_ssize_t serviceAt = 0;
    Py_ssize_t nameAt = 0;
};

// Made once, by prepareForwarding() when the service class is bound.
ForwardTarget forwardTarget;

PyObject*& slotOf(PyObject* target, Py_ssize_t at) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(target) + at);
}

py::object makeTarget(const py::object& service, const py::str& name) {
    const ForwardTarget& t = forwardTarget;
    PyObject* target = t.type->tp_alloc(t.type, 0);
    if (!target) throw py::error_already_set();
    slotOf(target, t.serviceAt) = py::object(service).release().ptr();
    slotOf(target, t.nameAt) = py::object(name).release().ptr();
    return py::reinterpret_steal<py::object>(target);
}

PyObject* callForwarder(PyObject* target, PyObject* args, PyObject* kwargs) {
    EntryScope inside;
    try {
        const ForwardTarget& t = forwardTarget;
        py::handle self = slotOf(target, t.serviceAt);
        auto name = py::reinterpret_borrow<py::str>(slotOf(target, t.nameAt));
        auto a = py::reinterpret_borrow<py::args>(args);
        py::kwargs kw = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        return takeStop(forwardCall(self, name, std::move(a), std::move(kw)).release().ptr());
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return takeStop(nullptr);
}

// One method entry per operation name, kept for the life of the process (functions made
// from it may live as long); past this many names forwarders are made the slow way.
constexpr std::size_t kMaxForwardedNames = 4096;

// The text starts with the signature in the form from which inspect reads a built-in's.
std::string forwarderDoc(const std::string& name) {
    return name + "(sn, *args, **kwargs)\n--\n\nCalls " + name +
           " on the device registered under sn (the first argument, or the keyword sn) with "
           "the other arguments, and answers its result.\n\nIts parameters are in the "
           "driver's help: help() on " +
           name + " of the device object.";
}

struct ForwardedName {
    PyMethodDef def{};
    std::string doc;
};

PyMethodDef* methodDefFor(const std::string& name) {
    static auto* defs = new std::unordered_map<std::string, std::unique_ptr<ForwardedName>>();
    auto it = defs->find(name);
    if (it != defs->end()) return &it->second->def;
    if (defs->size() >= kMaxForwardedNames) return nullptr;
    it = defs->emplace(name, std::make_unique<ForwardedName>()).first;
    ForwardedName& entry = *it->second;
    entry.doc = forwarderDoc(name);
    entry.def =
        PyMethodDef{it->first.c_str(),
                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(callForwarder)),
                    METH_VARARGS | METH_KEYWORDS, entry.doc.c_str()};
    return &entry.def;
}

}  // namespace

void prepareForwarding() {
    py::dict ns;
    ns["__slots__"] = py::make_tuple("service", "name");
    ns["__module__"] = "qrncore.QRNCoreService";
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "_ForwardTarget", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyModule_Type))),
        ns);
    auto offset = [&](const char* slot) {
        py::object d = cls.attr("__dict__")[slot];
        return reinterpret_cast<PyMemberDescrObject*>(d.ptr())->d_member->offset;
    };
    const Py_ssize_t serviceAt = offset("service");
    const Py_ssize_t nameAt = offset("name");
    // The module's own look-up needs a module dict, which a target has not.
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_getattro = PyObject_GenericGetAttr;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    forwardTarget = {reinterpret_cast<PyTypeObject*>(cls.release().ptr()), serviceAt, nameAt};
}

// Reached only for names the service lacks; every one of them is forwarded, so a driver's
// internal operations are as reachable as its public ones. A forwarder is made on every
// access, so it is a plain built-in function: a bound function built the usual way spends
// microseconds on its signature each time.
py::object getAttr(py::object self, py::str name) {
    std::string text = name.cast<std::string>();
    if (PyMethodDef* def = methodDefFor(text)) {
        static PyObject* module = PyUnicode_InternFromString("qrncore.QRNCoreService");
        py::object target = makeTarget(self, name);
        PyObject* f = PyCFunction_NewEx(def, target.ptr(), module);
        if (!f) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(f);
    }
    py::cpp_function f(
        [self, name](py::args args, py::kwargs kwargs) {
            return forwardCall(self, name, std::move(args), std::move(kwargs));
        },
        py::name(text.c_str()));
    countEntriesOf(f);
    return f;
}

// Attribute access of the service: a name the class lacks goes straight to its forwarder,
// without the AttributeError that Python's own look-up makes and drops on every call.
PyObject* serviceGetattro(PyObject* self, PyObject* name) {
    EntryScope inside;
    try {
        auto forward = [&] {
            return getAttr(py::reinterpret_borrow<py::object>(self),
                           py::reinterpret_borrow<py::str>(name))
                .release()
                .ptr();
        };
        if (PyUnicode_Check(name) && lacksAttribute(self, name)) return takeStop(forward());
        PyObject* found = PyObject_GenericGetAttr(self, name);
        if (found || !PyUnicode_Check(name) || !PyErr_ExceptionMatches(PyExc_AttributeError))
            return takeStop(found);
        PyErr_Clear();
        return takeStop(forward());
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        setErrorText(PyExc_RuntimeError, qrn::messageOf(e));
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return takeStop(nullptr);
}

}  // namespace qrnpy::svc
