// The in-memory beam-set manager: one table of angle beams and one table of gain beams per
// RF mode, holding the live records (a get hands out the stored record itself). Record
// errors become results here and nowhere else; the manager never talks to a device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/enums.h"
#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"
#include "devices/base/method_table.h"
#include "devices/fastbeam/pattern_models.h"

namespace qrn::devices::fastbeam {

class BeamSetManager : public Object {
  public:
    // A missing kind (nullptr) leaves that layout unconfigured. The tables start empty.
    BeamSetManager(int64_t maxFbsBeamCnt, int64_t maxTdbsBeamCnt, const PatternKind* fbsKind,
                   const PatternKind* tdbsKind, bool isWebMode = false);
    std::string typeName() const override { return "BeamSetManager"; }

    // Creates every default entry of the angle table and of the listed modes' gain tables.
    void initializeBeamTable(const std::vector<RFMode>& modes);

    // Ids and modes arrive as the host gives them: an id must be an int (TypeError
    // otherwise), a mode an RFMode member or its value (ValueError for no member).
    RetType getFBSBeamPattern(const Value& fbsId);
    RetType setFBSBeamPattern(const Value& fbsId, const Kwargs& fields);
    RetType getTDBSBeamPattern(const Value& mode, const Value& tdbsId);
    RetType setTDBSBeamPattern(const Value& mode, const Value& tdbsId, const Kwargs& fields);
    RetType serializeFBS(const Value& fbsId);
    RetType deserializeFBS(const Value& fbsId, const Value& data);
    RetType serializeTDBS(const Value& mode, const Value& tdbsId);
    RetType deserializeTDBS(const Value& mode, const Value& tdbsId, const Value& data);

    // Typed reads for drivers (the sync walks every id): the stored record, created when
    // missing; ids must be in range.
    std::shared_ptr<WavixDuoFBSPattern> fbsEntry(int64_t id);
    std::shared_ptr<WavixDuoTDBSPattern> tdbsEntry(RFMode mode, int64_t id);

    int64_t maxFbsBeamCnt() const { return maxFbs_; }
    int64_t maxTdbsBeamCnt() const { return maxTdbs_; }
    const PatternKind* fbsKind() const { return fbsKind_; }
    const PatternKind* tdbsKind() const { return tdbsKind_; }
    bool isWebMode() const { return isWebMode_; }
    const Logger& logger() const { return logger_; }
    // The RF modes given a gain table at construction (WavixDuoBeamSetManager: TX, RX).
    const std::vector<RFMode>& modeList() const { return modeList_; }

    // Table views in id order (entries made so far).
    using Table = std::vector<std::pair<int64_t, PatternPtr>>;
    Table fbsTable() const;
    std::vector<std::pair<RFMode, Table>> tdbsTables() const;

    // The entries as maps, for a device's state: {"fbs": [...], "tdbs": {mode: [...]}}.
    Value state() const;
    // Puts saved entries back; ValueError / TypeError before anything changes.
    void restoreState(const Value& state);

    // RFMode(v) for a member or its integer value; ValueError for no member, TypeError for
    // anything else.
    static RFMode modeOf(const Value& v);

  protected:
    void setLoggerName(std::string name) { logger_ = Logger(std::move(name)); }
    std::vector<RFMode> modeList_;

  private:
    struct ModeTable {
        RFMode mode;
        std::map<int64_t, PatternPtr> entries;
    };
    std::optional<int64_t> idInRange(const Value& id, int64_t count) const;
    ModeTable& modeTable(RFMode mode);
    PatternPtr& fbsSlot(int64_t id);
    PatternPtr& tdbsSlot(RFMode mode, int64_t id);

    Logger logger_{"BeamMgr"};
    int64_t maxFbs_;
    // Keyed by id: a base manager may be given any count and fills entries on demand.
    std::map<int64_t, PatternPtr> fbsTable_;
    const PatternKind* fbsKind_;
    int64_t maxTdbs_;
    std::vector<ModeTable> tdbsTables_;
    const PatternKind* tdbsKind_;
    bool isWebMode_;
};

// The dual box's manager: 512 angle beams, 64 gain beams for each of TX and RX, all made
// at construction.
class WavixDuoBeamSetManager : public BeamSetManager {
  public:
    static constexpr int64_t kMaxFbsBeams = 512;
    static constexpr int64_t kMaxTdbsBeams = 64;
    explicit WavixDuoBeamSetManager(bool isWebMode = false);
    std::string typeName() const override { return "WavixDuoBeamSetManager"; }
};

}  // namespace qrn::devices::fastbeam
