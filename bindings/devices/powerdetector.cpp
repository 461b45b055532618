// The power detector: no driver class in the core yet, only the family's registration
// (device types to their Python driver modules).
#include "bindings.h"
#include "devices/powerdetector/register.h"

namespace qrnpy {

void bindPowerDetector(py::module_&, py::module_&) {
    qrn::devices::registerPowerDetectorFamily();
}

}  // namespace qrnpy
