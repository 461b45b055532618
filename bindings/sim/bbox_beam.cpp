// The simulated box's beam storage as Python sees it: stored beams slot by slot and a
// failure at a chosen beam.
#include <pybind11/stl.h>

#include "bindings.h"
#include "sim/devices/wavix/bbox.h"

namespace qrnpy {

namespace {

using qrn::sim::BeamformerBox;

}  // namespace

// After the simulated box itself (430).
void bindBBoxBeams(py::module_&, py::module_& sim) {
    auto cls = py::reinterpret_borrow<py::class_<BeamformerBox>>(sim.attr("BeamformerBox"));
    cls.def(
           "stored_beam",
           [](const BeamformerBox& b, int mode, int chain, int beamId) -> py::object {
               auto s = b.storedBeam(mode, chain, beamId);
               if (!s) return py::none();
               py::dict d;
               d["DISABLE"] = s->disable;
               d["GAIN"] = s->gain;
               d["PHASE"] = s->phase;
               d["COM_STEP"] = s->comStep;
               return d;
           },
           py::arg("mode"), py::arg("chain"), py::arg("beam_id"),
           "The steps stored for one beam (ICs in wire order), or None.")
        .def("set_beam_fault", &BeamformerBox::setBeamFault, py::arg("mode"), py::arg("beam_id"),
             py::arg("code"),
             "Stores into the slot holding beam_id answer code (None clears the fault).");
}

}  // namespace qrnpy
