// The antenna-kit manager of a beamformer device: its kit table, the kit files in the
// files directory, and in web mode the host's callbacks.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"

namespace qrn::tables {

// An answer that may be the host's own object: a callback's result goes back to the
// caller as the very object the callback returned.
struct Reply {
    RetType ret;
    Value host;  // the host's object when not none; `ret` is its reading
    static Reply of(RetType r) { return Reply{std::move(r), Value()}; }
};

// A callable of the hosting web back end.
class HostCallable {
  public:
    virtual ~HostCallable() = default;
    // Called with keyword arguments only; the answer must be a result record.
    virtual Reply callKw(const Dict& kwargs) = 0;
    // Called with positional arguments only.
    virtual Reply callPos(const List& args) = 0;
};
using HostCallablePtr = std::shared_ptr<HostCallable>;

// Arguments of setAAKitInfo, as the host passed them.
struct KitEdit {
    Value kitName;
    Value spacing;
    Value steeringH;
    Value steeringV;
    Value offsetTx;
    Value offsetRx;
    Value custom = Value(1);
    HostCallablePtr callback;
    Value devType;  // none: absent
    Value newKitName;
};

class AAKitTableManager {
  public:
    AAKitTableManager(int64_t devtype, int64_t totalCh, int64_t numPolar = 1,
                      std::vector<int64_t> supportDevs = {}, bool isWebMode = false);

    // Full paths of the kit files, sorted; empty in web mode.
    std::vector<std::string> getAAKitTablePath() const;
    RetType parse();
    RetType selectAAKit(const Value& kitName);
    Reply getAAKitList(bool forceRefresh = false, const HostCallablePtr& callback = nullptr);
    RetType getAAKitInfo(const Value& kitName = Value(), bool local = false);
    // Throws TypeError for a wrong argument type before changing anything.
    Reply setAAKitInfo(const KitEdit& edit);
    Reply deleteAAKitInfo(const Value& kitName, const HostCallablePtr& callback = nullptr,
                          bool check = true);
    Reply saveAAKitFile(const Value& kitName = Value(), const HostCallablePtr& callback = nullptr,
                        bool check = true, const Value& context = Value());
    std::string computeAAKitFullName(const std::string& kitName) const;

    // Whether the last "_" piece of a custom kit's name is a time suffix.
    static bool checkAAKitTimeFormat(std::string_view timeStr);
    // The full name for a given instant in the local time zone.
    static std::string fullNameAt(const std::string& kitName, std::time_t seconds,
                                  int64_t microseconds);

    const Dict& table() const { return table_; }
    const Value& selectedName() const { return selected_; }
    void setSelectedName(Value name) { selected_ = std::move(name); }
    int64_t numPolarization() const { return numPolar_; }
    int64_t devtype() const { return devtype_; }
    int64_t totalChannels() const { return totalCh_; }
    const std::vector<int64_t>& supportDevs() const { return supportDevs_; }
    bool isWebMode() const { return webMode_; }
    const std::optional<std::filesystem::path>& filesDir() const { return dir_; }
    // The kits, the selection and each kit's file as one value, and back: the state of a
    // driver that holds the manager. Restoring reads no file.
    Value state() const;
    void restoreState(const Value& state);
    // The file a kit was last read from or saved to, if any.
    std::optional<std::filesystem::path> sourceOf(const std::string& kitName) const;

  private:
    bool checkField(const std::string& fieldName, const Value& field) const;
    bool checkOffsetShape(const std::string& fieldName, const Value& field) const;
    Reply renameAAKit(const std::string& oldName, const std::string& newName,
                      const HostCallablePtr& callback);
    // The refusal of deleting a kit (not listed, not custom), if any.
    std::optional<RetType> deletionRefusal(const Value& kitName);
    RetType failure(RetCode code, const std::string& msg) const;
    RetType exceptionResult(RetCode code, const std::string& msg) const;
    std::filesystem::path pathFor(const std::string& kitName) const;

    Logger logger_{"AAKitTbl"};
    int64_t devtype_;
    int64_t totalCh_;
    int64_t numPolar_;
    std::vector<int64_t> supportDevs_;
    bool webMode_;
    std::optional<std::filesystem::path> dir_;
    Dict table_;
    Value selected_{""};
    std::unordered_map<std::string, std::filesystem::path> sources_;
};

}  // namespace qrn::tables
