// _ComPortConn against the simulated serial device on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "comm/comport_conn.h"
#include "comm/serial_port.h"
#include "core/log.h"
#include "fixtures/files.h"
#include "sim/transports/serial_device.h"

namespace qrn::comm {
namespace {

using sim::SerialDevice;

// A silent device uses up this time-out on every try, so a short one keeps the failure tests
// quick. Tests in which the device must have time to answer set a longer one.
constexpr double kTimeout = 0.1;

// Left-out arguments are none Values, so json(RetCode::OK) stands for a reply with neither message
// nor data.
std::string json(RetCode code, Value msg = {}, Value data = {}) {
    return SerialDevice::jsonReply(code, std::move(msg), std::move(data));
}

// Gives each test its own simulated device, a connection to it that is not open yet, and a sink
// that captures the log. Tests call open() themselves, because several have to set a boot line,
// ask for a reboot or look at the state before the first open.
class ComPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        previous_ = setLogSink(sink_);
        dev_.start();
        conn_ = std::make_unique<ComPortConn>(dev_.path(), kTimeout);
    }
    void TearDown() override {
        // The connection goes first, while the device behind its port still exists. The earlier
        // sink comes back last, so whatever these two steps log stays out of it.
        conn_.reset();
        dev_.stop();
        setLogSink(previous_);
    }
    // A failed ASSERT leaves just this helper: the test is marked as failed, but its body carries
    // on after the call.
    void open() { ASSERT_TRUE(conn_->initConnection()); }
    // Counts whole-message matches, each comparison adding 0 or 1. Use it where the number of log
    // lines matters and contains() would say too little.
    int countLines(std::string_view text) const {
        int n = 0;
        for (const auto& l : sink_->lines) n += l.message == text;
        return n;
    }

    SerialDevice dev_;
    std::unique_ptr<ComPortConn> conn_;
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> previous_;
};

// getConnAvailable() has three answers: no value before a first successful open, false once
// closed, true while open. Here it stays without a value, and closing such a connection counts as
// a success.
TEST_F(ComPortTest, NeverOpenedRefusesAndWritesNothing) {
    RetType r = conn_->sendCmd(Value("{}"), RspType::RSP_STRING);
    EXPECT_EQ(r.code, RetCode::ERROR_COMM_NOT_INIT);
    EXPECT_EQ(r.msgText(), "ComPort connection not ready, please check ComPort status");
    EXPECT_FALSE(conn_->getConnAvailable().has_value());
    EXPECT_TRUE(conn_->closeConnection());
    EXPECT_TRUE(sink_->contains("ComPort connection not init, skip closing"));
    EXPECT_TRUE(dev_.commands().empty());
}

