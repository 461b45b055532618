// RetType, VER and _Utils.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "convert.h"
#include "core/errors.h"
#include "core/rettype.h"
#include "core/utils.h"
#include "core/ver.h"
#include "ints.h"
#include "pyhelpers.h"

namespace qrnpy {

namespace {

using qrn::Value;

// Containers handed out from a record are cached in it, so the caller and the record
// share one object, as the caller expects of a Python attribute.
py::object sharedField(Value& field) {
    // Makes `r.RetData.append(1)` stick: the first read turns a core list into a Python list and
    // stores a reference to it, and the next read finds that reference and returns the same list.
    // The core then needs resolve to see the field as plain data.
    switch (field.kind()) {
        case Value::Kind::List:
        case Value::Kind::Tuple:
        case Value::Kind::Dict: {
            py::object o = toPy(field);
            field = Value(qrn::ObjectPtr(std::make_shared<PyObjectRef>(o)));
            return o;
        }
        default:
            return toPy(field);
    }
}

std::string strText(py::handle h) {
    return py::str(h).cast<std::string>();
}

// Converts the constructor arguments of a record, where `ret` is normally a RetCode member.
qrn::RetType makeRetType(py::object ret, py::object msg, py::object data) {
    qrn::RetType r;
    // The base reads name and number first, so a bare number fails there.
    r.name = strText(ret.attr("name"));
    r.value = int64Of(ret.attr("value"), "value");
    // Calling the enum class gives a member back as itself and raises ValueError for something
    // that matches no RetCode value.
    r.code = enumClass(qrn::enumInfoOf(qrn::RetCode{}))(ret).cast<qrn::RetCode>();
    // Containers are kept by reference, so the record sees later changes the caller makes to the
    // list or dict it passed in.
    r.msg = fromPy(msg, true);
    r.data = fromPy(data, true);
    return r;
}

std::string jsonInput(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        return std::string(py::bytes(py::reinterpret_borrow<py::object>(value)));
    // The same wording as Python's json.loads uses for a wrong input type.
    throw py::type_error("the JSON object must be str, bytes or bytearray, not " +
                         strText(py::type::handle_of(value).attr("__name__")));
}

py::object pathObject(const std::filesystem::path& p) {
    // Looked up once and never deleted, so that no Python reference is dropped when statics are
    // destroyed at exit.
    static auto* pathCls = new py::object(py::module_::import("pathlib").attr("Path"));
    return (*pathCls)(p.string());
}

// A relative path is anchored to the working directory at the time of the call, so a later chdir
// does not move it. Path(v) raises TypeError for a value that is no path.
std::filesystem::path absoluteOf(py::handle v) {
    static auto* pathCls = new py::object(py::module_::import("pathlib").attr("Path"));
    // Refused as Python's file functions would refuse it.
    return qrn::utils::fsPath(pathOf((*pathCls)(v).attr("absolute")()));
}

// Holds the label as a Python object, since it need not be a str. The slot itself is never
// destroyed; the teardown hook only replaces its content.
py::object& funcNameSlot() {
    static auto* slot = new py::object(py::str(""));
    return *slot;
}

// Adds the object's own size to that of what it contains, going into dicts, lists, tuples and sets
// but not into attributes of other objects. An item that appears twice is counted twice, and a
// container that holds itself ends in RecursionError.
Py_ssize_t deepSize(py::handle obj, py::handle getsizeof) {
    Py_ssize_t size = int64Of(getsizeof(obj), "size");
    if (Py_EnterRecursiveCall(" in _get_deep_size")) throw py::error_already_set();
    // Declared after the entry check, so the recursion count is only lowered when it was raised.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyDict_Check(obj.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(obj))
            size += deepSize(item.first, getsizeof) + deepSize(item.second, getsizeof);
    } else if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) || PyAnySet_Check(obj.ptr())) {
        for (auto e : obj) size += deepSize(e, getsizeof);
    }
    return size;
}

// Only gives _Utils a C++ type to be bound to. No constructor is bound, as the class has nothing
// but static members.
struct UtilsTag {};

