#include "py_error.h"

#include "convert.h"
#include "core/log.h"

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
    } catch (py::error_already_set&) {
        return errorMessage(e);  // a trace that cannot be printed still names the error
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

py::object errorWithTrace(const py::error_already_set& e) {
    if (e.trace() && PyException_SetTraceback(e.value().ptr(), e.trace().ptr()) != 0) PyErr_Clear();
    return e.value();
}

HostError::HostError(const py::error_already_set& e) : HostError(e, errorMessage(e)) {}

HostError::HostError(const py::error_already_set& e, const std::string& message)
    : error_(heldRef(errorWithTrace(e))), message_(std::make_shared<const std::string>(message)) {}

void HostError::restore() const {
    PyObject* value = error_->ptr();
    PyErr_Restore(Py_NewRef(Py_TYPE(value)), Py_NewRef(value), PyException_GetTraceback(value));
}

void throwToCore(const py::error_already_set& e) {
    throw HostError(e, e.what());
}

void logWithTrace(const py::error_already_set& e, const char* logger, const std::string& line) {
    qrn::Logger(logger).exception("%s: %s", {qrn::Value(line), qrn::Value(errorMessage(e))},
                                  errorTrace(e));
}

void raiseFromHost(const py::error_already_set& e, const char* logger, const std::string& line) {
    logWithTrace(e, logger, line);
    throw HostError(e);
}

}  // namespace qrnpy
