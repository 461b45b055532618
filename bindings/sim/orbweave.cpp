// qrncore.sim.OrbweaveTile: the simulated tile beamformer.
#include <pybind11/stl.h>

#include "bindings.h"
#include "sim/devices/orbweave/tile.h"
#include "sim/sim_replies.h"

namespace qrnpy {

namespace {

using qrn::sim::OrbweaveTile;
using qrn::sim::TcpReply;
using qrn::sim::TileConfig;

// Gives Python a simulated tile beamformer: scripted replies, registers, faults and lock behaviour
// go in, and the command log and steering state come out. Loosely typed arguments first pass
// through small converters, faultReply for set_fault and blockArg for set_registers. These throw
// before the tile is called, so a rejected argument leaves its state as it was. Lifecycle members
// come from bindTcpLifecycle, shared with the other LAN devices. The per-slot getters read through
// slotState() and turn an absent value into None.
TcpReply faultReply(py::handle h) {
    if (py::isinstance<TcpReply>(h)) return h.cast<TcpReply>();
    if (PyBytes_Check(h.ptr())) return TcpReply::bytes(py::reinterpret_borrow<py::bytes>(h));
    if (PyLong_Check(h.ptr())) return TcpReply::status(statusByte(h));
    // The line ending is added here without looking at the text: "OK" is passed on as "OK\r\n",
    // and "OK\n" as "OK\n\r\n". simReplyOf differs in that it hands the text over unchanged and
    // leaves the ending to TcpReply::text.
    if (PyUnicode_Check(h.ptr())) return TcpReply::text(h.cast<std::string>() + "\r\n");
    throw py::type_error("a fault reply is a TcpReply, bytes, text or a status byte");
}

OrbweaveTile::Block blockArg(const std::vector<int>& v) {
    // The copy below writes as many elements as v has into a fixed-size block, so a longer list
    // would run past its end and a shorter one would leave zeros in the last registers. The 13 are
    // 4 DISABLE, 4 GAIN, 1 COM_STEP and 4 PHASE values, in that order.
    if (v.size() != 13) throw py::value_error("a register block holds 13 values");
    OrbweaveTile::Block b{};
    std::copy(v.begin(), v.end(), b.begin());
    return b;
}

}  // namespace

void bindOrbweaveSim(py::module_&, py::module_& sim) {
    // With no holder named, pybind11 keeps the tile in a std::unique_ptr, which fits the
    // make_unique in the constructor: the Python object is the sole owner and destroys the tile
    // with itself.
    py::class_<OrbweaveTile> cls(
        sim, "OrbweaveTile",
        "A simulated tile beamformer on a loopback address: mode, status, the channel "
        "registers of both polarisations, a command log, and faults by command prefix.");
    bindTcpLifecycle(cls);
    cls.def(
           py::init([](std::string sn, std::string fw, int devType, int mode, std::string address) {
               auto t = std::make_unique<OrbweaveTile>(TileConfig{sn, fw, devType}, address);
               // The mode is not part of TileConfig, so it goes through the same setter as the
               // mode property, before Python gets the object and can call start().
               t->setMode(mode);
               return t;
           }),
           py::kw_only(), py::arg("sn") = "TILE-0001", py::arg("fw") = "1.0.0",
           py::arg("dev_type") = 50, py::arg("mode") = 1, py::arg("address") = "")
        .def_property_readonly("lan_record", &OrbweaveTile::lanRecord)
        .def_property_readonly("sn", [](const OrbweaveTile& t) { return t.config().sn; })
        .def_property_readonly("commands", &OrbweaveTile::commands)
        .def("clear_commands", &OrbweaveTile::clearCommands)
        .def_property("mode", &OrbweaveTile::mode, &OrbweaveTile::setMode,
                      "The IC mode: 0 standby, 1 TX, 2 RX, 3 sleep.")
        .def("set_mode_reply", &OrbweaveTile::setModeReply, py::arg("text"))
        .def("set_status_reply", &OrbweaveTile::setStatusReply, py::arg("text"))
        .def("set_config_reply", &OrbweaveTile::setConfigReply, py::arg("mode"), py::arg("text"))
        .def("set_init_code", &OrbweaveTile::setInitCode, py::arg("code"))
        .def("set_tc_enable", &OrbweaveTile::setTcEnable, py::arg("state"))
        .def("set_tc_config_reply", &OrbweaveTile::setTcConfigReply, py::arg("text"))
        .def(
            "registers",
            [](const OrbweaveTile& t, int mode, int path) {
                // The block is copied into a vector so that Python receives a plain list. Editing
                // that list does not touch the tile; changes have to go back through
                // set_registers.
                auto b = t.registers(mode, path);
                return std::vector<int>(b.begin(), b.end());
            },
            py::arg("mode"), py::arg("path"),
            "DISABLE x4, GAIN x4, COM_STEP, PHASE x4 of a mode (1 TX, 2 RX) and path (0 H, 1 V).")
        .def(
            "set_registers",
            [](OrbweaveTile& t, int mode, int path, const std::vector<int>& v) {
                t.setRegisters(mode, path, blockArg(v));
            },
            py::arg("mode"), py::arg("path"), py::arg("values"))
        .def(
            "set_fault",
            [](OrbweaveTile& t, const std::string& prefix, py::handle reply, bool once) {
                // The reply is converted when the fault is set, so an unsupported type raises here
                // in the test and not later, when a matching command arrives.
                t.setFault(prefix, faultReply(reply), once);
            },
            py::arg("prefix"), py::arg("reply"), py::arg("once") = false,
            "Commands beginning with `prefix` get `reply` (a TcpReply, bytes, text or a status "
            "byte) instead of being processed.")
        .def("clear_faults", &OrbweaveTile::clearFaults)
        .def("set_init_errors", &OrbweaveTile::setInitErrors, py::arg("mask"),
             "The error mask answering \"INIT <mask>\" (bits outside the request allowed).")
        .def_property_readonly("slot_modes", &OrbweaveTile::slotModes)
        .def_property_readonly("slot_init", &OrbweaveTile::slotInit)
        .def(
            "set_lock_script",
            [](OrbweaveTile& t, const std::string& kind, int polls) {
                using L = OrbweaveTile::Lock;
                // Only "after" passes polls on; with the other two kinds the argument is ignored,
                // so kind="never", polls=3 acts like kind="never". An unknown kind throws before
                // any setLockScript call, which keeps the previous script.
                if (kind == "after")
                    t.setLockScript(L::After, polls);
                else if (kind == "alternating")
                    t.setLockScript(L::Alternating);
                else if (kind == "never")
                    t.setLockScript(L::Never);
                else
                    throw py::value_error("kind is 'after', 'alternating' or 'never'");
            },
            py::arg("kind"), py::arg("polls") = 0,
            "How \"GET_LO_STATUS\" answers after each reference switch: locked from poll "
            "`polls` on (\"after\"), every second poll (\"alternating\"), or \"never\".")
        .def_property_readonly("lo_status_polls", &OrbweaveTile::loStatusPolls)
        .def_property_readonly("lo_khz", &OrbweaveTile::loKhz)
        .def_property("ref_config", &OrbweaveTile::refConfig, &OrbweaveTile::setRefConfig)
        .def_property("fast_parallel", &OrbweaveTile::fastParallel, &OrbweaveTile::setFastParallel)
        .def_property_readonly("power_ics", &OrbweaveTile::powerIcs)
        .def(
            "beam",
            [](const OrbweaveTile& t, int slot, int op) -> py::object {
                auto b = t.slotState().beam(slot, op);
                // The check must come before the fields are read, as an absent beam has none.
                // Callers can thus tell a slot and direction without a beam (None) from one that
                // has its three texts.
                if (!b) return py::none();
                return py::make_tuple(b->gain, b->theta, b->phi);
            },
            py::arg("slot"), py::arg("op"),
            "The (gain, theta, phi) texts last steered on slot 1..4 for direction code 0..3, "
            "or None.")
        .def_property_readonly(
            "flex_beams",
            [](const OrbweaveTile& t) {
                py::list out;
                // The state is held in a named copy that lives through the loop. Looping straight
                // over t.slotState().flexBeams() would risk reading from a temporary that is gone
                // once the range is set up.
                const auto state = t.slotState();
                for (const auto& f : state.flexBeams())
                    out.append(py::make_tuple(
                        f.op, py::make_tuple(f.beam.gain, f.beam.theta, f.beam.phi),
                        py::make_tuple(f.range[0], f.range[1], f.range[2], f.range[3])));
                return out;
            },
            "Beams over element ranges, in order: (op, (gain, theta, phi), range texts).")
        .def(
            "disabled",
            [](const OrbweaveTile& t, int slot, int op) {
                return t.slotState().disabled(slot, op);
            },
            py::arg("slot"), py::arg("op"))
        .def(
            "tx_att",
            [](const OrbweaveTile& t, int slot) -> py::object {
                auto a = t.slotState().txAtt(slot);
                if (!a) return py::none();
                return py::make_tuple((*a)[0], (*a)[1]);
            },
            py::arg("slot"))
        .def(
            "rx_att",
            [](const OrbweaveTile& t, int slot) -> py::object {
                auto a = t.slotState().rxAtt(slot);
                // This tests whether a value is present, not whether it is nonzero: an attenuation
                // of 0 is returned as the int 0, and only an absent one gives None. Python callers
                // should therefore compare with None and not rely on truthiness.
                if (!a) return py::none();
                return py::int_(*a);
            },
            py::arg("slot"))
        .def(
            "amp_att",
            [](const OrbweaveTile& t, int slot, int mode) -> py::object {
                auto a = t.slotState().ampAtt(slot, mode);
                if (!a) return py::none();
                // The values go through a vector so that Python gets a list of ints: 4 + 1 for H,
                // then 4 + 1 for V, 10 in all.
                return py::cast(std::vector<int>(a->begin(), a->end()));
            },
            py::arg("slot"), py::arg("mode"),
            "H element x4, H common, V element x4, V common of a slot in IC mode 1 (TX) or 2 "
            "(RX), or None.");
}

}  // namespace qrnpy
