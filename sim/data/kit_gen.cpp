/*
 * Turns a KitSpec into an antenna-kit file. writeKitFile checks the name, gathers the fields in a
 * Dict and leaves formatting and writing to the tables functions; generateKitFiles prepares the
 * directory and passes it the result of defaultKit.
 */
#include "sim/data/kit_gen.h"

#include "core/errors.h"
#include "core/value.h"
#include "tables/aakit_file.h"

namespace qrn::sim {

namespace {
// Keeps the order of the elements; an empty vector gives an empty List.
template <class T>
Value listOf(const std::vector<T>& v) {
    List out;
    for (const auto& e : v) out.emplace_back(e);
    return Value(std::move(out));
}
}  // namespace

std::filesystem::path writeKitFile(const std::filesystem::path& dir, const KitSpec& kit) {
    // Checked before anything is built, because the name becomes part of the path.
    if (kit.name.empty() || !tables::isSafeFileToken(kit.name))
        raise(Error::Kind::ValueError, "kit name cannot be a file name: " + kit.name);
    Dict record;
    record.set(Value("DEV_TYPE"), Value(kit.devType));
    record.set(Value("TYPE"), Value(kit.type));
    record.set(Value("SPACING"), listOf(kit.spacing));
    record.set(Value("STEERING_H"), listOf(kit.steeringH));
    record.set(Value("STEERING_V"), listOf(kit.steeringV));
    record.set(Value("OFFSET_TX"), listOf(kit.offsetTx));
    record.set(Value("OFFSET_RX"), listOf(kit.offsetRx));
    std::filesystem::path path = dir / tables::kitFileName(kit.name);
    // The whole text is made before the write starts, so a failure while formatting leaves the
    // disk untouched.
    tables::writeFileAtomic(path, tables::writeKitText(kit.name, record));
    return path;
}

// For 6 channels the offsets are 0, 5, 15, 10, 0, 5, the same for TX and RX. A totalCh of 0 gives
// empty offset lists.
KitSpec defaultKit(int64_t devType, int64_t totalCh) {
    KitSpec k;
    k.name = "ARRAY" + std::to_string(totalCh) + "_28";
    k.devType = devType;
    k.type = 0;
    k.spacing = {5.0, 5.0};
    k.steeringH = {-45.0, 45.0};
    k.steeringV = {0.0, 0.0};
    // A small repeating offset pattern, so tests see distinct per-channel values.
    static const int64_t pattern[] = {0, 5, 15, 10};
    for (int64_t i = 0; i < totalCh; ++i) k.offsetTx.push_back(pattern[i % 4]);
    k.offsetRx = k.offsetTx;
    return k;
}

std::vector<std::filesystem::path> generateKitFiles(const std::filesystem::path& dir,
                                                    int64_t devType, int64_t totalCh) {
    // The error_code form does not throw on a file system error, so failures can be raised as the
    // core's own OSError. A directory that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        raise(Error::Kind::OSError,
              "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " + dir.string());
    return {writeKitFile(dir, defaultKit(devType, totalCh))};
}

}  // namespace qrn::sim
