/*
 * Keeps two process-wide maps keyed by device type, one of driver classes and one of editions,
 * under a single mutex. registerFamily fills both, while registerDevClass and unregisterDevClass
 * change only the driver map, so an edition stays known after its driver is replaced or removed.
 * Lookups return copies, which remain valid once the lock is released.
 */
#include "devices/base/registry.h"

#include <map>
#include <mutex>

#include "core/errors.h"

namespace qrn::devices {

namespace {
struct Registry {
    std::mutex mutex;
    std::map<int64_t, DevClassInfo> entries;
    std::map<int64_t, Edition> editions;
};
Registry& registry() {
    // Built on the first call, so registration also works while other static objects are still
    // being initialised.
    static Registry r;
    return r;
}
}  // namespace

void registerFamily(const Family& family) {
    for (const Edition& e : family.editions) {
        for (int64_t t : e.devTypes) {
            // This must stay ahead of the lock below: registerDevClass takes the same
            // non-recursive mutex and would deadlock under it.
            registerDevClass(t, e.driver);
            auto& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.editions[t] = e;
        }
    }
}

std::optional<Edition> editionOf(int64_t devType) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.editions.find(devType);
    if (it == r.editions.end()) return std::nullopt;
    return it->second;
}

std::optional<DevClassInfo> devClassInfo(int64_t devType) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(devType);
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
}

std::optional<DevClassInfo> registerDevClass(int64_t devType, DevClassInfo info) {
    // Checked before the map is touched, so a refused entry leaves the earlier one in place.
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
    // Moved out first, since erase destroys the node that holds it.
    DevClassInfo old = std::move(it->second);
    r.entries.erase(it);
    return old;
}

}  // namespace qrn::devices
