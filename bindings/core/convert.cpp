/*
 * Turns Python objects into core Values and back, and holds the text, path, enum and reference
 * helpers this rests on. fromPy and toPy walk containers recursively; an object without a core
 * form travels in a PyObjectRef, which toPy unwraps to the same object and resolve turns into
 * plain data where it can. Enum members cross through registries that registerEnum fills, so
 * registration has to come before a core enum value is converted to Python. Text that is not valid
 * UTF-8 is carried in surrogate characters and comes back as the same bytes.
 */
#include "convert.h"

#include <cstdio>
#include <unordered_map>

#include "core/errors.h"
#include "core/pycompat.h"
#include "ints.h"
#include "pyhelpers.h"

namespace qrnpy {

using qrn::Value;

namespace {
// Registries live for the whole process; they are never destroyed so that nothing
// touches Python objects after the interpreter has gone.
struct EnumRegistry {
    // Owns the enum classes, which keeps the bare type pointers used as keys in byType valid.
    std::unordered_map<const qrn::EnumInfo*, py::object> classes;
    std::unordered_map<PyObject*, const qrn::EnumInfo*> byType;
    // Integer members both ways, taken at registration: calling the class or reading
    // `.value` runs Python code, and results cross with a member on every call.
    std::unordered_map<const qrn::EnumInfo*, std::unordered_map<int64_t, py::object>> members;
    // Keyed by the address of the member object. Each entry is written together with one in
    // members, which holds the reference that keeps the address from being reused.
    std::unordered_map<PyObject*, int64_t> values;
};
EnumRegistry& enums() {
    static auto* r = new EnumRegistry();
    return *r;
}

}  // namespace

namespace {
// The characters of `str` one by one, each written by `put(out, c)`.
template <class Put>
std::string charwise(py::handle str, Put put) {
    // Reads the characters straight from the string's storage, whatever its width, so no encoder
    // is involved that could refuse a surrogate.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str.ptr());
    const int kind = PyUnicode_KIND(str.ptr());
    const void* data = PyUnicode_DATA(str.ptr());
    std::string out;
    // Only a starting size; the string still grows when put writes more than two bytes for a
    // character.
    out.reserve(static_cast<std::size_t>(n) * 2);
    for (Py_ssize_t i = 0; i < n; ++i) put(out, PyUnicode_READ(kind, data, i));
    return out;
}
}  // namespace

std::string textOf(py::handle str) {
    // The length is taken along with the pointer, so a text with a NUL character inside is not cut
    // short.
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (p) return std::string(p, static_cast<std::size_t>(n));
    // The failed attempt left a Python error pending, which must be gone before the next call into
    // Python.
    PyErr_Clear();
    auto bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogateescape"));
    if (bytes)
        return std::string(PyBytes_AS_STRING(bytes.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    PyErr_Clear();
    // Some surrogate no bytes decode to: each character on its own, so that the ones from
    // os.fsdecode beside it still give their bytes.
    return charwise(str, [](std::string& out, Py_UCS4 c) {
        // os.fsdecode stores an undecodable byte 0x80 to 0xFF as U+DC80 to U+DCFF, so subtracting
        // 0xDC00 restores it: U+DCE9 becomes 0xE9.
        if (c >= 0xDC80 && c <= 0xDCFF)
            out += static_cast<char>(c - 0xDC00);
        else
            qrn::py::appendUtf8(out, c);
    });
}

namespace {
// `otherwise` names the error handler used when strict decoding fails. For a stray byte 0xE9,
// "surrogateescape" gives the one character U+DCE9 and "backslashreplace" the four visible
// characters \xe9.
py::str decoded(std::string_view text, const char* otherwise) {
    const auto n = static_cast<Py_ssize_t>(text.size());
    PyObject* o = PyUnicode_DecodeUTF8(text.data(), n, nullptr);
    if (!o) {
        PyErr_Clear();
        o = PyUnicode_DecodeUTF8(text.data(), n, otherwise);
    }
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}
}  // namespace

// The reverse of textOf: a stray byte 0xFF becomes U+DCFF here, and textOf turns that back into
// 0xFF.
py::str strOf(std::string_view text) {
    return decoded(text, "surrogateescape");
}

// Builds the message through strOf because PyErr_SetString decodes strictly and would replace the
// intended error with a decoding error. This only sets the error; the caller still has to throw.
void setErrorText(PyObject* type, std::string_view text) {
    PyErr_SetObject(type, strOf(text).ptr());
}

// The result holds no surrogates, so a log stream can encode it as UTF-8, at the price that the
// text does not turn back into the same bytes.
py::str logStrOf(std::string_view text) {
    return decoded(text, "backslashreplace");
}

// Gives a str that can be encoded back as the same object; only one with surrogates is rebuilt,
// with these written as escapes.
py::str logText(py::handle str) {
    if (PyUnicode_AsUTF8AndSize(str.ptr(), nullptr)) return py::reinterpret_borrow<py::str>(str);
    PyErr_Clear();
    return strOf(charwise(str, [](std::string& out, Py_UCS4 c) {
        char escape[8];
        if (c >= 0xDC80 && c <= 0xDCFF)
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c - 0xDC00));
        else if (c >= 0xD800 && c <= 0xDFFF)
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        else
            return qrn::py::appendUtf8(out, c);
        out += escape;
    }));
}

// Only a str is rewritten; numbers and other objects go on unchanged, with their own type.
py::object logArg(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return logText(value);
    return py::reinterpret_borrow<py::object>(value);
}

std::string pathOf(py::handle value) {
    // Gives a str or bytes back as it is, calls __fspath__ on other objects, and raises TypeError
    // for something that is no path, such as None.
    auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
    if (!path) throw py::error_already_set();
    // PyOS_FSPath also lets bytes through, so b"a" gets this far and is refused here.
    if (!PyUnicode_Check(path.ptr())) {
        // Raised as a Python error, so callers that catch those report it.
        std::string msg =
            "argument should be a str or an os.PathLike object where __fspath__ returns a str, "
            "not '" +
            typeNameOf(path) + "'";
        // error_already_set picks up the pending Python error when it is constructed, so the error
        // must be set before the throw.
        setErrorText(PyExc_TypeError, msg);
        throw py::error_already_set();
    }
    return textOf(path);
}

// Leaves `o` empty on each path, so its later destruction does nothing. Where the GIL can't be
// had, the reference is leaked on purpose.
void releaseSafely(py::object& o) {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
        (void)o.release();
        return;
    }
    GilAcquire gil(std::nothrow);
    if (!gil.held()) {
        (void)o.release();
        return;
    }
    // Assigning an empty object drops the reference while `gil` is still in scope; this may run
    // the object's Python finalizer.
    o = py::object();
}

