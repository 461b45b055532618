// The one conversion between Python text and the core's text (UTF-8 bytes in std::string).
//
// Python text that is not valid UTF-8 crosses as Python's own file functions take it: a name
// from os.fsdecode (bytes kept as lone surrogates U+DC80..U+DCFF) goes back to the bytes it
// came from, and core text that is not UTF-8 comes back as such a name, so a path or serial
// number given in makes the same str again. Other lone surrogates, which no bytes decode to,
// cross as their own three bytes. Neither direction raises for a str.
//
// Every binding unit is compiled with this header included first (bindings/CMakeLists.txt),
// so pybind11's std::string conversion is this one everywhere in the extension.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qrnpy {

namespace py = pybind11;

// A str as the core's text (see above).
std::string textOf(py::handle str);
// The core's text as a str (see above).
py::str strOf(std::string_view text);
// Sets a Python error of `type` whose argument is `text` as strOf gives it, as
// PyErr_SetString would with a text that is UTF-8 (a KeyError shows it as the key's repr).
void setErrorText(PyObject* type, std::string_view text);
// The core's text for a log line: bytes that are not UTF-8 are written as \xNN, so that any
// handler can write the line.
py::str logStrOf(std::string_view text);
// A str for a log line, which any stream can write: a lone surrogate from os.fsdecode as
// the byte it stands for (\xff, as logStrOf writes it), any other as \udXXX.
py::str logText(py::handle str);
// `value` for a log call's message or argument: a str as logText gives it; anything else as
// it is.
py::object logArg(py::handle value);
// A path argument (str, or os.PathLike giving str) as textOf takes it; TypeError for
// anything else, as Python's file functions answer it. A NUL and a surrogate no bytes decode
// to are kept: the file operation that would use the path refuses them (utils::fsPath), as
// Python's does, with that operation's own failure.
std::string pathOf(py::handle value);

}  // namespace qrnpy

namespace pybind11::detail {

template <>
struct type_caster<std::string> {
    PYBIND11_TYPE_CASTER(std::string, const_name("str"));

    bool load(handle src, bool) {
        if (!src) return false;
        if (PyUnicode_Check(src.ptr())) {
            value = qrnpy::textOf(src);
            return true;
        }
        // bytes and bytearray are taken as they are, as pybind11's own conversion does.
        if (PyBytes_Check(src.ptr())) {
            value.assign(PyBytes_AS_STRING(src.ptr()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(src.ptr())));
            return true;
        }
        if (PyByteArray_Check(src.ptr())) {
            value.assign(PyByteArray_AS_STRING(src.ptr()),
                         static_cast<std::size_t>(PyByteArray_GET_SIZE(src.ptr())));
            return true;
        }
        return false;
    }

    static handle cast(const std::string& src, return_value_policy, handle) {
        return qrnpy::strOf(src).release();
    }
};

}  // namespace pybind11::detail
