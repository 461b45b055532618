// Registration of the up/down converter family (the converter boxes and the USB converter
// module); its driver is not built in the core yet.
#pragma once

namespace qrn::devices {
void registerUpDownFamily();
}  // namespace qrn::devices
