// Python ints to fixed-width numbers, through the core's checked conversion: an int past
// what `what` can carry is OutOfRange "<what> out of range: <n>" (OverflowError), as a
// typed parameter of an operation answers, never pybind11's "Unable to cast".
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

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

}  // namespace qrnpy
