// qrncore.sim.UpDownConverter and ConverterBox: the simulated up/down converter and box.
#include <pybind11/stl.h>

#include "bindings.h"
#include "sim/devices/updown/converter.h"
#include "sim/devices/updown/converter_box.h"
#include "sim/sim_replies.h"

namespace qrnpy {

namespace {

using qrn::sim::ConverterBox;
using qrn::sim::ConverterBoxConfig;
using qrn::sim::ConverterConfig;
using qrn::sim::TcpReply;
using qrn::sim::UpDownConverter;

TcpReply faultReply(py::handle h) {
    if (py::isinstance<TcpReply>(h)) return h.cast<TcpReply>();
    // Bytes are handed over as given, with no line ending added here, which makes them the form
    // for scripting a truncated or malformed answer.
    if (PyBytes_Check(h.ptr())) return TcpReply::bytes(py::reinterpret_borrow<py::bytes>(h));
    // Python's bool is a subclass of int, so True and False pass this test as well and go to
    // statusByte like other integers.
    if (PyLong_Check(h.ptr())) return TcpReply::status(statusByte(h));
    // Text gets its CR LF here: "OK" becomes the four characters O, K, CR, LF. Text that already
    // ends in a line break therefore goes out with two of them; pass bytes when the ending has to
    // be exact.
    if (PyUnicode_Check(h.ptr())) return TcpReply::text(h.cast<std::string>() + "\r\n");
    throw py::type_error("a fault reply is a TcpReply, bytes, text or a status byte");
}

void bindBox(py::module_& sim) {
    py::class_<ConverterBox> box(
        sim, "ConverterBox",
        "A simulated up/down converter box on a loopback address: identity, static address, "
        "the frequency forms of old and new firmware, the nine-item state with a PLO lock "
        "schedule, a command log, and faults by command name.");
    // The start and stop side comes from a helper shared with UpDownConverter, so both simulated
    // devices offer the same lifecycle to a script.
    bindTcpLifecycle(box);
    // The arguments are keyword-only and have defaults, so ConverterBox() works without arguments
    // and adding one later cannot shift the meaning of an existing call.
    box.def(py::init([](std::string sn, std::string fw, std::string hw, std::string mac,
                        std::string staticIp, int devtype, std::string address) {
                // Positional initialisation: the order has to match the field order of
                // ConverterBoxConfig. The first five values are strings, so two of them swapped
                // would still compile and only show up as wrong answers.
                ConverterBoxConfig c{sn, fw, hw, mac, staticIp, devtype};
                return std::make_unique<ConverterBox>(c, address);
            }),
            py::kw_only(), py::arg("sn") = "MXC-0001", py::arg("fw") = "3.0.2.2",
            py::arg("hw") = "1.0", py::arg("mac") = "02:00:00:00:00:20",
            py::arg("static_ip") = "192.168.100.111", py::arg("devtype") = 20,
            py::arg("address") = "")
        .def_property_readonly("sn", [](const ConverterBox& b) { return b.config().sn; })
        .def_property_readonly("devtype", [](const ConverterBox& b) { return b.config().devtype; })
        .def_property_readonly("lan_record",
                               [](const ConverterBox& b) {
                                   // Put together on each read as serial, address and device type,
                                   // joined by commas without spaces. A box made with the defaults
                                   // gives MXC-0001, its address and 20.
                                   return b.config().sn + "," + b.address() + "," +
                                          std::to_string(b.config().devtype);
                               })
        .def_property_readonly("commands", &ConverterBox::commands)
        .def("clear_commands", &ConverterBox::clearCommands)
        .def_property_readonly("connections_accepted",
                               [](ConverterBox& b) { return b.device().connectionsAccepted(); })
        .def(
            "set_accepting", [](ConverterBox& b, bool on) { b.device().setAccepting(on); },
            py::arg("accepting"), py::call_guard<GilRelease>(),
            "False: connection attempts are refused (a box that does not take the reopen).")
        .def(
            "drop_connections",
            [](ConverterBox& b, bool reset) { b.device().dropConnections(reset); },
            py::arg("reset") = false, py::call_guard<GilRelease>())
        .def("set_fw", &ConverterBox::setFw, py::arg("fw"))
        .def_property_readonly("static_ip", &ConverterBox::staticIp)
        .def_property_readonly("reboots", &ConverterBox::reboots)
        .def_property("freq_khz", &ConverterBox::freqKHz, &ConverterBox::setFreqKHz)
        .def("set_freq_status", &ConverterBox::setFreqStatus, py::arg("status"))
        .def_property("items", &ConverterBox::items, &ConverterBox::setItems,
                      "The nine item digits, PLO lock first.")
        .def("set_status", &ConverterBox::setStatus, py::arg("status"),
             "The status text after the items (\"0\" by default).")
        .def("set_plo_schedule", &ConverterBox::setPloSchedule, py::arg("polls"),
             "The next `polls` state replies report no PLO lock, later ones a lock; negative: "
             "never; None: the PLO digit of the items.")
        .def("set_state_reply", &ConverterBox::setStateReply, py::arg("text"),
             "Every state reply is this text instead; None: the state again.")
        .def(
            "set_fault",
            [](ConverterBox& b, const std::string& name, py::handle reply, int nth) {
                // The reply is converted before setFault runs, so an unsupported type raises
                // TypeError and leaves the box's faults as they were. The conversion inspects
                // Python objects, so this method must keep the GIL, unlike set_accepting and
                // drop_connections.
                b.setFault(name, faultReply(reply), nth);
            },
            py::arg("name"), py::arg("reply"), py::arg("nth") = 0,
            "The command named `name` gets `reply` (a TcpReply, bytes, text or a status byte): "
            "on its nth occurrence, or on every one when nth is 0.")
        .def("clear_faults", &ConverterBox::clearFaults)
        .def(
            "write_delta_csv",
            [](const ConverterBox& b, const std::string& filesDir, int64_t delta) {
                // The filesystem path is returned as str, so that the caller does not depend on a
                // pybind11 path conversion.
                return b.writeDeltaCsv(filesDir, delta).string();
            },
            py::arg("files_dir"), py::arg("delta_khz"),
            "Writes the delta-frequency table named after the serial number; returns its path.");
}

}  // namespace

// Both classes go into the sim submodule; the main module is accepted for the common signature of
// the bind functions and is not used.
void bindConverterSim(py::module_&, py::module_& sim) {
    bindBox(sim);
    py::class_<UpDownConverter> conv(
        sim, "UpDownConverter",
        "A simulated up/down converter on a loopback address: frequency, status and reference "
        "commands with a lock model, a command log, and faults by command name.");
    bindTcpLifecycle(conv);
    conv.def(py::init([](std::string sn, std::string fw, std::string hw, int devtype,
                         std::pair<int64_t, int64_t> capability, std::pair<int64_t, int64_t> range,
                         std::string address) {
                 // The two Python pairs are flattened in order: capability low and high, then
                 // range low and high. With the defaults the last four fields are 6000000000,
                 // 30000000000, 10000000000 and 26000000000. All four have the same type, so the
                 // compiler would not notice a changed order.
                 ConverterConfig c{
                     sn,          fw,          hw, devtype, capability.first, capability.second,
                     range.first, range.second};
                 return std::make_unique<UpDownConverter>(c, address);
             }),
             py::kw_only(), py::arg("sn") = "UDC-0001", py::arg("fw") = "2.1.0",
             py::arg("hw") = "HW-2.0", py::arg("devtype") = 23,
             py::arg("capability") = std::pair<int64_t, int64_t>{6000000000, 30000000000},
             py::arg("range") = std::pair<int64_t, int64_t>{10000000000, 26000000000},
             py::arg("address") = "")
        .def_property_readonly("sn", [](const UpDownConverter& c) { return c.config().sn; })
        .def_property_readonly("commands", &UpDownConverter::commands)
        .def("clear_commands", &UpDownConverter::clearCommands)
        .def("set_freq_status", &UpDownConverter::setFreqStatus, py::arg("status"))
        .def("set_freq_reply", &UpDownConverter::setFreqReply, py::arg("text"))
        .def_property("lo_freq_hz", &UpDownConverter::loFreqHz, &UpDownConverter::setLoFreqHz)
        .def("set_system", &UpDownConverter::setSystem, py::arg("value"))
        .def("set_plo_lock", &UpDownConverter::setPloLock, py::arg("value"))
        .def("set_status_reply", &UpDownConverter::setStatusReply, py::arg("command"),
             py::arg("text"))
        .def_property("ref_config", &UpDownConverter::refConfig, &UpDownConverter::setRefConfig)
        .def("set_external_signal", &UpDownConverter::setExternalSignal, py::arg("present"))
        .def("set_lock_delay", &UpDownConverter::setLockDelay, py::arg("polls"))
        .def_property_readonly("ref_lock", &UpDownConverter::refLock)
        .def(
            "set_fault",
            [](UpDownConverter& c, const std::string& name, py::handle reply, int nth) {
                // As for the box, the conversion comes first and a reply that cannot be converted
                // leaves the faults unchanged.
                c.setFault(name, simReplyOf(reply), nth);
            },
            py::arg("name"), py::arg("reply"), py::arg("nth") = 0,
            "The command named `name` gets `reply` (a TcpReply, bytes, text or a status byte): "
            "on its nth occurrence, or on every one when nth is 0.")
        .def(
            "set_fault_on_command",
            [](UpDownConverter& c, int nth, py::handle reply) {
                // Aims by position in the command sequence and not by name. The argument order
                // differs from set_fault: nth comes first here and has no default.
                c.setFaultOnCommand(nth, simReplyOf(reply));
            },
            py::arg("nth"), py::arg("reply"))
        .def("clear_faults", &UpDownConverter::clearFaults);
}

}  // namespace qrnpy
