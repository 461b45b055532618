// PD against the simulated detector on a real pseudo-terminal: command texts, start-up,
// readings, the calibration cache and the recovery after a lost link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "comm/comport_conn.h"
#include "comm/web_conn.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/powerdetector/power_detector.h"
#include "sim/devices/powerdetector/power_detector.h"

namespace qrn::devices {
namespace {

using Fault = sim::PowerDetector::Fault;
constexpr int64_t kPdType = static_cast<int64_t>(DevType::DEV_PD_COMPORT);

// Builds one calibration record in which just lowPower varies, so a test can tell records apart by
// that number. lowPower is a double and the other three are integers, and the difference shows in
// the command text: record(-30) is written with -30.0 but with 10, 0 and 900. The order of the set
// calls matters too, as the expected texts and reprs list the keys in this order.
Value record(double lowPower) {
    Dict r;
    r.set(Value("lowPower"), Value(lowPower));
    r.set(Value("lowVolt"), Value(10));
    r.set(Value("highPower"), Value(0));
    r.set(Value("highVolt"), Value(900));
    return Value(std::move(r));
}

// Keeps the pairs in the order given. Tests compare the repr of whole dictionaries, so listing the
// same pairs in another order would make an equal-looking configuration fail.
Value config(std::initializer_list<std::pair<const char*, Value>> items) {
    Dict d;
    for (const auto& [k, v] : items) d.set(Value(k), v);
    return Value(std::move(d));
}

// Runs a driver against a live simulated detector over one connection. The test keeps its own
// pointer to that connection and so can cut the link behind the driver's back, while the driver
// still holds its state and its cache.
class PdTest : public ::testing::Test {
  protected:
    // The sink goes in first so that what the driver logs from its construction on is captured.
    // The detector has to run before its path is used to open the link.
    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        previous_ = setLogSink(sink_);
        det_.start();
        // Generous for loaded machines; only silence waits it out.
        conn_ = std::make_shared<comm::ComPortConn>(det_.path(), 0.5);
        // Rebooting waits for the ready line, so no late boot line answers a command.
        ASSERT_TRUE(conn_->initConnectionRebooting());
        // The driver shares conn_ with the fixture, which is how closing it in loseLink becomes
        // visible to the next reading.
        pd_ = std::make_shared<PowerDetector>(det_.config().sn, det_.path(), kPdType, conn_);
    }
    // Lets go of the driver, then of the connection, before the detector at the other end stops.
    // The former sink comes back last, so lines logged during the shutdown still land in sink_ and
    // not in the output of the test run.
    void TearDown() override {
        pd_.reset();
        conn_.reset();
        det_.stop();
        setLogSink(previous_);
    }
    // Brings the driver to a started state and then wipes the detector's counts and records, so
    // that later checks see what the test itself caused. The wipe covers the restart counter as
    // well: opening the link in SetUp restarted the detector, yet reboots() is expected to be 0
    // afterwards.
    void startUp() {
        ASSERT_TRUE(pd_->instanceInit(false).isOk());
        det_.clearCounts();
        det_.device()->clearRecords();
    }
    // Commands received with this id, as received.
    std::vector<std::string> sent(int64_t id) const {
        // The comma closes the number. Without it a search for id 1 would also match a command
        // with id 10. The match relies on the exact spacing that genCmd writes.
        std::string head = "{\"CmdId\": " + std::to_string(id) + ",";
        std::vector<std::string> out;
        for (const auto& c : det_.device()->commands())
            if (c.rfind(head, 0) == 0) out.push_back(c);
        return out;
    }
    // Drops the link as an error or _reboot would.
    void loseLink() {
        // Closes the link and leaves pd_ untouched, so its state stays ST_INIT_OK and its cache
        // stays filled. The counts are cleared after that, which makes whatever is recorded next
        // part of the recovery.
        conn_->closeConnection();
        det_.clearCounts();
        det_.device()->clearRecords();
    }

