// How the extension's own code lets go of the GIL and takes it back.
//
// Python 3.11 ends a thread that takes the GIL back while the interpreter is finalising
// (pthread_exit); the forced unwinding that follows aborts the process when it meets a
// frame that may not unwind (a destructor that takes the GIL back, a catch-all). So from
// the exit handler on (Python's atexit, before finalising begins) our code takes the GIL
// back on no thread but the one ending the interpreter, and no thread of ours is inside
// Python code when finalising begins:
// - GilRelease, at the end of its scope, stops a thread that may no longer take it back
//   there for good (it holds none of our locks there) until the process ends;
// - GilAcquire throws InterpreterEnding instead (a RuntimeError: the core turns it into a
//   failed result, and the thread stops at its GilRelease further up); with std::nothrow
//   it reports held() false, for callers that drop what they had to do.
// Every GIL re-take in bindings/ goes through these two (trampolines: QRN_OVERRIDE_*).
#pragma once

#include <pybind11/pybind11.h>

#include <new>

#include "core/errors.h"

namespace py = pybind11;

namespace qrnpy {

struct InterpreterEnding : qrn::Error {
    InterpreterEnding() : qrn::Error(Kind::RuntimeError, "the interpreter is shutting down") {}
};

// Run by the exit handler on the thread that ends the interpreter, with the GIL held: from
// here on other threads take the GIL back through our code no more. Lets the GIL go and
// waits (bounded) for the threads inside the library (in a GilRelease or GilAcquire scope)
// to come to their stop or leave, then takes it back: so they do not run on while the
// process ends and its static objects go.
void endInterpreter();

namespace gil_detail {
// Counts this thread in as inside the library.
void enter();
// Counts it in unless it may no longer take the GIL back.
bool tryEnter();
void leave();
// Whether this thread may take the GIL back.
bool mayTake();
// Stops this thread for good (not counted any more).
[[noreturn]] void park();
}  // namespace gil_detail

// py::gil_scoped_release, except that a thread that may no longer take the GIL back stops
// at the end of the scope.
class GilRelease {
  public:
    GilRelease() : state_(PyEval_SaveThread()) { gil_detail::enter(); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() {
        if (!gil_detail::mayTake()) gil_detail::park();
        PyEval_RestoreThread(state_);
        gil_detail::leave();
    }

  private:
    PyThreadState* state_;
};

// py::gil_scoped_acquire, refused once the interpreter is ending (see above).
class GilAcquire {
  public:
    GilAcquire() {
        if (!take()) throw InterpreterEnding();
    }
    explicit GilAcquire(std::nothrow_t) { take(); }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;
    ~GilAcquire() {
        if (!held_) return;
        // Not held at the end: Python ended this thread inside Python code (the forced
        // unwinding runs this); nothing of the thread's state may be touched any more.
        if (PyGILState_Check()) gil_.~gil_scoped_acquire();
        if (counted_) gil_detail::leave();
    }
    bool held() const { return held_; }

  private:
    bool take() {
        // Held already: nothing is taken back.
        counted_ = !PyGILState_Check();
        if (counted_ && !gil_detail::tryEnter()) return false;
        new (&gil_) py::gil_scoped_acquire();
        held_ = true;
        return true;
    }

    union {
        py::gil_scoped_acquire gil_;
    };
    bool held_ = false;
    bool counted_ = false;
};

}  // namespace qrnpy

// PYBIND11_OVERRIDE_NAME and PYBIND11_OVERRIDE_PURE with the GIL taken through GilAcquire.
#define QRN_OVERRIDE_IMPL(ret_type, cname, name, ...)                                 \
    {                                                                                 \
        ::qrnpy::GilAcquire qrn_gil;                                                  \
        ::pybind11::function qrn_override =                                           \
            ::pybind11::get_override(static_cast<const cname*>(this), name);          \
        if (qrn_override) return qrn_override(__VA_ARGS__).template cast<ret_type>(); \
    }
#define QRN_OVERRIDE_NAME(ret_type, cname, name, fn, ...)     \
    do {                                                      \
        QRN_OVERRIDE_IMPL(ret_type, cname, name, __VA_ARGS__) \
        return cname::fn(__VA_ARGS__);                        \
    } while (false)
#define QRN_OVERRIDE_PURE(ret_type, cname, fn, ...)                                               \
    do {                                                                                          \
        QRN_OVERRIDE_IMPL(ret_type, cname, #fn, __VA_ARGS__)                                      \
        ::pybind11::pybind11_fail("Tried to call pure virtual function \"" #cname "::" #fn "\""); \
    } while (false)
