// Registration of the surface family (device types, driver classes).
#pragma once

namespace qrn::devices {
void registerSurfaceFamily();
}  // namespace qrn::devices