// Copies of the pointer touch only the C++ count, so they may be made without the GIL. The deleter
// empties the object first, which leaves delete with no reference to drop.
std::shared_ptr<py::object> heldRef(py::object o) {
    return std::shared_ptr<py::object>(new py::object(std::move(o)), [](py::object* p) {
        releaseSafely(*p);
        delete p;
    });
}

bool lacksAttribute(py::handle obj, py::handle name) {
    // Searches the class and its bases without running descriptors or __getattr__, and sets no
    // error when the name is missing.
    if (_PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr())) return false;
    PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
    // No pointer means that instances of this type carry no dictionary; a null dictionary means
    // none has been created yet.
    if (!dict || !*dict) return true;
    PyObject* found = PyDict_GetItemWithError(*dict, name.ptr());
    // A null result means either a missing key or a failed look-up, and only the pending error
    // tells them apart.
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return !found;
}

std::function<void(double)> pauseHookOf(py::object fn) {
    if (fn.is_none()) return {};
    // std::function may be copied on a thread without the GIL. Capturing the shared holder instead
    // of the py::object keeps such copies away from Python's reference counts.
    auto holder = heldRef(std::move(fn));
    return [holder](double seconds) { underGil([&] { callPy(*holder, seconds); }); };
}

py::object readOnlyCopy(py::object value) {
    // Imported at first use and never deleted, so no reference is dropped during static
    // destruction, after the interpreter has gone.
    static auto* freeze = new py::object(py::module_::import("qrncore._readonly").attr("freeze"));
    return (*freeze)(std::move(value));
}

py::object readOnlyCopy(const qrn::Value& value) {
    return readOnlyCopy(toPy(value));
}

PyObjectRef::~PyObjectRef() {
    releaseSafely(obj_);
}

std::string PyObjectRef::typeName() const {
    return underGil([&] { return typeNameOf(obj_); });
}

// The lambda returns a std::string, so the temporary Python objects are released while the GIL is
// held.
std::string PyObjectRef::repr() const {
    return underGil([&] { return textOf(py::repr(obj_)); });
}

