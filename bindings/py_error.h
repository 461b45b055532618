// Python errors in messages. A result message or a raised text made from a Python error
// holds the error's type and text only: messages travel on (a web back end hands them to
// its clients), and the trace, which what() of a pybind11 error carries, belongs in the log.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <string>

#include "core/errors.h"

namespace py = pybind11;

namespace qrnpy {

// str(error): "host down".
std::string errorText(const py::error_already_set& e);
// "RuntimeError: host down", as Python's last trace line names the error (the type alone
// when the text is empty).
std::string errorMessage(const py::error_already_set& e);
// The whole trace as Python prints it, without the last line end.
std::string errorTrace(const py::error_already_set& e);
// The error object with its trace attached, as `except ... as e` holds it: what logging
// takes as exc_info (the object alone may not carry the trace).
py::object errorWithTrace(const py::error_already_set& e);

// Whether a Python error is a failure of what raised it (an Exception), or a request to stop
// (KeyboardInterrupt, SystemExit, GeneratorExit: no Exception, deliberately). The one place
// the library tells the two apart: a failure may become a result or a log line, a request to
// stop always reaches the library's Python caller as itself.
bool isFailure(const py::error_already_set& e);

// A Python error object on its way through the core, held as the core holds any Python
// object (releaseSafely: dropped through GilAcquire, kept once the interpreter is ending), so
// it may be copied and dropped anywhere without the GIL.
class HeldError {
  public:
    // GIL held.
    explicit HeldError(const py::error_already_set& e);
    // Sets the original error, trace and all, as Python's current one (GIL held).
    void restore() const;

  private:
    std::shared_ptr<py::object> error_;
};

// A failure of host code the core called (a web callback, a connection written in Python,
// any hook) on its way through the core, which builds its messages from what(). Back in
// Python (the error translator) it is the original error.
class HostError : public std::exception, public HeldError {
  public:
    // GIL held. what() is errorMessage, or `message`.
    explicit HostError(const py::error_already_set& e);
    HostError(const py::error_already_set& e, const std::string& message);
    const char* what() const noexcept override { return message_->c_str(); }

  private:
    std::shared_ptr<const std::string> message_;
};

// A request to stop raised by host code the core called: a qrn::Stop, which none of the
// core's failure handlers takes, so it leaves the operation with no result and no log line
// (its cleanups run as they do for any error) and is the original error back in Python.
class HostStop : public qrn::Stop, public HeldError {
  public:
    using HeldError::HeldError;
};

// A request to stop goes on from here as a HostStop (GIL held); a failure returns.
void passStop(const py::error_already_set& e);

// A request to stop that a seam does not raise where it happens (a log handler, a write of
// the library's own output: a line is no place to end an operation): kept and raised where
// the library's call from Python returns (takeStop), the first one of a call winning; on a
// thread in no such call, reported as unraisable from `where`.
void keepStop(py::error_already_set& e, const char* where);
// At the end of a call from Python into the library (GIL held): a kept request to stop
// replaces the call's result, or a failure it raised; the call's own request to stop wins.
PyObject* takeStop(PyObject* result);

// Logs "<line>: <errorMessage>" at error level on `logger`, with the trace. GIL held.
void logWithTrace(const py::error_already_set& e, const char* logger, const std::string& line);
// logWithTrace, then the error goes on as a HostError; a request to stop goes on as a
// HostStop, not logged.
[[noreturn]] void raiseFromHost(const py::error_already_set& e, const char* logger,
                                const std::string& line);

}  // namespace qrnpy
