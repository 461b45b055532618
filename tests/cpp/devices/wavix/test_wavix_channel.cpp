// Channel control of the beamformer box against the simulated box: index mapping, the raw
// writer, gain checks, gain and phase, IC gain, switches and raw steps, with the chain
// commands the box received and the stores afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/orbweave/orbweave.h"
#include "devices/wavix/wavix.h"
#include "fixtures/bbox.h"
#include "sim/devices/wavix/bbox.h"
#include "tables/calibration_manager.h"
#include "tables/calibration_table.h"

namespace qrn {
namespace {

using devices::ChField;
using devices::ICMode;
using devices::Wavix;
using sim::TcpReply;
using tables::CellRFMode;

// Wraps the polarisation as an enum-typed Value. Some tests pass the plain integer instead, such
// as Value(1) for HORIZON, to check that both spellings are accepted.
Value pol(Polarization p) {
    return Value(EnumMember{enumInfoOf(Polarization{}), static_cast<int64_t>(p)});
}
// Every element becomes a double, so the repr shows 1.0 rather than 1. The stores are compared as
// text, which makes the choice between this helper and ints() part of the expected result.
Value nums(std::initializer_list<double> xs) {
    List l;
    for (double x : xs) l.push_back(Value(x));
    return Value(std::move(l));
}
// Keeps the elements as integers, so a store that holds them unchanged prints [0, 10] and not
// [0.0, 10.0].
Value ints(std::initializer_list<int64_t> xs) {
    List l;
    for (int64_t x : xs) l.push_back(Value(x));
    return Value(std::move(l));
}
// store[path...] as its repr.
std::string at(const Value& store, std::initializer_list<Value> path) {
    // Walks down by pointer. A string key selects a dict entry and any other key is read as a
    // zero-based list index, so {"TX", "GAIN", 0, 1} reaches the four gains of the second IC on
    // the first chain.
    const Value* v = &store;
    for (const Value& k : path)
        v = k.isStr() ? v->asDict().find(k) : &v->items().at(static_cast<std::size_t>(k.asInt()));
    return py::repr(*v);
}

// Two-polarisation stores go through the tile's own engine.
using TwoPolarBox = devices::OrbweaveCell;

// Fixture for tests that run a driver against the simulated box. start() brings both to a known TX
// state, and sent() and wire() then give the same flat list of integers from the two sides, so
// that comparing them shows whether the box received what the device store holds.
class ChannelTest : public testing::BoxTest {
  protected:
    // A box with `boards` boards of one IC each on the given chains. With `tables` the
    // calibration file of 28 GHz is loaded (user gains at the top of the range); without,
    // the box starts on custom calibration. The RF mode is TX.
    template <class W = Wavix>
    std::shared_ptr<W> start(int64_t boards = 1, std::vector<int> chains = {1}, bool tables = true,
                             int polarizations = 1) {
        sim::BBoxConfig cfg;
        cfg.chains = chains;
        cfg.polarizations = polarizations;
        startBox(cfg);
        auto w = driver<W>(cfg.sn);
        w->numBoard = boards;
        w->numPolarization = polarizations;
        // Each entry is the number of ICs on that chain: {4} is one chain of four, {2, 2} is two
        // chains of two. The entries should add up to `boards`, or some boards have no place on a
        // chain.
        w->chainIcMap.assign(chains.begin(), chains.end());
        w->icOrder.clear();
        // Identity order over the ICs of the first chain, for example 0, 1 for {2, 2}. With it the
        // command order equals the store order, which wire() relies on.
        for (int i = 0; i < chains.front(); ++i) w->icOrder.push_back(i);
        w->constructDefaultTC(testing::defaultTC());
        // The files have to exist before the driver initialises and selects its frequency, so they
        // are written first. Two-polarisation boxes get none here and bring their own table in the
        // test.
        if (tables && polarizations == 1)
            testing::writeBoxTables(work_.files, cfg.sn, static_cast<int>(boards), false);
        EXPECT_TRUE(w->instanceInit(!tables).isOk());
        if (tables && polarizations == 1) {
            // Selects the 28 GHz calibration. Without tables there is no such file to select,
            // which is why the step sits behind the same condition.
            EXPECT_TRUE(w->setOperatingFreq(Value(28)).isOk());
        }
        EXPECT_TRUE(w->setRFMode(Value(RFMode::TX)).isOk());
        // Forgets the commands and log lines of the setup, so that a test can count commands from
        // zero and logged() finds messages of its own calls.
        box_->clearCommands();
        sink_->lines.clear();
        return w;
    }
    // The body of the last chain command of chain 0 in TX.
    std::vector<int> sent(int chain = 0) const { return box_->moduleCtrl(1, chain); }
    // What the TX store of the device holds, in the order of the chain command.
    static std::vector<int> wire(const Wavix& w, int chain = 0) {
        // Flattens one chain of the device store, IC by IC: four DISABLE values, four PHASE, four
        // GAIN, then the single COM_STEP. That makes 13 integers per IC, so the second IC begins
        // at index 13.
        std::vector<int> out;
        const Value& tx = *w.devConfig.asDict().find(Value("TX"));
        // COM_STEP holds one number per IC, so the length of its row is the number of ICs on the
        // chain.
        for (std::size_t i = 0;
             i < tx.asDict().find(Value("COM_STEP"))->items()[chain].items().size(); ++i) {
            // The order of these names is the order in the command body. Changing it breaks each
            // comparison with sent().
            for (const char* f : {"DISABLE", "PHASE", "GAIN"})
                for (const Value& v : tx.asDict().find(Value(f))->items()[chain].items()[i].items())
                    out.push_back(static_cast<int>(v.asInt()));
            out.push_back(static_cast<int>(
                tx.asDict().find(Value("COM_STEP"))->items()[chain].items()[i].asInt()));
        }
        return out;
    }
};

// ---- index mapping --------------------------------------------------------------------------

TEST_F(ChannelTest, MappingFoldsChannelsAndBoardsAsTheLayoutSays) {
    // Inputs count from 1, with board -1 meaning that the channel runs over the whole device. The
    // result is zero-based: chain, IC on that chain, channel on that IC.
    struct Case {
        int64_t boards;
        std::vector<int64_t> chains;
        int64_t channel, board;
        std::tuple<int64_t, int64_t, int64_t> want;
    };
    Wavix w("SN", "", 5, nullptr);
    // Offsets are taken from channel - 1. Channel 7 at board 1 has offset 6, which is one whole IC
    // plus 2, hence IC 1, channel 2. Channel 20 on 16 channels folds to 4, and board 5 of 4 folds
    // to the first. With an empty chain map the IC stays 0, so channel 6 leaves just 5 mod 4 = 1.
    for (const Case& c : std::vector<Case>{
             {1, {1}, 3, -1, {0, 0, 2}},
             {1, {1}, 3, 1, {0, 0, 2}},
             {4, {4}, 1, 2, {0, 1, 0}},
             {4, {4}, 16, -1, {0, 3, 3}},
             {4, {4}, 7, 1, {0, 1, 2}},    // runs on into the next board
             {4, {4}, 20, -1, {0, 0, 3}},  // folded with a warning
             {4, {4}, 1, 5, {0, 0, 0}},
             {4, {4}, 0, -1, {0, 0, 3}},
             {4, {}, 6, -1, {0, 0, 1}},
             {4, {2, 2}, 1, 4, {1, 1, 0}},
         }) {
        // One object serves all the cases, so both layout fields are set before each call. The
        // last case leaves four boards behind, and the convertBoard checks below build on that.
        w.numBoard = c.boards;
        w.chainIcMap = c.chains;
        EXPECT_EQ(w.convertChainICCh(c.channel, c.board), c.want) << c.channel << "@" << c.board;
    }
    EXPECT_TRUE(logged("Assign WRONG channel: 20 -> mod it -> 4"));
    EXPECT_TRUE(logged("BoardCh->ChainICCh: board:-1, ch:4 -> chain:0, ic:0, ch:3 for FW"));
    w.chainIcMap = {4};
    // convertBoard takes a board counted from 1 and returns zero-based chain and IC. Board 3 is IC
    // 2 on a single chain of four but the first IC of the second chain when the layout is {2, 2};
    // board 5 wraps round to the first.
    EXPECT_EQ(w.convertBoard(3), std::make_pair(int64_t{0}, int64_t{2}));
    EXPECT_EQ(w.convertBoard(5), std::make_pair(int64_t{0}, int64_t{0}));
    w.chainIcMap = {2, 2};
    EXPECT_EQ(w.convertBoard(3), std::make_pair(int64_t{1}, int64_t{0}));
}

// ---- gain checks (a table with known limits) -------------------------------------------------

class CheckTest : public ChannelTest {
  protected:
    // DR TX [-10, -5]; board 1 COMDR TX [-3.0, 4.0], ELEDR 3.5; board 2 COMDR [-5.0, 1.0].
    std::shared_ptr<Wavix> checker(bool twoPolar = false) {
        // The gain checks need just the layout fields and a calibration table, so this driver is
        // built by hand and no box is started.
        auto w = std::make_shared<Wavix>("SN", "", 5, nullptr);
        w->numBoard = 2;
        w->chainIcMap = {2};
        w->numPolarization = twoPolar ? 2 : 1;
        w->caliMgt = std::make_shared<tables::CalibrationTableManager>(
            "SN", Value(28),
            [twoPolar] {
                return Value::tuple({Value(twoPolar ? 1 : 2), Value(1), Value(4)});
            },
            twoPolar);
        if (twoPolar) return w;  // the built-in tile table
        // TX and RX of a board share the same limits here. COMDR is the range of the common gain
        // and ELEDR the largest element gain that may be added to it.
        auto board = [](Value com, double ele) {
            Dict mode;
            mode.set(Value("COMDR"), com);
            mode.set(Value("ELEDR"), Value(ele));
            mode.set(Value("COMSTEPDR"), Value(Dict()));
            Dict b;
            b.set(Value("TX"), Value(mode));
            b.set(Value("RX"), Value(mode));
            return Value(b);
        };
        Dict dr, t;
        dr.set(Value("TX"), ints({-10, -5}));
        dr.set(Value("RX"), ints({-8, 3}));
        t.set(Value("DR"), Value(dr));
        t.set(Value("BOARD_1"), board(nums({-3.0, 4.0}), 3.5));
        t.set(Value("BOARD_2"), board(nums({-5.0, 1.0}), 3.5));
        // Replaces whatever the manager holds with the small table above, so the expected texts
        // depend on numbers visible in this function.
        w->caliMgt->setTable(tables::fromValue(Value(t)).map);
        return w;
    }
};

// Follows the order of the checks: not a number, then range, then the 0.5 dB grid. A gain that
// breaks two rules gets the message of the first.
TEST_F(CheckTest, DynamicRangeAndCommonGainMessages) {
    auto w = checker();
    const Value tx(RFMode::TX);
    struct Case {
        Value gain;
        std::string msg;  // empty: passes
    };
    // Both ends of the range are allowed: -10 and -5.0 pass. -7.3 lies inside [-10, -5] but off
    // the grid, while -7.5 is on it. Integer gains appear as floats in the texts, -12 as -12.0.
    for (const Case& c : std::vector<Case>{
             {Value(-12), "[HORIZON] Gain:-12.0 < Min DR:-10.0"},
             {Value(-4), "[HORIZON] Gain:-4.0 > Max DR:-5.0"},
             {Value(-4.3), "[HORIZON] Gain:-4.3 > Max DR:-5.0"},  // range before grid
             {Value(-7.3), "Gain:-7.3 must be multiples of 0.5 db!"},
             {Value(-10), ""},
             {Value(-5.0), ""},
             {Value(-7.5), ""},
             {Value(NAN), "Gain:nan is not a number"},
         }) {
        // No polarisation is given, and the text still names HORIZON.
        RetType r = w->checkDR(tx, c.gain);
        EXPECT_EQ(r.code, c.msg.empty() ? RetCode::OK : RetCode::ERROR_BF_GAIN) << c.msg;
        EXPECT_EQ(r.msgText(), c.msg == "" ? "" : c.msg);
        if (!c.msg.empty()) {
            // A refusal is written to the log with the same text that the caller receives.
            EXPECT_TRUE(logged(c.msg));
        }
    }
    for (const Case& c : std::vector<Case>{
             {Value(5), "Board_2: common_gain:5.0 not in range([-5.0, 1.0])!"},
             {Value(-5.5), "Board_2: common_gain:-5.5 not in range([-5.0, 1.0])!"},
             {Value(0.2), "Board_2: common_gain:0.2 must be multiples of 0.5 db!"},
             {Value(INFINITY), "Board_2: common_gain:inf is not a number"},
             {Value(1.0), ""},
             {Value(-5), ""},
         }) {
        // The board index is zero-based here, so 1 picks the limits of BOARD_2 and the text says
        // Board_2. The last argument is no polarisation at all and must not matter on a device
        // with one.
        RetType r = w->checkCommonGain(tx, 1, c.gain, Value("ignored on one polarisation"));
        EXPECT_EQ(r.msgText(), c.msg == "" ? "" : c.msg);
        EXPECT_EQ(r.isOk(), c.msg.empty());
    }
    // Boards count from 1 in the texts, at the top of the range too.
    EXPECT_EQ(
        w->checkCommonGain(tx, std::numeric_limits<int64_t>::max(), Value(NAN), Value()).msgText(),
        "Board_9223372036854775808: common_gain:nan is not a number");
    // The tile table keeps limits per polarisation; only the asked ones are tested.
    auto tile = checker(true);
    // With DUAL both sets of limits apply. -9 is above the HORIZON minimum of -9.5 but below the
    // VERTICAL one of -8.0, so VERTICAL refuses.
    EXPECT_EQ(tile->checkDR(tx, Value(-9), pol(Polarization::DUAL)).msgText(),
              "[VERTICAL] Gain:-9.0 < Min DR:-8.0");
    // -10 is below both minimums, and the report names HORIZON because it is tested first.
    EXPECT_EQ(tile->checkDR(tx, Value(-10), pol(Polarization::DUAL)).msgText(),
              "[HORIZON] Gain:-10.0 < Min DR:-9.5");
    EXPECT_TRUE(tile->checkDR(tx, Value(6), pol(Polarization::VERTICAL)).isOk());
    EXPECT_EQ(tile->checkCommonGain(tx, 0, Value(-9.0), pol(Polarization::VERTICAL)).msgText(),
              "Board_1: common_gain:-9.0 not in range([-8.0, -0.5])!");
}

// With a common gain the list holds element gains, each from 0 to ELEDR, and the common gain is
// checked as well. Without one the list holds total gains: their spread may not exceed ELEDR, and
// each must lie between the lowest common gain and the highest common gain plus ELEDR.
TEST_F(CheckTest, IcGainChecksBothForms) {
    auto w = checker();
    const Value tx(RFMode::TX);
    struct Case {
        Value gains;
        Value com;
        std::string msg;
    };
    const Value none;
    // Board 2 allows a common gain of -5.0 to 1.0 and elements up to 3.5, so totals run from -5.0
    // to 1.0 + 3.5 = 4.5. [-3, 1, 0, 0] spreads over 4 and fails on that. [2, 4.5, 3, 5] spreads
    // over 3 and fails because 5 > 4.5. A total of 1.3 passes, so totals are not held to the 0.5
    // grid.
    for (const Case& c : std::vector<Case>{
             {Value::list({Value(0), Value(1.5), Value(3.5), Value(2)}), Value(0.5), ""},
             {Value::list({Value(-0.5), Value(1), Value(2), Value(3)}), Value(0),
              "CheckELEDR: -0.5 lower than 0"},
             {ints({0, 1, 4, 2}), Value(0.5), "CheckELEDR: 4.0 exceed the max limit: 3.5"},
             {ints({0, 1, 1, 2}), Value(2.0),
              "Board_2: common_gain:2.0 not in range([-5.0, 1.0])!"},
             {ints({-3, 1, 0, 0}), none,
              "CheckELEDR: Difference of ELE gains: [-3, 1, 0, 0] are over the range: 3.5"},
             {nums({2, 4.5, 3, 5}), none, "CheckGainRange: 5.000000 > max gain(4.5) in TX mode"},
             {ints({-6, -4, -5, -3}), none,
              "CheckGainRange: -6.000000 < min gain(-5.0) in TX mode"},
             {Value::list({Value(-1.0), Value(1.3), Value(0), Value(0.5)}), none, ""},
             {Value::list({Value(1), Value(NAN)}), none, "CheckELEDR: nan is not a number"},
         }) {
        RetType r = w->checkIcChannelGain(tx, 1, c.gains, c.com);
        EXPECT_EQ(r.msgText(), c.msg == "" ? "" : c.msg) << py::repr(c.gains);
        EXPECT_EQ(r.code, c.msg.empty() ? RetCode::OK : RetCode::ERROR_BF_GAIN);
        // On success the gains come back as data with number types unchanged, integers still
        // printed as integers.
        if (c.msg.empty()) {
            EXPECT_EQ(py::repr(r.data), py::repr(c.gains));
        }
    }
    // The wrong container type is an error of the caller and throws, unlike a bad gain, which
    // comes back as a return code.
    EXPECT_THROW(w->checkIcChannelGain(tx, 0, Value::tuple({Value(1)})), Error);
    // Two polarisations: the asked polarisation's limits, also given as its value.
    auto tile = checker(true);
    // The lowest value sits exactly on the VERTICAL minimum of -8.0 and is accepted. The next list
    // goes 1 dB below it and fails for VERTICAL, yet passes for HORIZON, so the limits follow the
    // polarisation asked for.
    Value gains = nums({-8.0, -7.0, -6.0, -5.0});
    EXPECT_TRUE(tile->checkIcChannelGain(tx, 0, gains, none, pol(Polarization::VERTICAL)).isOk());
    gains = nums({-9.0, -7.0, -6.0, -5.0});
    EXPECT_EQ(tile->checkIcChannelGain(tx, 0, gains, none, pol(Polarization::VERTICAL)).msgText(),
              "CheckGainRange: -9.000000 < min gain(-8.0) in TX mode");
    EXPECT_TRUE(tile->checkIcChannelGain(tx, 0, gains, none, Value(1)).isOk());  // HORIZON
}

// ---- gain and phase through the box
// --------------------------------------------------------------

TEST_F(ChannelTest, OneChannelGainPhaseIsSentAndStored) {
    auto w = start();
    // Channel 2 is index 1 on the only IC. Asking for DUAL on a box with one polarisation is
    // accepted and writes the single store.
    RetType r = w->setChannelGainPhase(2, Value(3.5), Value(285.7), pol(Polarization::DUAL));
    ASSERT_TRUE(r.isOk()) << r.str();
    // The other three channels keep the 7.0 that start() left, the top of the range.
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("GAIN"), Value(0), Value(0)}),
              "[7.0, 3.5, 7.0, 7.0]");
    // The user store keeps the phase as given, 285.7. The log line below prints it cut to 285.
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("PHASE"), Value(0), Value(0)}),
              "[0, 285.7, 0, 0]");
    ASSERT_EQ(box_->commands().size(), 1u);
    // The command carries the whole chain, not just the changed channel, so the complete device
    // store of the chain is compared.
    EXPECT_EQ(sent(), wire(*w));
    EXPECT_TRUE(
        logged("Set Channel GainPhase into config['TX']['GAIN'/'PHASE'][0][0][1] = 3.50/285"));

    // Store only: nothing goes out, and the next live setting carries it.
    r = w->setChannelGainPhase(1, Value(4), Value(90), Value(), 1, false);
    // With the last argument false the call succeeds with neither message nor data. The command
    // count stays at 1 from the first setting.
    EXPECT_TRUE(r.isOk() && r.msg.isNone() && r.data.isNone());
    EXPECT_EQ(box_->commands().size(), 1u);
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("GAIN"), Value(0), Value(0)}),
              "[4, 3.5, 7.0, 7.0]");
}

