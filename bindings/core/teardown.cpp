// Python objects the extension keeps beyond one call (test hooks, seams) are let go while
// the interpreter still runs: a C++ static is destroyed after it has shut down, and
// dropping a Python reference then crashes the process on its way out. The same exit
// handler first stops other threads taking the GIL back (gil.h).
#include <pybind11/pybind11.h>

#include <vector>

#include "convert.h"
#include "gil.h"

namespace qrnpy {

namespace {

// Never destroyed itself: it holds plain functions only.
std::vector<void (*)()>& releases() {
    static auto* r = new std::vector<void (*)()>();
    return *r;
}

void releaseAll() {
    // Daemon threads still inside the library stop where they would take the GIL back.
    endInterpreter();
    auto& r = releases();
    for (auto it = r.rbegin(); it != r.rend(); ++it) {
        try {
            (*it)();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("qrncore teardown");
        }
    }
}

}  // namespace

void atTeardown(void (*release)()) {
    // Python's exit handlers run before the interpreter is torn down, with the GIL held.
    if (releases().empty())
        py::module_::import("atexit").attr("register")(py::cpp_function(&releaseAll));
    releases().push_back(release);
}

}  // namespace qrnpy
