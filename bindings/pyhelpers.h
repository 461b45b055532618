// Small pieces of Python glue the binding units share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace qrnpy {

// type(v).__name__
inline std::string typeNameOf(py::handle v) {
    return py::type::handle_of(v).attr("__name__").cast<std::string>();
}

// bool(v); an error raised by the object's __bool__ or __len__ goes on.
inline bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A str argument; anything else is a TypeError "<what> must be str, not <type>".
inline std::string requireText(py::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string(what) + " must be str, not " + typeNameOf(v));
    return v.cast<std::string>();
}

// An int argument as operator.index() takes it; anything else is a TypeError "<what> must
// be int, not <type>".
inline py::int_ requireIndex(py::handle v, const char* what) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be int, not " + typeNameOf(v));
    }
    return py::reinterpret_steal<py::int_>(i);
}

}  // namespace qrnpy
