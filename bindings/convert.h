// Conversions between core Values and Python objects, and the Python enum registry.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/enums.h"
#include "core/rettype.h"
#include "core/value.h"
#include "gil.h"
#include "text.h"

namespace py = pybind11;

namespace qrnpy {

// Drops a Python reference, taking the GIL; once the interpreter is going away the
// reference is abandoned instead, since nothing may be released any more.
void releaseSafely(py::object& o);
// `o` shared by whatever keeps it (a hook, an error), dropped through releaseSafely wherever
// the last copy goes.
std::shared_ptr<py::object> heldRef(py::object o);
// `release` runs once at interpreter exit, before shutdown, with the GIL held: where a
// static that holds Python objects (a hook set from Python) lets them go.
void atTeardown(void (*release)());
// `value` with every list and dict in it made read-only (qrncore._readonly): what a
// container attribute of a native object reads as, so that a change in place raises
// instead of being lost on a copy.
py::object readOnlyCopy(const qrn::Value& value);
// The same for a Python value already made.
py::object readOnlyCopy(py::object value);
// A Python callable as a pause of the core's (seconds); None gives none. The callable is
// dropped with the GIL wherever the last copy goes.
std::function<void(double)> pauseHookOf(py::object fn);
// True when neither the class of `obj` (through its bases) nor its instance dictionary
// holds `name` (a str): Python's own look-up would end in the class's __getattr__.
bool lacksAttribute(py::handle obj, py::handle name);

// Wraps a Python object that has no core form (or must keep its identity).
class PyObjectRef : public qrn::Object {
  public:
    explicit PyObjectRef(py::object o) : obj_(std::move(o)) {}
    ~PyObjectRef() override;
    const py::object& object() const { return obj_; }
    std::string typeName() const override;
    std::string repr() const override;
    std::string str() const override;
    bool toData(qrn::Value& out) const override;
    bool truthy() const override;

  private:
    py::object obj_;
};

// Python -> Value. With keepRefs, mutable containers and foreign objects are kept by
// reference (a record refers to the data handed to it instead of copying it).
qrn::Value fromPy(py::handle h, bool keepRefs = false);
// Value -> Python. A kept reference gives back the very object.
py::object toPy(const qrn::Value& v);
// A Value that refers to Python data is resolved to plain data, recursively.
qrn::Value resolve(const qrn::Value& v);

// A record that came from Python, with its message and data resolved to plain data, so
// the core can read them.
qrn::RetType resolvedRecord(py::handle record);

// Python enum class of a core enumeration (created at import).
py::object enumClass(const qrn::EnumInfo* info);
// The member object for a value; ValueError when the enum lacks it.
py::object enumMember(const qrn::EnumInfo* info, int64_t value);
// The integer value of an enum member; none for a text-valued one (or one past 64 bits).
std::optional<int64_t> enumValue(py::handle member);
// The core enumeration of a Python enum member, or null when it is none of ours.
const qrn::EnumInfo* enumOfMember(py::handle h);

// Creates the Python class of an enumeration, registers it for conversions and sets it
// as an attribute of `m`.
py::object registerEnum(py::module_& m, const qrn::EnumInfo* info);
void registerEnums(py::module_& m);

// Like an abstract base class: instances of `cls` itself, or of a subclass that leaves
// out any of `methods`, are refused with TypeError (the C++ classes define them all).
void makeAbstract(py::object cls, std::vector<const char*> methods);

}  // namespace qrnpy

// Typed C++ enums cross as members of their Python enum classes.
namespace qrnpy {
template <class E>
struct EnumCaster {
    PYBIND11_TYPE_CASTER(E, py::detail::const_name("enum.Enum"));
    bool load(py::handle src, bool) {
        if (enumOfMember(src) != qrn::enumInfoOf(E{})) return false;
        auto v = enumValue(src);
        if (!v) return false;
        value = static_cast<E>(*v);
        return true;
    }
    static py::handle cast(E e, py::return_value_policy, py::handle) {
        return enumMember(qrn::enumInfoOf(e), static_cast<int64_t>(e)).release();
    }
};
}  // namespace qrnpy

#define QRN_ENUM_CASTER(E)                           \
    namespace pybind11::detail {                     \
    template <>                                      \
    struct type_caster<E> : qrnpy::EnumCaster<E> {}; \
    }
QRN_ENUM_CASTER(qrn::RetCode)
QRN_ENUM_CASTER(qrn::DevInterface)
QRN_ENUM_CASTER(qrn::RspType)
QRN_ENUM_CASTER(qrn::ScanMode)
