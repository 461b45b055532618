// Entry points of the binding units, called from the module initialiser in order.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace qrnpy {
void bindErrors(py::module_& m);
void bindLogging(py::module_& m);
// `logger.isEnabledFor(level)` for a Python logger (or adapter), answered from a plain
// logger's own per-level cache when it has the answer.
bool pyLoggerEnabled(py::handle logger, int level);
void bindCoreTypes(py::module_& m);
void bindPyCompat(py::module_& m);
}  // namespace qrnpy
