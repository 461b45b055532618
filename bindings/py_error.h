// Python errors in messages. A result message or a raised text made from a Python error
// holds the error's type and text only: messages travel on (a web back end hands them to
// its clients), and the trace, which what() of a pybind11 error carries, belongs in the log.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <string>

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

// A Python error of host code the core called (a web callback, a connection written in
// Python, any hook) on its way through the core, which builds its messages from what().
// It holds the error object as the core holds any Python object (releaseSafely: dropped
// through GilAcquire, kept once the interpreter is ending), so it may be copied and dropped
// anywhere without the GIL. Back in Python (the error translator) it is the original error,
// trace and all.
class HostError : public std::exception {
  public:
    // GIL held. what() is errorMessage, or `message`.
    explicit HostError(const py::error_already_set& e);
    HostError(const py::error_already_set& e, const std::string& message);
    const char* what() const noexcept override { return message_->c_str(); }
    // Sets the original error as Python's current one (GIL held).
    void restore() const;

  private:
    std::shared_ptr<py::object> error_;
    std::shared_ptr<const std::string> message_;
};

// Logs "<line>: <errorMessage>" at error level on `logger`, with the trace. GIL held.
void logWithTrace(const py::error_already_set& e, const char* logger, const std::string& line);
// logWithTrace, then the error goes on as a HostError.
[[noreturn]] void raiseFromHost(const py::error_already_set& e, const char* logger,
                                const std::string& line);

}  // namespace qrnpy
