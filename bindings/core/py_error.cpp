/*
 * Turns Python exceptions into text for logs and into C++ exceptions that can later be raised in
 * Python again. Those outside Python's Exception class, such as KeyboardInterrupt, count as
 * requests to stop: passStop throws them on as HostStop, while keepStop stores one per thread
 * until takeStop raises it as the call from Python ends.
 */
#include "py_error.h"

#include <utility>

#include "convert.h"
#include "core/log.h"
#include "gil.h"

namespace qrnpy {

namespace {

// Text as UTF-8, a lone surrogate written as its escape.
std::string utf8Of(PyObject* s) {
    auto b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// str() of an object whose own __str__ may fail, as Python's trace printer words that.
std::string strOrPlaceholder(py::handle v) {
    auto s = py::reinterpret_steal<py::object>(PyObject_Str(v.ptr()));
    if (!s) {
        PyErr_Clear();
        return "<exception str() failed>";
    }
    return utf8Of(s.ptr());
}

}  // namespace

std::string errorText(const py::error_already_set& e) {
    return strOrPlaceholder(e.value());
}

std::string errorMessage(const py::error_already_set& e) {
    py::handle type = e.type();
    std::string name = strOrPlaceholder(type.attr("__qualname__"));
    std::string module = strOrPlaceholder(type.attr("__module__"));
    // A ValueError with text "bad" gives "ValueError: bad"; a class from another module gets that
    // module's name in front.
    if (module != "builtins" && module != "__main__") name = module + "." + name;
    std::string text = errorText(e);
    return text.empty() ? name : name + ": " + text;
}

std::string errorTrace(const py::error_already_set& e) {
    std::string text;
    try {
        py::object lines = py::module_::import("traceback")
                               .attr("format_exception")(e.type(), e.value(), e.trace());
        text = utf8Of(py::str("").attr("join")(lines).ptr());
    } catch (py::error_already_set& raised) {
        // A request to stop that arrives while formatting goes on to the caller instead of being
        // lost in the fallback.
        if (!isFailure(raised)) throw;
        return errorMessage(e);  // a trace that cannot be printed still names the error
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

py::object errorWithTrace(const py::error_already_set& e) {
    // The value alone is kept from here on, so it must carry the traceback; restore() and
    // takeStop() read it back from there.
    if (e.trace() && PyException_SetTraceback(e.value().ptr(), e.trace().ptr()) != 0) PyErr_Clear();
    return e.value();
}

bool isFailure(const py::error_already_set& e) {
    return e.matches(PyExc_Exception);
}

HeldError::HeldError(const py::error_already_set& e) : error_(heldRef(errorWithTrace(e))) {}

void HeldError::restore() const {
    PyObject* value = error_->ptr();
    // PyErr_Restore takes over the references it is given, so new ones are made and the held error
    // can be restored again.
    PyErr_Restore(Py_NewRef(Py_TYPE(value)), Py_NewRef(value), PyException_GetTraceback(value));
}

HostError::HostError(const py::error_already_set& e) : HostError(e, errorMessage(e)) {}

HostError::HostError(const py::error_already_set& e, const std::string& message)
    : HeldError(e), message_(std::make_shared<const std::string>(message)) {}

void passStop(const py::error_already_set& e) {
    if (!isFailure(e)) throw HostStop(e);
}

namespace {
// This thread's kept request to stop (a new reference), taken at the end of its call from
// Python. Set only inside such a call, so the call's end always takes it.
thread_local PyObject* keptStop = nullptr;
}  // namespace

void keepStop(py::error_already_set& e, const char* where) {
    // Outside a call from Python no takeStop would follow, and the stop would surface in some
    // later call, so it is reported here instead.
    if (!gil_detail::insideEntry()) return e.discard_as_unraisable(where);
    if (keptStop) return;  // the first request wins
    keptStop = Py_NewRef(errorWithTrace(e).ptr());
}

PyObject* takeStop(PyObject* result) {
    if (!keptStop) return result;
    // The slot is emptied before the result is dropped, since that may run finalizers that call
    // back into the library and reach takeStop again.
    auto stop = py::reinterpret_steal<py::object>(std::exchange(keptStop, nullptr));
    if (result) {
        Py_DECREF(result);
    } else if (PyErr_Occurred()) {
        // A stop the call itself raised wins over the kept one; an ordinary error gives way to it.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
    }
    PyErr_Restore(Py_NewRef(Py_TYPE(stop.ptr())), Py_NewRef(stop.ptr()),
                  PyException_GetTraceback(stop.ptr()));
    return nullptr;
}

void throwToCore(const py::error_already_set& e) {
    passStop(e);
    throw HostError(e, e.what());
}

void logWithTrace(const py::error_already_set& e, const char* logger, const std::string& line) {
    qrn::Logger(logger).exception("%s: %s", {qrn::Value(line), qrn::Value(errorMessage(e))},
                                  errorTrace(e));
}

void raiseFromHost(const py::error_already_set& e, const char* logger, const std::string& line) {
    // Comes first, so a request to stop is neither logged as an error nor wrapped as a HostError.
    passStop(e);
    logWithTrace(e, logger, line);
    throw HostError(e);
}

}  // namespace qrnpy