// Runs replies through one open connection and compares code, message and data. A list of one is
// unwrapped, so [5] gives 5, while [1, 2.5] stays a list. A reply without a code, one cut short
// and one holding the byte 0xff, which UTF-8 does not allow, all end in the same unknown-exception
// error.
TEST_F(ComPortTest, JsonRepliesBecomeResults) {
    struct Case {
        std::string reply;
        RetCode code;
        Value msg;
        Value data;
    };
    // Two keys on purpose of the contrast: this dict comes back whole, while the raw object with
    // the single key "k" in the table is refused.
    Dict dict;
    dict.set("k", 1);
    dict.set("j", 2);
    const std::string unknown = "ComPort unknown exception for: {\"CmdId\": 5}";
    const Case cases[] = {
        {json(RetCode::OK, {}, Value::list({5})), RetCode::OK, {}, Value(5)},
        {json(RetCode::OK, {}, Value::list({"a"})), RetCode::OK, {}, Value("a")},
        {json(RetCode::OK, {}, Value::list({1, 2.5})), RetCode::OK, {}, Value::list({1, 2.5})},
        {json(RetCode::OK, {}, Value("x")), RetCode::OK, {}, Value("x")},
        {json(RetCode::OK, {}, Value(dict)), RetCode::OK, {}, Value(dict)},
        // Data that is not wrapped in a list and has no length is no reply of the protocol.
        {R"({"RetCode": 0, "RetData": 7})", RetCode::ERROR_SEND_CMD, Value(unknown), {}},
        {R"({"RetCode": 0, "RetData": -0.5})", RetCode::ERROR_SEND_CMD, Value(unknown), {}},
        {R"({"RetCode": 0, "RetData": 123456789012345678901234})",
         RetCode::ERROR_SEND_CMD,
         Value(unknown),
         {}},
        {R"({"RetCode": 0, "RetData": true})", RetCode::ERROR_SEND_CMD, Value(unknown), {}},
        {R"({"RetCode": 75, "RetData": 0})", RetCode::ERROR_SEND_CMD, Value(unknown), {}},
        {R"({"RetCode": 0, "RetData": {"k": 1}})", RetCode::ERROR_SEND_CMD, Value(unknown), {}},
        {json(RetCode::OK), RetCode::OK, {}, {}},
        {R"({"RetCode": 0, "RetData": null})", RetCode::OK, {}, {}},
        {json(RetCode::ERROR_PD_SOURCE, Value("no source")),
         RetCode::ERROR_PD_SOURCE,
         Value("no source"),
         {}},
        {R"({"RetCode": 254})", RetCode::ERROR_SEND_CMD, Value(unknown), {}},
        {R"({"RetMsg": "no code"})", RetCode::ERROR_SEND_CMD, Value(unknown), {}},
        {R"({"RetCode": 0, )", RetCode::ERROR_SEND_CMD, Value(unknown), {}},
        {"{\"RetCode\": 0, \"RetMsg\": \"\xff\"}", RetCode::ERROR_SEND_CMD, Value(unknown), {}},
    };
    open();
    const std::string cmd = R"({"CmdId": 5})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The device is shared by all cases; without this, commands() below would also hold those
        // of earlier cases.
        dev_.clearRecords();
        dev_.queueReply({{c.reply}});
        RetType r = conn_->sendCmd(Value(cmd), RspType::RSP_INT);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.msg, c.msg);
        EXPECT_EQ(r.data, c.data);
        // One try each: the command went out once, exactly as given, unterminated.
        EXPECT_EQ(dev_.commands(), std::vector<std::string>{cmd});
    }
    // Comes from the first case, as the sink is not cleared in the loop. The log shows the reply
    // as received, with 5 still in its list.
    EXPECT_TRUE(sink_->contains("Read ComPort: {\"RetCode\": 0, \"RetData\": [5]}"));
}

TEST_F(ComPortTest, FailedTryLeavesNothingInALaterSuccess) {
    open();
    // The empty reply spoils the first try and the second try gets the 5. The result must then
    // carry no message: "Empty data from ComPort!" belongs to the first try and shows up in the
    // log alone.
    dev_.queueReply({{""}});
    dev_.queueReply({{json(RetCode::OK, {}, Value::list({5}))}});
    RetType r = conn_->sendCmd(Value("{}"), RspType::RSP_INT);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_TRUE(r.msg.isNone());
    EXPECT_EQ(r.data, Value(5));
    EXPECT_EQ(dev_.commands().size(), 2u);
    EXPECT_EQ(countLines("Empty data from ComPort!"), 1);
}

// A command is sent three times before the call gives up, and the message tells whether nothing
// arrived or something that was not JSON. In the last case a valid JSON reply is still set as the
// default, yet the chatter makes every try fail.
TEST_F(ComPortTest, ThreeTriesWithoutJsonAnswerFail) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*arrange)(SerialDevice&);
        std::string msg;
    };
    const Case cases[] = {
        {"silent", [](SerialDevice& d) { d.setSilent(true); }, "Empty data from ComPort!"},
        {"empty line", [](SerialDevice& d) { d.setDefaultReply(""); }, "Empty data from ComPort!"},
        {"chatter only", [](SerialDevice& d) { d.setDefaultReply("booting..."); },
         "ComPort no JSON reply for: {}"},
        {"chatter first", [](SerialDevice& d) { d.setChatter("echo"); },
         "ComPort no JSON reply for: {}"},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.clearRecords();
        c.arrange(dev_);
        RetType r = conn_->sendCmd(Value("{}"), RspType::RSP_INT);
        EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
        EXPECT_EQ(r.msgText(), c.msg);
        EXPECT_TRUE(r.data.isNone());
        EXPECT_EQ(dev_.commands(), std::vector<std::string>(3, "{}"));
        // Undoes whatever arrange() changed, since the next case uses the same device. Left
        // silent, it would make the chatter cases report empty data.
        dev_.setSilent(false);
        dev_.setChatter("");
        dev_.setDefaultReply(json(RetCode::OK));
    }
}

