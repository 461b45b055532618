// qrncore.sim.UpDownConverter: the simulated up/down converter.
#include <pybind11/stl.h>

#include "bindings.h"
#include "sim/devices/updown/converter.h"
#include "sim/sim_replies.h"

namespace qrnpy {

namespace {

using qrn::sim::ConverterConfig;
using qrn::sim::TcpReply;
using qrn::sim::UpDownConverter;

}  // namespace

void bindConverterSim(py::module_&, py::module_& sim) {
    py::class_<UpDownConverter>(
        sim, "UpDownConverter",
        "A simulated up/down converter on a loopback address: frequency, status and reference "
        "commands with a lock model, a command log, and faults by command name.")
        .def(py::init([](std::string sn, std::string fw, std::string hw, int devtype,
                         std::pair<int64_t, int64_t> capability, std::pair<int64_t, int64_t> range,
                         std::string address) {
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
        .def("start", &UpDownConverter::start, py::call_guard<py::gil_scoped_release>())
        .def("stop", &UpDownConverter::stop, py::call_guard<py::gil_scoped_release>())
        .def("__enter__",
             [](py::object self) {
                 auto& c = self.cast<UpDownConverter&>();
                 py::gil_scoped_release release;
                 c.start();
                 return self;
             })
        .def("__exit__",
             [](UpDownConverter& c, py::args) {
                 py::gil_scoped_release release;
                 c.stop();
             })
        .def_property_readonly("address", &UpDownConverter::address)
        .def_property_readonly("sn", [](const UpDownConverter& c) { return c.config().sn; })
        .def_property_readonly("commands", &UpDownConverter::commands)
        .def("clear_commands", &UpDownConverter::clearCommands)
        .def(
            "set_busy_poll",
            [](UpDownConverter& c, int64_t us) {
                c.device().setBusyPoll(std::chrono::microseconds(us));
            },
            py::arg("microseconds"),
            "For benchmarks: keep polling up to this long after each wake-up instead of "
            "sleeping (0: sleep at once).")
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
                c.setFault(name, simReplyOf(reply), nth);
            },
            py::arg("name"), py::arg("reply"), py::arg("nth") = 0,
            "The command named `name` gets `reply` (a TcpReply, bytes, text or a status byte): "
            "on its nth occurrence, or on every one when nth is 0.")
        .def(
            "set_fault_on_command",
            [](UpDownConverter& c, int nth, py::handle reply) {
                c.setFaultOnCommand(nth, simReplyOf(reply));
            },
            py::arg("nth"), py::arg("reply"))
        .def("clear_faults", &UpDownConverter::clearFaults);
}

}  // namespace qrnpy