std::string PyObjectRef::str() const {
    return underGil([&] { return textOf(py::str(obj_)); });
}

// Returns false and leaves `out` alone when the object has no plain form, as with a set. A list
// succeeds even if one of its items stays a reference.
bool PyObjectRef::toData(Value& out) const {
    Value v = underGil([&] { return fromPy(obj_, false); });
    if (v.isObject()) return false;
    out = std::move(v);
    return true;
}

bool PyObjectRef::truthy() const {
    return underGil([&] { return qrnpy::truthy(obj_); });
}

// The order of the tests matters because Python types overlap: bool and IntEnum members are also
// ints, so they must be recognised before the integer test or they would lose their type.
Value fromPy(py::handle h, bool keepRefs) {
    PyObject* o = h.ptr();
    if (o == Py_None) return Value();
    if (PyBool_Check(o)) return Value(o == Py_True);
    // Plain numbers, texts and the built-in containers themselves can be no enum member
    // and no object of ours (the enum check alone costs a bound method per value).
    const bool plain = PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
                       PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o);
    if (!plain) {
        if (const qrn::EnumInfo* info = enumOfMember(h)) {
            if (auto value = enumValue(h)) return Value(qrn::EnumMember{info, *value});
            // A text-valued member has no core form; it keeps its identity as a handle.
            return Value(qrn::ObjectPtr(
                std::make_shared<PyObjectRef>(py::reinterpret_borrow<py::object>(h))));
        }
        // Shares the existing core object instead of wrapping its Python face, so both sides keep
        // working on one object.
        if (py::isinstance<qrn::Object>(h)) return Value(h.cast<qrn::ObjectPtr>());
        // Foreign enum members keep their identity and text form.
        static auto* enumBase = new py::object(py::module_::import("enum").attr("Enum"));
        // Without this test, an IntEnum member from elsewhere would pass the integer test below
        // and arrive as a bare number.
        if (PyObject_IsInstance(o, enumBase->ptr()) == 1)
            return Value(qrn::ObjectPtr(
                std::make_shared<PyObjectRef>(py::reinterpret_borrow<py::object>(h))));
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long ll = PyLong_AsLongLongAndOverflow(o, &overflow);
        // Out-of-range values are reported through `overflow` without a Python error: 2**63 sets
        // it to 1 and goes on as the digits "9223372036854775808".
        if (overflow == 0) {
            // -1 is also a legal value, so only a pending error makes it a failure.
            if (ll == -1 && PyErr_Occurred()) throw py::error_already_set();
            return Value(static_cast<int64_t>(ll));
        }
        return Value(qrn::BigInt{textOf(py::str(py::int_(py::reinterpret_borrow<py::object>(h))))});
    }
    if (PyFloat_Check(o)) return Value(PyFloat_AsDouble(o));
    if (PyUnicode_Check(o)) return Value(textOf(h));
    // Copied by size, so zero bytes inside survive. A bytearray does not match and ends up as a
    // reference.
    if (PyBytes_Check(o))
        return Value(qrn::Bytes{
            std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)))});
    // Scalars have been copied by now; lists, dicts, tuples and foreign objects are kept as they
    // are. The recursive calls below therefore only happen with keepRefs off.
    if (keepRefs)
        return Value(
            qrn::ObjectPtr(std::make_shared<PyObjectRef>(py::reinterpret_borrow<py::object>(h))));
    // A container that holds itself (or nests absurdly deep) raises RecursionError
    // instead of exhausting the C stack.
    struct RecursionGuard {
        // If this throws, the destructor does not run, so Py_LeaveRecursiveCall is only called
        // after a successful entry.
        RecursionGuard() {
            if (Py_EnterRecursiveCall(" while converting a Python object"))
                throw py::error_already_set();
        }
        ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    } guard;
    if (PyList_Check(o)) {
        qrn::List l;
        Py_ssize_t n = PyList_GET_SIZE(o);
        l.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) l.push_back(fromPy(PyList_GET_ITEM(o, i)));
        return Value(std::move(l));
    }
    if (PyTuple_Check(o)) {
        qrn::Tuple t;
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        t.items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) t.items.push_back(fromPy(PyTuple_GET_ITEM(o, i)));
        return Value(std::move(t));
    }
    if (PyDict_Check(o)) {
        qrn::Dict d;
        PyObject *k, *v;
        // PyDict_Next needs the position to start at 0 and moves it on by itself. The key and
        // value it gives are borrowed references.
        Py_ssize_t pos = 0;
        // A Python dict's keys are distinct under the equality the core uses too.
        while (PyDict_Next(o, &pos, &k, &v)) d.appendDistinct(fromPy(k), fromPy(v));
        return Value(std::move(d));
    }
    return Value(
        qrn::ObjectPtr(std::make_shared<PyObjectRef>(py::reinterpret_borrow<py::object>(h))));
}