    // Declared ahead of the connection and the driver, and therefore destroyed after them.
    sim::PowerDetector det_;
    std::shared_ptr<comm::ComPortConn> conn_;
    std::shared_ptr<PowerDetector> pd_;
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> previous_;
};

// Compares whole strings, because spacing, number format and escapes are all part of what goes
// over the line. No connection is needed, since genCmd just builds text.
TEST(PdCommandText, WrittenAsTheHostsJsonWriterWritesIt) {
    PowerDetector pd("PD-00000001", "/dev/null", kPdType, nullptr);
    Dict nested;
    nested.set(Value("\xc3\xa9"
                     "20GHz"),
               record(-30));
    nested.set(Value("10GHz"), Value(Dict{}));
    // Each value ends up as the single element of the Data list. Integer and float stay apart, 28
    // against 28.0, and 0.00001 becomes 1e-05 with a two-digit exponent. The expected texts are
    // raw strings, so their backslashes are real characters of the command.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(""), R"({"CmdId": 4, "Data": [""]})"},
        {Value(28), R"({"CmdId": 4, "Data": [28]})"},
        {Value(28.0), R"({"CmdId": 4, "Data": [28.0]})"},
        {Value(28.5), R"({"CmdId": 4, "Data": [28.5]})"},
        {Value(1e-5), R"({"CmdId": 4, "Data": [1e-05]})"},
        {Value(true), R"({"CmdId": 4, "Data": [true]})"},
        {Value(), R"({"CmdId": 4, "Data": [null]})"},
        {Value("a\"b\n"), R"({"CmdId": 4, "Data": ["a\"b\n"]})"},
        {Value(std::move(nested)),
         R"({"CmdId": 4, "Data": [{"\u00e920GHz": {"lowPower": -30.0, "lowVolt": 10, )"
         R"("highPower": 0, "highVolt": 900}, "10GHz": {}}]})"},
    };
    for (const auto& [data, text] : cases) EXPECT_EQ(pd.genCmd(4, data), text) << text;
}

// JSON has no form for NaN or the infinities, so these raise ValueError, while bytes are a wrong
// type and raise TypeError. The errors are caught by hand because EXPECT_THROW would check the
// class but not the kind.
TEST(PdCommandText, RefusesWhatNoStrictJsonReaderTakes) {
    PowerDetector pd("PD-00000001", "/dev/null", kPdType, nullptr);
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::nan(""), inf, -inf}) {
        try {
            pd.genCmd(4, Value(bad));
            ADD_FAILURE() << "no error for " << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::Kind::ValueError);
        }
    }
    try {
        pd.genCmd(4, Value(Bytes{"x"}));
        ADD_FAILURE() << "bytes written";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::TypeError);
    }
}

TEST(PdConstruction, CommandTableAndLinesInOrderAndNothingSent) {
    auto sink = std::make_shared<CaptureSink>();
    auto previous = setLogSink(sink);
    PowerDetector pd("PD-00000001", "/dev/null", kPdType, nullptr);
    // Restored before the first check, since a failing ASSERT returns at once and would leave the
    // capturing sink in place for later tests.
    setLogSink(previous);
    EXPECT_EQ(pd.devInterface(), DevInterface::COMPORT);
    const std::vector<std::tuple<std::string, std::string, RspType>> table = {
        {"initPdDev", R"({"CmdId": 0, "Data": [""]})", RspType::RSP_INT},
        {"_querySN", R"({"CmdId": 3, "Data": [""]})", RspType::RSP_STRING},
        {"_qHWVer", R"({"CmdId": 1, "Data": [""]})", RspType::RSP_STRING},
        {"_qFWVer", R"({"CmdId": 2, "Data": [""]})", RspType::RSP_STRING},
    };
    // The loop below looks up just the names in the table, so the size check is what catches an
    // additional command.
    ASSERT_EQ(pd.cmdList().size(), table.size());
    std::vector<std::string> lines;
    for (const auto& l : sink->lines) lines.push_back(l.message);
    std::vector<std::string> expected;
    for (const auto& [name, text, rsp] : table) {
        EXPECT_EQ(pd.cmdList().at(name).command.asStr(), text);
        EXPECT_EQ(pd.cmdList().at(name).rsp, rsp);
        expected.push_back("GenCmd: " + text);
    }
    expected.push_back("DevPowerProbe init");
    EXPECT_EQ(lines, expected);
}

