// qrncore.sim.SurfaceController: the simulated surface controller.
#include "sim/devices/surface/surface.h"

#include <pybind11/stl.h>

#include "bindings.h"
#include "sim/sim_replies.h"

namespace qrnpy {

namespace {

using qrn::sim::SurfaceConfig;
using qrn::sim::SurfaceController;

}  // namespace

// Gives Python a simulated surface controller, with its identity, network settings, patterns,
// pattern memory and faults open to tests. Getters build new Python objects from the controller's
// data, so changing a returned list or dict does not change the device; each change goes through a
// setter. Command text is decoded so that odd bytes survive, while block and memory contents stay
// bytes. Lifecycle members come from bindTcpLifecycle, and scripted fault replies are converted by
// simReplyOf before the controller is called.
void bindSurfaceSim(py::module_&, py::module_& sim) {
    py::class_<SurfaceController> cls(
        sim, "SurfaceController",
        "A simulated surface controller on a loopback address: versions, module information, "
        "network and port commands, per-module patterns and pattern memory, binary blocks kept "
        "whole, a command log, and faults by command, argument, port or n-th call.");
    bindTcpLifecycle(cls);
    cls.def(py::init([](std::string sn, std::string fw, std::string hw, std::string feInfo,
                        std::string address) {
                // No holder is named on the class, so pybind11 expects a unique_ptr and the Python
                // object owns the controller alone. The strings arrive by value and are moved on,
                // as they are not used again here.
                return std::make_unique<SurfaceController>(
                    SurfaceConfig{std::move(sn), std::move(fw), std::move(hw), std::move(feInfo)},
                    std::move(address));
            }),
            py::kw_only(), py::arg("sn") = "RIS-0001", py::arg("fw") = "1.0.0",
            py::arg("hw") = "1.0.0", py::arg("fe_info") = "", py::arg("address") = "")
        .def_property_readonly("sn", &SurfaceController::sn)
        .def_property_readonly_static("DEFAULT_FE_INFO",
                                      [](py::object) { return SurfaceController::defaultFeInfo(); })
        .def_property_readonly(
            "commands",
            [](const SurfaceController& c) {
                py::list out;
                // Block bytes need not be valid UTF-8. With surrogateescape they neither raise nor
                // get lost: encoding the text with the same handler gives the original bytes back.
                for (const std::string& s : c.commands()) out.append(strOf(s));
                return out;
            },
            "Each command without its line ending; block bytes decoded with surrogateescape.")
        .def_property_readonly(
            "blocks",
            [](const SurfaceController& c) {
                py::list out;
                // Declared and actual length are reported separately, so a test can detect a block
                // whose announced size does not match what arrived.
                for (const auto& b : c.blocks())
                    out.append(py::make_tuple(b.command, b.declared, b.actual, py::bytes(b.data)));
                return out;
            },
            "Each binary block: (command, declared length, actual length, data bytes).")
        .def("clear_commands", &SurfaceController::clearCommands)
        .def("set_fw", &SurfaceController::setFw, py::arg("fw"))
        .def("set_hw", &SurfaceController::setHw, py::arg("hw"))
        .def("set_fe_info", &SurfaceController::setFeInfo, py::arg("reply"))
        .def_property(
            "net",
            [](const SurfaceController& c) {
                // The dict is a snapshot: c.net["mask"] = "..." alters only the dict. To change
                // the device, assign to the property, as in c.net = {"mask": "..."}.
                auto n = c.net();
                py::dict d;
                d["mac"] = n.mac;
                d["ip_mode"] = n.ipMode;
                d["static_ip"] = n.staticIp;
                d["mask"] = n.mask;
                d["gateway"] = n.gateway;
                return d;
            },
            [](SurfaceController& c, py::dict d) {
                // Starting from the current settings makes the assignment a partial update: a dict
                // with only "ip_mode" keeps the other four fields. Keys not looked up below are
                // ignored without an error, so a misspelt one changes nothing.
                auto n = c.net();
                if (d.contains("mac")) n.mac = d["mac"].cast<std::string>();
                if (d.contains("ip_mode")) n.ipMode = d["ip_mode"].cast<std::string>();
                if (d.contains("static_ip")) n.staticIp = d["static_ip"].cast<std::string>();
                if (d.contains("mask")) n.mask = d["mask"].cast<std::string>();
                if (d.contains("gateway")) n.gateway = d["gateway"].cast<std::string>();
                // The edits are made on the copy and stored in one step. If a value is not a
                // string and its cast throws, the device keeps all its old settings, even when
                // earlier keys were already converted.
                c.setNet(n);
            })
        .def_property("port", &SurfaceController::port, &SurfaceController::setPort)
        .def_property_readonly("find_me", &SurfaceController::findMe)
        .def_property("ext_spi", &SurfaceController::extSpi, &SurfaceController::setExtSpi)
        .def("set_hex_upper", &SurfaceController::setHexUpper, py::arg("upper"))
        .def(
            "pattern_words",
            [](const SurfaceController& c, int port) {
                auto w = c.pattern(port);
                return std::vector<uint32_t>(w.begin(), w.end());
            },
            py::arg("port"))
        .def(
            "set_pattern_words",
            [](SurfaceController& c, int port, const std::vector<uint32_t>& words) {
                SurfaceController::Words w{};
                // The copy below trusts the length of words, so a longer list would write past the
                // end of w and a shorter one would leave the last rows at zero. A list of 31 words
                // is refused, not padded.
                if (words.size() != w.size()) throw py::value_error("32 row words");
                std::copy(words.begin(), words.end(), w.begin());
                c.setPattern(port, w);
            },
            py::arg("port"), py::arg("words"))
        .def(
            "memory",
            [](const SurfaceController& c, int port) {
                py::dict d;
                // Only the indexes that memory() returns become keys, so a lookup of another index
                // raises KeyError. The data is copied, and later set_memory calls do not show up
                // in this dict.
                for (const auto& [i, b] : c.memory(port)) d[py::int_(i)] = py::bytes(b);
                return d;
            },
            py::arg("port"))
        .def(
            "set_memory",
            [](SurfaceController& c, int port, int index, py::bytes data) {
                // The parameter is py::bytes, so a str is refused; a std::string parameter would
                // have accepted it and stored its UTF-8 encoding.
                c.setMemory(port, index, data);
            },
            py::arg("port"), py::arg("index"), py::arg("data"))
        .def("pointer", &SurfaceController::pointer, py::arg("port"))
        .def("loaded_id", &SurfaceController::loadedId, py::arg("port"))
        .def(
            "set_fault",
            [](SurfaceController& c, const std::string& name, py::handle reply, int nth,
               std::optional<std::string> arg, std::optional<int> port) {
                // None for arg or port arrives as an empty optional, meaning that it does not
                // narrow the match. The reply is converted before setFault runs, so an unsupported
                // type sets no fault.
                c.setFault(name, simReplyOf(reply), nth, std::move(arg), port);
            },
            py::arg("name"), py::arg("reply"), py::arg("nth") = 0, py::arg("arg") = py::none(),
            py::arg("port") = py::none(),
            "The command named `name` gets `reply` (a TcpReply, bytes, text or a status byte) "
            "when its argument is `arg` and the selected port is `port` (when given): on the "
            "nth such occurrence, or on every one when nth is 0.")
        .def(
            "set_fault_on_command",
            [](SurfaceController& c, int nth, py::handle reply) {
                // Only a position and a reply are given here, with no name, argument or port to
                // match, unlike set_fault.
                c.setFaultOnCommand(nth, simReplyOf(reply));
            },
            py::arg("nth"), py::arg("reply"))
        .def("clear_faults", &SurfaceController::clearFaults);
}

}  // namespace qrnpy
