// The fast-beam sequencer mixin on a small driver of its own, against a simulated device
// over loopback: the storage bracket's paths, the fast parallel mode and the lazy manager.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/tcp_conn.h"
#include "core/errors.h"
#include "devices/base/operation.h"
#include "devices/fastbeam/sequencer.h"
#include "seq_driver.h"
#include "sim/transports/tcp_device.h"

namespace qrn {
namespace {

using namespace devices::fastbeam;
using fbstest::SeqDriver;
using sim::TcpDevice;
using sim::TcpReply;
using Cmds = std::vector<std::string>;

// Checks the fast-beam sequencer through the commands a simulated box receives and the delays the
// connection asks for. Storage work runs inside a bracket: open, erase, the work, close, apply,
// with the last two sent even after a failure. Other tests cover the parallel-mode flag, the
// manager made on first use, and the saving and restoring of both. Each test gets a fresh box and
// driver from the fixture, and these constants are the command lines as the box records them.
const std::string kOn = "BEAM_PATTERN_STORE_EN 1\r\n";
const std::string kErase = "BEAM_PATTERN_ERASE\r\n";
// The record keeps the line ending, whereas setReply() takes the command without it. The two forms
// must not be mixed, or a comparison or a prepared reply will not match.
const std::string kOff = "BEAM_PATTERN_STORE_EN 0\r\n";
const std::string kApply = "BEAM_PATTERN_APPLY_BFIC\r\n";
const std::string kReboot = "REBOOT\r\n";

using SequencerTest = fbstest::SeqFixture;

TEST_F(SequencerTest, EraseSendsTheFourBracketCommandsAndWaitsForEraseAndApply) {
    // An empty first reply makes the connection wait the command's user delay before it
    // reads again: erase and apply wait 2 s, the others the connection's default.
    for (const char* cmd :
         {"BEAM_PATTERN_STORE_EN 1", "BEAM_PATTERN_ERASE", "BEAM_PATTERN_APPLY_BFIC"})
        box_.setReply(cmd, TcpReply::text("OK").withEmptyFirst(1));
    RetType r = call("eraseFastBeamConfig");
    EXPECT_EQ(r.code, RetCode::OK);
    // The box answers "OK" to each command, but those texts are not passed on: a successful erase
    // has neither message nor data.
    EXPECT_TRUE(r.msg.isNone());
    EXPECT_TRUE(r.data.isNone());
    EXPECT_EQ(box_.commands(), (Cmds{kOn, kErase, kOff, kApply}));
    // Three sleeps for the three commands given an empty first reply, in sending order: open,
    // erase, apply. Close answers at once and so adds no entry.
    EXPECT_EQ(sleeps_, (std::vector<double>{comm::TcpConn::kDefaultUserDelay, 2.0, 2.0}));
}

// One path through the bracket. The name becomes part of the generated test's name, so it has to
// be unique and limited to letters, digits and underscores.
struct BracketCase {
    const char* name;
    const char* refused;  // the command the box refuses
    Cmds sent;
    RetCode code;  // of the mixin's sync (reboot as its work)
};

// Joins the device fixture with the parameter interface, so each case starts with its own box and
// no refusal left over from another.
class BracketPaths : public SequencerTest, public ::testing::WithParamInterface<BracketCase> {};

// The refusal stays in force for the whole sync. The list of sent commands shows which steps were
// skipped, and the code shows which failure was reported.
TEST_P(BracketPaths, CloseAndApplyRunOnEveryPathAndTheFirstFailureIsReturned) {
    const BracketCase& c = GetParam();
    if (*c.refused) box_.setReply(c.refused, TcpReply::refusal());
    RetType r = call("syncFastBeamConfig");
    EXPECT_EQ(box_.commands(), c.sent);
    EXPECT_EQ(r.code, c.code) << r.str();
}

// A refused open skips erase and work, leaving three commands; a refused erase skips the reboot
// alone, leaving four. Close and apply end the list in each case.
INSTANTIATE_TEST_SUITE_P(
    Sync, BracketPaths,
    ::testing::Values(
        BracketCase{"healthy", "", {kOn, kErase, kReboot, kOff, kApply}, RetCode::OK},
        BracketCase{
            "open_fails", "BEAM_PATTERN_STORE_EN 1", {kOn, kOff, kApply}, RetCode::ERROR_SEND_CMD},
        BracketCase{"erase_fails",
                    "BEAM_PATTERN_ERASE",
                    {kOn, kErase, kOff, kApply},
                    RetCode::ERROR_SEND_CMD},
        BracketCase{
            "work_fails", "REBOOT", {kOn, kErase, kReboot, kOff, kApply}, RetCode::ERROR_SEND_CMD},
        // Close and apply are not looked at: the work's result stands.
        BracketCase{"close_fails",
                    "BEAM_PATTERN_STORE_EN 0",
                    {kOn, kErase, kReboot, kOff, kApply},
                    RetCode::OK},
        BracketCase{"apply_fails",
                    "BEAM_PATTERN_APPLY_BFIC",
                    {kOn, kErase, kReboot, kOff, kApply},
                    RetCode::OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequencerTest, AWorkThatThrowsStillClosesAndAppliesAndTheErrorGoesOn) {
    // The work sends one command and then throws. The bracket has to close and apply before the
    // error reaches the caller, or the device would be left with its pattern store open.
    EXPECT_THROW(storageBracket(*dev_,
                                [&] {
                                    // Sent before the throw, so its place in the record proves
                                    // that the work had begun and that close and apply came after
                                    // it.
                                    dev_->callEntry("_setBeamPatternStoreFBS", {Value("0,0,1")});
                                    raise(Error::Kind::TypeError, "cannot encode");
                                }),
                 Error);
    EXPECT_EQ(box_.commands(),
              (Cmds{kOn, kErase, "BEAM_PATTERN_STORE_FBS_BEAM 0,0,1\r\n", kOff, kApply}));
}

TEST_F(SequencerTest, SetFastParallelModeSendsStateAndModeAndKeepsTheFlagOnlyOnSuccess) {
    struct Case {
        devices::Args args;
        devices::Kwargs kwargs;
        std::string sent;
    };
    // Without a mode the second number sent is 0, the same as for FULL_GAIN_PHASE given by name.
    // Both arguments also work as keywords, and a plain 0 is accepted as a mode.
    const std::vector<Case> cases = {
        {{Value(true)}, {}, "ExtCtrl_EN 1,0\r\n"},
        {{Value(5)}, {}, "ExtCtrl_EN 1,0\r\n"},  // taken by its truth value
        {{Value(false)}, {{"fbs_mode", Value(FBSMode::FULL_GAIN_PHASE)}}, "ExtCtrl_EN 0,0\r\n"},
        {{}, {{"toEnable", Value(1)}, {"fbs_mode", Value(0)}}, "ExtCtrl_EN 1,0\r\n"},
    };
    for (const Case& c : cases) {
        // The box keeps adding to its record, so it is emptied to compare each case with its one
        // command.
        box_.clearCommands();
        RetType r = call("setFastParallelMode", c.args, c.kwargs);
        EXPECT_EQ(r.code, RetCode::OK);
        EXPECT_TRUE(r.data.isNone());  // the device's reply text is dropped
        EXPECT_EQ(box_.commands(), Cmds{c.sent});
        // "ExtCtrl_EN " is 11 characters long, so index 11 is the state digit: '1' in "ExtCtrl_EN
        // 1,0". The flag in the driver must agree with what was sent.
        EXPECT_EQ(dev_->externalControlEnabled(), c.sent[11] == '1');
    }
    // The last case left the flag on. Switching off is refused here, so the flag must stay on: it
    // follows what the device accepted, not what was asked.
    box_.setReply("ExtCtrl_EN 0,0", TcpReply::refusal());
    EXPECT_EQ(call("setFastParallelMode", {Value(false)}).code, RetCode::ERROR_SEND_CMD);
    EXPECT_TRUE(dev_->externalControlEnabled());
    // 7 is no known mode and "0" is a string rather than a number. Both are errors of the caller
    // and throw, unlike the refusal by the box, which comes back as a result.
    EXPECT_THROW(call("setFastParallelMode", {Value(true), Value(7)}), Error);
    EXPECT_THROW(call("setFastParallelMode", {Value(true), Value("0")}), Error);
}

TEST_F(SequencerTest, GetFastParallelModeReadsTheBoxAndRefreshesTheFlag) {
    // The reply is read as an integer and anything but zero counts as on, so 2 and -1 do too.
    // Spaces around the number are ignored.
    const std::vector<std::pair<const char*, bool>> replies = {
        {"0", false}, {"1", true}, {"2", true}, {"-1", true}, {" 0 ", false}};
    for (const auto& [reply, on] : replies) {
        box_.setReply("ExtCtrl_EN?", TcpReply::text(reply));
        RetType r = call("getFastParallelMode");
        ASSERT_EQ(r.code, RetCode::OK) << reply;
        EXPECT_EQ(r.data, Value(on)) << reply;
        // A box already under external control is guarded from here on.
        EXPECT_EQ(dev_->externalControlEnabled(), on) << reply;
    }
    // The last reply in the loop switched the flag off, and a refused query leaves it that way.
    box_.setReply("ExtCtrl_EN?", TcpReply::refusal());
    EXPECT_EQ(call("getFastParallelMode").code, RetCode::ERROR_SEND_CMD);
    EXPECT_FALSE(dev_->externalControlEnabled());
    box_.setReply("ExtCtrl_EN?", TcpReply::text("on"));
    // Caught by hand because EXPECT_THROW checks the type alone, and here the kind and the exact
    // Python text matter as well.
    try {
        call("getFastParallelMode");
        FAIL() << "a reply that is no integer raises";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::ValueError);
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'on'");
    }
}

TEST_F(SequencerTest, TheManagerIsMadeOnFirstUseOnlyAndBelongsToItsDevice) {
    box_.setReply("ExtCtrl_EN?", TcpReply::text("0"));
    call("getFastParallelMode");
    call("setFastParallelMode", {Value(true)});
    call("eraseFastBeamConfig");
    // Reading and setting the parallel mode and erasing all work without the beam tables, so none
    // of them may create the manager.
    EXPECT_EQ(dev_->made, 0);
    // This accessor just looks and gives null while there is no manager; beamPatternMgr() below
    // creates one and then keeps returning it.
    EXPECT_EQ(dev_->madeBeamPatternMgr(), nullptr);
    auto first = dev_->beamPatternMgr();
    EXPECT_EQ(dev_->beamPatternMgr(), first);
    EXPECT_EQ(dev_->made, 1);
    // A second driver on the same box. It has its own manager, and its flag is off although the
    // first driver switched external control on, since the flag is kept per driver.
    auto other = make();
    EXPECT_NE(other->beamPatternMgr(), first);
    EXPECT_FALSE(other->externalControlEnabled());
    EXPECT_TRUE(dev_->externalControlEnabled());
}

TEST_F(SequencerTest, TheCommandEntriesKeepTheirOrderTextsAndReplyType) {
    Cmds names, texts;
    // Names and texts are collected in iteration order and compared as lists, so a moved entry
    // fails the test just as a changed one does.
    for (const auto& [name, e] : fbsCmdDict()) {
        names.push_back(name);
        texts.push_back(e.command.asStr());
        EXPECT_EQ(e.rsp, RspType::RSP_STRING);
    }
    EXPECT_EQ(names, (Cmds{"_getExtCtrl", "_setExtCtrl", "_setBeamPatternEnable",
                           "_getBeamPatternEnable", "_eraseBeamPattern", "_setBeamPatternStoreTDBS",
                           "_setBeamPatternStoreFBS", "_applyBeamPatternToBFIC"}));
    EXPECT_EQ(texts,
              (Cmds{"ExtCtrl_EN?", "ExtCtrl_EN", "BEAM_PATTERN_STORE_EN", "BEAM_PATTERN_STORE_EN?",
                    "BEAM_PATTERN_ERASE", "BEAM_PATTERN_STORE_TDBS_BEAM",
                    "BEAM_PATTERN_STORE_FBS_BEAM", "BEAM_PATTERN_APPLY_BFIC"}));
}

TEST_F(SequencerTest, TheStateCarriesTheFlagAndTheEditedEntries) {
    // Saving the state must not create a manager: before first use its place in the state holds
    // None.
    EXPECT_EQ(dev_->sequencerState().asDict().find(Value("beam_pattern_mgr"))->isNone(), true);
    auto mgr = dev_->beamPatternMgr();
    // One entry in each kind of table is edited, with values unlike the initial ones, so a restore
    // that skipped either table would be noticed.
    ASSERT_TRUE(mgr->setTDBSBeamPattern(Value(RFMode::RX), Value(63),
                                        {{"enable", Value(true)}, {"com_gain_db", Value(2.5)}})
                    .isOk());
    ASSERT_TRUE(
        mgr->setFBSBeamPattern(Value(9), {{"freq", Value(27000000)},
                                          {"az_el_deg", Value(ObjectPtr(std::make_shared<AzElAngle>(
                                                            Value(-60), Value(30.0))))}})
            .isOk());
    // Sets the driver's flag directly, without a command to the box, which is enough for the state
    // to carry it.
    dev_->setExternalControlEnabled(true);
    Value state = dev_->sequencerState();

    auto copy = make();
    // The copy has made no manager of its own yet; restoring gives it one that holds the edited
    // entries.
    copy->restoreSequencerState(state);
    EXPECT_TRUE(copy->externalControlEnabled());
    auto gain = copy->beamPatternMgr()->tdbsEntry(RFMode::RX, 63);
    EXPECT_EQ(gain->enable(), Value(true));
    EXPECT_EQ(gain->comGainDb(), Value(2.5));
    auto beam = copy->beamPatternMgr()->fbsEntry(9);
    EXPECT_EQ(beam->mode(), BeamMode::AZ_EL);
    EXPECT_EQ(beam->azEl()->azimuth(), Value(-60));
    EXPECT_EQ(beam->freq(), Value(27000000.0));

    // A bad state changes nothing.
    Dict bad = state.asDict();
    // The flag must be a real bool, so the integer 1 is refused although it would count as true.
    // The manager part of this state is still valid, so the null manager below shows that nothing
    // was restored before the check.
    bad.set(Value("external_control_enabled"), Value(1));
    auto fresh = make();
    EXPECT_THROW(fresh->restoreSequencerState(Value(bad)), Error);
    EXPECT_FALSE(fresh->externalControlEnabled());
    EXPECT_EQ(fresh->madeBeamPatternMgr(), nullptr);
}

}  // namespace
}  // namespace qrn