// With a null connection the driver still constructs, but instanceInit answers with an error and
// leaves the state at ST_NONE.
TEST(PdConstruction, WithoutALinkStartUpIsRefused) {
    PowerDetector pd("PD-00000001", "/dev/null", kPdType, nullptr);
    RetType r = pd.instanceInit(false);
    EXPECT_EQ(r.code, RetCode::ERROR_INIT_OBJECT);
    EXPECT_EQ(r.msgText(), "Current state can't process init");
    EXPECT_EQ(pd.devState(), DevInitState::ST_NONE);
}

// Start-up succeeds when the code is good or when the data equals 0, whether that is an integer or
// a float. Code 16 with data 0.0 therefore passes, while code 16 with 5 or with no data is an init
// error. Silence is reported differently, as a failed send.
TEST_F(PdTest, StartUpJudgesCodeAndDataTogether) {
    struct Case {
        const char* what;
        Fault fault;
        int64_t code;
        Value data;
        RetCode expected;
    };
    const std::vector<Case> cases = {
        {"normal", Fault::None, 0, Value(), RetCode::OK},
        // The detector's "already started" answer counts as success.
        {"failure code with data 0", Fault::Code, 16, Value(0), RetCode::OK},
        {"failure code with data 0.0", Fault::Code, 16, Value(0.0), RetCode::OK},
        {"failure code with data 5", Fault::Code, 16, Value(5), RetCode::ERROR_INIT_OBJECT},
        {"failure code without data", Fault::Code, 16, Value(), RetCode::ERROR_INIT_OBJECT},
        {"silence", Fault::Silence, 0, Value(), RetCode::ERROR_SEND_CMD},
    };
    for (const auto& c : cases) {
        // An earlier row may have left ST_INIT_OK behind. Starting each row from ST_COMM makes the
        // state check meaningful: a failed start-up has to stay there.
        pd_->setDevState(DevInitState::ST_COMM);
        det_.setFault(PowerDetector::kStartUp, c.fault, -1, c.code, c.data);
        RetType r = pd_->instanceInit(true);
        EXPECT_EQ(r.code, c.expected) << c.what;
        EXPECT_EQ(pd_->devState(),
                  c.expected == RetCode::OK ? DevInitState::ST_INIT_OK : DevInitState::ST_COMM)
            << c.what;
        det_.clearFaults();
    }
    EXPECT_EQ(sent(0).front(), R"({"CmdId": 0, "Data": [""]})");
}

// Voltages are multiplied by 1000 and keep their number type: 0.5 gives 500.0 and 2 gives 2000.
// The special values belong to one kind of reading each. A voltage of 0 means no signal source,
// but a power of 0 is a valid result. A power of -1000 means uncalibrated, but as a voltage it
// simply scales to -1000000.
TEST_F(PdTest, ReadingsScaleAndJudgeTheirOwnSpecialValues) {
    startUp();
    struct Case {
        bool voltage;
        Value reply;
        RetCode code;
        Value data;
    };
    const std::vector<Case> cases = {
        {true, Value(0.5), RetCode::OK, Value(500.0)},
        {true, Value(2), RetCode::OK, Value(2000)},
        {true, Value(-1000), RetCode::OK, Value(-1000000)},
        {true, Value(0), RetCode::ERROR_PD_SOURCE, Value()},
        {true, Value(0.0), RetCode::ERROR_PD_SOURCE, Value()},
        {false, Value(-1000), RetCode::ERROR_PD_CALI, Value()},
        {false, Value(-1000.0), RetCode::ERROR_PD_CALI, Value()},
        {false, Value(-999.9), RetCode::OK, Value(-999.9)},
        {false, Value(0), RetCode::OK, Value(0)},
    };
    for (const auto& c : cases) {
        (c.voltage ? det_.setVoltage(28, c.reply) : det_.setPower(28, c.reply));
        // Voltage is asked for with 28.0 and power with 28, although the simulator was given 28
        // both times. The frequency type does not affect the lookup, but it must survive into the
        // command texts checked after the loop.
        RetType r = c.voltage ? pd_->getVoltageValue(Value(28.0)) : pd_->getPowerValue(Value(28));
        std::string what = (c.voltage ? "voltage " : "power ") + py::repr(c.reply);
        EXPECT_EQ(r.code, c.code) << what;
        EXPECT_EQ(py::repr(r.data), py::repr(c.data)) << what;  // int and float apart
        if (c.code == RetCode::ERROR_PD_SOURCE) {
            EXPECT_EQ(r.msgText(), "Please connect the signal source");
        } else if (c.code == RetCode::ERROR_PD_CALI) {
            EXPECT_EQ(r.msgText(), "Please calibrate PD");
        }
    }
    EXPECT_EQ(sent(4).front(), R"({"CmdId": 4, "Data": [28.0]})");
    EXPECT_EQ(sent(5).front(), R"({"CmdId": 5, "Data": [28]})");
    EXPECT_EQ(det_.reboots(), 0);  // an open link is not reopened
}

