#include "gil.h"

#include <pthread.h>
#include <unwind.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "py_error.h"

namespace qrnpy {

namespace {

// Plain atomics, never destroyed: threads still inside native calls read them while the
// process runs its exit.
enum Phase : int {
    kRunning,
    // The last step waits: a thread inside Python for us may finish that call (a hook
    // the core called while holding its device), no other takes the GIL back.
    kEnding,
    // No thread but the ending one takes the GIL back.
    kEnded,
};
std::atomic<int> phase{kRunning};
std::atomic<std::thread::id> endingThread{};
// Threads inside the library: in a GilRelease scope (native code without the GIL, or about
// to take it back) or in a GilAcquire scope (inside Python), less those stopped for good.
std::atomic<long> active{0};
// Threads past the check that they may take the GIL back and not holding it yet.
std::atomic<long> taking{0};
// How many of `active` are this thread's (nested scopes), and how many GilAcquire scopes
// that took the GIL it is in.
thread_local long mine = 0;
thread_local long hooks = 0;
// Calls from Python into the library this thread is in (nested through hooks).
thread_local long entries = 0;

// An operation on a slow device may take long; the exit does not wait longer.
constexpr auto kMaxWait = std::chrono::seconds(1);

// A child made by fork() has only the thread that forked.
[[maybe_unused]] const int forkReset = pthread_atfork(nullptr, nullptr, [] {
    active.store(mine);
    taking.store(0);
});

template <class Done>
void waitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

namespace gil_detail {

void enter() {
    active.fetch_add(1);
    ++mine;
}

void leave() {
    --mine;
    active.fetch_sub(1);
}

bool mayTake() {
    taking.fetch_add(1);
    const int p = phase.load();
    if (p == kRunning || (p == kEnding && hooks > 0) ||
        endingThread.load() == std::this_thread::get_id())
        return true;
    taking.fetch_sub(1);
    return false;
}

void tookGil() {
    taking.fetch_sub(1);
}

void hookBegins() {
    ++hooks;
}

void hookEnds() {
    --hooks;
}

void park() {
    active.fetch_sub(mine);
    mine = 0;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void enterFromPython() {
    // The check and the count happen under the GIL, as the last step's own do, so a
    // call is either counted before that step looks or stopped here. A call nested in one
    // of ours (a hook the core called) goes on: its outer call is counted already.
    if (mine == 0 && phase.load() != kRunning &&
        endingThread.load() != std::this_thread::get_id()) {
        PyEval_SaveThread();
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    enter();
    ++entries;
}

void leaveFromPython() {
    --entries;
    leave();
}

bool insideEntry() {
    return entries > 0;
}

}  // namespace gil_detail

namespace {

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

// pybind11's one entry for every function it binds, as found at import.
FastCall bindDispatcher = nullptr;

PyObject* countedDispatcher(PyObject* self, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    EntryScope inside;
    return takeStop(bindDispatcher(self, args, nargsf, kwnames));
}

PyCFunction asMeth(FastCall f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A pybind11 function keeps its own method entry, which the function object reads at
// each call: pointing it at the counting entry covers every object made from it.
void countCalls(PyObject* f) {
    if (!bindDispatcher || !PyCFunction_Check(f)) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (def && def->ml_meth == asMeth(bindDispatcher)) def->ml_meth = asMeth(countedDispatcher);
}

class Walk {
  public:
    explicit Walk(std::string prefix) : prefix_(std::move(prefix)) {}

    void visit(PyObject* o) {
        if (!o || !seen_.insert(o).second) return;
        if (PyCFunction_Check(o)) {
            countCalls(o);
        } else if (PyInstanceMethod_Check(o)) {
            visit(PyInstanceMethod_GET_FUNCTION(o));
        } else if (PyObject_TypeCheck(o, &PyProperty_Type)) {
            for (const char* part : {"fget", "fset", "fdel"}) attribute(o, part);
        } else if (PyObject_TypeCheck(o, &PyStaticMethod_Type) ||
                   PyObject_TypeCheck(o, &PyClassMethod_Type)) {
            attribute(o, "__func__");
        } else if (PyType_Check(o)) {
            members(reinterpret_cast<PyTypeObject*>(o)->tp_dict);
        } else if (PyModule_Check(o)) {
            // Only the package's own modules: others hold nothing of ours.
            const char* name = PyModule_GetName(o);
            if (name && std::string(name).rfind(prefix_, 0) == 0)
                members(PyModule_GetDict(o));
            else
                PyErr_Clear();
        }
    }

  private:
    void members(PyObject* dict) {
        if (!dict || !PyDict_Check(dict)) return;
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &pos, &key, &value)) visit(value);
    }
    void attribute(PyObject* o, const char* name) {
        py::object part = py::reinterpret_steal<py::object>(PyObject_GetAttrString(o, name));
        if (!part) {
            PyErr_Clear();
            return;
        }
        visit(part.ptr());
        keep_.push_back(std::move(part));
    }

    std::string prefix_;
    std::unordered_set<PyObject*> seen_;
    std::vector<py::object> keep_;
};

}  // namespace

py::object callPython(py::handle f, py::handle args, py::handle kwargs) {
    PyObject* r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void countEntriesOf(py::handle f) {
    countCalls(f.ptr());
}

void countEntries(py::module_ root) {
    if (!bindDispatcher) {
        py::cpp_function probe([] {});
        PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(probe.ptr())->m_ml;
        if (!(def->ml_flags & METH_FASTCALL) || !(def->ml_flags & METH_KEYWORDS))
            throw std::runtime_error("unexpected calling convention of bound functions");
        bindDispatcher = reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(def->ml_meth));
    }
    std::string name = PyModule_GetName(root.ptr());
    Walk(name.substr(0, name.find('.'))).visit(root.ptr());
}

void endInterpreter() {
    endingThread.store(std::this_thread::get_id());
    phase.store(kEnding);
    if (active.load() == mine) {
        phase.store(kEnded);
        return;
    }
    PyThreadState* state = PyEval_SaveThread();
    waitUntil([] { return active.load() == mine; });
    phase.store(kEnded);
    // A thread that was let through just before does not meet the interpreter finalising.
    waitUntil([] { return taking.load() == 0; });
    PyEval_RestoreThread(state);
}

}  // namespace qrnpy

// The C++ personality routine, which runs the cleanups and handlers of every frame of this
// extension (ours, pybind11's, the core's) as an exception unwinds through it. The link
// wraps it with the one below (-Wl,--wrap=__gxx_personality_v0, bindings/CMakeLists.txt).
extern "C" _Unwind_Reason_Code __real___gxx_personality_v0(int, _Unwind_Action,
                                                           _Unwind_Exception_Class,
                                                           _Unwind_Exception*, _Unwind_Context*);

// A forced unwinding is how Python ends a thread that takes the GIL back once the interpreter
// is finalising (pthread_exit), wherever in Python code that happens: a call, a look-up, a
// conversion, a finalizer run by a dropped reference, an error's formatting or logging. Our
// frames under it may be in a catch block, a noexcept destructor or a catch-all, and their
// cleanups drop Python references with no thread state; any of these aborts the process or
// corrupts it. So the thread is held right here, at the first frame of ours the unwinding
// reaches, before anything of that frame runs: the hold gil.h describes. Nothing else of
// this process ends a thread inside our frames.
extern "C" _Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                           _Unwind_Exception_Class cls,
                                                           _Unwind_Exception* ue,
                                                           _Unwind_Context* context) {
    if (actions & _UA_FORCE_UNWIND) qrnpy::gil_detail::park();
    return __real___gxx_personality_v0(version, actions, cls, ue, context);
}
