// Registration of the box family (device types, driver classes, editions).
#pragma once

namespace qrn::devices {
void registerWavixFamily();
}  // namespace qrn::devices