TEST_F(ComPortTest, ChatterBeforeTheReplyIsRetriedAndIgnored) {
    open();
    dev_.setReply("{\"CmdId\": 3}", json(RetCode::OK, {}, Value::list({"PD-00000001"})));
    // The queued reply is used ahead of the one set for this command. The first try therefore
    // meets "boot: ok" and is retried, and the stale error line behind it must not be taken as the
    // answer to the second try.
    dev_.queueReply({{"boot: ok", json(RetCode::ERROR, Value("stale"))}});
    RetType r = conn_->sendCmd(Value("{\"CmdId\": 3}"), RspType::RSP_STRING);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value("PD-00000001"));
    EXPECT_EQ(dev_.commands().size(), 2u);
    EXPECT_TRUE(sink_->contains("Not json format -> retry"));
}

TEST_F(ComPortTest, InputWaitingBeforeTheWriteIsNoAnswer) {
    open();
    // Were waiting input not dropped before the write, this line would be read first and the call
    // would return ERROR with "unasked" instead of 1.
    dev_.emitLine(json(RetCode::ERROR, Value("unasked")));
    // Let the unasked line reach the port before the command goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dev_.setReply("q", json(RetCode::OK, {}, Value::list({1})));
    RetType r = conn_->sendCmd(Value("q"), RspType::RSP_INT);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value(1));
}

TEST_F(ComPortTest, NoReplyTypeWritesWithoutReading) {
    open();
    dev_.setReply("first", json(RetCode::ERROR, Value("reply to first")));
    dev_.setReply("second", json(RetCode::OK, {}, Value::list({2})));
    // Without a reply type the call returns OK with no data, whatever the device answers; here the
    // answer is an error that nobody reads.
    RetType r = conn_->sendCmd(Value("first"));
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_TRUE(r.data.isNone());
    // sendCmd() did not wait for an answer, so the test has to wait for the command to arrive. The
    // pause after it gives the reply time to reach the port.
    ASSERT_TRUE(dev_.waitForCommands(1, 2.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The unread reply to "first" does not answer "second".
    r = conn_->sendCmd(Value("second"), RspType::RSP_INT);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value(2));
    ASSERT_TRUE(dev_.waitForCommands(2, 2.0));
    EXPECT_EQ(dev_.commands(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ComPortTest, ReconnectsAfterCloseAndReadsTheBootLine) {
    dev_.setBootLine("Ready");
    dev_.setBootOnOpen(true);
    open();
    ASSERT_TRUE(conn_->closeConnection());
    EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(false));
    dev_.setReply("q", json(RetCode::OK, {}, Value::list({7})));
    // Sending on a closed connection reopens it first. The boot line is read and logged during
    // that step, so it is not mistaken for the reply to "q".
    RetType r = conn_->sendCmd(Value("q"), RspType::RSP_INT);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value(7));
    EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(true));
    EXPECT_TRUE(sink_->contains("ComPort disconnected, reconnecting"));
    EXPECT_TRUE(sink_->contains("Re-plugin then read: b'Ready\\r\\n'"));
    // One entry for open() and one for the reconnection, both with DTR off. A reboot would show up
    // as true.
    EXPECT_EQ(dev_.dtrLog(), (std::vector<bool>{false, false}));
}

// Passing true asks for a reboot: DTR is asserted once, and the open does not finish before the
// device's ready line has been read.
TEST_F(ComPortTest, RebootAssertsDtrAndWaitsForTheReadyLine) {
    dev_.setBootLine("PD ready");
    ASSERT_TRUE(conn_->initConnection(true));
    EXPECT_EQ(dev_.dtrAssertions(), 1);
    EXPECT_TRUE(sink_->contains("Got reboot ready msg: b'PD ready\\r\\n'"));
    EXPECT_TRUE(sink_->contains("ComPort connected to " + dev_.path() + " with rebooting"));
    EXPECT_TRUE(sink_->contains("FlowCtl:0, RTS/CTS:0, DSR:0/DTR:1"));
    // The ready line was consumed by the wait, not left for the first command.
    dev_.setReply("q", json(RetCode::OK, {}, Value::list({1})));
    EXPECT_EQ(conn_->sendCmd(Value("q"), RspType::RSP_INT).data, Value(1));
}