// A refusal has to come before any write: each case must leave both stores and the list of
// commands untouched. Two boards on one chain give channels 1 to 8.
TEST_F(ChannelTest, RefusedGainPhaseChangesNoStoreAndSendsNothing) {
    auto w = start(2, {2});
    const Value ui = w->uiConfig, dev = w->devConfig;
    struct Case {
        int64_t channel, board;
        Value gain, phase;
        RetCode code;
        std::string msg;
    };
    // Replacing one channel by -1 beside three at 7.0 gives a spread of 8, over the limit of 7.0,
    // so a single channel is judged together with its IC. A given board narrows the channels to 1
    // to 4. Board 0 does not stand for all boards here. Unlike the index mapping, addresses
    // outside the device are refused and not folded.
    for (const Case& c : std::vector<Case>{
             {3, -1, Value(-1), Value(0), RetCode::ERROR_BF_GAIN,
              "CheckELEDR: Difference of ELE gains: [7.0, 7.0, -1, 7.0] are over the range: 7.0"},
             {1, -1, Value(8), Value(0), RetCode::ERROR_BF_GAIN,
              "CheckGainRange: 8.000000 > max gain(7.0) in TX mode"},
             {9, -1, Value(1), Value(0), RetCode::ERROR_INVALID_PARAMETER,
              "Invalid channel: 9, expected 1 to 8"},
             {5, 1, Value(1), Value(0), RetCode::ERROR_INVALID_PARAMETER,
              "Invalid channel: 5, expected 1 to 4"},
             {-1, -1, Value(1), Value(0), RetCode::ERROR_INVALID_PARAMETER,
              "Invalid channel: -1, expected 1 to 8"},
             {1, 3, Value(1), Value(0), RetCode::ERROR_INVALID_PARAMETER,
              "Invalid board: 3, expected -1 or 1 to 2"},
             {1, 0, Value(1), Value(0), RetCode::ERROR_INVALID_PARAMETER,
              "Invalid board: 0, expected -1 or 1 to 2"},
             {1, -1, Value(NAN), Value(0), RetCode::ERROR_BF_GAIN, "Invalid gain: nan"},
             {1, -1, Value(7), Value(-INFINITY), RetCode::ERROR_BF_PHASE, "Invalid phase: -inf"},
         }) {
        RetType r = w->setChannelGainPhase(c.channel, c.gain, c.phase, Value(), c.board);
        EXPECT_EQ(r.code, c.code) << c.msg;
        EXPECT_EQ(r.msgText(), c.msg);
        EXPECT_TRUE(logged(c.msg));
    }
    EXPECT_TRUE(box_->commands().empty());
    EXPECT_EQ(py::repr(w->uiConfig), py::repr(ui));
    EXPECT_EQ(py::repr(w->devConfig), py::repr(dev));
    // A text is refused by an exception even if it looks like a number.
    EXPECT_THROW(w->setChannelGainPhase(1, Value("3"), Value(0), Value()), Error);
}

