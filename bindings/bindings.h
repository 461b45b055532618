// Entry points of the binding units, called from the module initialiser in order.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace qrnpy {
void bindErrors(py::module_& m);
void bindLogging(py::module_& m);
void bindCoreTypes(py::module_& m);
void bindPyCompat(py::module_& m);
}  // namespace qrnpy
