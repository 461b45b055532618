// qrncore.sim.DualBeamformerBox: the simulated dual-polarisation beamformer box.
#include <pybind11/stl.h>

#include "bindings.h"
#include "sim/devices/duo/dual_box.h"
#include "sim/sim_replies.h"

namespace qrnpy {

using qrn::sim::DualBeamformerBox;
using qrn::sim::DualBoxConfig;

// Makes the simulated dual-polarisation box usable from Python. The constructor turns its keywords
// into a DualBoxConfig; after that a test sets the state or reply texts the box should report,
// lets a client talk to it, and reads back the commands, beams and pattern store. Fault replies
// pass through simReplyOf and are attached either to a command name or to a position in the
// command sequence.
void bindDualBoxSim(py::module_&, py::module_& sim) {
    using B = DualBeamformerBox;
    // Frequencies, ref_source and tdd are attributes that can be read and assigned. The version
    // and status values have setters only, while erases, applies, stored and applied can only be
    // read.
    py::class_<B> cls(sim, "DualBeamformerBox",
                      "A simulated dual-polarisation beamformer box on a loopback address: "
                      "frequencies, statuses, converter steps, detector and beam replies per path, "
                      "external control and the pattern store, a command log and faults.");
    // BeamformerBox takes its lifecycle methods from the same helper, so a change there reaches
    // both box classes.
    bindTcpLifecycle(cls);
    // All four parameters are texts, and the keyword-only marker below keeps a caller from mixing
    // them up by position.
    cls.def(py::init([](std::string sn, std::string fw, std::string fpga, std::string address) {
                // The config is filled by position with three texts, so their order must follow
                // DualBoxConfig. Exchanging fw and fpga would still compile and would make the box
                // report each version as the other.
                return std::make_unique<B>(DualBoxConfig{sn, fw, fpga}, address);
            }),
            py::kw_only(), py::arg("sn") = "DUO-0001", py::arg("fw") = "1.0.0.2",
            py::arg("fpga") = "0.2.4.4", py::arg("address") = "")
        .def_property_readonly("sn", [](const B& b) { return b.config().sn; })
        .def_property_readonly("commands", &B::commands)
        .def("clear_commands", &B::clearCommands)
        .def("set_fw", &B::setFw, py::arg("version"))
        .def("set_fpga", &B::setFpga, py::arg("version"))
        .def_property("lo_freq", &B::loFreq, &B::setLoFreq)
        .def_property("rf_freq", &B::rfFreq, &B::setRfFreq)
        .def("set_lo_status", &B::setLoStatus, py::arg("value"))
        .def("set_sys_status", &B::setSysStatus, py::arg("value"))
        .def("set_ref_status", &B::setRefStatus, py::arg("value"))
        .def_property("ref_source", &B::refSource, &B::setRefSource)
        .def_property("tdd", &B::tdd, &B::setTdd)
        .def("ud_steps", &B::udSteps, py::arg("path"))
        .def("set_pdet_reply", &B::setPdetReply, py::arg("path"), py::arg("text"))
        .def("set_eirp_reply", &B::setEirpReply, py::arg("path"), py::arg("text"))
        .def("set_beam_angle_reply", &B::setBeamAngleReply, py::arg("path"), py::arg("text"))
        .def("set_reply_text", &B::setReplyText, py::arg("name"), py::arg("text"),
             "The whole reply text of the command named `name` (None: the state again).")
        .def(
            "beam",
            [](const B& b, int path) -> py::object {
                // An empty optional becomes None, so callers have to test for it before unpacking
                // the result.
                auto v = b.beam(path);
                if (!v) return py::none();
                // Callers unpack these five values by position, so a new value or another order
                // here breaks them without any error on the C++ side.
                return py::make_tuple(v->comAtt, v->eleAtt, v->theta, v->phi, v->offset);
            },
            py::arg("path"),
            "The path's last beam as (com_att, ele_att, theta, phi, offset), or None.")
        .def("bfic_config", &B::bficConfig, py::arg("path"), py::arg("ic"))
        .def("beam_enabled", &B::beamEnabled, py::arg("path"))
        .def_property_readonly("ext_ctrl", &B::extCtrl)
        .def_property_readonly("ext_ctrl_mode", &B::extCtrlMode)
        .def("set_ext_ctrl", &B::setExtCtrl, py::arg("on"), py::arg("mode") = 0)
        .def_property_readonly("store_enabled", &B::storeEnabled)
        .def_property_readonly("erases", &B::erases)
        .def_property_readonly("applies", &B::applies)
        .def_property_readonly("stored", &B::stored)
        .def_property_readonly("applied", &B::applied)
        .def(
            "set_fault",
            [](B& b, const std::string& name, py::handle reply, int nth) {
                // The reply is converted first, so a value that simReplyOf rejects leaves the
                // existing faults unchanged. Here nth belongs to one command name;
                // set_fault_on_command takes no name and has no default for nth.
                b.setFault(name, simReplyOf(reply), nth);
            },
            py::arg("name"), py::arg("reply"), py::arg("nth") = 0,
            "The command named `name` gets `reply` (a TcpReply, bytes, text or a status byte): "
            "on its nth occurrence, or on every one when nth is 0.")
        .def(
            "set_fault_on_command",
            [](B& b, int nth, py::handle reply) { b.setFaultOnCommand(nth, simReplyOf(reply)); },
            py::arg("nth"), py::arg("reply"))
        .def("clear_faults", &B::clearFaults);
}

}  // namespace qrnpy