// Stores are changed before the box has answered, so a refusal by the box has to undo the change
// in the user store and in the device store.
TEST_F(ChannelTest, RefusedDeviceCommandPutsBothStoresBack) {
    auto w = start();
    // This first setting succeeds and moves the stores away from their start values. Going back to
    // the defaults after the failure would therefore be noticed.
    ASSERT_TRUE(w->setChannelGainPhase(1, Value(5.0), Value(40), Value()).isOk());
    const Value ui = w->uiConfig, dev = w->devConfig;
    // The third argument limits the fault to one use, so the next matching command is answered
    // normally again.
    box_->setFault("MODULE_CTRL_", TcpReply::status(6), true);
    RetType r = w->setChannelGainPhase(3, Value(4.0), Value(100), Value());
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    // The message quotes the refused command, with TX as 1 and the zero-based chain 0 as the third
    // field.
    EXPECT_NE(r.msgText().find("SCPI cmd:MODULE_CTRL_ 1,1,0,"), std::string::npos);
    EXPECT_EQ(py::repr(w->uiConfig), py::repr(ui));
    EXPECT_EQ(py::repr(w->devConfig), py::repr(dev));
    r = w->setIcChannelGain(1, nums({1.0, 1.0, 1.0, 1.0}), Value(-3.0), Value());
    EXPECT_TRUE(r.isOk()) << r.str();  // the fault was used up
    box_->setFault("MODULE_CTRL_", TcpReply::refusal(), true);
    EXPECT_EQ(w->setIcChannelGain(1, nums({0, 0, 0, 0}), Value(), Value()).code,
              RetCode::ERROR_BF_BEAM);
    // These are the totals of the accepted call, 1.0 + (-3.0) = -2.0. The refused zeros have not
    // replaced them.
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("GAIN"), Value(0), Value(0)}),
              "[-2.0, -2.0, -2.0, -2.0]");
}