TEST_F(ComPortTest, RebootOfASilentDeviceStillConnects) {
    ASSERT_TRUE(conn_->initConnection(true));
    // The wait for the ready line gives up after five time-outs, and the connection then counts as
    // open all the same. A device that stays quiet after a reboot is no failure.
    EXPECT_EQ(countLines("Timedout, retry for reboot ready msg"), 5);
    EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(true));
}

TEST_F(ComPortTest, OpeningAnOpenConnectionFailsAndKeepsItOpen) {
    open();
    // The refused second open must not disturb the first: the connection stays available, and the
    // command at the end still gets its answer over the same port.
    EXPECT_FALSE(conn_->initConnection(true));
    EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(true));
    // DTR was applied to the open port at once.
    EXPECT_EQ(dev_.dtrLog(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(sink_->contains("ComPort exception while connecting to " + dev_.path()));
    dev_.setReply("q", json(RetCode::OK, {}, Value::list({3})));
    EXPECT_EQ(conn_->sendCmd(Value("q"), RspType::RSP_INT).data, Value(3));
}

TEST_F(ComPortTest, OpenFailuresAreLoggedAndAnswerFalse) {
    // A second connection to the same device, opened in the "busy" case alone, so that the port is
    // already held when the connection under test tries it.
    ComPortConn holder(dev_.path(), kTimeout);
    struct Case {
        const char* name;
        std::optional<std::string> port;
        // An errno for the device to simulate at open; 0 simulates none, which leaves the
        // "missing" and "busy" failures to come from the open itself.
        int openError;
        bool holdPort;
        std::string logged;
    };
    const std::string p = dev_.path();
    const Case cases[] = {
        {"permission", p, EACCES, false,
         "ComPort exception while connecting to " + p + ": [Errno 13] Permission denied: '" + p +
             "'"},
        {"missing", std::string("/dev/qrn-no-such-port"), 0, false,
         "ComPort exception while connecting to /dev/qrn-no-such-port: [Errno 2] No such file "
         "or directory: '/dev/qrn-no-such-port'"},
        {"busy", p, 0, true,
         "ComPort exception while connecting to " + p + ": [Errno 16] Device or resource busy: '" +
             p + "'"},
        {"no name", std::nullopt, 0, false, "ComPort exception while connecting to None: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what earlier cases logged, so that a match below can only come from this one.
        sink_->lines.clear();
        dev_.setOpenError(c.openError);
        if (c.holdPort) {
            ASSERT_TRUE(holder.initConnection());
        }
        ComPortConn conn(c.port, kTimeout);
        EXPECT_FALSE(conn.initConnection());
        // A failed first open leaves the connection as if never opened, with no value instead of
        // false. That is why the send below answers ERROR_COMM_NOT_INIT and does not try to
        // reconnect.
        EXPECT_FALSE(conn.getConnAvailable().has_value());
        EXPECT_TRUE(sink_->contains(c.logged));
        EXPECT_EQ(conn.sendCmd(Value("q"), RspType::RSP_INT).code, RetCode::ERROR_COMM_NOT_INIT);
        // Frees the port and clears the simulated error, or the next case and the final open()
        // would fail for the wrong reason.
        if (c.holdPort) holder.closeConnection();
        dev_.setOpenError(0);
    }
    // The refused opens left the port usable.
    open();
}

TEST_F(ComPortTest, UnpluggedDeviceEndsInASendError) {
    // Reached through a link that goes with the device: the freed pseudo-terminal's number
    // may be handed at once to a test running beside this one, and a reconnection to it
    // would open that test's terminal.
    qrn::testing::TempDir dir("qrn-unplug");
    SerialDevice dev;
    dev.setLinkPath((dir.path() / "tty").string());
    dev.start();
    // conn_ belongs to the fixture and outlives the local device, which is destroyed when the test
    // body ends. By then the failed send has closed the connection.
    conn_ = std::make_unique<ComPortConn>(dev.path(), kTimeout);
    open();
    dev.unplug();
    // Losing the device is not noticed until something uses the port, so the state is still true
    // here. The send then meets errno 5, closes the port, fails to reopen it and leaves the state
    // at false.
    EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(true));
    RetType r = conn_->sendCmd(Value("q"), RspType::RSP_INT);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msgText(), "ComPort reconnection failed for: q");
    EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(false));
    EXPECT_TRUE(sink_->contains("ComPort exception([Errno 5] Input/output error) for: q"));
    EXPECT_TRUE(sink_->contains("closeComPortConn"));
}