// The string "0.5" is not converted and true does not count as the number 1. The rejected value
// must appear in the message, and no data is returned that a caller could take for a reading.
TEST_F(PdTest, AReadingThatIsNotOneNumberIsAFailureAndNothingIsScaled) {
    startUp();
    const std::vector<Value> bad = {Value("0.5"), Value(List{Value(1), Value(2)}), Value(true),
                                    Value()};
    for (const Value& v : bad) {
        det_.setVoltage(28, v);
        RetType r = pd_->getVoltageValue(Value(28));
        EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD) << py::repr(v);
        EXPECT_NE(r.msgText().find(py::repr(v)), std::string::npos) << r.msgText();
        EXPECT_TRUE(r.data.isNone());
    }
}

TEST_F(PdTest, AFailedReadingPassesThroughUnscaled) {
    startUp();
    // The failure carries data 2. A driver that scaled before looking at the code would return
    // 2000 here instead of 2.
    det_.setFault(PowerDetector::kVoltage, Fault::Code, -1, 11, Value(2));
    RetType r = pd_->getVoltageValue(Value(28));
    EXPECT_EQ(r.code, RetCode::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(py::repr(r.data), "2");
    det_.setFault(PowerDetector::kPower, Fault::Silence);
    EXPECT_EQ(pd_->getPowerValue(Value(28)).code, RetCode::ERROR_SEND_CMD);
}

// Setting 20GHz, 30GHz and then 20GHz again leaves 20GHz in first place with its newer record of
// -32. Recovery sends the keys in that order, one command for each.
TEST_F(PdTest, CacheKeepsFirstOrderLatestRecordAndIsResentOneKeyEach) {
    startUp();
    ASSERT_TRUE(pd_->setCaliConfig(config({{"20GHz", record(-30)}})).isOk());
    ASSERT_TRUE(pd_->setCaliConfig(config({{"30GHz", record(-31)}})).isOk());
    RetType r = pd_->setCaliConfig(config({{"20GHz", record(-32)}}));
    ASSERT_TRUE(r.isOk());
    EXPECT_TRUE(r.data.isNone());
    EXPECT_EQ(py::repr(Value(pd_->caliCache())),
              py::repr(config({{"20GHz", record(-32)}, {"30GHz", record(-31)}})));

    loseLink();
    // Makes the resend necessary for success: an uncalibrated detector answers a power query with
    // -1000, which the driver turns into ERROR_PD_CALI.
    det_.setRequireCalibration(true);  // a restarted detector forgot its calibration
    r = pd_->getPowerValue(Value(20));
    ASSERT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(det_.reboots(), 1);
    EXPECT_EQ(sent(6), (std::vector<std::string>{
                           pd_->genCmd(6, config({{"20GHz", record(-32)}})),
                           pd_->genCmd(6, config({{"30GHz", record(-31)}})),
                       }));
    // The reading goes out once, after the recovery, and is not tried first on the closed link.
    EXPECT_EQ(det_.count(5), 1);
    EXPECT_EQ(pd_->devState(), DevInitState::ST_INIT_OK);
    EXPECT_TRUE(
        sink_->contains("Detect PD not cennected, trying to reconnect and re-init & re-cali"));
}

// Covers a refused replacement for a cached key and a refused new key. Had either been kept, the
// resend after a lost link would carry a -99 record, or a 40GHz key that the detector still
// refuses, and the reading would fail.
TEST_F(PdTest, ARefusedRecordIsNotKeptSoRecoveryStillWorks) {
    startUp();
    ASSERT_TRUE(pd_->setCaliConfig(config({{"20GHz", record(-30)}})).isOk());
    det_.refuseCalibration("20GHz");
    det_.refuseCalibration("40GHz");
    for (const char* key : {"20GHz", "40GHz"}) {
        RetType r = pd_->setCaliConfig(config({{key, record(-99)}}));
        EXPECT_EQ(r.code, RetCode::ERROR_PD_CALI) << key;
        EXPECT_TRUE(r.data.isNone());
    }
    // The cache holds what it held before the refusals.
    EXPECT_EQ(py::repr(Value(pd_->caliCache())), py::repr(config({{"20GHz", record(-30)}})));

    det_.refuseCalibration("20GHz", false);
    loseLink();
    EXPECT_TRUE(pd_->getPowerValue(Value(20)).isOk());
    EXPECT_EQ(sent(6), std::vector<std::string>{pd_->genCmd(6, config({{"20GHz", record(-30)}}))});
}

// An empty dictionary has no record to store, so it is sent but does not clear the cache. A list
// is a wrong type and raises an error that names config.
TEST_F(PdTest, AnEmptyConfigurationIsSentAndKeepsTheCache) {
    startUp();
    ASSERT_TRUE(pd_->setCaliConfig(config({{"20GHz", record(-30)}})).isOk());
    EXPECT_TRUE(pd_->setCaliConfig(Value(Dict{})).isOk());
    EXPECT_EQ(sent(6).back(), R"({"CmdId": 6, "Data": [{}]})");
    EXPECT_EQ(pd_->caliCache().size(), 1u);
    try {
        pd_->setCaliConfig(Value(List{}));
        ADD_FAILURE() << "a list taken as configuration";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::TypeError);
        EXPECT_NE(std::string(e.what()).find("config"), std::string::npos);
    }
}

