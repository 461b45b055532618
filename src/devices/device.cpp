/*
 * Gives drivers their common base and keeps the process-wide table that maps a device type to the
 * module path and class name of its driver. Lookups, registrations and removals share one
 * registry, and each holds its mutex while it touches the map. A device keeps its fields in one
 * record. It starts at ST_NONE, or at ST_COMM when it is given a connection, and the default
 * instanceInit takes it to ST_INIT_OK.
 */
#include "devices/device.h"

#include <map>
#include <mutex>

#include "comm/web_conn.h"
#include "core/errors.h"

namespace qrn::devices {

namespace {
// The macro turns each entry of QRN_DEVTYPES into a name and value pair, so names here cannot
// drift from that list.
const EnumInfo kDevType{"VKLDevType",
                        "qrncore.vkldev.device",
                        EnumInfo::Base::IntEnum,
                        {
#define QRN_X(n, v) {#n, v},
                            QRN_DEVTYPES(QRN_X)
#undef QRN_X
                        },
                        "Device types, as scan records carry them."};
const EnumInfo kDevInitState{"DevInitState",
                             "qrncore.vkldev.device",
                             EnumInfo::Base::Enum,
                             {{"ST_NONE", 0},
                              {"ST_COMM", 1},
                              {"ST_DEV_INIT", 2},
                              {"ST_CALI_TABLE", 3},
                              {"ST_AAKIT_TABLE", 4},
                              {"ST_INIT_OK", 5}},
                             "Device start-up states, in the order a device reaches them."};

// Drivers by device type value. Two types may share a class, as DEV_UD_52K and DEV_UD_52L both
// lead to Mixcube.
struct Registry {
    std::mutex mutex;
    std::map<int64_t, DevClassInfo> entries;
    Registry() {
        using T = DevType;
        // Puts the package prefix before the module, so "DevLXM" is stored as
        // "qrncore.vkldev.DevLXM".
        auto add = [this](T t, const char* module, const char* cls) {
            entries[static_cast<int64_t>(t)] = {std::string("qrncore.vkldev.") + module, cls};
        };
        add(T::DEV_WAVIX_ONE_28A, "DevWavixOne", "WavixOne28A");
        add(T::DEV_WAVIX_ONE_28A_KX, "DevWavixOne", "WavixOne28A");
        add(T::DEV_WAVIX_LITE_28A, "DevWavixLite", "WavixLite28A");
        add(T::DEV_WAVIX_LITE_28A_KX, "DevWavixLite", "WavixLite28A");
        add(T::DEV_WAVIX_LITE_26A, "DevWavixLite", "WavixLite26A");
        add(T::DEV_WAVIX_LITE_39A, "DevWavixLite", "WavixLite39A");
        add(T::DEV_TESSEL_28A, "DevTessel", "Tessel28A");
        add(T::DEV_TESSEL_26A, "DevTessel", "Tessel26A");
        add(T::DEV_TESSEL_39A, "DevTessel", "Tessel39A");
        add(T::DEV_UD_52K, "DevMixcube", "Mixcube");
        add(T::DEV_UD_52L, "DevMixcube", "Mixcube");
        add(T::DEV_LXM_USB, "DevLXM", "LXM");
        add(T::DEV_PD_COMPORT, "DevPowerProbe", "PD");
    }
};
Registry& registry() {
    // Built on first use, which lets code that runs during static initialisation register a driver
    // too.
    static Registry r;
    return r;
}
}  // namespace

const EnumInfo* enumInfoOf(DevType) {
    return &kDevType;
}
const EnumInfo* enumInfoOf(DevInitState) {
    return &kDevInitState;
}
bool isDevType(int64_t value) {
    return kDevType.memberName(value).has_value();
}

std::optional<DevClassInfo> devClassInfo(int64_t devType) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(devType);
    if (it == r.entries.end()) return std::nullopt;
    // The copy is made under the lock, so a later registration cannot change what the caller
    // holds.
    return it->second;
}

// Adds or replaces a driver and returns the entry it displaced, so a caller can put that back
// later. The type number is not checked against kDevType.
std::optional<DevClassInfo> registerDevClass(int64_t devType, DevClassInfo info) {
    if (info.module.empty() || info.className.empty())
        raise(Error::Kind::ValueError, "a driver needs a module path and a class name");
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::optional<DevClassInfo> old;
    if (auto it = r.entries.find(devType); it != r.entries.end()) old = it->second;
    r.entries[devType] = std::move(info);
    return old;
}

std::optional<DevClassInfo> unregisterDevClass(int64_t devType) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(devType);
    if (it == r.entries.end()) return std::nullopt;
    // Moved out before the erase, which destroys the node that the iterator points to.
    DevClassInfo old = std::move(it->second);
    r.entries.erase(it);
    return old;
}

std::string deviceLoggerName(const std::string& sn) {
    return "Device." + sn;
}

Device::Device(std::string sn, std::string address, int64_t devtype, ObjectPtr connection,
               std::optional<DevInterface> devInterface)
    : Device(DeviceFields{std::move(sn), std::move(address), devtype, std::move(connection),
                          devInterface, DevInitState::ST_NONE}) {
    // Tests the stored field because the parameter has already been moved from.
    if (f_.connection) f_.devState = DevInitState::ST_COMM;
}

// Takes devState as the record carries it. The logger name reads f_.sn, since `fields` is moved
// from by then; this needs f_ declared before logger_.
Device::Device(DeviceFields fields) : f_(std::move(fields)), logger_(deviceLoggerName(f_.sn)) {}

bool Device::isWebMode() const {
    // A missing connection casts to null and so counts as not web mode.
    return dynamic_cast<const comm::WebConn*>(f_.connection.get()) != nullptr;
}

// The default start-up makes no exchange and skips the states in between.
RetType Device::instanceInit(bool) {
    f_.devState = DevInitState::ST_INIT_OK;
    return RetType();
}

// A driver that returns state from driverState must override this as well, or its own saved state
// is refused here.
void Device::restoreDriverState(const Value& state) {
    if (!state.isNone())
        raise(Error::Kind::ValueError, typeName() + " keeps no driver state to restore");
}

}  // namespace qrn::devices