TEST_F(ComPortTest, WriteThatCannotGoOutTimesOut) {
    open();
    // A stalled device takes nothing, and 64 KiB is more than the terminal's buffer holds, so the
    // write blocks until the time-out. The connection is closed afterwards, and the message
    // repeats the whole command.
    dev_.setStalled(true);
    const std::string big(64 * 1024, 'x');
    RetType r = conn_->sendCmd(Value(big), RspType::RSP_INT);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msgText(), "ComPort timeout for: " + big);
    EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(false));
}

// The time-out bounds a whole write: a device that takes bytes only slowly cannot stretch
// it by taking a few now and then.
TEST_F(ComPortTest, SlowlyTakenWriteTimesOutAsAWhole) {
    open();
    // With a pause of 0.01 s between reads, about ten reads fit into the 0.1 s time-out, far too
    // few for 512 KiB. A time-out that started afresh with every bit of progress would let this
    // write run on.
    dev_.setReadPause(0.01);
    const std::string big(512 * 1024, 'x');
    RetType r = conn_->sendCmd(Value(big), RspType::RSP_INT);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msgText(), "ComPort timeout for: " + big);
    EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(false));
}

// A reply line over the cap fails at once (no resend), and the rest of it is dropped so
// that the next commands get their own replies.
TEST_F(ComPortTest, OverlongReplyLineFailsAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        SerialDevice::Reply reply;
    };
    const std::string huge = "{\"RetCode\": 0, \"RetMsg\": \"" + std::string(1 << 20, 'x') + "\"}";
    // The sizes lie around the 65536-byte cap: 1048576 characters plus the JSON around them, then
    // kMaxLine characters with the line end on top, then 204800 characters whose line end never
    // comes.
    const Case cases[] = {
        {"1 MB line", {{huge}}},
        {"over the cap by one", {{std::string(ComPortConn::kMaxLine, 'y')}}},
        {"no line end at all", {{std::string(200 * 1024, 'z')}, 0, true}},
    };
    // A time-out that a busy machine cannot run out before the device answers, so each
    // command goes out once.
    conn_ = std::make_unique<ComPortConn>(dev_.path(), 1.0);
    open();
    dev_.setReply("q", json(RetCode::OK, {}, Value::list({7})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.clearRecords();
        dev_.queueReply(c.reply);
        RetType r = conn_->sendCmd(Value("dump"), RspType::RSP_STRING, 0.0);
        EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
        EXPECT_EQ(r.msgText(), "ComPort reply longer than 65536 bytes for: dump");
        // Three commands, not one, because a leftover piece of the long line could also surface as
        // the reply to a later command.
        for (int i = 0; i < 3; ++i) {
            r = conn_->sendCmd(Value("q"), RspType::RSP_INT, 0.0);
            EXPECT_EQ(r.code, RetCode::OK) << r.str();
            EXPECT_EQ(r.data, Value(7));
        }
        ASSERT_TRUE(dev_.waitForCommands(4, 2.0));
        // "dump" appears once: unlike an empty or non-JSON reply, an overlong one is not tried
        // again.
        EXPECT_EQ(dev_.commands(), (std::vector<std::string>{"dump", "q", "q", "q"}));
    }
    // The connection survives an overlong reply, whereas a write that times out closes it.
    EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(true));
}

