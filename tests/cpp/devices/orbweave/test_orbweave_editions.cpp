// The tile editions against the simulated tile over loopback, in C++ (so the sanitizer runs
// see them): the slot tile's start-up masks, its per-slot mode replies, its reference wait
// under a fake sleep and clock, and the Elite's steering text and power-IC bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "comm/tcp_conn.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/orbweave/editions.h"
#include "sim/devices/orbweave/tile.h"

namespace qrn {
namespace {

using devices::OrbweaveCellElite;
using devices::OrbweaveCellQnex;
using qrn::Polarization;
using sim::OrbweaveTile;
using sim::TcpReply;
using Cmds = std::vector<std::string>;

// Builds a List, the one container the slot methods accept; a tuple with the same numbers is
// refused.
Value ints(std::initializer_list<int64_t> xs) {
    List l;
    for (int64_t x : xs) l.push_back(Value(x));
    return Value(std::move(l));
}

class TileEditionTest : public ::testing::Test {
  protected:
    // The sink that was active is kept so that TearDown can put it back; otherwise later tests
    // would go on logging into this one's capture.
    void SetUp() override {
        prev_ = setLogSink(sink_);
        tile_.start();
    }
    void TearDown() override {
        setLogSink(prev_);
        tile_.stop();
    }
    // The connection is opened before the driver is built, because finishing the construction
    // already talks to the tile. That traffic and its log lines are cleared at the end, so a test
    // sees only what it causes itself. The sleep hook does nothing, which keeps the connection's
    // own waits from costing real time.
    template <class T>
    std::shared_ptr<T> make(int64_t devtype) {
        auto conn = std::make_shared<comm::TcpConn>(tile_.address());
        conn->setConnTimeout(0.5);
        conn->setSleepHook([](double) {});
        EXPECT_TRUE(conn->initConnection());
        auto t = std::make_shared<T>("ED-0001", tile_.address(), devtype, conn);
        t->finishConstruction();
        // The editions lengthen the time-out for real devices; the loopback tile answers
        // at once, and a refusal must not cost 20 s here.
        conn->setConnTimeout(0.5);
        tile_.clearCommands();
        sink_->lines.clear();
        return t;
    }
    std::shared_ptr<OrbweaveCellQnex> qnex() { return make<OrbweaveCellQnex>(52); }
    std::shared_ptr<OrbweaveCellElite> elite() { return make<OrbweaveCellElite>(51); }
    // The whole message must match, so a warning that lists other slots does not count.
    bool logged(const std::string& text) const {
        for (const auto& l : sink_->lines)
            if (l.message == text) return true;
        return false;
    }

