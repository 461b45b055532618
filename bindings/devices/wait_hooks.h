// Python callables as the sleep and clock of a device's waits (the tests' seam).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "devices/base/lock_wait.h"

namespace py = pybind11;

namespace qrnpy {

// None keeps the real sleep or clock. The waits run without the GIL; each hook takes it
// for its own Python call.
inline qrn::devices::WaitHooks waitHooksOf(py::object sleep, py::object clock) {
    auto hold = [](py::object f) {
        return std::shared_ptr<py::object>(new py::object(std::move(f)), [](py::object* p) {
            py::gil_scoped_acquire gil;
            delete p;
        });
    };
    qrn::devices::WaitHooks hooks;
    if (!sleep.is_none()) {
        auto f = hold(std::move(sleep));
        hooks.sleep = [f](double s) {
            py::gil_scoped_acquire gil;
            (*f)(s);
        };
    }
    if (!clock.is_none()) {
        auto f = hold(std::move(clock));
        hooks.now = [f]() {
            py::gil_scoped_acquire gil;
            return (*f)().cast<double>();
        };
    }
    return hooks;
}

}  // namespace qrnpy
