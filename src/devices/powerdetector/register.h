// Registration of the power detector family: its device type names the driver PD.
#pragma once

namespace qrn::devices {
void registerPowerDetectorFamily();
}  // namespace qrn::devices
