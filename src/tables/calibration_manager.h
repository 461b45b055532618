// The calibration table manager of one beamformer device: where its table comes from
// (CSV files, the table database, or the built-in tile table), and the ranges, offsets,
// common-step data and temperature compensation read from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"
#include "db/table_db.h"
#include "tables/calibration_modes.h"
#include "tables/calibration_table.h"

namespace qrn::tables {

struct CaliParseContext;

class CalibrationTableManager {
  public:
    // `rfLayout` returns (boards, ICs per board, channels per IC); it is called once.
    // Throws when it does not give exactly three integers.
    CalibrationTableManager(std::string sn, Value freq, const std::function<Value()>& rfLayout,
                            bool supportPolar = false, bool isWebMode = false,
                            bool fetchCsvFromFile = true);

    // ---- members --------------------------------------------------------------------------
    const std::string& sn() const { return sn_; }
    const Value& freq() const { return freq_; }
    const Value& freqList() const { return freqList_; }
    void setFreqList(Value v) { freqList_ = std::move(v); }
    bool supportPolar() const { return supportPolar_; }
    bool webMode() const { return webMode_; }
    int64_t numBoard() const { return numBoard_; }
    int64_t numIcPerBoard() const { return numIcPerBoard_; }
    int64_t numChannelPerIc() const { return numChannelPerIc_; }
    const std::string& versionLimit() const { return versionLimit_; }
    // Absent (null) in web mode.
    const CaliMapPtr& table() const { return table_; }
    // Replaces the table as a whole; the caches start again.
    void setTable(CaliMapPtr t);
    const std::optional<std::filesystem::path>& defaultDir() const { return defaultDir_; }
    const std::optional<std::string>& pathCali() const { return pathCali_; }
    db::TableDB* db() { return db_.get(); }
    const std::optional<Value>& allOffset() const { return allOffset_; }
    const std::optional<Value>& allXXXDR() const { return allXXXDR_; }
    const Dict& allComDataMap() const { return allComDataMap_; }
    // Frequency, frequency list, file location and the table (as its JSON text; none for
    // the built-in and database tables) as one value, and back: the state of a driver that
    // holds the manager. Restoring reads no file; the caches start again.
    Value state() const;
    void restoreState(const Value& state);

    // ---- files, frequencies, version -------------------------------------------------------
    // Path of this device's file `<sn>_<freq>GHz<extension>` for the current frequency, or
    // none; rebuilds the frequency list from the names found. Throws when there is no files
    // directory or the serial number cannot name a file.
    std::optional<std::string> searchCaliFile(std::string_view extension = ".csv");
    RetType parseRawJson();
    RetType checkCaliTableLocation();
    RetType getFrequencyList(bool forceRefresh = false);
    RetType queryCaliTableVer();

    // ---- the calibration file --------------------------------------------------------------
    // Reads the file of `freq` (or `content`, the text of a stream handed in) into a new table
    // that replaces the current one only on success.
    RetType parse(const Value& freq, const std::string* content = nullptr,
                  bool exportToJson = false);
    RetType basicCheck(const CaliMap& table) const;
    // What the parser and the table checks need of this manager, with the table's path.
    CaliParseContext parseContext(std::string path) const;

    // ---- dynamic ranges --------------------------------------------------------------------
    RetType getDR(const ModeArg& mode = ModeArg::none());
    RetType getCOMDR();
    RetType getELEDR();
    Value getBoardCOMDR(const ModeArg& mode, int64_t boardIdx);
    Value getBoardELEDR(const ModeArg& mode, int64_t boardIdx);
    // The cached list of one kind ("COMDR", "ELEDR", "COMSTEPDR"), built on first use.
    Value getXXXDR(const std::string& key);

    // ---- offsets ---------------------------------------------------------------------------
    // Per-board offset lists of `mode`, or the result of a table-database failure.
    std::variant<Value, RetType> getBoardsOffset(const std::vector<int64_t>& boards,
                                                 const std::string& mode = "TX", int64_t chip = 1);

