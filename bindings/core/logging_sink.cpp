// Core log lines go to Python's logging, so applications configure them the Python way.
#include <pybind11/pybind11.h>

#include <optional>
#include <unordered_map>

#include "bindings.h"
#include "convert.h"
#include "core/log.h"
#include "ints.h"
#include "py_error.h"

namespace qrnpy {

namespace {
// The Python loggers asked so far; emptied before exit (the map itself is never destroyed).
std::unordered_map<std::string, py::object>& loggerCache() {
    static auto* cache = new std::unordered_map<std::string, py::object>();
    return *cache;
}

// Attribute names made once: look-ups with them hit Python's attribute cache.
py::handle interned(const char* text) {
    static auto* names = new std::unordered_map<std::string, py::object>();
    auto it = names->find(text);
    if (it == names->end())
        it =
            names
                ->emplace(text, py::reinterpret_steal<py::object>(PyUnicode_InternFromString(text)))
                .first;
    return it->second;
}

// The answer a plain logging.Logger's isEnabledFor would give from its own per-level
// cache (which logging empties whenever a level changes), without calling into it;
// nothing when that cache has no answer or the logger's class has its own method.
std::optional<bool> cachedAnswer(const py::object& lg, int level) {
    static py::handle isEnabledFor = interned("isEnabledFor");
    static py::handle disabledName = interned("disabled");
    static py::handle cacheName = interned("_cache");
    static auto* logging = new py::object(py::module_::import("logging"));
    static auto* plain = new py::object(logging->attr("Logger").attr(isEnabledFor));
    static PyObject* loggerType = logging->attr("Logger").ptr();
    static PyObject* rootType = logging->attr("RootLogger").ptr();
    PyTypeObject* type = Py_TYPE(lg.ptr());
    if (_PyType_Lookup(type, isEnabledFor.ptr()) != plain->ptr()) return std::nullopt;
    py::object disabled;
    py::object cache;
    if (reinterpret_cast<PyObject*>(type) == loggerType ||
        reinterpret_cast<PyObject*>(type) == rootType) {
        // logging's own classes keep both fields in the instance dict: read them there,
        // without the attribute protocol's search of the class.
        auto dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(lg.ptr(), nullptr));
        if (!dict) throw py::error_already_set();
        PyObject* d = PyDict_GetItemWithError(dict.ptr(), disabledName.ptr());
        PyObject* c = d ? PyDict_GetItemWithError(dict.ptr(), cacheName.ptr()) : nullptr;
        if (!c) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;
        }
        disabled = py::reinterpret_borrow<py::object>(d);
        cache = py::reinterpret_borrow<py::object>(c);
    } else {
        disabled = lg.attr(disabledName);
        cache = lg.attr(cacheName);
    }
    if (PyObject_IsTrue(disabled.ptr()) != 0) return std::nullopt;
    if (!PyDict_Check(cache.ptr())) return std::nullopt;
    py::int_ key(level);
    PyObject* answer = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!answer) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    if (!PyBool_Check(answer)) return std::nullopt;
    return answer == Py_True;
}

class PyLogSink : public qrn::LogSink {
  public:
    bool enabled(const std::string& name, int level) override {
        if (!alive()) return false;
        // Mostly asked with the lock held (operations ask before they release it); taking
        // it again there costs more than the answer.
        std::optional<GilAcquire> gil;
        if (!PyGILState_Check() && !gil.emplace(std::nothrow).held()) return false;
        try {
            return pyLoggerEnabled(logger(name), level);
        } catch (py::error_already_set& e) {
            if (!isFailure(e)) keepStop(e, "qrncore log sink");
            return false;
        }
    }

    void emit(const std::string& name, int level, const std::string& message,
              const std::string& trace) override {
        if (!alive()) return;
        // Lines of threads that outlive the interpreter's end are dropped.
        GilAcquire gil(std::nothrow);
        if (!gil.held()) return;
        try {
            py::object& lg = logger(name);
            // No arguments: logging leaves a message without args unformatted.
            if (trace.empty()) {
                callPy(lg.attr(interned("log")), level, logStrOf(message));
                return;
            }
            // The trace goes where logging keeps one: exc_info, with the text already
            // formatted, so handlers print it as it was taken.
            py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(trace);
            py::tuple info = py::make_tuple(py::type::handle_of(error), error, py::none());
            py::object record =
                lg.attr(interned("makeRecord"))(lg.attr(interned("name")), level, "(native)", 0,
                                                logStrOf(message), py::tuple(), info);
            record.attr("exc_text") = logStrOf(trace);
            callPy(lg.attr(interned("handle")), record);
        } catch (py::error_already_set& e) {
            if (!isFailure(e)) return keepStop(e, "qrncore log sink");
            e.discard_as_unraisable("qrncore log sink");
        }
    }

  private:
    static bool alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

    py::object& logger(const std::string& name) {
        auto it = loggers_.find(name);
        if (it == loggers_.end()) {
            static auto* getLogger =
                new py::object(py::module_::import("logging").attr("getLogger"));
            it = loggers_.emplace(name, (*getLogger)(name)).first;
        }
        return it->second;
    }
    std::unordered_map<std::string, py::object>& loggers_ = loggerCache();
};
}  // namespace

bool pyLoggerEnabled(py::handle logger, int level) {
    static py::handle isEnabledFor = interned("isEnabledFor");
    py::object lg = py::reinterpret_borrow<py::object>(logger);
    if (auto known = cachedAnswer(lg, level)) return *known;
    return lg.attr(isEnabledFor)(level).cast<bool>();
}

void bindLogging(py::module_& m) {
    qrn::setLogSink(std::make_shared<PyLogSink>());
    atTeardown([] { loggerCache().clear(); });
    // A formatted line as any stream can write it (the library's log formatter).
    m.def("_log_text", [](py::str line) { return logText(line); });
    // Test seam: emit a core log line as the core would.
    m.def("_core_log", [](const std::string& logger, IntArg level, const std::string& msg) {
        qrn::Logger(logger).log(static_cast<qrn::LogLevel>(cInt(level, "level")), msg);
    });
}

}  // namespace qrnpy
