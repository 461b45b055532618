// Python objects the extension keeps beyond one call (test hooks, seams) are let go while
// the interpreter still runs: a C++ static is destroyed after it has shut down, and
// dropping a Python reference then crashes the process on its way out. That last step
// first stops other threads taking the GIL back (gil.h).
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

void registerLastStep();
int registerAgain(void*);

// Whether our exit function is in Python's list; only the thread holding the GIL reads or
// changes it.
bool registered = false;

// The argument of the exit function we register: Python drops it once every exit function
// has run (those registered before ours run after it), just before finalising. That is the
// one moment when no exit step is left that may wait for a thread we stop.
// A program may run or clear the exit functions itself (atexit._run_exitfuncs(),
// atexit._clear()) and go on: that drops it too, from Python code, while the interpreter's
// own exit drops it with no Python frame on the stack. Mid-program nothing stops; the exit
// function goes back in the list, later, since the list is being emptied right now.
void lastStep(PyObject*) {
    registered = false;
    try {
        PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
        if (frame) {
            Py_DECREF(frame);
            if (Py_AddPendingCall(&registerAgain, nullptr) != 0) PyErr_Clear();
            return;
        }
        releaseAll();
    } catch (const std::exception&) {
        // Nothing may leave a capsule's destructor; the process is ending anyway.
    }
}

void registerLastStep() {
    if (registered) return;
    static int tag = 0;
    auto last = py::reinterpret_steal<py::object>(PyCapsule_New(&tag, nullptr, &lastStep));
    if (!last) throw py::error_already_set();
    py::module_::import("atexit").attr("register")(py::cpp_function([](py::handle) {}), last);
    registered = true;
}

int registerAgain(void*) {
    try {
        registerLastStep();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("qrncore exit function");
    }
    return 0;
}

}  // namespace

void atTeardown(void (*release)()) {
    // Python's exit functions run before the interpreter is torn down, with the GIL held.
    if (releases().empty()) registerLastStep();
    releases().push_back(release);
}

}  // namespace qrnpy
