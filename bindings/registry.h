// Binding units register themselves; the module initialiser runs them by order, so a new
// unit needs no edit elsewhere. Lower orders run first (base classes before derived).
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace qrnpy {

// `m` is qrncore._native; `sim` is its submodule _sim (the simulator, for tests and demo).
using BindFn = void (*)(py::module_& m, py::module_& sim);

struct BindRegistrar {
    BindRegistrar(int order, const char* name, BindFn fn);
};

void runRegisteredBindings(py::module_& m, py::module_& sim);

// Orders used so far: 100 connections base, 200 connections, 300 simulator.
#define QRN_CONCAT_INNER(a, b) a##b
#define QRN_CONCAT(a, b) QRN_CONCAT_INNER(a, b)
#define QRN_REGISTER_BINDING(order, fn) \
    static ::qrnpy::BindRegistrar QRN_CONCAT(qrnBindRegistrar_, __LINE__)(order, #fn, fn)

}  // namespace qrnpy