// The keys go out in cache order: 10GHz is accepted, 20GHz is refused and 30GHz is never sent,
// which makes two calibration commands. The cache keeps all three records despite the refusal.
TEST_F(PdTest, ResendStopsAtTheFirstRefusalAndNoReadingGoesOut) {
    startUp();
    for (const char* key : {"10GHz", "20GHz", "30GHz"})
        ASSERT_TRUE(pd_->setCaliConfig(config({{key, record(-30)}})).isOk());
    det_.refuseCalibration("20GHz");
    loseLink();
    RetType r = pd_->getVoltageValue(Value(10));
    EXPECT_EQ(r.code, RetCode::ERROR_PD_CALI);
    EXPECT_EQ(r.msgText(), "Please calibrate PD");
    EXPECT_EQ(det_.count(6), 2);
    EXPECT_EQ(det_.count(4), 0);
    EXPECT_EQ(pd_->caliCache().size(), 3u);
}

// The steps of a recovery depend on each other. When start-up is refused, neither the calibration
// nor the reading is sent, and the state is left at ST_DEV_INIT.
TEST_F(PdTest, RecoveryWhoseStartUpFailsSendsNothingElse) {
    startUp();
    ASSERT_TRUE(pd_->setCaliConfig(config({{"20GHz", record(-30)}})).isOk());
    loseLink();
    det_.setFault(PowerDetector::kStartUp, Fault::Code, -1, 16);
    RetType r = pd_->getPowerValue(Value(20));
    EXPECT_EQ(r.code, RetCode::ERROR_INIT_OBJECT);
    EXPECT_EQ(pd_->devState(), DevInitState::ST_DEV_INIT);
    EXPECT_EQ(det_.count(6) + det_.count(5), 0);
}

TEST_F(PdTest, ARefusedReopenAnswersCommInitAndKeepsTheState) {
    startUp();
    loseLink();
    det_.device()->setOpenError(EACCES);
    RetType r = pd_->getVoltageValue(Value(20));
    EXPECT_EQ(r.code, RetCode::ERROR_COMM_INIT);
    EXPECT_EQ(r.msgText(), "ComPort connection init failed, please check ComPort status");
    EXPECT_EQ(pd_->devState(), DevInitState::ST_INIT_OK);
    // loseLink emptied the record, so an empty list shows that nothing reached the detector after
    // the link was lost.
    EXPECT_TRUE(det_.device()->commands().empty());
}

