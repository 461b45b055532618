// What the simulated LAN devices' units share: a reply given from Python, and the members
// every such device has.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

#include "gil.h"
#include "sim/transports/tcp_device.h"

namespace qrnpy {

// A TcpReply, bytes (written as they are), text (a line) or an int (a status byte).
qrn::sim::TcpReply simReplyOf(pybind11::handle h);
// A status byte given as an int: OverflowError "status byte out of range: <n>" outside 0..255.
uint8_t statusByte(pybind11::handle h);

// start and stop (also as a context manager) without the interpreter lock, and the
// address.
template <class T, class... Extra>
void bindStartStop(pybind11::class_<T, Extra...>& cls) {
    namespace py = pybind11;
    cls.def("start", &T::start, py::call_guard<GilRelease>())
        .def("stop", &T::stop, py::call_guard<GilRelease>())
        .def("__enter__",
             [](py::object self) {
                 auto& d = self.cast<T&>();
                 GilRelease release;
                 d.start();
                 return self;
             })
        .def("__exit__",
             [](T& d, py::args) {
                 GilRelease release;
                 d.stop();
             })
        .def_property_readonly("address", &T::address);
}

// A simulated LAN device: bindStartStop's members and busy polling for benchmarks.
template <class T, class... Extra>
void bindTcpLifecycle(pybind11::class_<T, Extra...>& cls) {
    namespace py = pybind11;
    bindStartStop(cls);
    cls.def(
        "set_busy_poll",
        [](T& d, int64_t us) { d.device().setBusyPoll(std::chrono::microseconds(us)); },
        py::arg("microseconds"),
        "For benchmarks: keep polling up to this long after each wake-up instead of "
        "sleeping (0: sleep at once).");
}

}  // namespace qrnpy
