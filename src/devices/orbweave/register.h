// Registration of the tile family: its editions by device type.
#pragma once

namespace qrn::devices {
void registerOrbweaveFamily();
}  // namespace qrn::devices
