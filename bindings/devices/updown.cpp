// The up/down converters: no driver class in the core yet, only the family's registration
// (device types to their Python driver modules).
#include "bindings.h"
#include "devices/updown/register.h"

namespace qrnpy {

void bindUpDown(py::module_&, py::module_&) {
    qrn::devices::registerUpDownFamily();
}

}  // namespace qrnpy
