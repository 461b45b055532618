// TcpDevice and TcpReply of qrncore.sim: a simulated LAN device and its scripted replies.
#include "sim/transports/tcp_device.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>

#include "bindings.h"
#include "ints.h"
#include "pyhelpers.h"
#include "sim/sim_replies.h"

namespace qrnpy {

using qrn::sim::TcpDevice;
using qrn::sim::TcpReply;

// Turns Python values into scripted TCP replies and gives Python the generic simulated LAN device
// that plays them. statusByte and simReplyOf are shared with the bindings of other simulated
// devices, so a change to what they accept reaches those as well. The device's reply setters
// convert with the interpreter lock held, before the device is touched. The waiting methods
// release it, so other Python threads, such as a client under test, can make the progress being
// waited for.
uint8_t statusByte(py::handle h) {
    return static_cast<uint8_t>(intWithin(h, "status byte", 0, 255));
}

TcpReply simReplyOf(py::handle h) {
    // A ready TcpReply is passed on whole, which is how modifiers such as a delay or a split reach
    // the device; the plain types below can't express them.
    if (py::isinstance<TcpReply>(h)) return h.cast<TcpReply>();
    if (PyBytes_Check(h.ptr())) return TcpReply::bytes(py::reinterpret_borrow<py::bytes>(h));
    // The text is handed over unchanged, since TcpReply::text adds the line ending when it is
    // missing: "OK" and "OK\r\n" give the same reply.
    if (PyUnicode_Check(h.ptr())) return TcpReply::text(h.cast<std::string>());
    // In Python bool is a subclass of int, so PyLong_Check alone would let True through as a
    // number. Excluding it sends True and False to the type error below.
    if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) return TcpReply::status(statusByte(h));
    throw py::type_error("a reply is a TcpReply, bytes, str or a status byte, not " +
                         typeNameOf(h));
}

void bindTcpSim(py::module_&, py::module_& sim) {
    py::class_<TcpReply>(sim, "TcpReply",
                         "A reply of the simulated TCP device, with its fault modifiers.")
        .def_static(
            "bytes", [](py::bytes b) { return TcpReply::bytes(b); }, py::arg("data"))
        .def_static("text", &TcpReply::text, py::arg("text"),
                    "A text reply; \"\\r\\n\" is added unless it ends with \"\\n\".")
        .def_static("integer", &TcpReply::integer, py::arg("value"), py::arg("width"),
                    "Unsigned big-endian integer of `width` bytes (1..8).")
        .def_static("status", &TcpReply::status, py::arg("byte"))
        .def_static("refusal", &TcpReply::refusal)
        .def_static("silence", &TcpReply::silence)
        .def_static("close", &TcpReply::close)
        .def_static("reset", &TcpReply::reset)
        .def("with_delay", &TcpReply::withDelay, py::arg("seconds"))
        .def("with_empty_first", &TcpReply::withEmptyFirst, py::arg("n"), py::arg("gap") = 0.05)
        .def("with_split", &TcpReply::withSplit, py::arg("at"), py::arg("pause") = 0.05)
        .def(
            "with_extra",
            [](const TcpReply& r, py::handle extra, double gap) {
                // Only the data of the converted extra is used, so a delay or other modifier on it
                // is dropped. Text gets its line ending first: an extra of "x" contributes
                // "x\r\n". The reply is taken by const reference, and the combined one is returned
                // as a separate object.
                return r.withExtra(simReplyOf(extra).data, gap);
            },
            py::arg("extra"), py::arg("gap") = 0.02)
        .def_property_readonly("data", [](const TcpReply& r) { return py::bytes(r.data); });

    py::class_<TcpDevice> cls(
        sim, "TcpDevice", "A simulated LAN device on a loopback address (port 5025 by default).");
    // bindTcpLifecycle would not fit here: its set_busy_poll goes through d.device(), while this
    // class is itself the device. So only the start and stop members are shared, and set_busy_poll
    // is bound below directly.
    bindStartStop(cls);
    cls.def(py::init<std::string, int>(), py::arg("address") = "",
            py::arg("port") = TcpDevice::kDefaultPort)
        .def_property_readonly("running", &TcpDevice::running)
        .def_property_readonly("port", &TcpDevice::port)
        .def(
            "set_busy_poll",
            [](TcpDevice& d, int64_t us) { d.setBusyPoll(std::chrono::microseconds(us)); },
            py::arg("microseconds"),
            "For benchmarks: keep polling up to this long after each wake-up instead of "
            "sleeping (0: sleep at once).")
        .def(
            "set_reply",
            [](TcpDevice& d, const std::string& cmd, py::handle reply) {
                // An unsupported reply type raises in simReplyOf, so any reply already set for
                // this command stays in place.
                d.setReply(cmd, simReplyOf(reply));
            },
            py::arg("command"), py::arg("reply"))
        .def(
            "set_default_reply",
            [](TcpDevice& d, py::handle reply) { d.setDefaultReply(simReplyOf(reply)); },
            py::arg("reply"))
        .def(
            "queue_reply", [](TcpDevice& d, py::handle reply) { d.queueReply(simReplyOf(reply)); },
            py::arg("reply"))
        .def("clear_replies", &TcpDevice::clearReplies)
        .def_property_readonly("commands",
                               [](const TcpDevice& d) {
                                   py::list out;
                                   // Commands are returned as raw bytes, so binary ones can be
                                   // compared exactly. Tests must therefore compare with b"..."
                                   // literals, unlike the SerialDevice log, which holds str.
                                   for (const auto& c : d.commands()) out.append(py::bytes(c));
                                   return out;
                               })
        .def("clear_commands", &TcpDevice::clearCommands)
        .def_property_readonly("connections_accepted", &TcpDevice::connectionsAccepted)
        .def_property_readonly("handled_count", &TcpDevice::handledCount)
        .def("wait_for_handled", &TcpDevice::waitForHandled, py::arg("n"), py::arg("timeout") = 5.0,
             py::call_guard<GilRelease>())
        .def("wait_for_connections", &TcpDevice::waitForConnections, py::arg("n"),
             py::arg("timeout") = 5.0, py::call_guard<GilRelease>())
        .def("set_accepting", &TcpDevice::setAccepting, py::arg("accepting"),
             py::call_guard<GilRelease>())
        .def("drop_connections", &TcpDevice::dropConnections, py::arg("reset") = false,
             py::call_guard<GilRelease>());
}

}  // namespace qrnpy
