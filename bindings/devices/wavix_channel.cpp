// Channel control of the beamformer box reaches Python through the driver's method table;
// what is left here is the polarisation test the operations read: DUAL contains HORIZON
// and VERTICAL, and each of those contains itself.

#include "bindings.h"

namespace qrnpy {

void bindWavixChannel(py::module_& m, py::module_&) {
    py::object pol = m.attr("POLARIZATION");
    py::setattr(pol, "__contains__",
                py::cpp_function(
                    [pol](py::object self, py::object other) {
                        if (!py::isinstance(other, pol)) return false;
                        auto mine = self.attr("value").cast<int64_t>();
                        auto theirs = other.attr("value").cast<int64_t>();
                        return (mine & theirs) == theirs;
                    },
                    py::is_method(pol), py::arg("other")));
}

}  // namespace qrnpy