// Channel 0 addresses all channels: the lists are cut into groups of four, one group per IC in
// device order.
TEST_F(ChannelTest, AllChannelsInDeviceOrderWithoutEmptyingTheLists) {
    auto w = start(2, {2});
    // Two entries more than the eight channels. The extra 9s would be far out of range, so the
    // success shows that they are neither checked nor stored.
    Value gains = nums({1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 9, 9});
    Value phases = ints({0, 10, 20, 30, 40, 50, 60, 70, 80, 90});
    RetType r = w->setChannelGainPhase(0, gains, phases, Value(), 7);  // the board is not used
    ASSERT_TRUE(r.isOk()) << r.str();
    // The caller's list must keep its ten entries, since the caller may use it again.
    EXPECT_EQ(gains.items().size(), 10u);
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("GAIN")}),
              "[[[1.0, 1.5, 2.0, 2.5], [3.0, 3.5, 4.0, 4.5]]]");
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("PHASE")}),
              "[[[0, 10, 20, 30], [40, 50, 60, 70]]]");
    EXPECT_EQ(sent(), wire(*w));
    EXPECT_TRUE(
        logged("Set ALL Channel GainPhase into config['TX']['GAIN'/'PHASE'] = "
               "[[[1.0, 1.5, 2.0, 2.5], [3.0, 3.5, 4.0, 4.5]]]/[[[0, 10, 20, 30], [40, 50, "
               "60, 70]]]"));

    box_->clearCommands();
    const Value ui = w->uiConfig;
    // Board 2 tops out at 6.5 and board 1 at 7.0. The first group of ones is valid and the second
    // is refused, and the unchanged store below shows that the first was not written ahead of it.
    r = w->setChannelGainPhase(0, nums({1, 1, 1, 1, 7, 7, 7, 7}), ints({0, 0, 0, 0, 0, 0, 0, 0}),
                               Value());
    EXPECT_EQ(r.msgText(), "CheckGainRange: 7.000000 > max gain(6.5) in TX mode");
    EXPECT_TRUE(logged("Set All Channel GainPhase failed: [7.0, 7.0, 7.0, 7.0]"));
    // A list that is too long is accepted above, but one that is too short is refused before
    // anything is written.
    r = w->setChannelGainPhase(0, nums({1, 1, 1}), ints({0, 0, 0}), Value());
    EXPECT_EQ(r.code, RetCode::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r.msgText(), "The length of gain/phase list should be at least 8 not 3");
    EXPECT_THROW(w->setChannelGainPhase(0, Value::tuple({Value(1)}), ints({0}), Value()), Error);
    EXPECT_EQ(py::repr(w->uiConfig), py::repr(ui));
    EXPECT_TRUE(box_->commands().empty());
}