    // ---- common steps ----------------------------------------------------------------------
    Value searchComStepDR(int64_t board, const std::string& mode, double min, double max);
    static Value appendComDictToList(const Value& comDict, double min, double max);
    // One map per board: candidate step -> one entry per requested channel (none where
    // the table has none). Throws TypeError for a list argument that is not a list.
    Value getComData(const std::string& mode, int64_t board, int64_t chip, const Value& channel,
                     const Value& gain, const Value& phase, const Value& comList);

    // ---- temperature compensation ----------------------------------------------------------
    Value getTC();

    // The entry key of the common data: channel, gain x 10 truncated, phase text.
    static std::string comDataKey(const Value& channel, const Value& gain, const Value& phase);

    // One board's common steps of one mode as the engine searches them on every setting:
    // each step's range and number, and its entries of chip 1, read from the table once
    // per table.
    class ComStepView {
      public:
        struct Step {
            double low, high;  // items 1 and 0 of the step's pair
            int64_t number;    // the name without "COM_", as int() reads it
            const CaliMap* entries;
        };
        const std::vector<Step>& steps() const { return steps_; }
        // Every step's entry under the key (channel, gain x 10, phase), in step order: null
        // where a step lacks it or holds anything but four numbers. Remembered per key, so
        // a setting met again looks nothing up in the table. Valid until the next call.
        const CaliQuad* const* entries(int64_t channel, int64_t gainTenths, int64_t phase);

      private:
        friend class CalibrationTableManager;
        std::vector<Step> steps_;
        std::unordered_map<uint64_t, std::size_t> seen_;  // key -> first of its entries
        std::vector<const CaliQuad*> found_;              // steps_.size() per key seen
        std::vector<const CaliQuad*> scratch_;            // a key that does not pack
    };
    // Null when the generic calls must answer instead: web mode, debug lines on (they show
    // the generic calls' values), or a range, step name or entry map that is missing or
    // not plain.
    ComStepView* comSteps(int64_t board, const std::string& mode);

  private:
    std::optional<std::string> search(std::string_view extension, double freq);
    bool snUsable() const;
    RetType unusableSn() const;
    void resetCaches();
    const CaliMap& tableRef() const;
    // The refusal of a table read while no table is loaded (none in web mode).
    std::optional<RetType> withoutTable() const;
    std::string modeName(const ModeArg& mode, bool cellForInt) const;
    int64_t modeIndex(const ModeArg& mode) const;
    Value boardRange(const char* kind, const ModeArg& mode, int64_t boardIdx);
    RetType dbFailure(const db::TableDBError& e) const;

    Logger logger_{"CaliTbl"};
    std::string sn_;
    Value freq_;
    Value freqList_;
    bool supportPolar_;
    std::optional<Value> allOffset_;
    std::optional<Value> allXXXDR_;
    Dict allComDataMap_;
    // The common-step ranges of one board and mode as read from the table, converted once:
    // the engine searches them on every setting. `bounds` holds each step with its two ends
    // as numbers, unless one would not convert (then the search goes the long way and fails
    // as it always did).
    struct ComStepBound {
        Value name;
        double low, high;  // items 1 and 0 of the step's pair
    };
    struct ComStepRanges {
        Value ranges;
        std::optional<std::vector<ComStepBound>> bounds;
        bool stepsRead = false;
        std::unique_ptr<ComStepView> steps;  // see comSteps()
    };
    ComStepRanges& comStepRanges(int64_t board, const std::string& mode);
    std::map<std::pair<int64_t, std::string>, ComStepRanges> comStepRanges_;
    int64_t numBoard_ = 0;
    int64_t numIcPerBoard_ = 0;
    int64_t numChannelPerIc_ = 0;
    std::string versionLimit_ = "2.0.0";
    bool webMode_;
    std::unique_ptr<db::TableDB> db_;
    CaliMapPtr table_;
    std::optional<std::filesystem::path> defaultDir_;
    std::optional<std::string> pathCali_;
};

}  // namespace qrn::tables
