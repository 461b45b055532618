// The tile beamformer: no driver class in the core yet, only the family's registration
// (device types to their Python driver modules).
#include "bindings.h"
#include "devices/tessel/register.h"

namespace qrnpy {

void bindTessel(py::module_&, py::module_&) {
    qrn::devices::registerTesselFamily();
}

}  // namespace qrnpy
