// The converter box driver against the simulated box over loopback: construction on the
// wire, the state texts, the PLO wait, the refused state requests and the driver state.
#include <gtest/gtest.h>

#include <memory>

#include "comm/tcp_conn.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/updown/mixcube.h"
#include "fixtures/host_stop.h"
#include "sim/devices/updown/converter_box.h"
#include "tables/delta_freq.h"

namespace qrn {
namespace {

using devices::DevType;
using devices::Mixcube;
using sim::ConverterBox;
using sim::TcpReply;

using Cmds = std::vector<std::string>;
// One of the two box types that keep a delta table, so tests that use the default can rely on
// deltaMgt.
const int64_t kBoxType = static_cast<int64_t>(DevType::DEV_UD_52K);

class MixcubeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        prev_ = setLogSink(sink_);
        box_ = std::make_unique<ConverterBox>();
        box_->start();
        // Set on the shared defaults before a box is made, because construction already sleeps.
        // Sleeps are recorded instead of spent, so tests can check their number and length.
        Mixcube::defaultWaitHooks().sleep = [this](double s) { sleeps_.push_back(s); };
    }
    void TearDown() override {
        // The hook captures this fixture and the defaults outlive it; left in place, a box made by
        // a later test would call into a destroyed object.
        Mixcube::defaultWaitHooks() = {};
        setLogSink(prev_);
        box_->stop();
    }
    std::shared_ptr<Mixcube> make(int64_t devtype = kBoxType) {
        auto conn = std::make_shared<comm::TcpConn>(box_->address());
        conn->setConnTimeout(0.5);
        conn->setSleepHook([](double) {});
        // The link is opened before the driver exists, so the reopening inside construct() counts
        // as a second connection at the box.
        EXPECT_TRUE(conn->initConnection());
        auto d = std::make_shared<Mixcube>("MXC-0001", box_->address(), devtype, conn);
        // The exchanges run here, not in the constructor. A failed firmware query throws out of
        // make(), and no box is returned.
        d->construct();
        return d;
    }
    // A constructed box with its logs and counts cleared.
    std::shared_ptr<Mixcube> ready() {
        auto d = make();
        box_->clearCommands();
        sleeps_.clear();
        sink_->lines.clear();
        return d;
    }
    RetType call(Mixcube& d, const std::string& name, devices::Args args = {}) {
        return d.invokeRet(name, args);
    }

    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> prev_;
    std::unique_ptr<ConverterBox> box_;
    std::vector<double> sleeps_;
};

TEST_F(MixcubeTest, ConstructionReopensTheLinkBeforeTheFirstCommand) {
    auto d = make();
    // One connection comes from make() and one from the reopening. The single sleep of 0.005 s
    // shows that the lock wait did not run during construction.
    EXPECT_EQ(box_->device().connectionsAccepted(), 2u);
    EXPECT_EQ(sleeps_, std::vector<double>{0.005});
    EXPECT_EQ(box_->commands(), (Cmds{"QUERYFWV?", "QUERYHWV?", "UDGETSTATE"}));
    // Here the text is as it came over the wire, with its line ending; box_->commands() lists it
    // without.
    EXPECT_EQ(box_->device().commands().front(), "QUERYFWV?\n");
    EXPECT_EQ(d->fwVer(), Ver("3.0.2.2"));
    EXPECT_EQ(d->cmdEnding(), "\n");
    auto& table = d->cmdList();
    EXPECT_FALSE(table.count("_qLoaderVer") || table.count("_setDFUMode"));
    EXPECT_EQ(table.at("_setLOFreq").command.asStr(), "FREQ");
    EXPECT_EQ(table.at("_reboot").command.asStr(), "REBOOT");  // the base's, kept
    // The reply's first nine digits, 111000100, map to these names in order: the seventh digit is
    // 1, hence LED_100M is 1.
    EXPECT_EQ(py::repr(d->lastState()),
              "{'PLO_LOCK': 1, 'CH1': 1, 'CH2': 1, 'OUT_10M': 0, 'OUT_100M': 0, "
              "'SOURCE_100M': 0, 'LED_100M': 1, 'PWR_5V': 0, 'PWR_9V': 0}");
    ASSERT_TRUE(d->deltaMgt);  // a 52K box keeps a delta table, even without its file
    EXPECT_EQ(d->deltaMgt->sn(), "MXC-0001");
}

TEST_F(MixcubeTest, OnlyTheTwoBoxTypesGetADeltaTable) {
    EXPECT_TRUE(make(static_cast<int64_t>(DevType::DEV_UD_52L))->deltaMgt);
    // Another type still constructs (over the converter's set-up) but has no table.
    auto other = make(static_cast<int64_t>(DevType::DEV_WAVIX_ONE_28A));
    EXPECT_FALSE(other->deltaMgt);
}