TEST_F(ComPortTest, TimeOutSetBeforeTheFirstOpenAppliesAtOpen) {
    ComPortConn conn(dev_.path(), 0.05);
    conn.setConnTimeout(2.0);
    ASSERT_TRUE(conn.initConnection());
    // The reply comes after 0.3 s. Under the constructor's 0.05 s the first try would run out and
    // the command would be sent again, so the single command below shows that 2.0 s was in force.
    dev_.setReply("q", SerialDevice::Reply{{json(RetCode::OK, {}, Value::list({1}))}, 0.3});
    RetType r = conn.sendCmd(Value("q"), RspType::RSP_INT);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(dev_.commands().size(), 1u);
    // 0 goes back to the held time-out; a reconnection makes a port with it again.
    conn.setConnTimeout(0.0);
    EXPECT_EQ(conn.currentTimeout(), 0.05);
    // Changes the port in use but not the held value: after closing and reopening, the time-out is
    // 0.05 again and not 0.5.
    conn.setConnTimeout(0.5);
    conn.closeConnection();
    ASSERT_TRUE(conn.initConnection());
    EXPECT_EQ(conn.currentTimeout(), 0.05);
}

TEST_F(ComPortTest, NonTextCommandIsAnUnknownException) {
    open();
    // Bytes are refused before anything is written, which the empty command list confirms. The
    // message shows the command as Python prints it, b'IDN?'.
    RetType r = conn_->sendCmd(Value(Bytes{"IDN?"}), RspType::RSP_STRING);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msgText(), "ComPort unknown exception for: b'IDN?'");
    EXPECT_TRUE(dev_.commands().empty());
}

TEST_F(ComPortTest, DelayTheHostCannotSleepIsAnUnknownException) {
    open();
    dev_.setDefaultReply(json(RetCode::OK, {}, Value::list({1})));
    // Covers a negative delay, not-a-number, infinity, and finite delays past the limit of 3600 s,
    // the nearest at 3600.5. The caller gets the same message for all of them, and the trace in
    // the log tells them apart.
    const std::pair<double, std::string> cases[] = {
        {-0.5, "ValueError: sleep length must be non-negative"},
        {std::nan(""), "ValueError: Invalid value NaN (not a number)"},
        {HUGE_VAL, "OverflowError: sleep length is too large"},
        {3600.5, "ValueError: user_delay above 3600.0 s: 3600.5"},
        {1e9, "ValueError: user_delay above 3600.0 s: 1000000000.0"},
    };
    for (const auto& [delay, trace] : cases) {
        SCOPED_TRACE(trace);
        dev_.clearRecords();
        sink_->lines.clear();
        RetType r = conn_->sendCmd(Value("q"), RspType::RSP_INT, delay);
        EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
        EXPECT_EQ(r.msgText(), "ComPort unknown exception for: q");
        // Has to be an ASSERT, since the lines below index the first entry. It also shows that
        // nothing else was logged, such as a retry.
        ASSERT_EQ(sink_->lines.size(), 1u);
        EXPECT_EQ(sink_->lines[0].message, "ComPort unknown exception for: q");
        EXPECT_EQ(sink_->lines[0].trace, trace);
        // Written once, not retried; the connection stays open.
        ASSERT_TRUE(dev_.waitForCommands(1, 2.0));
        EXPECT_EQ(dev_.commands(), std::vector<std::string>{"q"});
        EXPECT_EQ(conn_->getConnAvailable(), std::optional<bool>(true));
    }
    EXPECT_EQ(conn_->sendCmd(Value("q"), RspType::RSP_INT, 0.0).data, Value(1));
}