// STANDBY and SLEEP are valid modes but have no entry in the stores, so there is nowhere to write.
// Each operation has to say so with a return code.
TEST_F(ChannelTest, StoredModesWithoutAStoreAreNotSupported) {
    auto w = start(1, {1}, false);
    for (Value mode : {Value(CellRFMode::STANDBY), Value(ICMode::SLEEP)}) {
        ASSERT_TRUE(w->setRFMode(mode).isOk());
        // The texts use the name of the enum member, so it is read from the enum's own type
        // information. The two modes come from different enums.
        const std::string name(*mode.asEnum().type->memberName(mode.asEnum().value));
        for (RetType r : {w->setChannelGainPhase(1, Value(1), Value(0), Value()),
                          w->setIcChannelGain(1, ints({1, 1, 1, 1}), Value(), Value())}) {
            EXPECT_EQ(r.code, RetCode::ERROR_METHOD_NOT_SUPPORT);
            EXPECT_EQ(r.msgText(), name + " mode not support to assign gain/phase");
        }
        for (RetType r :
             {w->switchChannel(1, true), w->setChannelGainStep(1, 3), w->setComGainStep(3)}) {
            EXPECT_EQ(r.code, RetCode::ERROR_METHOD_NOT_SUPPORT);
            EXPECT_EQ(r.msgText(), name + " mode not support to assign channel config");
        }
    }
    // Both entries come from setRFMode. None of the refused operations added a command.
    EXPECT_EQ(box_->commands(), (std::vector<std::string>{"TDD 0", "TDD 3"}));
}

// On custom calibration the values go to the user store without a range check, and no command is
// sent: a gain of 30 is accepted although the calibrated range ends far lower. A gain that is not
// a number is still refused.
TEST_F(ChannelTest, CustomCalibrationStoresOnly) {
    auto w = start(1, {1}, false);
    RetType r = w->setChannelGainPhase(2, Value(30), Value(45), pol(Polarization::HORIZON));
    EXPECT_TRUE(r.isOk() && r.msg.isNone());
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("GAIN"), Value(0), Value(0)}), "[0, 30, 0, 0]");
    EXPECT_TRUE(box_->commands().empty());
    EXPECT_EQ(w->setChannelGainPhase(2, Value(NAN), Value(45), Value()).code,
              RetCode::ERROR_BF_GAIN);
}

// ---- IC gain
// ---------------------------------------------------------------------------------------

TEST_F(ChannelTest, IcGainOneBoardAndAllBoards) {
    auto w = start(2, {2});
    // The common gain is added to each element: [1.0, 1.0, 2.5, 0] - 3.0 = [-2.0, -2.0, -0.5,
    // -3.0]. The user store keeps these totals, not the two parts.
    RetType r = w->setIcChannelGain(2, nums({1.0, 1.0, 2.5, 0}), Value(-3.0), Value());
    ASSERT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("GAIN"), Value(0), Value(1)}),
              "[-2.0, -2.0, -0.5, -3.0]");
    EXPECT_EQ(sent(), wire(*w));
    EXPECT_TRUE(logged("Ori   channel gain: [1.0, 1.0, 2.5, 0.0] + -3.000000"));
    EXPECT_TRUE(
        logged("[NONE] Set IC Gain:[-2.0, -2.0, -0.5, -3.0] into config['TX']['GAIN'][0][1]"));

    box_->clearCommands();
    // For board 0 the gains are one row per board and the common gain is a list with one entry per
    // board. Integers plus a float common gain are stored as floats.
    Value rows = Value::list({ints({1, 2, 3, 4}), ints({0, 0, 0, 0})});
    r = w->setIcChannelGain(0, rows, nums({-2.0, -1.5}), Value());
    ASSERT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("GAIN")}),
              "[[[-1.0, 0.0, 1.0, 2.0], [-1.5, -1.5, -1.5, -1.5]]]");
    // Both ICs sit on one chain, so one command carries the two rows.
    EXPECT_EQ(box_->commands().size(), 1u);
    EXPECT_EQ(sent(), wire(*w));
    EXPECT_TRUE(logged("1:Ori   channel gain: [0, 0, 0, 0] + -1.500000"));
    EXPECT_TRUE(logged("Set All IC Gain: [[-1.0, 0.0, 1.0, 2.0], [-1.5, -1.5, -1.5, -1.5]]"));

    // Total gains, no common gain: ints stay ints.
    r = w->setIcChannelGain(0, Value::list({ints({1, 2, 3, 4}), ints({0, 1, 0, 1})}), Value(),
                            Value(), false);
    EXPECT_TRUE(r.isOk());
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("GAIN")}), "[[[1, 2, 3, 4], [0, 1, 0, 1]]]");
}

// Here board 0 means all boards and -1 is invalid, the opposite of setChannelGainPhase.
TEST_F(ChannelTest, IcGainRefusalsLeaveTheStore) {
    auto w = start(2, {2});
    const Value ui = w->uiConfig;
    struct Case {
        int64_t board;
        Value gains, com;
        RetCode code;
        std::string msg;
    };
    const Value four = ints({0, 0, 0, 0});
    // For all boards, the shapes have to match the device: two rows, four gains each, two common
    // gains. Range comes before grid again: 2.25 fails on the range, while -1.25 is inside it and
    // fails on the grid. The texts round to one decimal with ties to the even digit, hence 2.2 and
    // -1.2.
    for (const Case& c : std::vector<Case>{
             {0, Value::list({four, four}), Value(2.0), RetCode::ERROR_BF_GAIN,
              "Invalid common_gain type! Please pass list type for all boards."},
             {0, Value::list({four}), Value(), RetCode::ERROR_BF_GAIN,
              "The length of board list should be 2 not 1"},
             {0, Value::list({four, ints({0, 0, 0})}), Value(), RetCode::ERROR_BF_GAIN,
              "The length of channel gain list should be 4 not 3"},
             {0, Value::list({four, four}), nums({-1.0}), RetCode::ERROR_BF_GAIN,
              "The length of common gain list should be 2 not 1"},
             {0, Value::list({four, ints({0, 0, 0, 8})}), nums({-1.0, -1.0}),
              RetCode::ERROR_BF_GAIN, "CheckELEDR: 8.0 exceed the max limit: 7.0"},
             {2, ints({0, 0, 0}), Value(), RetCode::ERROR_BF_GAIN,
              "The length of channel gain list should be 4 not 3"},
             {1, four, Value(2.25), RetCode::ERROR_BF_GAIN,
              "Board_1: common_gain:2.2 not in range([-12.0, 0.0])!"},
             {2, four, Value(-1.25), RetCode::ERROR_BF_GAIN,
              "Board_2: common_gain:-1.2 must be multiples of 0.5 db!"},
             {3, four, Value(), RetCode::ERROR_INVALID_PARAMETER,
              "Invalid board: 3, expected 0 to 2"},
             {-1, four, Value(), RetCode::ERROR_INVALID_PARAMETER,
              "Invalid board: -1, expected 0 to 2"},
             {1, nums({0, 0, 0, NAN}), Value(-1.0), RetCode::ERROR_BF_GAIN,
              "CheckELEDR: nan is not a number"},
         }) {
        RetType r = w->setIcChannelGain(c.board, c.gains, c.com, Value());
        EXPECT_EQ(r.code, c.code) << c.msg;
        EXPECT_EQ(r.msgText(), c.msg);
    }
    // The log names the row that failed, as the caller passed it. The valid row before it was not
    // stored.
    EXPECT_TRUE(logged("Set All IC Gain failed: [0, 0, 0, 8]"));
    EXPECT_EQ(py::repr(w->uiConfig), py::repr(ui));
    EXPECT_TRUE(box_->commands().empty());
    EXPECT_THROW(w->setIcChannelGain(1, Value::tuple({Value(1)}), Value(), Value()), Error);
}

