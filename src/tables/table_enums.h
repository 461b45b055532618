// The table module's shared enumerations (antenna-kit fields, beam-table keys, the batch
// filter and option sets) and its test callbacks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/rettype.h"
#include "core/value.h"

namespace qrn::tables {

// Public module of the table enumerations (their Python classes live there).
inline constexpr const char* kTableModule = "qrncore.vkldev.VKLTableManager";

// Fields of an antenna kit, in the row order of the kit file.
enum class AAKitField : int64_t {
    AAKIT_NAME = 0,
    DEV_TYPE,
    TYPE,
    SPACING,
    STEERING_H,
    STEERING_V,
    OFFSET_TX,
    OFFSET_RX,
};

// Top-level keys of the beam table file. `BTField._version` is a text-valued member; its
// value is kBeamTableVersion.
enum class BTField : int64_t { VERSION = 0, SN, DEV_TYPE, FREQ, AAKIT_NAME, TX, RX };
inline constexpr std::string_view kBeamTableVersion = "2.0.0";

// Keys inside one beam; board_ and channel_ are prefixes of numbered keys.
enum class BTBeamField : int64_t {
    beam_description = 0,
    beam_type,
    beam_config,
    db,
    theta,
    phi,
    channel_config,
    board_,
    common_db,
    channel_,
    sw,
    deg,
};

// RF modes the batch read hands out (a flag set).
enum class BTModeFilter : int64_t { TX = 1, RX = 2, ALL = 3 };

// What the batch set does (a flag set). UI_IMPORT is VALIDATE under a second name.
enum class BTSetOption : int64_t {
    VALIDATE = 1,
    GET = 2,
    SAVE = 4,
    REPLACE_ALL = 8,
    UI_IMPORT = 1,
    UI_EXPORT = 3,
    UI_SAVE_UPSERT = 5,
    UI_SAVE_REPLACE = 13,
};

const EnumInfo* enumInfoOf(AAKitField);
const EnumInfo* enumInfoOf(BTField);
const EnumInfo* enumInfoOf(BTBeamField);
const EnumInfo* enumInfoOf(BTModeFilter);
const EnumInfo* enumInfoOf(BTSetOption);
// The five enumerations, for the extension to publish.
const std::vector<const EnumInfo*>& tableEnums();

// Member names: the text keys of the files and maps.
std::string_view fieldName(AAKitField f);
std::string_view fieldName(BTField f);
std::string_view fieldName(BTBeamField f);

// Whether every bit of `member` is in `set`.
constexpr bool contains(BTModeFilter set, BTModeFilter member) {
    return (static_cast<int64_t>(set) & static_cast<int64_t>(member)) ==
           static_cast<int64_t>(member);
}
constexpr bool contains(BTSetOption set, BTSetOption member) {
    return (static_cast<int64_t>(set) & static_cast<int64_t>(member)) ==
           static_cast<int64_t>(member);
}
// An integer as a flag set: only the defined bits (0 is the empty set); ValueError
// otherwise, as the Python flag class refuses it.
BTModeFilter modeFilterFromValue(int64_t value);
BTSetOption setOptionFromValue(int64_t value);

// ---- Test callbacks ---------------------------------------------------------------------
// The layout of a test device: 4 boards, 1 IC per board, 4 channels per IC.
Value fakeRfLayout();
// OK with the second argument as data; they look at nothing else.
RetType fakeCheck(const Value& a, const Value& b, const Value& c, const Value& d);
RetType fakeIcCheck(const Value& a, const Value& b, const Value& c);

// ---- Self-test of the table module ------------------------------------------------------
// What the self-test needs from its host: the calibration manager and the output.
class SelfTestHost {
  public:
    virtual ~SelfTestHost() = default;
    virtual void applyLoggingConfig() = 0;
    // Builds the calibration manager for a serial number and frequency in web mode, with
    // the test layout callback as its layout source.
    virtual void createCalibration(const std::string& sn, const Value& freq) = 0;
    // Calls an operation of the calibration manager with positional arguments.
    virtual Value call(const std::string& method, const List& args) = 0;
    // The code of a result record the manager returned.
    virtual RetCode codeOf(const Value& result) = 0;
    // The i-th element of a value the manager returned.
    virtual Value item(const Value& v, int64_t i) = 0;
    // Prints the text form of a value, or a text, and a line end.
    virtual void print(const Value& v) = 0;
};

// Runs the self-test and returns the exit status: 0 on success, -1 when the frequency
// list cannot be had. Errors of the steps propagate.
int runSelfTest(SelfTestHost& host);
inline constexpr const char* kSelfTestSn = "D2230E013-28";

}  // namespace qrn::tables

namespace qrn {
// Typed conversions across the extension look the descriptors up in namespace qrn.
using tables::enumInfoOf;
}  // namespace qrn
