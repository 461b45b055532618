// Beam pattern tables: the stored beams of one beamformer per frequency and antenna kit,
// kept in memory and in one JSON file per serial number, frequency and kit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"
#include "tables/table_enums.h"

namespace qrn::tables {

// Checks of the owning beamformer device; the driver implements them.
class BeamChecks {
  public:
    virtual ~BeamChecks() = default;
    // A steering beam: OK with data (gain, theta, phi) as the device will use them.
    virtual RetType checkBeam(const Value& mode, const Value& gainDb, const Value& theta,
                              const Value& phi, const Value& polar) = 0;
    // One board's element gains in channel order, with its common gain (none: absent).
    virtual RetType checkIcChannelGain(const Value& mode, int64_t boardIdx, const List& gain,
                                       const Value& userComGain) = 0;
};

// What the web back end's callback returned: its own object, which goes back to the
// caller as it is, and its fields when it is a result record.
struct HostResult {
    Value object;
    std::optional<RetType> record;
};

// The web back end's operation callback, called with keyword arguments only.
class BeamTableCallback {
  public:
    virtual ~BeamTableCallback() = default;
    virtual HostResult call(const Dict& kwargs) = 0;
};

// A result of the manager, or the callback's own result handed back unchanged.
struct BeamOutcome {
    RetType ret;
    std::optional<Value> host;  // set: hand this object back instead of `ret`
    bool hostIsRecord = false;

    BeamOutcome(RetType r) : ret(std::move(r)) {}  // NOLINT: results convert implicitly
    explicit BeamOutcome(HostResult h);
    // The result's fields; a host object that is no result record raises AttributeError.
    const RetType& record() const;
};

struct RfLayout {
    int64_t boards = 0;
    int64_t icsPerBoard = 0;
    int64_t channelsPerIc = 0;
};

// "Beam_Configuration_<sn>_<freq>GHz[_<kit>].json".
std::string beamTableFileName(const std::string& sn, const Value& freq, const std::string& kit);

class BeamPatternTableManager {
  public:
    // `checks` may be null (no checks given); the driver that implements it outlives the
    // manager. Throws ValueError for a layout with a count below 1.
    BeamPatternTableManager(std::string sn, Value devtype, int64_t numBeam, RfLayout layout,
                            std::shared_ptr<BeamChecks> checks, bool webMode = false);

    void updateFreq(Value freq, Value dr, Value comDr, Value eleDr);
    void updateAAKit(Value kitName);

    // freq: a number; aakit: a text (TypeError otherwise, before anything changes).
    BeamOutcome load(const Value& freq, const Value& aakit = Value(""),
                     BeamTableCallback* callback = nullptr);
    BeamOutcome saveToBeamTableFile(BeamTableCallback* callback = nullptr,
                                    const std::optional<Value>& newTable = std::nullopt);
    RetType getBeamIdStorage() const;
    // mode: an RFMode member or its value; beamId: an int.
    RetType getBeamPattern(const Value& mode, const Value& beamId);
    // config: a map or none; description: a text or none (TypeError otherwise).
    RetType setBeamPattern(const Value& mode, const Value& beamId, const Value& beamType,
                           const Value& config = Value(), const Value& description = Value(),
                           bool save = true);
    BeamOutcome getBatchBeamPattern(const Value& modeFilter = Value(BTModeFilter::ALL),
                                    BeamTableCallback* callback = nullptr);
    // batch: a map (TypeError otherwise); handed back as it is with GET.
    BeamOutcome setBatchBeamPattern(const Value& batch, const Value& option,
                                    BeamTableCallback* callback);

    // The in-memory table; none when no table is held.
    const Value& table() const { return table_; }
    void setTable(Value t) { table_ = std::move(t); }

    const std::string& sn() const { return sn_; }
    const Value& devtype() const { return devtype_; }
    int64_t numBeam() const { return numBeam_; }
    const RfLayout& layout() const { return layout_; }
    int64_t totalChannels() const { return totalCH_; }
    bool webMode() const { return webMode_; }
    const Value& freq() const { return freq_; }
    const Value& aakit() const { return aakit_; }
    const Value& dr() const { return dr_; }
    const Value& comDr() const { return comDr_; }
    const Value& eleDr() const { return eleDr_; }
    // Local mode only (empty in web mode).
    const std::filesystem::path& defaultDir() const { return defaultDir_; }
    const std::filesystem::path& path() const { return path_; }
    // Table, frequency, kit, ranges and file location as one value, and back: the state of
    // a driver that holds the manager. Restoring reads no file; a state with a missing
    // field (ValueError), a wrong kind (TypeError) or a file outside the table directory
    // (ValueError) leaves the manager as it was.
    Value state() const;
    void restoreState(const Value& state);

  private:
    struct Mode {
        std::string name;
        int64_t value;
        Value member;
    };
    static Mode toMode(const Value& v);
    static Mode modeByName(const std::string& name);

    void generateDefaultBeam(Dict& beam, bool steering, const Mode& mode) const;
    RetType generateDefaultBeamTableFile();
    RetType saveToFile(const Value& content);
    RetType saveText(const std::string& text);
    std::optional<RetType> convertOldTable(Dict& table, const Value& version);
    std::optional<RetType> convertChannels(const Dict& old, Dict& beam, const Mode& mode,
                                           const std::string& idText);
    RetType readBeam(const Value& table, const Mode& mode, const Value& beamId) const;
    RetType setBeamInto(Value& table, const Value& mode, const Value& beamId, const Value& beamType,
                        const Value& config, const Value& description);
    RetType setBeamProtected(Value& table, const Value& mode, const Value& beamId,
                             const Value& beamType, const Value& config, const Value& description);
    RetType validateChannelConfig(const Value& record, const Mode& mode);
    void checkChannelShape(const Value& channelConfig) const;
    // Every stored beam as setBeamPattern would accept it; raises naming the first bad one.
    void checkStoredTable(const Value& table) const;
    std::optional<RetType> batchShape(const Dict& batch, int64_t option) const;
    RetType validateBatch(const Dict& batch);
    BeamChecks& checks() const;

    Logger logger_{"BeamTbl"};
    bool webMode_;
    std::shared_ptr<BeamChecks> checks_;
    std::filesystem::path defaultDir_;
    std::filesystem::path path_;
    std::string sn_;
    Value devtype_;
    int64_t numBeam_;
    Value freq_;
    Value dr_{Dict()}, comDr_{Dict()}, eleDr_{Dict()};
    // The default channel beam of each mode, made from the ranges above when first read:
    // a sync reads it for every beam never set. Dropped whenever the ranges change.
    mutable std::map<std::string, Value> defaultChannelBeams_;
    mutable std::mutex defaultsMutex_;
    Value aakit_{""};
    RfLayout layout_;
    int64_t totalCH_;
    Value table_;
};

}  // namespace qrn::tables
