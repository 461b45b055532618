// Antenna-kit files for the simulated beamformers (demo and tests), written in the exact
// format the kit manager reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qrn::sim {

struct KitSpec {
    std::string name;
    int64_t devType = 0;
    int64_t type = 0;  // 0 official, 1 custom
    std::vector<double> spacing;
    std::vector<double> steeringH;
    std::vector<double> steeringV;
    std::vector<int64_t> offsetTx;
    std::vector<int64_t> offsetRx;
};

// Writes AAKIT_<name>.csv into `dir` and returns its path. ValueError for a name that
// cannot be a file name; OSError when the file cannot be written.
std::filesystem::path writeKitFile(const std::filesystem::path& dir, const KitSpec& kit);

// The default kit of a simulated beamformer with `totalCh` channels: "ARRAY<n>_28",
// official, spacing 5 mm, steering -45..45 degrees horizontally.
KitSpec defaultKit(int64_t devType, int64_t totalCh);
// Writes the default kits into `dir` (created when missing); returns their paths.
std::vector<std::filesystem::path> generateKitFiles(const std::filesystem::path& dir,
                                                    int64_t devType, int64_t totalCh);

}  // namespace qrn::sim