// ---- two polarisations
// ------------------------------------------------------------------------------

TEST_F(ChannelTest, TwoPolarisationsWriteTheSelectedParts) {
    auto w = start<TwoPolarBox>(1, {1}, false, 2);
    // start() began on custom calibration, where settings are stored but not sent. Clearing the
    // flag and supplying a two-polarisation table turns on the checks and the commands this test
    // needs.
    w->isCustomCalibration = false;
    w->caliMgt = std::make_shared<tables::CalibrationTableManager>(
        w->sn(), Value(28),
        [] {
            return Value::tuple({Value(1), Value(1), Value(4)});
        },
        true);
    ASSERT_TRUE(w->loadAAKitTable(true).isOk());            // the tile's kit
    // The fault mechanism serves here to script an ordinary answer: the query is told that the
    // mode is TX.
    box_->setFault("QUERY_TDD", TcpReply::text("TX\r\n"));  // the tile asks its mode
    RetType r = w->setChannelGainPhase(2, Value(-3.0), Value(90), pol(Polarization::VERTICAL));
    ASSERT_TRUE(r.isOk()) << r.str();
    // With two polarisations the store has one more level, the polarisation name between mode and
    // field. The HORIZON part must stay at zero.
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("VERTICAL"), Value("GAIN"), Value(0), Value(0)}),
              "[0, -3.0, 0, 0]");
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("HORIZON"), Value("GAIN"), Value(0), Value(0)}),
              "[0, 0, 0, 0]");
    // One query for the mode, then one command with the setting. The search from position 0 tests
    // for a prefix.
    ASSERT_EQ(box_->commands().size(), 2u);
    EXPECT_EQ(box_->commands()[0], "QUERY_TDD");
    EXPECT_EQ(box_->commands()[1].rfind("CH_MODULE_CTRL 1,", 0), 0u);

    // Both polarisations, all channels: the first half of the lists is HORIZON's.
    r = w->setChannelGainPhase(0, nums({-5, -5, -5, -5, -4, -4, -4, -4}),
                               ints({0, 0, 0, 0, 5, 5, 5, 5}), pol(Polarization::DUAL));
    // DUAL needs two lists of four in one: entries 1 to 4 go to HORIZON and 5 to 8 to VERTICAL,
    // which the gains of -5 and the phases of 5 below confirm.
    ASSERT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("HORIZON"), Value("GAIN")}),
              "[[[-5.0, -5.0, -5.0, -5.0]]]");
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("VERTICAL"), Value("PHASE")}),
              "[[[5, 5, 5, 5]]]");
    // Without a polarisation the request is ambiguous on this device, so it is refused rather than
    // answered for one of the two.
    EXPECT_EQ(w->getChannelSwitch(Value(RFMode::TX)).msgText(),
              "Dual polarity device must assign polarity");
    EXPECT_EQ(py::repr(w->getChannelSwitch(Value(RFMode::TX), Value(1)).data), "[[0, 0, 0, 0]]");

    // VERTICAL refuses the common gain: HORIZON, which passed, is not written either.
    const Value ui = w->uiConfig;
    r = w->setIcChannelGain(1, nums({0, 0, 0, 0}), Value(-9.0), pol(Polarization::DUAL));
    EXPECT_EQ(r.msgText(), "Board_1: common_gain:-9.0 not in range([-8.0, -0.5])!");
    EXPECT_EQ(py::repr(w->uiConfig), py::repr(ui));
    // -2.0 is valid for both polarisations. The second channel becomes 1 - 2.0 = -1.0.
    r = w->setIcChannelGain(1, nums({0, 1, 0, 0}), Value(-2.0), pol(Polarization::DUAL));
    ASSERT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("VERTICAL"), Value("GAIN"), Value(0), Value(0)}),
              "[-2.0, -1.0, -2.0, -2.0]");
    box_->setFault("CH_MODULE_CTRL", sim::TcpReply::status(3));
    const Value dev = w->devConfig;
    // The values pass the checks and the box refuses the command, so the device store has to be
    // put back in the two-polarisation layout as well.
    EXPECT_EQ(w->setIcChannelGain(1, nums({0, 0, 0, 0}), Value(-2.0), Value(3)).code,
              RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(py::repr(w->devConfig), py::repr(dev));
    // The raw writer has no polarisation to address.
    EXPECT_EQ(w->switchChannel(1, true).code, RetCode::ERROR_METHOD_NOT_SUPPORT);
    // An unknown polarisation throws here, whereas getChannelSwitch reports one with a return
    // code.
    EXPECT_THROW(w->setChannelGainPhase(1, Value(-3.0), Value(0), Value(7)), Error);
}

// ---- switches and raw steps
// --------------------------------------------------------------------------

