/*
 * Holds the descriptors of the table module's enumerations, the conversions that run on them, two
 * stub callbacks and the self-test sequence. Each descriptor repeats by hand the names and values
 * of a C++ enum from the header, so the two have to change together. Names are looked up in the
 * descriptor by integer value, and integers from outside are checked against it before they are
 * cast to a flag enum. The self-test reaches the calibration manager and the output through its
 * host alone.
 */
#include "tables/table_enums.h"

#include <string>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::tables {

namespace {
// The values are written out here while the C++ enum counts up from 0. A field inserted in the
// middle there shifts the later ones, and this list has to follow; OFFSET_RX is 7 in both.
const EnumInfo kAAKitField{"AAKitField",
                           kTableModule,
                           EnumInfo::Base::Enum,
                           {{"AAKIT_NAME", 0},
                            {"DEV_TYPE", 1},
                            {"TYPE", 2},
                            {"SPACING", 3},
                            {"STEERING_H", 4},
                            {"STEERING_V", 5},
                            {"OFFSET_TX", 6},
                            {"OFFSET_RX", 7}},
                           ""};

// _version carries text instead of an integer, so it goes into textMembers and has no enumerator
// in the C++ BTField. It is added before the const kBTField is made from the result.
EnumInfo makeBTField() {
    EnumInfo e{"BTField",
               kTableModule,
               EnumInfo::Base::Enum,
               {{"VERSION", 0},
                {"SN", 1},
                {"DEV_TYPE", 2},
                {"FREQ", 3},
                {"AAKIT_NAME", 4},
                {"TX", 5},
                {"RX", 6}},
               ""};
    e.textMembers = {{"_version", std::string(kBeamTableVersion)}};
    return e;
}
const EnumInfo kBTField = makeBTField();

const EnumInfo kBTBeamField{"BTBeamField",
                            kTableModule,
                            EnumInfo::Base::Enum,
                            {{"beam_description", 0},
                             {"beam_type", 1},
                             {"beam_config", 2},
                             {"db", 3},
                             {"theta", 4},
                             {"phi", 5},
                             {"channel_config", 6},
                             {"board_", 7},
                             {"common_db", 8},
                             {"channel_", 9},
                             {"sw", 10},
                             {"deg", 11}},
                            ""};

const EnumInfo kBTModeFilter{
    "BTModeFilter", kTableModule, EnumInfo::Base::Flag, {{"TX", 1}, {"RX", 2}, {"ALL", 3}}, ""};

// UI_IMPORT repeats VALIDATE's value, so the Python class makes it an alias.
const EnumInfo kBTSetOption{"BTSetOption",
                            kTableModule,
                            EnumInfo::Base::Flag,
                            {{"VALIDATE", 1},
                             {"GET", 2},
                             {"SAVE", 4},
                             {"REPLACE_ALL", 8},
                             {"UI_IMPORT", 1},
                             {"UI_EXPORT", 3},
                             {"UI_SAVE_UPSERT", 5},
                             {"UI_SAVE_REPLACE", 13}},
                            ""};

// A value without a member, such as one cast from an arbitrary integer, gives "?" instead of an
// error.
std::string_view nameOf(const EnumInfo& e, int64_t v) {
    auto n = e.memberName(v);
    return n ? *n : std::string_view("?");
}

// Has to run before the cast to the C++ enum, which itself checks nothing. For BTModeFilter, 3
// passes as TX and RX together, while 4 raises "4 is not a valid BTModeFilter".
int64_t flagValue(const EnumInfo& e, int64_t value) {
    if (!e.accepts(value))
        raise(Error::Kind::ValueError, std::to_string(value) + " is not a valid " + e.name);
    return value;
}
}  // namespace

// The argument's type alone picks the overload and with it the descriptor; its value is ignored.
const EnumInfo* enumInfoOf(AAKitField) {
    return &kAAKitField;
}
const EnumInfo* enumInfoOf(BTField) {
    return &kBTField;
}
const EnumInfo* enumInfoOf(BTBeamField) {
    return &kBTBeamField;
}
const EnumInfo* enumInfoOf(BTModeFilter) {
    return &kBTModeFilter;
}
const EnumInfo* enumInfoOf(BTSetOption) {
    return &kBTSetOption;
}

const std::vector<const EnumInfo*>& tableEnums() {
    static const std::vector<const EnumInfo*> all{&kAAKitField, &kBTField, &kBTBeamField,
                                                  &kBTModeFilter, &kBTSetOption};
    return all;
}

std::string_view fieldName(AAKitField f) {
    return nameOf(kAAKitField, static_cast<int64_t>(f));
}
std::string_view fieldName(BTField f) {
    return nameOf(kBTField, static_cast<int64_t>(f));
}
std::string_view fieldName(BTBeamField f) {
    return nameOf(kBTBeamField, static_cast<int64_t>(f));
}

BTModeFilter modeFilterFromValue(int64_t value) {
    return static_cast<BTModeFilter>(flagValue(kBTModeFilter, value));
}
BTSetOption setOptionFromValue(int64_t value) {
    return static_cast<BTSetOption>(flagValue(kBTSetOption, value));
}

Value fakeRfLayout() {
    return Value::tuple({4, 1, 4});
}

RetType fakeCheck(const Value&, const Value& b, const Value&, const Value&) {
    return RetType::ok(b);
}

RetType fakeIcCheck(const Value&, const Value& b, const Value&) {
    return RetType::ok(b);
}

// The order matters: logging is configured before the manager exists, and the frequency list is
// checked before parse and the queries run. A bad code there is printed and ends the run with -1;
// later results are printed without being checked.
int runSelfTest(SelfTestHost& host) {
    host.applyLoggingConfig();
    host.createCalibration(kSelfTestSn, Value(28));
    Value freqs = host.call("getFrequencyList", {});
    RetCode code = host.codeOf(freqs);
    if (code != RetCode::OK) {
        host.print(Value(code));
        return -1;
    }
    host.call("parse", {Value(28)});
    host.print(host.call("_getBoardsOffset", {Value::list({1, 2, 3, 4}), Value("TX"), Value(1)}));
    for (const char* op : {"getDR", "getCOMDR", "getELEDR"}) host.print(host.call(op, {}));
    List comList;
    // Queries board 1 with gain 3 and board 2 with gain 11, passing the gain for both of the last
    // two arguments. comList collects the results in that order, board 1 first.
    for (auto [board, gain] : {std::pair<int, int>{1, 3}, {2, 11}}) {
        Value r =
            host.call("_searchComStepDR", {Value(board), Value("TX"), Value(gain), Value(gain)});
        host.print(r);
        comList.push_back(r);
    }
    // The per-board lists follow comList's order: four entries of 3.0 for board 1, then four of
    // 11.0 for board 2, the same gains as in the loop above. The answer is read by the same
    // positions.
    Value answer = host.call(
        "_getComData",
        {Value("TX"), Value(2), Value(1), Value::list({1, 2, 3, 4}),
         Value::list({Value::list({3.0, 3.0, 3.0, 3.0}), Value::list({11.0, 11.0, 11.0, 11.0})}),
         Value::list({Value::list({0, 0, 0, 0}), Value::list({0, 0, 0, 0})}),
         Value(std::move(comList))});
    host.print(Value("Board-1:\n" + py::str(host.item(answer, 0))));
    host.print(Value("Board-2:\n" + py::str(host.item(answer, 1))));
    return 0;
}

}  // namespace qrn::tables
