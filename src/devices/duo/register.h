// Registration of the dual-polarisation beamformer box family.
#pragma once

namespace qrn::devices {
void registerWavixDuoFamily();
}  // namespace qrn::devices