// Containers are built anew on each call, so changing a returned list does not change the Value.
// Only a kept reference or a core object keeps its identity.
py::object toPy(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::None:
            return py::none();
        case Value::Kind::Bool:
            return py::bool_(v.asBool());
        case Value::Kind::Int:
            return py::int_(v.asInt());
        case Value::Kind::BigInt: {
            // With no end pointer given, the whole text must be a valid decimal number, or Python
            // raises ValueError.
            PyObject* o = PyLong_FromString(v.asBigInt().digits.c_str(), nullptr, 10);
            if (!o) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(o);
        }
        case Value::Kind::Float:
            return py::float_(v.asFloat());
        case Value::Kind::Str:
            return strOf(v.asStr());
        case Value::Kind::Bytes:
            return py::bytes(v.asBytes().data);
        case Value::Kind::List: {
            const auto& items = v.asList();
            py::list l(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) l[i] = toPy(items[i]);
            return l;
        }
        case Value::Kind::Tuple: {
            const auto& items = v.asTuple().items;
            py::tuple t(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) t[i] = toPy(items[i]);
            return t;
        }
        case Value::Kind::Dict: {
            py::dict d;
            for (const auto& [k, val] : v.asDict()) d[toPy(k)] = toPy(val);
            return d;
        }
        case Value::Kind::Enum:
            return enumMember(v.asEnum().type, v.asEnum().value);
        case Value::Kind::Object: {
            const auto& obj = v.asObject();
            if (auto* ref = dynamic_cast<PyObjectRef*>(obj.get())) return ref->object();
            return py::cast(obj);
        }
    }
    return py::none();
}

// Only Python references are opened; the core's own objects stay as they are. The recursion on
// `out` ends because toData never succeeds with a Value that is itself an object.
Value resolve(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Object: {
            Value out;
            if (dynamic_cast<PyObjectRef*>(v.asObject().get()) && v.asObject()->toData(out))
                return resolve(out);
            return v;
        }
        case Value::Kind::List: {
            qrn::List l;
            for (const auto& e : v.asList()) l.push_back(resolve(e));
            return Value(std::move(l));
        }
        case Value::Kind::Tuple: {
            qrn::Tuple t;
            for (const auto& e : v.asTuple().items) t.items.push_back(resolve(e));
            return Value(std::move(t));
        }
        case Value::Kind::Dict: {
            qrn::Dict d;
            // Keys are taken over unchanged; only the values are resolved.
            for (const auto& [k, e] : v.asDict()) d.set(k, resolve(e));
            return Value(std::move(d));
        }
        default:
            return v;
    }
}

qrn::RetType resolvedRecord(py::handle record) {
    // The cast makes a copy, so the Python record keeps its references to the caller's containers
    // while the copy gets plain data.
    qrn::RetType r = record.cast<qrn::RetType>();
    r.msg = resolve(r.msg);
    r.data = resolve(r.data);
    return r;
}

py::object enumClass(const qrn::EnumInfo* info) {
    auto it = enums().classes.find(info);
    if (it == enums().classes.end()) throw std::logic_error("enum not registered: " + info->name);
    return it->second;
}

py::object enumMember(const qrn::EnumInfo* info, int64_t value) {
    auto known = enums().members.find(info);
    if (known != enums().members.end()) {
        auto it = known->second.find(value);
        if (it != known->second.end()) return it->second;
    }
    // Flag combinations and values the enum lacks: the class decides (or refuses).
    return enumClass(info)(value);
}

std::optional<int64_t> enumValue(py::handle member) {
    // Finds registered members by address without running Python code. Others, such as flag
    // combinations made later, are asked for their `.value`.
    auto it = enums().values.find(member.ptr());
    if (it != enums().values.end()) return it->second;
    py::object value = member.attr("value");
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    return int64IfFits(value);
}

