// Python errors in messages. A result message or a raised text made from a Python error
// holds the error's type and text only: messages travel on (a web back end hands them to
// its clients), and the trace, which what() of a pybind11 error carries, belongs in the log.
#pragma once

#include <pybind11/pybind11.h>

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
// Python) on its way through the core, which builds its messages from what(): what() is
// errorMessage. Back in Python it is the original error, trace and all.
class HostError : public py::error_already_set {
  public:
    explicit HostError(const py::error_already_set& e)
        : py::error_already_set(e), message_(errorMessage(e)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// Logs "<line>: <errorMessage>" at error level on `logger`, with the trace. GIL held.
void logWithTrace(const py::error_already_set& e, const char* logger, const std::string& line);
// logWithTrace, then the error goes on as a HostError.
[[noreturn]] void raiseFromHost(const py::error_already_set& e, const char* logger,
                                const std::string& line);

}  // namespace qrnpy
