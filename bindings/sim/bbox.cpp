// qrncore.sim.BeamformerBox: the simulated beamformer box, with its table files.
#include "sim/devices/wavix/bbox.h"

#include <pybind11/stl.h>

#include "bindings.h"
#include "convert.h"
#include "sim/data/cali_gen.h"
#include "sim/data/kit_gen.h"
#include "sim/sim_replies.h"

namespace qrnpy {

namespace {

using qrn::sim::BBoxConfig;
using qrn::sim::BeamformerBox;
using qrn::sim::TcpReply;

// Makes the simulated box usable from Python: a keyword constructor or the preset factory builds
// it, setters and properties reach its state, and the fault calls decide what it answers. Both
// set_fault and queue_reply pass their Python value through faultReply, which tries a ready
// TcpReply, then bytes, then an integer, and raises TypeError for anything else, text included.
// write_tables reads serial number and geometry from the box's own config, so the files it writes
// match that box. bindBBoxBeams adds methods to the same class later and looks it up on sim, so
// bindBBoxSim has to run first.
TcpReply faultReply(py::handle h) {
    if (py::isinstance<TcpReply>(h)) return h.cast<TcpReply>();
    // PyBytes_Check has already settled the type, so no conversion is needed. Borrowing adds a
    // reference for the temporary and leaves the caller's own reference alone.
    if (PyBytes_Check(h.ptr())) return TcpReply::bytes(py::reinterpret_borrow<py::bytes>(h));
    // PyLong_Check also passes subclasses of int, so True or an IntEnum member goes to statusByte
    // just as a plain 1 does.
    if (PyLong_Check(h.ptr())) return TcpReply::status(statusByte(h));
    throw py::type_error("a fault reply is a TcpReply, bytes or a status byte");
}

}  // namespace

// The Python name given here is the key by which bindBBoxBeams finds the class again. It casts
// what it finds without a type check, so the name and the C++ type must change together in both
// places.
void bindBBoxSim(py::module_&, py::module_& sim) {
    py::class_<BeamformerBox> cls(
        sim, "BeamformerBox",
        "A simulated beamformer box on a loopback address: its command set, the state tests "
        "check, and faults by command prefix.");
    // The helper needs the class object itself, which is why cls is a named variable and the chain
    // of definitions starts only afterwards.
    bindTcpLifecycle(cls);
    cls.def(py::init([](std::string sn, std::string fw, std::string hw, std::string mac,
                        std::vector<int> chains, int channels, int polarizations,
                        std::string address, int devType) {
                // The fields are filled by position, so this order must follow BBoxConfig. The
                // four texts sn, fw, hw and mac could be swapped without a compile error, and so
                // could the integers at the end.
                BBoxConfig c{sn, fw, hw, mac, chains, channels, polarizations, devType};
                // pybind11 takes over the unique_ptr, so the box is destroyed together with its
                // Python object.
                return std::make_unique<BeamformerBox>(c, address);
            }),
            py::kw_only(), py::arg("sn") = "BBOX-0001", py::arg("fw") = "1.2.11",
            py::arg("hw") = "HW-1.0", py::arg("mac") = "02:00:00:00:00:01",
            py::arg("chains") = std::vector<int>{1}, py::arg("channels_per_ic") = 4,
            py::arg("polarizations") = 1, py::arg("address") = "", py::arg("dev_type") = 5)
        .def_static(
            "preset",
            [](int devType, std::string sn, std::string address) {
                // Only the type and serial number are chosen by the caller; the rest of the config
                // comes from bboxPreset. The box is then built by the same constructor as above
                // and is owned by Python in the same way.
                return std::make_unique<BeamformerBox>(qrn::sim::bboxPreset(devType, sn), address);
            },
            py::arg("dev_type"), py::kw_only(), py::arg("sn") = "BBOX-0001",
            py::arg("address") = "", "The box as a device type is built (geometry, LAN record).")
        .def_property_readonly("lan_record", &BeamformerBox::lanRecord)
        .def_property_readonly("dev_type",
                               [](const BeamformerBox& b) { return b.config().devType; })
        .def_property_readonly("sn", [](const BeamformerBox& b) { return b.config().sn; })
        .def_property_readonly("commands", &BeamformerBox::commands)
        .def("clear_commands", &BeamformerBox::clearCommands)
        .def("set_init_code", &BeamformerBox::setInitCode, py::arg("code"))
        .def("set_fw", &BeamformerBox::setFw, py::arg("fw"))
        .def("set_dynamic_tc", &BeamformerBox::setDynamicTc, py::arg("state"))
        .def("set_tc_params_reply", &BeamformerBox::setTcParamsReply, py::arg("text"))
        .def("set_readback_reply", &BeamformerBox::setReadbackReply, py::arg("chain"),
             py::arg("text"))
        .def("set_temperature", &BeamformerBox::setTemperature, py::arg("chain"), py::arg("ic"),
             py::arg("adc"))
        .def(
            "set_log", [](BeamformerBox& b, py::bytes data) { b.setLog(data); }, py::arg("data"))
        .def("set_log_pause", &BeamformerBox::setLogPause, py::arg("at"), py::arg("seconds"))
        .def_property_readonly("mode", &BeamformerBox::mode)
        .def_property_readonly("last_tdd", &BeamformerBox::lastTdd)
        .def(
            "module_ctrl",
            [](const BeamformerBox& b, int mode, int chain) { return b.moduleCtrl(mode, chain); },
            py::arg("mode"), py::arg("chain"))
        .def(
            "beam_store",
            [](const BeamformerBox& b, const std::string& part, int mode, int chain, int idx) {
                return b.beamStore(part, mode, chain, idx);
            },
            py::arg("part"), py::arg("mode"), py::arg("chain"), py::arg("idx"))
        .def("beam_store_count", &BeamformerBox::beamStoreCount, py::arg("part"), py::arg("mode"),
             py::arg("chain"), py::arg("idx"))
        .def("tc", &BeamformerBox::tc, py::arg("chain"))
        .def_property_readonly("ext_spi", &BeamformerBox::extSpi)
        .def_property_readonly("fast_beam", &BeamformerBox::fastBeam)
        .def_property_readonly("dfu_mode", &BeamformerBox::dfuMode)
        .def(
            "set_fault",
            [](BeamformerBox& b, const std::string& prefix, py::handle reply, bool once) {
                // The value is converted before setFault is entered, so a TypeError leaves the
                // box's faults as they were. A reply of b"\x01" takes the bytes branch of
                // faultReply, while the integer 1 takes the status branch.
                b.setFault(prefix, faultReply(reply), once);
            },
            py::arg("prefix"), py::arg("reply"), py::arg("once") = false,
            "Commands beginning with `prefix` get `reply` (a TcpReply, bytes, or a status "
            "byte) instead of being processed.")
        .def("clear_faults", &BeamformerBox::clearFaults)
        .def(
            "queue_reply",
            [](BeamformerBox& b, py::handle reply) { b.device().queueReply(faultReply(reply)); },
            py::arg("reply"), "The next command, whatever it is, gets `reply`.")
        .def(
            "drop_connections",
            [](BeamformerBox& b, bool reset) { b.device().dropConnections(reset); },
            py::arg("reset") = false, py::call_guard<GilRelease>())
        .def(
            "write_tables",
            [](const BeamformerBox& b, const std::string& filesDir, std::vector<std::string> freqs,
               int64_t devType, bool compact) {
                // Serial number and geometry come from this config, but the device type does not:
                // the caller passes it, and it is used only for the antenna kits.
                const BBoxConfig& c = b.config();
                int ics = 0;
                // Each entry of chains is the number of ICs on that chain, so the sum is the total
                // for the box. The default {1} gives 1, {4, 4} gives 8, and an empty list gives 0.
                for (int n : c.chains) ics += n;
                std::vector<std::string> out;
                for (const auto& f : freqs) {
                    // A fresh options object for each frequency keeps anything from carrying over
                    // from the previous file. Fields not set below keep their defaults.
                    qrn::sim::CaliGenOptions o;
                    o.sn = c.sn;
                    o.freq = f;
                    // One board is counted per IC, over all chains together and not per chain.
                    o.boards = ics;
                    o.channelsPerIc = c.channelsPerIc;
                    o.size = compact ? qrn::sim::CaliGenOptions::Size::Compact
                                     : qrn::sim::CaliGenOptions::Size::Full;
                    // The path is noted only after the file has been written. If a later frequency
                    // throws, the caller gets the exception and no list, and nothing here removes
                    // the files already written.
                    out.push_back(qrn::sim::writeCaliFile(filesDir, o).string());
                }
                // The kits are sized by the channels of the whole box: chains {4, 4} with 4
                // channels per IC gives 8 * 4 = 32. This loop runs even when freqs is empty, so
                // the kits are still generated.
                for (const auto& p :
                     qrn::sim::generateKitFiles(filesDir, devType, ics * c.channelsPerIc))
                    out.push_back(p.string());
                // Calibration paths come first, in the order of freqs, followed by the kit paths.
                // Python receives them as a list of str.
                return out;
            },
            py::arg("files_dir"), py::arg("freqs"), py::arg("dev_type"), py::arg("compact") = false,
            "Writes the box's calibration files (one per frequency text, e.g. \"28\") and its "
            "default antenna kits into files_dir; returns their paths.");
}

}  // namespace qrnpy