// Reopening replaces the port object; a sender on another thread must never use it
// meanwhile.
TEST_F(ComPortTest, ReopeningWhileAnotherThreadSendsIsSafe) {
    dev_.setBootLine("Ready");
    dev_.setBootOnOpen(true);
    dev_.setDefaultReply(json(RetCode::OK, {}, Value::list({1})));
    open();
    std::atomic<bool> done{false};
    // Needs no lock: the sender alone writes it, and the main thread reads it after join().
    std::vector<RetCode> codes;
    std::thread sender([&] {
        for (int i = 0; i < 50; ++i)
            codes.push_back(conn_->sendCmd(Value("q"), RspType::RSP_INT, 0.0).code);
        done = true;
    });
    while (!done) {
        conn_->closeConnection();
        // The result is ignored on purpose of the race: the sender may have reconnected first, and
        // opening an open connection answers false.
        conn_->initConnection();
        conn_->setConnTimeout(kTimeout);
        EXPECT_EQ(conn_->currentTimeout(), kTimeout);
    }
    sender.join();
    // A command cut off by the closing may fail with ERROR_SEND_CMD. ERROR_COMM_NOT_INIT may not
    // appear, because the connection was opened once before the race began.
    for (RetCode c : codes) EXPECT_TRUE(c == RetCode::OK || c == RetCode::ERROR_SEND_CMD);
    // Works whether the loop left the connection open or closed, as a send reopens a closed one.
    EXPECT_EQ(conn_->sendCmd(Value("q"), RspType::RSP_INT, 0.0).data, Value(1));
}

TEST_F(ComPortTest, CallsThroughTheInterfaceUseTheConnectionsDefaults) {
    open();
    dev_.setReply("q", json(RetCode::OK, {}, Value::list({4})));
    // Default arguments of a virtual function come from the static type of the call, not from the
    // object. Calling through the base therefore checks the defaults declared there.
    DevConnection& base = *conn_;
    EXPECT_EQ(base.sendCmd(Value("q"), RspType::RSP_INT).data, Value(4));
    // This connection is never opened, so the port name does not matter; it shows the time-out
    // used when none is given.
    EXPECT_EQ(ComPortConn(std::string("p")).currentTimeout(), 1.0);
}

// The device itself, through the bare port: identity query and line splitting.
TEST(SerialDeviceTest, AnswersIdentityAndSplitsLines) {
    SerialDevice dev;
    dev.setIdentity("PD-12345678,2.1,9");
    dev.start();
    SerialPort port;
    port.setPath(dev.path());
    port.setTimeout(1.0);
    // Set before open(), so that opening the port does not assert DTR, which a device may take as
    // a reset.
    port.setDtr(false);
    port.open();
    port.write("IDN?\n");
    EXPECT_EQ(port.readLine(), "PD-12345678,2.1,9\r\n");
    dev.emitLine("one");
    dev.emitLine("two");
    EXPECT_EQ(port.readLine(), "one\r\n");
    EXPECT_EQ(port.readLine(), "two\r\n");
    dev.emitLine("abc");
    // read(2) takes "ab" and leaves the rest of the line for the next readLine(), which returns
    // "c" with the line end.
    EXPECT_EQ(port.read(2), "ab");
    EXPECT_EQ(port.readLine(), "c\r\n");
    // Nothing is left to read, so readLine() waits out the time-out and returns an empty text
    // instead of throwing. The shorter time-out keeps that wait brief.
    port.setTimeout(0.05);
    EXPECT_EQ(port.readLine(), "");
    EXPECT_EQ(dev.commands(), std::vector<std::string>{"IDN?\n"});
    EXPECT_THROW(port.open(), SerialError);
}

// What is left of a write that failed part-way is dropped, not sent after the port is
// closed: the device (still there, not restarted) never sees the rest of it. The pseudo-
// terminal keeps at most its own receive buffer (4 KiB) of what was already written.
TEST_F(ComPortTest, FailedWriteLeavesNothingQueuedForTheDevice) {
    open();
    dev_.setStalled(true);
    const std::string big(256 * 1024, 'x');
    // The command is 262146 bytes with its braces, far more than the terminal can hold, so the
    // write fails while the device is stalled.
    RetType r = conn_->sendCmd(Value("{" + big + "}"), RspType::RSP_INT);
    ASSERT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    ASSERT_EQ(conn_->getConnAvailable(), std::optional<bool>(false));
    // Letting the device read again hands it whatever was already in the terminal. Had the rest
    // been kept for sending, it would arrive now as well.
    dev_.setStalled(false);
    ASSERT_TRUE(dev_.waitForCommands(1, 5.0));
    std::size_t received = 0;
    // Sums the sizes of all recorded pieces, since the cut-off data may be recorded as more than
    // one command.
    for (const auto& c : dev_.commands()) received += c.size();
    EXPECT_LE(received, 4096u);
}

}  // namespace
}  // namespace qrn::comm
