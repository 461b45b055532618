// Python ints to fixed-width numbers, through the core's checked conversion: an int past
// what `what` can carry is OutOfRange "<what> out of range: <n>" (OverflowError), as a
// typed parameter of an operation answers, never pybind11's "Unable to cast".
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace py = pybind11;

namespace qrnpy {

// An int (PyLong) as a 64-bit number.
int64_t int64Of(py::handle i, const char* what);
// An argument as operator.index() takes it (TypeError "<what> must be int, not <type>"
// otherwise), as a 64-bit number.
int64_t indexArg(py::handle v, const char* what);
// An int within lo..hi (a byte, a C int).
int64_t intWithin(py::handle i, const char* what, int64_t lo, int64_t hi);
// An int when it fits 64 bits; none past them, for a caller that answers such a number as
// one it does not know.
std::optional<int64_t> int64IfFits(py::handle i);

// A number as a float; an int past a float's range as the infinity of its sign, so that a
// caller refusing infinite values refuses it alike (pybind11 cannot cast it at all).
double floatOf(py::handle v);

// A bound float parameter that takes an int of any size, through floatOf.
struct FloatArg {
    double v = 0;
};

// A bound parameter that takes an int as given, of any size, for the conversions above:
// pybind11's own int parameters refuse one past their type as a mismatch. It takes what
// they take and reads the same in signatures and stubs.
struct IntArg {
    py::int_ v;
};

// A C int parameter: refused by name outside int's range.
inline int cInt(const IntArg& a, const char* what) {
    return static_cast<int>(intWithin(a.v, what, INT_MIN, INT_MAX));
}

// A read-write field of a bound class; an integral one takes an int of any size and
// refuses by name one past its type.
template <class Cls, class C, class T>
void defField(Cls& cls, const char* name, T C::*member) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        constexpr auto lo = static_cast<int64_t>(std::numeric_limits<T>::min());
        constexpr auto hi =
            static_cast<uint64_t>(std::numeric_limits<T>::max()) > static_cast<uint64_t>(INT64_MAX)
                ? INT64_MAX
                : static_cast<int64_t>(std::numeric_limits<T>::max());
        cls.def_property(
            name, py::cpp_function([member](const C& c) { return c.*member; }, py::is_method(cls)),
            py::cpp_function(
                [member, name](C& c, IntArg v) {
                    c.*member = static_cast<T>(intWithin(v.v, name, lo, hi));
                },
                py::is_method(cls)));
    } else {
        cls.def_readwrite(name, member);
    }
}

}  // namespace qrnpy

namespace pybind11::detail {
template <>
struct type_caster<qrnpy::FloatArg> {
    PYBIND11_TYPE_CASTER(qrnpy::FloatArg, make_caster<double>::name);
    bool load(handle src, bool convert) {
        if (src && PyLong_Check(src.ptr())) {
            value.v = qrnpy::floatOf(src);
            return true;
        }
        make_caster<double> d;
        if (!d.load(src, convert)) return false;
        value.v = cast_op<double>(d);
        return true;
    }
    static handle cast(const qrnpy::FloatArg& a, return_value_policy, handle) {
        return PyFloat_FromDouble(a.v);
    }
};

template <>
struct type_caster<qrnpy::IntArg> {
    PYBIND11_TYPE_CASTER(qrnpy::IntArg, make_caster<int64_t>::name);
    bool load(handle src, bool convert) {
        // As pybind11's int parameters: never a float; an int or an index as it is; other
        // numbers by int() when converting.
        if (!src || PyFloat_Check(src.ptr())) return false;
        if (PyLong_Check(src.ptr())) {
            value.v = reinterpret_borrow<int_>(src);
            return true;
        }
        PyObject* n = nullptr;
        if (PyIndex_Check(src.ptr()))
            n = PyNumber_Index(src.ptr());
        else if (convert && PyNumber_Check(src.ptr()))
            n = PyNumber_Long(src.ptr());
        if (!n) {
            PyErr_Clear();
            return false;
        }
        value.v = reinterpret_steal<int_>(n);
        return true;
    }
    static handle cast(const qrnpy::IntArg& a, return_value_policy, handle) {
        return a.v.inc_ref();
    }
};
}  // namespace pybind11::detail
