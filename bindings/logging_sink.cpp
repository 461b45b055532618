// Core log lines go to Python's logging, so applications configure them the Python way.
#include <pybind11/pybind11.h>

#include <unordered_map>

#include "bindings.h"
#include "core/log.h"

namespace qrnpy {

namespace {
class PyLogSink : public qrn::LogSink {
  public:
    bool enabled(const std::string& name, int level) override {
        if (!alive()) return false;
        py::gil_scoped_acquire gil;
        try {
            return logger(name).attr("isEnabledFor")(level).cast<bool>();
        } catch (py::error_already_set&) {
            return false;
        }
    }

    void emit(const std::string& name, int level, const std::string& message,
              const std::string& trace) override {
        if (!alive()) return;
        py::gil_scoped_acquire gil;
        try {
            std::string text = trace.empty() ? message : message + "\n" + trace;
            // No arguments: logging leaves a message without args unformatted.
            logger(name).attr("log")(level, py::str(text));
        } catch (py::error_already_set& e) {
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
    // Logger objects live as long as the process, as Python's own registry keeps them.
    std::unordered_map<std::string, py::object>& loggers_ =
        *new std::unordered_map<std::string, py::object>();
};
}  // namespace

void bindLogging(py::module_& m) {
    qrn::setLogSink(std::make_shared<PyLogSink>());
    // Test seam: emit a core log line as the core would.
    m.def("_core_log", [](const std::string& logger, int level, const std::string& msg) {
        qrn::Logger(logger).log(static_cast<qrn::LogLevel>(level), msg);
    });
}

}  // namespace qrnpy
