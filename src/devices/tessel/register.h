// Registration of the tile beamformer family; its driver is not built in the core yet.
#pragma once

namespace qrn::devices {
void registerTesselFamily();
}  // namespace qrn::devices