TEST_F(PdTest, RebootOnEveryPath) {
    startUp();
    ASSERT_TRUE(pd_->setCaliConfig(config({{"20GHz", record(-30)}})).isOk());
    det_.clearCounts();

    // Working detector: closed, reopened restarting it, started, calibration resent.
    RetType r = pd_->reboot();
    EXPECT_TRUE(r.isOk());
    EXPECT_TRUE(r.msg.isNone() && r.data.isNone());
    EXPECT_EQ(det_.reboots(), 1);
    EXPECT_EQ((std::vector<int>{det_.count(0), det_.count(6)}), (std::vector<int>{1, 1}));
    EXPECT_EQ(py::repr(Value(det_.calibration())), py::repr(Value(pd_->caliCache())));
    EXPECT_EQ(pd_->devState(), DevInitState::ST_INIT_OK);

    // Start-up refused, then calibration refused: both "Reboot failed".
    det_.setFault(PowerDetector::kStartUp, Fault::Code, 1, 16);
    // The fault is good for one answer. The following reboot gets past start-up and can then fail
    // at the refused calibration, the second way to reach the same message.
    r = pd_->reboot();
    EXPECT_EQ(r.code, RetCode::ERROR);
    EXPECT_EQ(r.msgText(), "Reboot failed");
    EXPECT_EQ(pd_->devState(), DevInitState::ST_DEV_INIT);
    det_.refuseCalibration("20GHz");
    EXPECT_EQ(pd_->reboot().msgText(), "Reboot failed");
    det_.refuseCalibration("20GHz", false);

    // The port cannot be reopened: the state stays where the reboot put it.
    det_.device()->setOpenError(EBUSY);
    r = pd_->reboot();
    EXPECT_EQ(r.code, RetCode::ERROR);
    EXPECT_EQ(pd_->devState(), DevInitState::ST_COMM);
    det_.device()->setOpenError(0);
    EXPECT_TRUE(pd_->reboot().isOk());
}

// The state is set by hand because the refusal must come before the reboot changes it; a serial
// reboot that fails to reopen ends in ST_COMM instead.
TEST(PdWeb, RebootIsRefusedBeforeTouchingAnything) {
    auto web = std::make_shared<comm::WebConn>("PD-00000001", nullptr, "client");
    PowerDetector pd("PD-00000001", "", kPdType, web);
    pd.setDevState(DevInitState::ST_INIT_OK);
    RetType r = pd.reboot();
    EXPECT_EQ(r.code, RetCode::ERROR_METHOD_NOT_SUPPORT);
    EXPECT_EQ(pd.devState(), DevInitState::ST_INIT_OK);
}

TEST(PdUnplug, ADetectorBackAtItsPathIsRecoveredWithARestart) {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/qrn-pd-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    sim::PowerDetectorConfig cfg;
    // A fixed link name gives the detector the same path after stop and start, so the connection
    // can find it again without being told a new one.
    cfg.linkPath = std::string(dir) + "/ttyPD";
    sim::PowerDetector det(cfg);
    det.start();
    auto conn = std::make_shared<comm::ComPortConn>(det.path(), 0.1);
    ASSERT_TRUE(conn->initConnection());
    PowerDetector pd(cfg.sn, det.path(), kPdType, conn);
    ASSERT_TRUE(pd.instanceInit(false).isOk());
    ASSERT_TRUE(pd.setCaliConfig(config({{"20GHz", record(-30)}})).isOk());

    det.stop();
    // Gone: the connection's own retries fail and leave the link closed.
    EXPECT_FALSE(pd.getPowerValue(Value(20)).isOk());
    // Compares with a filled optional: the link must be known to be closed, and an empty optional
    // would not match.
    EXPECT_EQ(conn->getConnAvailable(), std::optional<bool>(false));

    det.start();
    det.clearCounts();
    RetType r = pd.getPowerValue(Value(20));
    EXPECT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(det.reboots(), 1);
    EXPECT_TRUE(det.started());
    EXPECT_EQ(det.calibration().size(), 1u);
    // Stopping removes the link, and rmdir succeeds only on an empty directory.
    det.stop();
    ::rmdir(dir);
}

}  // namespace
}  // namespace qrn::devices
