// How the extension's own code lets go of the GIL and takes it back.
//
// Python 3.11 ends a thread that takes the GIL back while the interpreter is finalising
// (pthread_exit); the forced unwinding that follows aborts the process when it meets a
// frame that may not unwind (a destructor that takes the GIL back, a catch-all). So just
// before finalising begins, once every exit function has run (teardown.cpp), the other
// threads inside the library come to a stop there, and none of ours takes the GIL back
// after it. Not earlier: until then a later exit step (logging's, one of the program's) may
// wait for a lock such a thread holds, as it may with any daemon thread; so threads go on as
// usual while the exit functions run.
// - GilRelease, at the end of its scope, stops a thread that may no longer take the GIL
//   back for good (it holds none of our locks there) until the process ends;
// - GilAcquire throws InterpreterEnding instead (a RuntimeError: the core turns it into a
//   failed result, and the thread stops at its GilRelease further up); with std::nothrow
//   it reports held() false, for callers that drop what they had to do.
// A thread already inside Python through a GilAcquire (a hook the core called, maybe
// holding its device) may finish that call while the last step waits for it.
// Every GIL re-take in bindings/ goes through these two (trampolines: QRN_OVERRIDE_*).
//
// Python code that runs from our frames, in any form (a call, an attribute look-up, a
// conversion, str() or repr(), a finalizer run by a dropped reference, the formatting or
// logging of an error) may let the GIL go and take it back, and a daemon thread that does so
// once finalising has begun is ended by Python there: a forced unwinding through our frames,
// which may be in a catch block, a noexcept destructor or a catch-all, and whose cleanups
// would drop Python references with no thread state. None of that runs: the extension's
// personality routine (gil.cpp) holds the thread for good at the first frame of ours the
// unwinding reaches (as later Python releases hold their own threads), so nothing of ours
// runs on that thread again. No site needs a form of its own for this.
//
// A call from Python into the extension that keeps the GIL (an error path that logs or
// builds its result) has our frames on its stack too, and the Python code it runs may let
// the GIL go. So every entry from Python counts as inside the library (EntryScope, put on
// every bound function by countEntries): the last step waits for those calls as well, and
// a thread that enters afresh after it stops at the entry, before anything of ours is on
// its stack.
#pragma once

#include <pybind11/pybind11.h>

#include <new>
#include <utility>

#include "core/errors.h"

namespace py = pybind11;

namespace qrnpy {

struct InterpreterEnding : qrn::Error {
    InterpreterEnding() : qrn::Error(Kind::RuntimeError, "the interpreter is shutting down") {}
};

// Run on the thread that ends the interpreter once every exit function has run, just before
// finalising, with the GIL held. Lets the GIL go and waits (bounded) for the other threads
// inside the library (in a GilRelease or GilAcquire scope) to stop or leave, so that none
// runs on while the process ends and its static objects go; from then on only this thread
// takes the GIL back through us.
void endInterpreter();

namespace gil_detail {
// Counts this thread in as inside the library, or out.
void enter();
void leave();
// Before taking the GIL back: false when this thread may not (nothing counted), else
// counted as taking it until tookGil().
bool mayTake();
void tookGil();
// A GilAcquire that took the GIL begins or ends (the thread is inside Python for us).
void hookBegins();
void hookEnds();
// Stops this thread for good (not counted any more).
[[noreturn]] void park();
// A call from Python enters, GIL held: a thread not inside the library yet stops here for
// good once the last step has begun.
void enterFromPython();
void leaveFromPython();
// Whether this thread is inside a call from Python into the library.
bool insideEntry();
}  // namespace gil_detail

// A Python error leaves our frames for the core (GIL held) as a HostError (py_error.h) with
// pybind11's text of it, or as a HostStop when it is a request to stop: nothing of
// pybind11's error state goes where the GIL is not held, since dropping it there would take
// the GIL back through pybind11's own guard, which knows nothing of the interpreter's end.
[[noreturn]] void throwToCore(const py::error_already_set& e);

// Calls `f(*args, **kwargs)` (GIL held). A Python error is thrown as error_already_set.
py::object callPython(py::handle f, py::handle args, py::handle kwargs = {});
template <class... A>
py::object callPy(py::handle f, A&&... args) {
    return callPython(f, py::make_tuple(std::forward<A>(args)...));
}

// Counts a call from Python into the extension for its whole length (GIL held at both ends).
// The entry hands back its result through takeStop (py_error.h).
class EntryScope {
  public:
    EntryScope() { gil_detail::enterFromPython(); }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;
    ~EntryScope() { gil_detail::leaveFromPython(); }
};

// Puts EntryScope on every function bound with pybind11 that is reachable from `root`
// (functions, methods, properties, class and static methods of its classes and
// submodules), and on `f` alone below. Made at import, before any call can arrive.
void countEntries(py::module_ root);
void countEntriesOf(py::handle f);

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
        gil_detail::tookGil();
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
        gil_.~gil_scoped_acquire();
        if (counted_) {
            gil_detail::hookEnds();
            gil_detail::leave();
        }
    }
    bool held() const { return held_; }

  private:
    bool take() {
        // Held already: nothing is taken back.
        counted_ = !PyGILState_Check();
        if (counted_) {
            gil_detail::enter();
            if (!gil_detail::mayTake()) {
                gil_detail::leave();
                return false;
            }
        }
        new (&gil_) py::gil_scoped_acquire();
        if (counted_) {
            gil_detail::tookGil();
            gil_detail::hookBegins();
        }
        held_ = true;
        return true;
    }

    union {
        py::gil_scoped_acquire gil_;
    };
    bool held_ = false;
    bool counted_ = false;
};

// Runs `f`, the body of a hook the core calls with the GIL held; a Python error leaves it
// through throwToCore.
template <class F>
decltype(auto) hostCall(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (py::error_already_set& e) {
        throwToCore(e);
    }
}

// hostCall with the GIL taken through GilAcquire.
template <class F>
decltype(auto) underGil(F&& f) {
    GilAcquire gil;
    return hostCall(std::forward<F>(f));
}

}  // namespace qrnpy

// PYBIND11_OVERRIDE_NAME and PYBIND11_OVERRIDE_PURE with the GIL taken through GilAcquire
// and a Python error going on through throwToCore.
#define QRN_OVERRIDE_IMPL(ret_type, cname, name, ...)                            \
    {                                                                            \
        ::qrnpy::GilAcquire qrn_gil;                                             \
        try {                                                                    \
            ::pybind11::function qrn_override =                                  \
                ::pybind11::get_override(static_cast<const cname*>(this), name); \
            if (qrn_override)                                                    \
                return ::qrnpy::callPy(qrn_override __VA_OPT__(, ) __VA_ARGS__)  \
                    .template cast<ret_type>();                                  \
        } catch (::pybind11::error_already_set & qrn_error) {                    \
            ::qrnpy::throwToCore(qrn_error);                                     \
        }                                                                        \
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
