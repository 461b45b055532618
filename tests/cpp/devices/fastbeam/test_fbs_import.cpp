// Importing a whole configuration through a driver's setters: the entries it sets, its
// refusals and their texts, and that a failing entry leaves every table as it was.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/fastbeam/import.h"
#include "seq_driver.h"

namespace qrn {
namespace {

using namespace devices::fastbeam;
using ImportTest = fbstest::SeqFixture;

// Items go in one by one and keep their order, which matters for the refusal texts: they print an
// entry as it was built, for example {'rf_mhz': 28000, 'theta': 10, 'az': 1}. Keys are Values, so
// a case can mix text and integer ids.
Dict map(std::initializer_list<std::pair<Value, Value>> items) {
    Dict d;
    for (const auto& [k, v] : items) d.set(k, v);
    return d;
}

// All three keys are set even when a section is None. An empty section still counts as present,
// and only a missing key brings the "must contain" refusal.
Value config(Value phase, Value tx, Value rx) {
    return Value(map({{"phase", phase}, {"tx_gain", tx}, {"rx_gain", rx}}));
}

// A None frequency leaves the rf_mhz key out altogether instead of storing None under it. The two
// angle names are free, so a case can also build a pair that does not belong together, such as
// theta with az.
Value angleEntry(Value mhz, const char* a, Value x, const char* b, Value y) {
    Dict d;
    if (!mhz.isNone()) d.set(Value("rf_mhz"), mhz);
    d.set(Value(a), x);
    d.set(Value(b), y);
    return Value(d);
}

// The values are passed on with the type the caller gave them, so a case can hand in 1 for true,
// 2.9 for a gain, or text where a number is needed.
Value gainEntry(Value enable, Value com, Value ele) {
    return Value(map({{"enable", enable}, {"com", com}, {"ele", ele}}));
}

TEST_F(ImportTest, AWholeConfigurationIsSetThenSynced) {
    // With tableSync on, a successful import goes on to write the tables to the device. The
    // command count at the end depends on it.
    dev_->tableSync = true;
    // The accepted spellings are mixed on purpose: text ids for the beams, an integer id for TX
    // and a text id for RX, a frequency as padded text, and integers for the enable flags.
    Value data = config(Value(map({{"0", angleEntry(28000, "theta", 10, "phi", 20)},
                                   {"1", angleEntry(Value(" 27000.5 "), "az", 30, "el", -10)}})),
                        Value(map({{Value(0), gainEntry(1, 1, 2)}})),
                        Value(map({{Value("1"), gainEntry(0, 2.9, 4)}})));
    RetType r = importFastBeamConfig(*dev_, *dev_, data);
    ASSERT_EQ(r.code, RetCode::OK) << r.str();
    EXPECT_TRUE(r.msg.isNone());
    auto mgr = dev_->beamPatternMgr();
    auto a1 = mgr->fbsEntry(1);
    EXPECT_EQ(a1->mode(), BeamMode::AZ_EL);
    // The text " 27000.5 " is read as 27000.5 MHz and kept in kHz: 27000.5 * 1000 = 27000500.0.
    EXPECT_EQ(a1->freq(), Value(27000500.0));
    EXPECT_EQ(mgr->fbsEntry(0)->thetaPhi()->theta(), Value(10));
    auto g = mgr->tdbsEntry(RFMode::RX, 1);
    // The entry gave the integer 0, and the record holds a real boolean. The common gain 2.9 next
    // to it is cut to 2.0, not rounded to 3.
    EXPECT_EQ(g->enable(), Value(false));
    EXPECT_EQ(g->comGainDb(), Value(2.0));  // whole dB on this path
    EXPECT_EQ(mgr->tdbsEntry(RFMode::TX, 0)->enable(), Value(true));
    // One enable, one erase, 256 beam records, 64 gain records, one disable and one apply make
    // 324.
    EXPECT_EQ(box_.commands().size(), 324u);
}

// The name becomes the suffix of the generated test, so it must be unique and hold only letters,
// digits and underscores. The message is compared whole, not by prefix.
struct Refusal {
    const char* name;
    Value data;
    RetCode code;
    std::string msg;
};

class ImportRefusals : public fbstest::SeqFixture, public ::testing::WithParamInterface<Refusal> {};

// Every case changes entries before the one that fails: all of them are put back, and the
// device gets nothing.
TEST_P(ImportRefusals, AFailingEntryPutsBackEveryEntryTheImportChanged) {
    const Refusal& c = GetParam();
    auto mgr = dev_->beamPatternMgr();
    auto first = mgr->fbsEntry(0);
    // The whole state is compared, not just the failing entry, because the entries set before the
    // failure are the ones that need putting back.
    Value before = mgr->state();
    RetType r = importFastBeamConfig(*dev_, *dev_, c.data);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.msgText(), c.msg);
    EXPECT_EQ(mgr->state(), before);
    EXPECT_EQ(mgr->fbsEntry(0), first);  // the same record, its old values back
    EXPECT_TRUE(box_.commands().empty());
}

// A valid beam that differs from the default one (28000 MHz at angles 0, 0). It comes before a
// failing gain section, so a missed put-back would show in the state.
const Value kGood = Value(map({{"0", angleEntry(27000, "theta", 10, "phi", 20)}}));
const Value kTx = Value(map({{Value(5), gainEntry(true, 3, 3)}}));

// A refused beam frequency comes back wrapped in a text naming the beam, while refused gains keep
// their own code and text. The limits are met closely: 30000 MHz is 30000000.0 kHz, above
// 29000000, and gain id 64 is the first past 63, since each mode has 32 records of two beams.
INSTANTIATE_TEST_SUITE_P(
    Import, ImportRefusals,
    ::testing::Values(
        Refusal{"missing_section", Value(map({{"phase", Value()}, {"tx_gain", Value()}})),
                RetCode::ERROR_INVALID_PARAMETER, "FBS config must contain rx_gain."},
        Refusal{"frequency_out_of_range",
                config(Value(map({{"0", angleEntry(27000, "theta", 10, "phi", 20)},
                                  {"1", angleEntry(30000, "az", 1, "el", 1)}})),
                       Value(), Value()),
                RetCode::ERROR,
                "Failed to set FBS config for beam_id 1: Frequency must be 26000000-29000000 "
                "kHz, got 30000000.0"},
        Refusal{"no_frequency",
                config(Value(map({{"0", angleEntry(27000, "theta", 10, "phi", 20)},
                                  {"2", angleEntry(Value(), "theta", 1, "phi", 1)}})),
                       Value(), Value()),
                RetCode::ERROR_INVALID_PARAMETER,
                "Invalid RF frequency for beam_id 2: None. Must be a number."},
        Refusal{"no_angle_pair",
                config(Value(map({{"0", angleEntry(27000, "theta", 10, "phi", 20)},
                                  {"7", angleEntry(28000, "theta", 10, "az", 1)}})),
                       Value(), Value()),
                RetCode::ERROR_INVALID_PARAMETER,
                "Invalid FBS config for beam_id 7: {'rf_mhz': 28000, 'theta': 10, 'az': 1}"},
        Refusal{"gain_id_out_of_range",
                config(kGood, kTx, Value(map({{Value(64), gainEntry(true, 1, 1)}}))),
                RetCode::ERROR_BF_GAIN, "Invalid TDBS beam id: 64"},
        Refusal{"gain_out_of_range",
                config(kGood, kTx, Value(map({{Value(1), gainEntry(true, 1, 9)}}))),
                RetCode::ERROR_BF_GAIN, "Element gain must be 0-5, got 9"},
        Refusal{"gain_entry_incomplete",
                config(kGood,
                       Value(map({{Value(5), gainEntry(true, 3, 3)},
                                  {Value(3), Value(map({{"enable", 1}, {"com", 2}}))}})),
                       Value()),
                RetCode::ERROR_INVALID_PARAMETER,
                "Invalid TDBS config for rf_mode TX, beam_id 3: {'enable': 1, 'com': 2}. Must "
                "include 'enable', 'com', and 'ele' keys."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, ARaisingEntryPutsBackTooAndTheErrorGoesOn) {
    auto mgr = dev_->beamPatternMgr();
    Value before = mgr->state();
    // These inputs raise instead of returning a code: a beam id that is no number, a gain entry
    // that is not a dict, a common gain given as text, and an integer beam id. The phase section
    // takes its ids as text, while the gain sections take both forms.
    const Value bad[] = {
        config(Value(map({{"0", angleEntry(27000, "theta", 10, "phi", 20)},
                          {"x1", angleEntry(27000, "theta", 1, "phi", 1)}})),
               Value(), Value()),
        config(kGood, Value(map({{Value(5), gainEntry(true, 3, 3)}, {Value(6), Value("on")}})),
               Value()),
        config(kGood, kTx, Value(map({{Value(1), gainEntry(true, Value("2"), 1)}}))),
        config(Value(map({{Value(0), angleEntry(27000, "theta", 1, "phi", 1)}})), Value(), Value()),
    };
    // One snapshot serves all four inputs because each failed import must end in the state the
    // next one starts from.
    for (const Value& data : bad) {
        EXPECT_THROW(importFastBeamConfig(*dev_, *dev_, data), Error);
        EXPECT_EQ(mgr->state(), before);
    }
    EXPECT_TRUE(box_.commands().empty());
}

}  // namespace
}  // namespace qrn