TEST_F(MixcubeTest, FailedFirmwareQueryEndsConstructionBeforeAnythingElse) {
    box_->setFault("QUERYFWV?", TcpReply::refusal());
    try {
        make();
        FAIL() << "constructed";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Firmware version query failed"), std::string::npos);
    }
    // The hardware and state queries must not follow a failed firmware query.
    EXPECT_EQ(box_->commands(), Cmds{"QUERYFWV?"});
    EXPECT_TRUE(sink_->contains("Firmware version query failed"));
}

TEST_F(MixcubeTest, RefusedReopenIsLoggedAndConstructionFailsOnTheFirmware) {
    auto conn = std::make_shared<comm::TcpConn>(box_->address());
    conn->setConnTimeout(0.3);
    conn->setSleepHook([](double) {});
    ASSERT_TRUE(conn->initConnection());
    // Closed to new connections only after the first one is up, so the refusal meets the reopening
    // inside construct(). That is why this test does not use make().
    box_->device().setAccepting(false);
    Mixcube d("MXC-0001", box_->address(), kBoxType, conn);
    EXPECT_THROW(d.construct(), Error);
    // A refused reopening is logged and not thrown; construction goes on to the firmware query,
    // which fails because there is no link, and no command arrives.
    EXPECT_TRUE(sink_->contains("Reopening the connection to " + box_->address() + " failed"));
    EXPECT_TRUE(box_->commands().empty());
}

// In web mode the start-up notice goes to the host without the line ending. The host
// giving up on it, with a failure or a request to stop, must not cost the box its ending:
// the next command still reaches the box whole.
TEST_F(MixcubeTest, WebNoticeTheHostGivesUpOnKeepsTheLineEnding) {
    for (testing::Raise how : {testing::Raise::Failure, testing::Raise::Stop}) {
        SCOPED_TRACE(testing::raiseName(how));
        auto conn = std::make_shared<comm::TcpConn>(box_->address());
        conn->setConnTimeout(0.5);
        conn->setSleepHook([](double) {});
        ASSERT_TRUE(conn->initConnection());
        auto link = std::make_shared<testing::HostLink>(conn, true);
        // Makes the host raise at the notice, once as an ordinary failure, which construct()
        // swallows, and once as a stop, which must pass through to the caller.
        link->script("connect:", {how});
        auto d = std::make_shared<Mixcube>("MXC-0001", box_->address(), kBoxType, link);
        const std::string ending = d->cmdEnding();
        if (how == testing::Raise::Stop) {
            EXPECT_THROW(d->construct(), testing::HostStop);
            EXPECT_EQ(d->cmdEnding(), ending);  // as the notice found it
        } else {
            d->construct();  // the notice's failure is no reason to stop
        }
        // Proves that the scripted raise was really used; otherwise the test could pass without
        // the notice being sent.
        EXPECT_TRUE(link->spent());
        box_->clearCommands();
        // The box splits commands by their ending, so a complete UDGETSTATE shows that the driver
        // still adds it.
        EXPECT_TRUE(d->callEntry("_getState").isOk());
        EXPECT_EQ(box_->commands(), Cmds{"UDGETSTATE"});
    }
}

struct StateCase {
    const char* reply;
    RetCode code;
    const char* msg;
};

TEST_F(MixcubeTest, StateTexts) {
    // A state is nine item digits and then a code of one to three characters, so 10 to 12
    // characters are accepted: 11100010010 is 111000100 with code 10. Spaces round the code are
    // ignored. Nine characters leave no code and thirteen are too many; both are refused for their
    // length before a digit is read.
    const StateCase cases[] = {
        {"1110001000", RetCode::OK, nullptr},
        {"11100010000", RetCode::OK, nullptr},
        {"111000100000", RetCode::OK, nullptr},
        {"111000100 0 ", RetCode::OK, nullptr},
        {"111000100", RetCode::ERROR_UD_STATE, "Invalid state: 111000100"},
        {"1110001000000", RetCode::ERROR_UD_STATE, "Invalid state: 1110001000000"},
        {"11100010010", RetCode::ERROR_UD_STATE, "Unknown UD state:111000100(10)"},
        {"1110001007", RetCode::ERROR_UD_STATE, "UD state checking exception"},  // no code 7
        {"111000100999", RetCode::ERROR_UD_STATE, "UD state checking exception"},
        {"11x0001000", RetCode::ERROR_UD_STATE, "UD state checking exception"},
        {"111000100ab", RetCode::ERROR_UD_STATE, "UD state checking exception"},
    };
    auto d = ready();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        box_->setStateReply(std::string(c.reply));
        RetType r = call(*d, "getUDState");
        EXPECT_EQ(r.code, c.code);
        if (c.msg)
            EXPECT_EQ(r.msg.asStr(), c.msg);
        else
            EXPECT_EQ(r.data.asDict().size(), 9u);
    }
    // Items before a bad character are kept; a text of the wrong length stores nothing.
    box_->setStateReply(std::string("0111000000"));
    call(*d, "getUDState");
    box_->setStateReply(std::string("10x0001000"));
    call(*d, "getUDState");
    box_->setStateReply(std::string("000000000"));
    call(*d, "getUDState");
    // The first text sets CH2 and OUT_10M to 1. The second stores PLO_LOCK 1 and CH1 0, then stops
    // at x, so CH2 and OUT_10M keep their 1 and LED_100M its 0. The third has nine characters and
    // changes nothing.
    EXPECT_EQ(py::repr(d->lastState()),
              "{'PLO_LOCK': 1, 'CH1': 0, 'CH2': 1, 'OUT_10M': 1, 'OUT_100M': 0, "
              "'SOURCE_100M': 0, 'LED_100M': 0, 'PWR_5V': 0, 'PWR_9V': 0}");
}