TEST_F(ChannelTest, SwitchesReachTheBoxAndReadBack) {
    auto w = start(1, {1}, false);
    // The flag means "disable": true switches the channel off and is stored as 1. It lands in the
    // first four of the 13 values sent.
    ASSERT_TRUE(w->switchChannel(2, true).isOk());
    EXPECT_EQ(sent(), (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(py::repr(w->getChannelSwitch(Value(RFMode::TX)).data), "[[0, 1, 0, 0]]");
    // The mode may also be given as a plain integer, 0 being TX.
    EXPECT_EQ(py::repr(w->getChannelSwitch(Value(0)).data), "[[0, 1, 0, 0]]");
    EXPECT_EQ(at(w->uiConfig, {Value("TX"), Value("DISABLE")}), "[[[0, 1, 0, 0]]]");
    EXPECT_TRUE(logged("Set ui/device config['TX']['DISABLE'][0][0][1] = True"));
    ASSERT_TRUE(w->switchChannel(0, true, 9).isOk());  // all channels: the board is not used
    EXPECT_EQ(py::repr(w->getChannelSwitch(Value(RFMode::TX)).data), "[[1, 1, 1, 1]]");
    // Switching acts on the current RF mode, TX, and leaves the RX entries alone.
    EXPECT_EQ(py::repr(w->getChannelSwitch(Value(RFMode::RX)).data), "[[0, 0, 0, 0]]");
    EXPECT_TRUE(logged("Set all ui/device config['TX']['DISABLE'] = True"));
    ASSERT_TRUE(w->switchChannel(2, false).isOk());
    // The command repeats the state of all four channels, so the three that are still off remain
    // 1.
    EXPECT_EQ(sent(), (std::vector<int>{1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(box_->commands().size(), 3u);

    struct Case {
        Value mode, polar;
        int64_t chain;
        RetCode code;
        std::string msg;
    };
    // Chains count from 1. The texts separate an unknown mode or polarisation from a known one
    // that has no entry in the store, such as STANDBY, or HORIZON on a box with one polarisation.
    for (const Case& c : std::vector<Case>{
             {Value(RFMode::TX), Value(), 2, RetCode::ERROR_INVALID_PARAMETER,
              "Invalid chain: 2, expected 1 to 1"},
             {Value(RFMode::TX), Value(), 0, RetCode::ERROR_INVALID_PARAMETER,
              "Invalid chain: 0, expected 1 to 1"},
             {Value(5), Value(), 1, RetCode::ERROR_CMD, "Invalid RF mode: 5"},
             {Value(CellRFMode::STANDBY), Value(), 1, RetCode::ERROR_CMD,
              "No channel switch stored for STANDBY"},
             {Value(RFMode::TX), Value(1), 1, RetCode::ERROR_CMD,
              "No channel switch stored for TX/HORIZON"},
             {Value(RFMode::TX), Value(9), 1, RetCode::ERROR_CMD, "Invalid polarity: 9"},
         }) {
        RetType r = w->getChannelSwitch(c.mode, c.polar, c.chain);
        EXPECT_EQ(r.code, c.code) << c.msg;
        EXPECT_EQ(r.msgText(), c.msg);
    }
    // Refusals before writing anything.
    for (RetType r :
         {w->switchChannel(5, true), w->switchChannel(1, true, 2), w->switchChannel(-1, true)})
        EXPECT_EQ(r.code, RetCode::ERROR_INVALID_PARAMETER);
    // The count is still that of the three successful switches, so a channel past the end, a
    // missing board and a negative channel were all stopped before sending.
    EXPECT_EQ(box_->commands().size(), 3u);
}

TEST_F(ChannelTest, SwitchesAndStepsNeedAnRfMode) {
    auto w = start(1, {1}, false);
    // start() has set TX, so the mode is cleared by hand to get the state before the first
    // setRFMode().
    w->rfMode = Value();
    const Value ui = w->uiConfig, dev = w->devConfig;
    // The stores are keyed by RF mode, so without one there is no place to write. Each operation
    // must refuse before it touches a store or the box.
    for (RetType r :
         {w->switchChannel(1, true), w->setChannelPhaseStep(1, 3), w->setChannelGainStep(1, 3),
          w->setComGainStep(3), w->setChannelGainPhase(1, Value(0), Value(0), Value())}) {
        EXPECT_EQ(r.code, RetCode::ERROR_BF_RFMODE);
        EXPECT_EQ(r.msgText(), "Please call setRFMode() first");
    }
    EXPECT_EQ(py::repr(w->uiConfig), py::repr(ui));
    EXPECT_EQ(py::repr(w->devConfig), py::repr(dev));
    EXPECT_TRUE(box_->commands().empty());
}

// Raw steps skip the conversion from user units and go straight to the device store.
TEST_F(ChannelTest, RawStepsGoToTheDeviceStoreOfTheirBoard) {
    auto w = start(4, {4}, false);
    const Value ui = w->uiConfig;
    // Without a board, the channel counts over the whole device, and a common step goes to the
    // first board. With a board, channel 1 of board 2 is IC 1, index 0.
    ASSERT_TRUE(w->setChannelGainStep(3, 32).isOk());
    ASSERT_TRUE(w->setChannelPhaseStep(1, 32, 2).isOk());
    ASSERT_TRUE(w->setChannelPhaseStep(1, 7).isOk());
    ASSERT_TRUE(w->setComGainStep(14).isOk());
    ASSERT_TRUE(w->setComGainStep(9, 3).isOk());
    EXPECT_EQ(at(w->devConfig, {Value("TX"), Value("GAIN"), Value(0), Value(0)}), "[0, 0, 32, 0]");
    EXPECT_EQ(at(w->devConfig, {Value("TX"), Value("PHASE"), Value(0), Value(1)}), "[32, 0, 0, 0]");
    EXPECT_EQ(at(w->devConfig, {Value("TX"), Value("PHASE"), Value(0), Value(0)}), "[7, 0, 0, 0]");
    EXPECT_EQ(at(w->devConfig, {Value("TX"), Value("COM_STEP")}), "[[14, 0, 9, 0]]");
    // The user store keeps user units.
    EXPECT_EQ(py::repr(w->uiConfig), py::repr(ui));
    // Each of the five steps sends its own command. The last one therefore matches the complete
    // device store.
    EXPECT_EQ(box_->commands().size(), 5u);
    EXPECT_EQ(sent(), wire(*w));
    EXPECT_TRUE(logged("Set device config['TX']['COM_STEP'][0][2] = 9"));
    EXPECT_TRUE(logged("Set device config['TX']['PHASE'][0][1][0] = 32"));

    // The box refuses: the store keeps what the box holds.
    const Value dev = w->devConfig;
    box_->setFault("MODULE_CTRL_", TcpReply::status(2), true);
    // Channel 16 is the last channel of the fourth board, so the address is valid and the command
    // does go out before the box refuses it.
    RetType r = w->setChannelGainStep(16, 31);
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(py::repr(w->devConfig), py::repr(dev));
    // Boards 5 and 0 and channels 17 and 0 are outside the device. Channel 5 would be valid
    // counted over the device but not within board 4.
    for (RetType bad :
         {w->setComGainStep(1, 5), w->setComGainStep(1, 0), w->setChannelGainStep(17, 1),
          w->setChannelPhaseStep(0, 1), w->setChannelPhaseStep(5, 1, 4)})
        EXPECT_EQ(bad.code, RetCode::ERROR_INVALID_PARAMETER) << bad.msgText();
    // Five accepted commands plus the one the box refused. The calls with bad addresses added
    // none.
    EXPECT_EQ(box_->commands().size(), 6u);
}

TEST_F(ChannelTest, SeveralChainsSendTheChainsTheyTouch) {
    auto w = start(4, {2, 2}, false);
    // Board 4 is the second IC of the second chain when the layout is {2, 2}. Just that chain gets
    // a command, recognisable by the zero-based 1 in its third field.
    ASSERT_TRUE(w->setChannelPhaseStep(1, 5, 4).isOk());
    ASSERT_EQ(box_->commands().size(), 1u);
    EXPECT_EQ(box_->commands()[0].rfind("MODULE_CTRL_ 2,1,1,", 0), 0u);
    EXPECT_EQ(at(w->devConfig, {Value("TX"), Value("PHASE"), Value(1), Value(1)}), "[5, 0, 0, 0]");
    // The chain argument counts from 1 here, and the answer has one row for each of its two ICs.
    EXPECT_EQ(py::repr(w->getChannelSwitch(Value(RFMode::TX), Value(), 2).data),
              "[[0, 0, 0, 0], [0, 0, 0, 0]]");
    // Every channel off: every chain hears it.
    ASSERT_TRUE(w->switchChannel(0, true).isOk());
    // One command from the phase step and one per chain from switching everything.
    ASSERT_EQ(box_->commands().size(), 3u);
    EXPECT_EQ(box_->moduleCtrl(1, 0)[0], 1);
    // Index 13 is the first switch of the second IC, after the 13 values of the first.
    EXPECT_EQ(box_->moduleCtrl(1, 1)[13], 1);
    // The second chain refuses: both stores stay as before the call.
    const Value dev = w->devConfig, ui = w->uiConfig;
    // The prefix matches the second chain alone, so the first chain has already accepted its
    // command when the call fails. The stores must still go back as a whole, including the part
    // for the first chain.
    box_->setFault("MODULE_CTRL_ 2,1,1", TcpReply::status(3), true);
    EXPECT_EQ(w->switchChannel(0, false).code, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(py::repr(w->devConfig), py::repr(dev));
    EXPECT_EQ(py::repr(w->uiConfig), py::repr(ui));
}

TEST_F(ChannelTest, BoardsMissingFromTheChainsAreOutsideTheDevice) {
    auto w = start(1, {1}, false);
    // The board count and the chain map now disagree. Board 2 passes a test against the count, but
    // has no IC behind it.
    w->numBoard = 2;  // a second board that no chain holds
    const Value four = Value::list({Value(0), Value(0), Value(0), Value(0)});
    // Channel 5 is the first channel of board 2. Each call has to notice that the board has no
    // place on a chain; folding the address as the index mapping does would write to board 1
    // instead.
    for (RetType r : {w->setChannelGainStep(5, 1), w->setComGainStep(1, 2),
                      w->setIcChannelGain(0, Value::list({four, four}), Value(), Value()),
                      w->setChannelGainPhase(2, Value(0), Value(0), Value(), 2)})
        EXPECT_EQ(r.code, RetCode::ERROR_INVALID_PARAMETER) << r.msgText();
    EXPECT_TRUE(box_->commands().empty());
}

// ---- by name: argument handling
// ---------------------------------------------------------------------

TEST_F(ChannelTest, OperationsByNameTakeNumbersAndTruthValues) {
    auto w = start(1, {1}, false);
    // Numbers are cut toward zero when called by name: 10.7 becomes 10, and in the next call
    // channel 2.9 becomes 2, step -1.5 becomes -1 and board 1.2 becomes 1.
    RetType r = w->invokeRet("setChannelGainStep", {Value(3), Value(10.7)});
    ASSERT_TRUE(r.isOk()) << r.str();
    r = w->invokeRet("setChannelPhaseStep", {Value(2.9), Value(-1.5)}, {{"board", Value(1.2)}});
    ASSERT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(at(w->devConfig, {Value("TX"), Value("GAIN"), Value(0), Value(0)}), "[0, 0, 10, 0]");
    EXPECT_EQ(at(w->devConfig, {Value("TX"), Value("PHASE"), Value(0), Value(0)}), "[0, -1, 0, 0]");
    // Truth follows the Python rule: a non-empty text counts as true, and so does a list with one
    // element, even though that element is 0.
    for (Value on : {Value(1), Value("x"), Value::list({Value(0)})}) {
        ASSERT_TRUE(w->invokeRet("switchChannel", {Value(1), on}).isOk());
        EXPECT_EQ(py::repr(w->getChannelSwitch(Value(RFMode::TX)).data), "[[1, 0, 0, 0]]");
        ASSERT_TRUE(w->invokeRet("switchChannel", {Value(1), Value("")}).isOk());
    }
    EXPECT_EQ(py::repr(w->invokeRet("getChannelSwitch", {Value(RFMode::TX)}).data),
              "[[0, 0, 0, 0]]");
    // Texts are not parsed as numbers, and lists and None are not converted. These throw, as does
    // NaN, which has no integer value.
    for (Value bad : {Value("1"), Value(List()), Value()})
        EXPECT_THROW(w->invokeRet("setChannelGainStep", {bad, Value(1)}), Error);
    EXPECT_THROW(w->invokeRet("setChannelGainStep", {Value(NAN), Value(1)}), Error);
    // A step past 64 bits is refused as out of range.
    r = w->invokeRet("setComGainStep", {Value(1e300)});
    EXPECT_EQ(r.code, RetCode::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r.msgText(), "gain_step out of range: 1e+300");
    // An address past 64 bits is outside the device, not an error of the host.
    EXPECT_EQ(w->invokeRet("switchChannel", {Value(1e300), Value(true)}).code,
              RetCode::ERROR_INVALID_PARAMETER);
    // Raw writes hold integers only: a text never reaches the chain command.
    EXPECT_THROW(w->invokeRet("_setDevConfig", {Value(-1), Value(0), Value(ChField::COM_STEP),
                                                Value("1\r\nREBOOT")}),
                 Error);
    // The mapping is reachable by name too and returns its triple as a tuple Value, matching the
    // first case of the mapping test.
    EXPECT_EQ(py::repr(std::get<Value>(w->invoke("_convertChainICCh", {Value(3), Value(-1)}))),
              "(0, 0, 2)");
    // Called by name on custom calibration, operations that depend on the calibrated limits are
    // refused as not supported.
    w->isCustomCalibration = true;
    EXPECT_EQ(w->invokeRet("setIcChannelGain", {Value(1), ints({0, 0, 0, 0})}).code,
              RetCode::ERROR_METHOD_NOT_SUPPORT);
    EXPECT_EQ(w->invokeRet("_checkDR", {Value(RFMode::TX), Value(1)}).code,
              RetCode::ERROR_METHOD_NOT_SUPPORT);
}

}  // namespace
}  // namespace qrn