const qrn::EnumInfo* enumOfMember(py::handle h) {
    // Comparing the exact type is enough, since Python does not allow an enum class with members
    // to be subclassed.
    auto it = enums().byType.find(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())));
    return it == enums().byType.end() ? nullptr : it->second;
}

py::object registerEnum(py::module_& m, const qrn::EnumInfo* info) {
    static auto* enumMod = new py::module_(py::module_::import("enum"));
    const char* base = info->base == qrn::EnumInfo::Base::Flag      ? "Flag"
                       : info->base == qrn::EnumInfo::Base::IntEnum ? "IntEnum"
                                                                    : "Enum";
    py::list members;
    for (const auto& [name, text] : info->textMembers) members.append(py::make_tuple(name, text));
    for (const auto& [name, value] : info->members) members.append(py::make_tuple(name, value));
    // `module` and `qualname` tell pickle where to find the class; without them Python would have
    // to guess the module from the calling frame.
    py::object cls = enumMod->attr(base)(info->name, members, py::arg("module") = info->module,
                                         py::arg("qualname") = info->name);
    if (!info->doc.empty()) cls.attr("__doc__") = info->doc;
    if (info->strIsLowerName)
        cls.attr("__str__") = py::cpp_function(
            [](py::handle self) { return self.attr("name").attr("lower")(); }, py::is_method(cls));
    enums().classes[info] = cls;
    enums().byType[cls.ptr()] = info;
    auto& byValue = enums().members[info];
    // Registering the same enumeration again must not leave members of the earlier class in the
    // table.
    byValue.clear();
    for (auto item : py::reinterpret_borrow<py::dict>(cls.attr("_value2member_map_"))) {
        // Text values have no place in the integer tables. The exact check also leaves out bool
        // values, which would otherwise land on 0 or 1.
        if (!PyLong_CheckExact(item.first.ptr())) continue;
        const auto fits = int64IfFits(item.first);
        if (!fits) continue;
        const int64_t value = *fits;
        byValue[value] = py::reinterpret_borrow<py::object>(item.second);
        enums().values[item.second.ptr()] = value;
    }
    m.attr(info->name.c_str()) = cls;
    return cls;
}

void registerEnums(py::module_& m) {
    for (const qrn::EnumInfo* info : qrn::allEnums()) registerEnum(m, info);
    // Polarisations nest: DUAL contains HORIZON and VERTICAL, and each of those contains
    // itself; the channel operations test this.
    py::object pol = enumClass(qrn::enumInfoOf(qrn::Polarization{}));
    py::setattr(pol, "__contains__",
                py::cpp_function(
                    [pol](py::object self, py::object other) {
                        if (!py::isinstance(other, pol)) return false;
                        auto mine = enumValue(self), theirs = enumValue(other);
                        // True when all bits of `other` are set in `self`. With bits 3 and 1, 3 &
                        // 1 == 1 holds; the other way round 1 & 3 gives 1, not 3, so it is false.
                        return mine && theirs && (*mine & *theirs) == *theirs;
                    },
                    py::is_method(pol), py::arg("other")));
}

void makeAbstract(py::object cls, std::vector<const char*> methods) {
    // The last entry of the method resolution order is object; the one before it is the root of
    // the native classes, whose __new__ creates the instance.
    py::object baseNew = cls.attr("__mro__")[py::int_(-2)].attr("__new__");
    cls.attr("__new__") = py::staticmethod(
        py::cpp_function([baseNew, cls, methods](py::handle type, py::args, py::kwargs) {
            py::list missing;
            py::tuple mro = type.attr("__mro__");
            for (const char* name : methods) {
                for (auto klass : mro) {
                    // The first class in look-up order that defines the name decides. If a
                    // subclass defines `a` but not `b`, `a` is found in the subclass and `b` in
                    // `cls`, so only `b` is missing.
                    if (py::dict(klass.attr("__dict__")).contains(name)) {
                        if (klass.is(cls)) missing.append(name);
                        break;
                    }
                }
            }
            if (py::len(missing)) {
                std::string names = py::str(", ").attr("join")(missing).cast<std::string>();
                throw py::type_error("Can't instantiate abstract class " +
                                     type.attr("__name__").cast<std::string>() +
                                     " with abstract methods " + names);
            }
            // The constructor arguments are not passed on; Python hands them to __init__
            // separately.
            return baseNew(type);
        }));
}

}  // namespace qrnpy