TEST_F(MixcubeTest, PloWaitIsBoundedAndItsLastReplyCounts) {
    auto d = ready();
    box_->setPloSchedule(-1);
    RetType r = call(*d, "getUDState", {Value(UDState::CH2)});
    EXPECT_EQ(r.code, RetCode::ERROR_PLO_UNLOCK);
    // Twelve queries have eleven sleeps of 0.3 s between them, and 11 * 0.3 = 3.3 is the time in
    // the message.
    EXPECT_EQ(r.msg.asStr(), "PLO unlock for 3.3s");
    EXPECT_EQ(box_->commands(), Cmds(12, "UDGETSTATE"));
    EXPECT_EQ(sleeps_, std::vector<double>(11, 0.3));

    // With 11, the first eleven replies are unlocked and the twelfth, the last one allowed,
    // reports the lock: it must count as success and not as a time-out.
    for (int locksAfter : {1, 11}) {
        box_->clearCommands();
        sleeps_.clear();
        box_->setPloSchedule(locksAfter);
        r = call(*d, "getUDState", {Value(2)});
        EXPECT_TRUE(r.isOk()) << r.str();
        EXPECT_EQ(r.data.asInt(), 1);
        EXPECT_EQ(box_->commands().size(), static_cast<std::size_t>(locksAfter + 1));
        EXPECT_EQ(sleeps_.size(), static_cast<std::size_t>(locksAfter));
    }
}

TEST_F(MixcubeTest, SetStateSendsNineDigitsOrNothing) {
    auto d = ready();
    RetType r = call(*d, "setUDState", {Value(0), Value(UDState::CH1)});
    ASSERT_TRUE(r.isOk()) << r.str();
    r = call(*d, "setUDState", {Value(UDRef::EXTERNAL), Value(5)});
    ASSERT_TRUE(r.isOk()) << r.str();
    // Built from the stored state without reading the box again. 111000100 with item 1 cleared
    // gives 101000100, and setting item 5 on top of that gives 101001100, so a successful set must
    // update the stored state.
    EXPECT_EQ(box_->commands(), (Cmds{"UDSETSTATE 101000100", "UDSETSTATE 101001100"}));
    box_->clearCommands();
    // Numbers outside 0..9, a whole float and a text are refused. So is UDRef::INTERNAL, although
    // the plain 0 and UDRef::EXTERNAL are accepted above.
    const Value refused[] = {Value(10), Value(-1), Value(1.0), Value("1"), Value(UDRef::INTERNAL)};
    for (const Value& v : refused) {
        SCOPED_TRACE(py::repr(v));
        r = call(*d, "setUDState", {v, Value(UDState::PWR_9V)});
        EXPECT_EQ(r.code, RetCode::ERROR_UD_STATE);
        EXPECT_EQ(r.msg.asStr(), "SetUDState exception");
    }
    EXPECT_TRUE(box_->commands().empty());
    bool named = false;
    // The caller gets a general message; the item's name and the allowed range appear in the trace
    // of a log line.
    for (const auto& line : sink_->lines)
        named |= line.trace.find("PWR_9V must be an integer 0..9") != std::string::npos;
    EXPECT_TRUE(named);
}

TEST_F(MixcubeTest, DriverStateRoundTrip) {
    auto d = ready();
    // A value set by hand, so that finding it in the second driver proves it travelled with the
    // state.
    d->deltaMgt->setDeltaFreq(1500);
    Mixcube back(d->fields());
    back.restoreDriverState(d->driverState());
    EXPECT_EQ(py::repr(back.lastState()), py::repr(d->lastState()));
    EXPECT_EQ(back.fwVer(), d->fwVer());
    ASSERT_TRUE(back.deltaMgt);
    EXPECT_EQ(back.deltaMgt->deltaFreq(), 1500);
    EXPECT_EQ(back.cmdEnding(), "\n");
    // Lacks most of what a driver state holds, so restoring it must throw, and the delta table
    // restored before must survive the attempt.
    Dict bad;
    bad.set(Value("state"), Value(Dict{}));
    EXPECT_THROW(back.restoreDriverState(Value(bad)), Error);
    EXPECT_TRUE(back.deltaMgt);
    // Neither saving nor restoring talks to the box.
    EXPECT_TRUE(box_->commands().empty());
}

}  // namespace
}  // namespace qrn
