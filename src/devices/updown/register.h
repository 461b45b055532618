// Registration of the up/down converter family (the converter boxes and the USB converter
// module); their drivers, still to come, build on UDConverter (udconverter.h).
#pragma once

namespace qrn::devices {
void registerUpDownFamily();
}  // namespace qrn::devices
