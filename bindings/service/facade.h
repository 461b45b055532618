// The service facade's state and the helpers its parts share (construction and the
// operations in service.cpp, forwarding.cpp, pickling.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <set>
#include <string>

#include "convert.h"
#include "core/errors.h"
#include "py_error.h"
#include "pyhelpers.h"
#include "service/service_core.h"

namespace qrnpy::svc {

using qrn::LogLevel;
using qrn::service::Directories;
using qrn::service::ServiceCore;

inline const char* const kClassName = "QRNCoreService";

// The facade's collaborators are the names its module binds at load (VKLCommService,
// getDevClassInfo, _Utils, ...), looked up at use.
py::object ns(const char* name);

inline std::string text(py::handle v) {
    return py::str(v).cast<std::string>();
}

inline py::object retType(qrn::RetType r) {
    return py::cast(std::move(r));
}

struct Facade {
    ServiceCore core;
    py::object logger;  // null while absent (construction stopped early)
    py::object comm;
    py::object webClientId;
    bool hasWebClientId = false;
    py::object devices;  // dict serial number -> device object
    // Serial numbers whose start-up failed (the device stays registered).
    std::set<std::string> failedStart;
    bool finalised = false;

    Facade() = default;
    Facade(const Facade&) = delete;
    Facade& operator=(const Facade&) = delete;
    ~Facade();

    [[noreturn]] static void missing(const char* field) {
        throw py::attribute_error(std::string("'") + kClassName + "' object has no attribute '_" +
                                  kClassName + "__" + field + "'");
    }
    const py::object& log() const {
        if (!logger) missing("logger");
        return logger;
    }
    const py::object& commService() const {
        if (!comm) missing("comm");
        return comm;
    }
    py::dict registry() const {
        if (!devices) missing("deviceList");
        return py::reinterpret_borrow<py::dict>(devices);
    }
    bool webMode() const { return hasWebClientId && truthy(webClientId); }
};

// The device registered under `sn` (a borrowed reference), or null; an error of the key's
// hash or comparison goes on.
inline PyObject* findDevice(const Facade& f, py::handle sn) {
    PyObject* found = PyDict_GetItemWithError(f.registry().ptr(), sn.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found;
}

inline Facade& facadeOf(py::handle self) {
    return self.cast<Facade&>();
}

// Logs through the service logger with the error as exc_info (its trace).
inline void logError(const Facade& f, const std::string& msg, const py::error_already_set& e) {
    callPython(f.log().attr("error"), py::make_tuple(logStrOf(msg)),
               py::dict(py::arg("exc_info") = errorWithTrace(e)));
}

class Host : public qrn::service::ServiceHost {
  public:
    explicit Host(Facade& f) : f_(f) {}

    bool createDirectory(const std::string& dir) override;
    void initRoot(const Directories& d) override {
        try {
            ns("_Utils").attr("_initRoot")(d.root, d.files, d.log);
        } catch (py::error_already_set& e) {
            passStop(e);
            error_ = errorWithTrace(e);  // logged with its trace; messages name it only
            if (!e.matches(PyExc_ValueError)) throw HostError(e);
            throw qrn::Error(qrn::Error::Kind::ValueError, text(e.value()));
        }
    }
    // The service's lines and output: a request to stop raised in them waits for the end of
    // the call (keepStop), as the core's own lines do.
    void print(const std::string& line) override {
        outLine([&] { py::print(logStrOf(line), py::arg("flush") = true); });
    }
    bool logEnabled(LogLevel level) override {
        bool on = false;
        outLine([&] {
            on = f_.logger && truthy(f_.logger.attr("isEnabledFor")(static_cast<int>(level)));
        });
        return on;
    }
    void log(LogLevel level, std::string_view fmt, const std::vector<qrn::Value>& args,
             const std::string& trace) override {
        if (f_.logger) outLine([&] { logLine(level, fmt, args, trace); });
    }

  private:
    template <class F>
    static void outLine(F&& f) {
        try {
            f();
        } catch (py::error_already_set& e) {
            if (isFailure(e)) throw;
            keepStop(e, "qrncore service log");
        }
    }
    void logLine(LogLevel level, std::string_view fmt, const std::vector<qrn::Value>& args,
                 const std::string& trace) {
        py::list call;
        call.append(static_cast<int>(level));
        call.append(logStrOf(fmt));
        for (const auto& a : args) call.append(logArg(toPy(a)));
        py::dict kw;
        if (!trace.empty())
            kw["exc_info"] =
                error_ ? error_
                       : py::object(py::reinterpret_borrow<py::object>(PyExc_RuntimeError))(trace);
        callPython(f_.logger.attr("log"), py::tuple(call), kw);
    }

    Facade& f_;
    py::object error_;  // the host error behind the core's current failure
};

// Finalisation: every registered device is de-initialised; the first error ends it, logged.
void finalise(Facade& f);

// forwarding.cpp: names the service lacks go to the device named by the serial number.
py::object getAttr(py::object self, py::str name);
void prepareForwarding();
PyObject* serviceGetattro(PyObject* self, PyObject* name);

// pickling.cpp: the field table of the service, and a saved one taken back.
py::dict getState(py::object self);
void setState(py::object self, py::object state);

}  // namespace qrnpy::svc
