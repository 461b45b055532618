// Registration of the power detector family; its driver is not built in the core yet.
#pragma once

namespace qrn::devices {
void registerPowerDetectorFamily();
}  // namespace qrn::devices