// A record field that reads as its default through the class itself (RetType.RetCode is
// OK) and as the record's value through an instance.
struct RecordField {
    // Returned when the field is read on the class, where there is no instance to ask.
    py::object classDefault;
    // The property pybind11 made for the field, which does the real reading and writing for
    // instances.
    py::object property;
};

}  // namespace

void bindCoreTypes(py::module_& m) {
    // Default arguments are converted when the functions are bound, so the enums must be
    // registered before this runs; otherwise enumMember throws.
    py::object ok = enumMember(qrn::enumInfoOf(qrn::RetCode{}), 0);

    py::class_<qrn::RetTypeBase> base(m, "_RetTypeBase");
    base.def(py::init([](py::object ret) {
                 return qrn::RetTypeBase{strText(ret.attr("name")),
                                         int64Of(ret.attr("value"), "value")};
             }),
             py::arg("ret") = ok)
        .def_readwrite("name", &qrn::RetTypeBase::name);
    defField(base, "value", &qrn::RetTypeBase::value);

    // The base has to be bound first, because pybind11 looks it up when the derived class is
    // created.
    py::class_<qrn::RetType, qrn::RetTypeBase>(m, "RetType")
        .def(py::init(&makeRetType), py::arg("ret") = ok, py::arg("msg") = py::none(),
             py::arg("data") = py::none())
        .def_readwrite("RetCode", &qrn::RetType::code)
        .def_property(
            "RetMsg", [](qrn::RetType& r) { return sharedField(r.msg); },
            [](qrn::RetType& r, py::object v) { r.msg = fromPy(v, true); })
        .def_property(
            "RetData", [](qrn::RetType& r) { return sharedField(r.data); },
            [](qrn::RetType& r, py::object v) { r.data = fromPy(v, true); })
        .def("__str__",
             [](py::object self) {
                 // The name is taken from the Python type, so a subclass prints under its own
                 // name.
                 auto& r = self.cast<qrn::RetType&>();
                 return r.str(strText(py::type::handle_of(self).attr("__name__")));
             })
        .def("__repr__",
             [](py::object self) -> py::object {
                 py::object name = py::type::handle_of(self).attr("__name__");
                 // A record inside its own data shows there as RetType(...).
                 int inside = Py_ReprEnter(self.ptr());
                 // Py_ReprEnter returns 0 on the first entry, a positive number when this object
                 // is already being printed, and a negative one on error.
                 if (inside < 0) throw py::error_already_set();
                 if (inside > 0) return py::str("{}(...)").format(name);
                 // Created only after a first entry, so the nested call that returns early does
                 // not remove the mark the outer call still needs.
                 struct Leave {
                     PyObject* o;
                     ~Leave() { Py_ReprLeave(o); }
                 } leave{self.ptr()};
                 return py::str("{}(RetCode={!r}, RetMsg={!r}, RetData={!r})")
                     .format(name, self.attr("RetCode"), self.attr("RetMsg"), self.attr("RetData"));
             })
        .def("toJson", &qrn::RetType::toJson)
        .def(
            "reload", [](qrn::RetType& r, py::object value) { r.reload(jsonInput(value)); },
            py::arg("value"))
        .def(py::pickle(
            [](qrn::RetType& r) {
                // The fields go into the state as the live Python containers. A copy.copy
                // therefore shares them with the original, while pickling or deepcopy makes new
                // ones.
                return py::make_tuple(r.name, r.value, r.code, sharedField(r.msg),
                                      sharedField(r.data));
            },
            [](py::tuple t) {
                qrn::RetType r;
                r.name = t[0].cast<std::string>();
                r.value = int64Of(t[1], "value");
                // The member's type is checked before the cast so that a wrong state raises a
                // TypeError that names the type it found.
                if (enumOfMember(t[2]) != qrn::enumInfoOf(qrn::RetCode{}))
                    throw py::type_error("a RetType state's code must be a RetCode member, not " +
                                         typeNameOf(t[2]));
                r.code = t[2].cast<qrn::RetCode>();
                r.msg = fromPy(t[3], true);
                r.data = fromPy(t[4], true);
                return r;
            }));

    py::class_<RecordField>(m, "_RecordField")
        .def("__get__",
             [](RecordField& f, py::object obj, py::object type) -> py::object {
                 // Python passes None as the object when the attribute is read on the class, so
                 // RetType.RetMsg gives None while RetType().RetMsg goes to the property.
                 if (obj.is_none()) return f.classDefault;
                 return f.property.attr("__get__")(obj, type);
             })
        .def("__set__", [](RecordField& f, py::object obj, py::object value) {
            f.property.attr("__set__")(obj, value);
        });
    // Wraps the properties bound above, so it has to run after the RetType class is complete.
    py::object retType = m.attr("RetType");
    for (const char* field : {"RetCode", "RetMsg", "RetData"}) {
        // Taken from the class dictionary to get the property object itself, without going through
        // its __get__.
        py::object prop = retType.attr("__dict__")[field];
        py::object def = std::string(field) == "RetCode" ? ok : py::none();
        py::setattr(retType, field, py::cast(RecordField{def, prop}));
    }

    py::class_<qrn::Ver> ver(m, "VER",
                             "A version comparator.\n\n"
                             "Args:\n"
                             "    ver: Version string with 3~4 digits and separated by '.'\n");
    ver.def(py::init([](py::object v, py::object excludeZeroPatch) {
                // The version goes through str(), so the number 1.2 is read as the text "1.2".
                return qrn::Ver(strText(v), py::bool_(excludeZeroPatch));
            }),
            py::arg("ver") = py::none(), py::arg("exclude_zero_patch") = true)
        // A VER is a value: its parts read as read-only copies.
        .def_property_readonly("ver",
                               [](const qrn::Ver& v) { return readOnlyCopy(Value(v.ver())); })
        .def_property_readonly("_ver_s",
                               [](const qrn::Ver& v) { return readOnlyCopy(py::cast(v.verS())); })
        .def("__str__", &qrn::Ver::str)
        .def(py::pickle(
            [](const qrn::Ver& v) { return py::make_tuple(toPy(Value(v.ver())), v.verS()); },
            [](py::tuple t) {
                // Restores the stored parts directly instead of parsing a version string again.
                std::vector<Value> parts;
                for (py::handle p : t[0].cast<py::list>()) parts.push_back(fromPy(p));
                return qrn::Ver::fromParts(std::move(parts), t[1].cast<std::vector<std::string>>());
            }));
    // Comparisons read `other.ver` and nothing else: a non-version raises AttributeError.
    auto cmp = [&ver](const char* name, int op) {
        // `op` is captured by value because the function outlives this call, while `ver` is only
        // needed during binding.
        ver.def(name, [op](py::object self, py::object other) {
            py::object mine = self.attr("ver");
            py::object theirs = other.attr("ver");
            // Python compares the parts item by item, so the first one that differs decides: [1,
            // 2, 3] comes before [1, 10, 0].
            PyObject* r = PyObject_RichCompare(mine.ptr(), theirs.ptr(), op);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
    };
    cmp("__lt__", Py_LT);
    cmp("__le__", Py_LE);
    cmp("__eq__", Py_EQ);
    cmp("__ne__", Py_NE);
    cmp("__gt__", Py_GT);
    cmp("__ge__", Py_GE);
    // Equality goes by the parts, so a hash by identity would give equal versions different
    // hashes. With None, a VER can't be a dict key or a set member.
    ver.attr("__hash__") = py::none();

    // Pin the default directories to the working directory of the import.
    (void)qrn::utils::root();
    py::class_<UtilsTag> utils(m, "_Utils");
    // Any object may be set as the label; it is let go before exit.
    atTeardown([] { funcNameSlot() = py::str(""); });
    // Replaces whatever object was set as the label with an empty str while Python can still
    // release it.
    utils.attr("fromLib") = true;
    utils
        .def_property_static(
            "funcName", [](py::object) { return funcNameSlot(); },
            [](py::object, py::object v) { funcNameSlot() = v; })
        .def_property_static(
            "root", [](py::object) { return pathObject(qrn::utils::root()); },
            [](py::object, py::object v) { qrn::utils::setRoot(absoluteOf(v)); })
        .def_property_static(
            "files_dir", [](py::object) { return pathObject(qrn::utils::filesDir()); },
            [](py::object, py::object v) { qrn::utils::setFilesDir(absoluteOf(v)); })
        .def_property_static(
            "log_dir", [](py::object) { return pathObject(qrn::utils::logDir()); },
            [](py::object, py::object v) { qrn::utils::setLogDir(absoluteOf(v)); })
        .def_static(
            "_setFuncName",
            [](py::object name) {
                // The slot keeps any object, but the core only takes text and gets an empty string
                // for anything else. Assigning funcName directly changes the slot alone.
                funcNameSlot() = name;
                qrn::utils::setFuncName(PyUnicode_Check(name.ptr()) ? name.cast<std::string>()
                                                                    : std::string());
            },
            py::arg("name"))
        .def_static(
            "_getFuncName",
            []() -> py::object {
                py::object label = funcNameSlot();
                // A label that is not empty wins; the initial "" leads on to the name of the
                // calling function. A label without a length raises TypeError here.
                if (py::len(label) >= 1) return label;
                // Compiled code leaves no frame: the current frame is the caller's.
                PyFrameObject* frame = PyEval_GetFrame();
                // There is no frame when no Python code is running on this thread.
                if (!frame)
                    throw py::attribute_error("'NoneType' object has no attribute 'f_code'");
                // PyFrame_GetCode returns a new reference, so it is taken over rather than
                // borrowed.
                auto code = py::reinterpret_steal<py::object>(
                    reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
                return code.attr("co_name");
            })
        .def_static(
            "_get_deep_size",
            [](py::object obj) {
                py::object getsizeof = py::module_::import("sys").attr("getsizeof");
                return deepSize(obj, getsizeof);
            },
            py::arg("obj"), "Calculate obj size in memory")
        .def_static(
            "_initRoot",
            [](py::object path, py::object files, py::object log) {
                py::str empty("");
                // Only None and the empty str count as missing; other values go on to absoluteOf,
                // which decides whether they are paths.
                auto missing = [&](const py::object& v) { return v.is_none() || v.equal(empty); };
                // All three arguments are checked before the first directory is set, so a missing
                // one leaves the current settings as they were.
                if (missing(path))
                    throw py::value_error(
                        "Parameter 'path' is required and cannot be None or empty");
                if (missing(files))
                    throw py::value_error(
                        "Parameter 'files_dir' is required and cannot be None or empty");
                if (missing(log))
                    throw py::value_error(
                        "Parameter 'log_dir' is required and cannot be None or empty");
                qrn::utils::setRoot(absoluteOf(path));
                qrn::utils::setFilesDir(absoluteOf(files));
                qrn::utils::setLogDir(absoluteOf(log));
            },
            py::arg("path") = py::none(), py::arg("files_dir") = py::none(),
            py::arg("log_dir") = py::none(),
            "Start to shared root, files directory and log directory as global variables")
        .def_static(
            "_get_root", []() { return pathObject(qrn::utils::root()); }, "Get root path")
        .def_static(
            "_get_files_dir", []() { return pathObject(qrn::utils::filesDir()); },
            "Get files directory path")
        .def_static(
            "_get_log_dir", []() { return pathObject(qrn::utils::logDir()); },
            "Get log directory path");

    // Pickle finds a class through its __module__ and name, so these classes must be reachable
    // under qrncore.VKLUtils for saved records and versions to load.
    for (const char* cls : {"_RetTypeBase", "RetType", "VER", "_Utils"})
        m.attr(cls).attr("__module__") = "qrncore.VKLUtils";
}

}  // namespace qrnpy
