/*
 * Converts Python numbers to C++ ones. The integer helpers all go through one checked int64_t
 * conversion and refuse a value that does not fit, while floatOf turns an int too large for a
 * double into an infinity.
 */
#include "ints.h"

#include <cmath>

#include "convert.h"
#include "devices/base/py_texts.h"
#include "pyhelpers.h"

namespace qrnpy {

std::optional<int64_t> int64IfFits(py::handle i) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is also a valid result, so only a pending exception tells a failed conversion from the
    // number -1.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return static_cast<int64_t>(v);
}

int64_t int64Of(py::handle i, const char* what) {
    if (auto v = int64IfFits(i)) return *v;
    qrn::devices::pytext::outOfRange(what, fromPy(i));
}

int64_t indexArg(py::handle v, const char* what) {
    return int64Of(requireIndex(v, what), what);
}

int64_t intWithin(py::handle i, const char* what, int64_t lo, int64_t hi) {
    const int64_t v = int64Of(i, what);
    if (v < lo || v > hi) qrn::devices::pytext::outOfRange(what, qrn::Value(v));
    return v;
}

double floatOf(py::handle v) {
    if (!PyLong_Check(v.ptr())) return v.cast<double>();
    const double d = PyLong_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        // Cleared before the comparison, which calls into Python again. 10**400 gives HUGE_VAL and
        // -10**400 gives -HUGE_VAL.
        PyErr_Clear();
        const bool negative = v < py::int_(0);
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    return d;
}

}  // namespace qrnpy