    OrbweaveTile tile_;
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
    std::shared_ptr<LogSink> prev_;
};

// ---- slot tile: start-up ----------------------------------------------------------------------

TEST_F(TileEditionTest, StartUpPutsOnlyTheRequestedSlotsThatCameUpIntoStandby) {
    // The error mask has bit 0 for slot 1. With 5, slots 1 and 3 failed, so slots 2 and 4 go to
    // standby with mask 2 + 8 = 10. With 16 + 2 only slot 2 counts, which leaves 1 + 4 + 8 = 13.
    struct Row {
        int errors;
        const char* list;
        Cmds sent;
        bool warned;
    };
    for (const Row& r : std::vector<Row>{
             {0, "[1, 2, 3, 4]", {"INIT 15", "TDD 0,0,15"}, false},
             {5, "[2, 4]", {"INIT 15", "TDD 0,0,10"}, true},
             // Bits outside the request and above slot 4 name no slot of ours.
             {16 + 2, "[1, 3, 4]", {"INIT 15", "TDD 0,0,13"}, true},
             {0xF0, "[1, 2, 3, 4]", {"INIT 15", "TDD 0,0,15"}, false},
         }) {
        // The errors are set before the start-up that reads them, and each row gets a fresh driver
        // so that no slot list carries over from the row before.
        tile_.setInitErrors(r.errors);
        auto q = qnex();
        RetType res = q->instanceInit(false);
        EXPECT_TRUE(res.isOk()) << r.errors << " " << res.str();
        EXPECT_EQ(tile_.commands(), r.sent) << r.errors;
        EXPECT_EQ(py::repr(q->getInitStatus().data), r.list) << r.errors;
        // Checked in both directions: the warning must appear when a requested slot is missing,
        // and must stay away when all four came up, even if the mask has high bits set.
        EXPECT_EQ(logged(std::string("Assign slots: [1, 2, 3, 4], but only init slots: ") + r.list),
                  r.warned)
            << r.errors;
    }
}

TEST_F(TileEditionTest, NoSlotUpIsAFailureThatKeepsNothingOfTheLastList) {
    auto q = qnex();
    tile_.setInitErrors(0);
    // The order of the request does not matter: slots 3 and 1 give the mask 4 + 1 = 5, and the
    // list comes back sorted. Called directly, this step sends no standby command; that belongs to
    // instanceInit.
    ASSERT_TRUE(q->initBF(ints({3, 1})).isOk());
    EXPECT_EQ(tile_.commands(), (Cmds{"INIT 5"}));
    EXPECT_EQ(py::repr(q->getInitStatus().data), "[1, 3]");

    // 15 sets the bits of all four slots. The tile did answer, so the earlier list [1, 3] has to
    // give way to an empty one.
    tile_.setInitErrors(15);
    tile_.clearCommands();
    RetType r = q->instanceInit(false);
    EXPECT_EQ(r.code, RetCode::ERROR_INIT_OBJECT);
    EXPECT_EQ(r.msgText(), "all slots init failed");
    EXPECT_TRUE(logged("Init failed due to: all slots init failed"));
    EXPECT_EQ(tile_.commands(), (Cmds{"INIT 15"}));  // no standby for no slot
    EXPECT_EQ(py::repr(q->getInitStatus().data), "[]");

    // A lost exchange (the device closes every time, so the reconnect fails too) keeps
    // the list of the last one that answered.
    tile_.setInitErrors(0);
    // A successful start of slot 2 alone leaves a list that neither the empty one before nor the
    // failed request for four slots could produce.
    ASSERT_TRUE(q->initBF(ints({2})).isOk());
    tile_.setFault("INIT", TcpReply::close());
    EXPECT_FALSE(q->initBF(ints({1, 2, 3, 4})).isOk());
    EXPECT_EQ(py::repr(q->getInitStatus().data), "[2]");
    tile_.clearFaults();
}

TEST_F(TileEditionTest, SlotArgumentsMustBeLists) {
    auto q = qnex();
    // None, a bare mask and a tuple each raise. The tuple holds a valid slot number, so it is the
    // container that is refused, and this happens before a command goes out.
    for (const Value& bad : {Value(), Value(15), Value::tuple({Value(1)})}) {
        EXPECT_THROW(q->initBF(bad), Error) << py::repr(bad);
        EXPECT_THROW(q->getRFModeSlots(bad), Error) << py::repr(bad);
        EXPECT_THROW(q->setRFModeSlots(Value(CellRFMode::TX), bad), Error) << py::repr(bad);
    }
    EXPECT_TRUE(tile_.commands().empty());
}

// ---- slot tile: per-slot modes ------------------------------------------------------------------

TEST_F(TileEditionTest, ModeRepliesAreReadPieceByPiece) {
    auto q = qnex();
    q->setRFModeSlots(Value(CellRFMode::RX), ints({1}));
    // The tile's codes 1, 2 and 0 become the mode values 0, 1 and -1. Empty pieces are dropped and
    // blanks ignored, so ",,2," yields the single mode [1]. Slots without a piece of their own
    // take the first mode: " 1, 2" gives slots 3 and 4 the value 0. Pieces beyond the fourth stay
    // in the list but name no slot in the map.
    struct Row {
        const char* reply;
        const char* map;   // none: no result stored
        const char* list;  // _rf_mode_list afterwards
    };
    for (const Row& r : std::vector<Row>{
             {"1,1,2,0", "{'1': 0, '2': 0, '3': 1, '4': -1}", "[0, 0, 1, -1]"},
             {",,2,", "{'1': 1, '2': 1, '3': 1, '4': 1}", "[1]"},
             {" 1, 2", "{'1': 0, '2': 1, '3': 0, '4': 0}", "[0, 1]"},
             {"2,1,0,0,1,1", "{'1': 1, '2': 0, '3': -1, '4': -1}", "[1, 0, -1, -1, 0, 0]"},
         }) {
        tile_.setModeReply(std::string(r.reply));
        RetType res = q->getRFModeSlots(ints({1, 2, 3, 4}));
        ASSERT_TRUE(res.isOk()) << r.reply << " " << res.str();
        EXPECT_EQ(py::repr(res.data), r.map) << r.reply;
        EXPECT_EQ(py::repr(q->rfModeList), r.list) << r.reply;
        EXPECT_TRUE(q->rfMode.isEnum()) << r.reply;  // the member, never its value
    }
    // Replies without a mode, or naming none the tile has, store nothing.
    tile_.setModeReply(std::string("0"));
    // This good reply leaves standby as the last stored mode, the state that the bad replies below
    // must not change.
    ASSERT_TRUE(q->getRFModeSlots(ints({1})).isOk());
    const std::string kept = py::repr(q->rfModeList);
    // Nothing but separators leaves no mode to read, and that is returned as a state error rather
    // than raised.
    for (const char* reply : {",", " , ", ",,"}) {
        tile_.setModeReply(std::string(reply));
        EXPECT_EQ(q->getRFModeSlots(ints({1})).code, RetCode::ERROR_BF_STATE) << reply;
    }
    // An unknown code, a piece that is no number, a negative one and one too large for 64 bits all
    // raise. In "1,x" the first piece is valid, yet the stored list stays as it was, so the whole
    // reply has to be read before any of it is kept.
    for (const char* reply : {"3", "1,x", "-1", "99999999999999999999999"}) {
        tile_.setModeReply(std::string(reply));
        EXPECT_THROW(q->getRFModeSlots(ints({1})), Error) << reply;
    }
    EXPECT_EQ(py::repr(q->rfModeList), kept);
    EXPECT_EQ(py::repr(q->rfMode), py::repr(Value(CellRFMode::STANDBY)));
}

// ---- slot tile: reference wait ------------------------------------------------------------------

struct FakeTime {
    // The clock starts away from zero, so an elapsed time only comes out right as a difference of
    // two readings.
    double now = 50;
    double perRead = 0;
    int sleeps = 0;
    // Both hooks hold a pointer to this object, so it must stay alive and in place for as long as
    // a wait can run. Sleeping moves the clock forward instead of waiting.
    devices::WaitHooks hooks() {
        devices::WaitHooks h;
        h.sleep = [this](double s) {
            now += s;
            ++sleeps;
        };
        // The cost is added before the value is returned, so even the first reading already
        // includes it.
        h.now = [this] {
            now += perRead;
            return now;
        };
        return h;
    }
};

TEST_F(TileEditionTest, ReferenceWaitPollsTheLockByTheTable) {
    using Lock = OrbweaveTile::Lock;
    // Success takes two locked readings in a row: a lock present from the start needs 2 polls, one
    // that comes after two readings needs 4, and an alternating one never gets there. The polls
    // are 0.3 s apart, so 5 polls mean 4 sleeps and 1.2 s, and 11 polls mean 3.0 s. A negative
    // time-out still polls once.
    struct Row {
        Lock lock;
        int after;
        double timeout;
        int polls;
        const char* msg;  // none: success
    };
    for (const Row& r : std::vector<Row>{
             {Lock::After, 0, 1, 2, nullptr},
             {Lock::After, 2, 1, 4, nullptr},
             {Lock::Alternating, 0, 1, 5, "Reference source changing timeout for 1.2s"},
             {Lock::Never, 0, 0.9, 5, "Reference source changing timeout for 1.2s"},
             {Lock::Never, 0, 3, 11, "Reference source changing timeout for 3.0s"},
             {Lock::Never, 0, -2, 1, "Reference source changing timeout for 0.0s"},
         }) {
        auto q = qnex();
        FakeTime t;
        q->waitHooks = t.hooks();
        tile_.setLockScript(r.lock, r.after);
        RetType res = q->setRefSource(Value(UDRef::EXTERNAL), Value(10000), Value(r.timeout));
        EXPECT_EQ(tile_.loStatusPolls(), r.polls) << r.timeout;
        // Sleeps lie only between polls. None comes before the first, and none after the one that
        // decides the result.
        EXPECT_EQ(t.sleeps, r.polls - 1) << r.timeout;
        if (r.msg) {
            EXPECT_EQ(res.code, RetCode::ERROR_REF_CHANGE) << r.timeout;
            EXPECT_EQ(res.msgText(), r.msg);
        } else {
            EXPECT_TRUE(res.isOk()) << res.str();
            EXPECT_TRUE(res.data.isNone());
        }
        tile_.clearCommands();
    }
}

TEST_F(TileEditionTest, ReferenceWaitEndsByTheClockWhenPollsAreSlow) {
    auto q = qnex();
    FakeTime t;
    t.perRead = 4;  // every poll costs a time-out's worth of real time
    q->waitHooks = t.hooks();
    tile_.setLockScript(OrbweaveTile::Lock::Never, 0);
    // The clock reads 54 before the command. After the polls it reads 58, 62.3 and 66.6, each 4 s
    // plus the 0.3 s sleep between them, and 66.6 - 54 = 12.6 is the time in the message.
    RetType res = q->setRefSource(Value(UDRef::INTERNAL), Value(100000.0), Value(10));
    EXPECT_EQ(res.code, RetCode::ERROR_REF_CHANGE);
    // Counted sleeps alone would allow 35 polls; the clock (read before the command and
    // after each poll) passes 10.3 s after the third, and the message shows its time.
    EXPECT_EQ(tile_.loStatusPolls(), 3);
    EXPECT_EQ(res.msgText(), "Reference source changing timeout for 12.6s");
}

TEST_F(TileEditionTest, ReferenceTimeOutIsCheckedBeforeAnythingIsSent) {
    auto q = qnex();
    // NaN needs a check of its own kind, since every ordered comparison with it is false and a
    // plain "too large" test would let it through to the wait loop.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e9}) {
        RetType r = q->setRefSource(Value(UDRef::INTERNAL), Value(100000.0), Value(bad));
        EXPECT_EQ(r.code, RetCode::ERROR_INVALID_PARAMETER) << bad;
    }
    // A value of the wrong type raises, while a number outside the range comes back as a code. The
    // empty command list below covers both kinds.
    EXPECT_THROW(q->setRefSource(Value(UDRef::INTERNAL), Value(100000.0), Value("1")), Error);
    EXPECT_THROW(q->setRefSource(Value(7), Value(100000.0), Value(0)), Error);
    EXPECT_TRUE(tile_.commands().empty());
}

// ---- Elite ----------------------------------------------------------------------------------

TEST_F(TileEditionTest, EliteSteersWithPhiTurnedHalfWay) {
    tile_.setMode(1);
    auto e = elite();
    // The field is phi + 180 brought into 0 up to 360: 200 gives 380 and so 20. Integers stay
    // integers in the text and floats keep their decimal, 190 against 190.0. For the largest
    // 64-bit value the sum itself would overflow, so phi must be reduced first: it leaves 7 modulo
    // 360, and 7 + 180 = 187.
    struct Row {
        Value phi;
        const char* field;
    };
    for (const Row& r : std::vector<Row>{
             {Value(30), "210"},
             {Value(180), "0"},
             {Value(-180), "0"},
             {Value(179), "359"},
             {Value(-90), "90"},
             {Value(200), "20"},
             {Value(10.5), "190.5"},
             {Value(10.0), "190.0"},
             {Value(-180.0), "0.0"},
             {Value(std::numeric_limits<int64_t>::min()), "172"},
             {Value(std::numeric_limits<int64_t>::max()), "187"},
             {Value(-1e-300), "180.0"},
         }) {
        // Each steer asks for the mode again before it sends, so the list has to be emptied to
        // hold exactly one query and one SETBEAM per row.
        tile_.clearCommands();
        RetType res =
            e->setBeamAngleElite(Value(3), Value(15), r.phi, Value(Polarization::HORIZON));
        ASSERT_TRUE(res.isOk()) << py::repr(r.phi) << " " << res.str();
        EXPECT_EQ(tile_.commands(),
                  (Cmds{"QUERY_TDD", std::string("SETBEAM 3,15,") + r.field + ",0"}))
            << py::repr(r.phi);
    }
}

TEST_F(TileEditionTest, EliteRefusesWithoutSendingAndKeepsTheModeOnAFailedQuery) {
    // Mode 2 is RX. It is set before construction so that the driver starts from a known mode,
    // which the failed query at the end must leave in place.
    tile_.setMode(2);
    auto e = elite();
    EXPECT_EQ(e->setBeamAngleElite(Value(0), Value(0), Value(0), Value(Polarization::DUAL)).code,
              RetCode::ERROR_BF_BEAM);
    // Commands are lines of text, so a line break inside a field could make the tile read two
    // commands. Text in a numeric field raises before anything is sent.
    EXPECT_THROW(e->setBeamAngleElite(Value("1\nIAPEnable 1"), Value(0), Value(0),
                                      Value(Polarization::HORIZON)),
                 Error);
    EXPECT_TRUE(tile_.commands().empty());

    tile_.setFault("QUERY_TDD", TcpReply::close());
    RetType r = e->setBeamAngleElite(Value(0), Value(0), Value(0), Value(Polarization::VERTICAL));
    tile_.clearFaults();
    EXPECT_FALSE(r.isOk());
    EXPECT_EQ(py::repr(e->rfMode), py::repr(Value(CellRFMode::RX)));
    // A lost exchange may repeat the query, so the number of commands is left open. What counts is
    // that no steer follows a mode query that failed.
    for (const auto& c : tile_.commands()) EXPECT_NE(c.rfind("SETBEAM", 0), 0u) << c;
}

TEST_F(TileEditionTest, ElitePowerIcBounds) {
    auto e = elite();
    // The values next to both ends of 1 to 16 are tried, and the smallest 64-bit integer as well,
    // where an index computed as number - 1 before the check would overflow.
    for (int64_t bad :
         {int64_t{0}, int64_t{17}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
        RetType r = e->setPwrIC(bad, Value(true));
        EXPECT_EQ(r.code, RetCode::ERROR_CMD_PARAM) << bad;
        EXPECT_EQ(r.msgText(), "Invalid pwr_ic number, please in range of 1 ~ 16");
    }
    EXPECT_TRUE(tile_.commands().empty());
    EXPECT_TRUE(e->setPwrIC(16, Value(true)).isOk());
    EXPECT_TRUE(e->setPwrIC(1, Value(false)).isOk());
    EXPECT_EQ(tile_.commands(), (Cmds{"TEST_PWRIC_ALL 16,1", "TEST_PWRIC_ALL 1,0"}));
    // The simulated tile counts its power ICs from 0, so number 16 is found at index 15.
    EXPECT_EQ(tile_.powerIcs()[15], 1);
}

// ---- every edition: raw steps ------------------------------------------------------------------

// The raw step writer fills a store of one polarisation; every edition's store has two (the
// slot tile builds none), so each edition refuses before it asks or writes anything.
TEST_F(TileEditionTest, RawStepsAreRefusedOnEveryEdition) {
    // The three drivers share one simulated tile, each over its own connection, so the command
    // list has to be cleared before every call that is checked.
    const std::vector<std::shared_ptr<devices::OrbweaveCell>> tiles = {
        make<devices::OrbweaveCellEvb>(50), elite(), qnex()};
    for (const auto& t : tiles) {
        const std::string name = t->typeName();
        // Start-up, frequency and TX mode are all done first, so that the refusal can only come
        // from the two polarisations and not from a driver that was not ready.
        ASSERT_TRUE(t->instanceInit(false).isOk()) << name;
        ASSERT_TRUE(t->invokeRet("setOperatingFreq", {Value(28)}).isOk()) << name;
        ASSERT_TRUE(t->invokeRet("setRFMode", {Value(CellRFMode::TX)}).isOk()) << name;
        // The stores are taken once per edition and compared after each operation, so a write by
        // one call would also show in the checks of the calls after it.
        const Value ui = t->uiConfig, dev = t->devConfig;
        struct Call {
            const char* op;
            devices::Args args;
        };
        // The operations are called by name with an argument list, which lets one table cover gain
        // steps, phase steps, the common step and the shared writer beneath them.
        for (const Call& c : std::vector<Call>{
                 {"setChannelGainStep", {Value(1), Value(3)}},
                 {"setChannelPhaseStep", {Value(2), Value(7), Value(1)}},
                 {"setComGainStep", {Value(3)}},
                 {"_setDevConfig",
                  {Value(-1), Value(1), Value(EnumMember{enumInfoOf(devices::ChField{}), 2}),
                   Value(3)}},
             }) {
            tile_.clearCommands();
            RetType r = t->invokeRet(c.op, c.args);
            EXPECT_EQ(r.code, RetCode::ERROR_METHOD_NOT_SUPPORT) << name << " " << c.op;
            EXPECT_EQ(r.msgText(), "Dual polarity device not support to assign channel config")
                << name << " " << c.op;
            // Not even a mode query may go out, so the refusal must come before the driver's first
            // exchange with the tile.
            EXPECT_TRUE(tile_.commands().empty()) << name << " " << c.op;
            EXPECT_EQ(t->uiConfig, ui) << name << " " << c.op;
            EXPECT_EQ(t->devConfig, dev) << name << " " << c.op;
        }
    }
}

}  // namespace
}  // namespace qrn
