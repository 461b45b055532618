// _TCPConn against the simulated TCP device, over real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "comm/tcp_conn.h"
#include "core/errors.h"
#include "core/log.h"
#include "sim/transports/tcp_device.h"

namespace qrn {
namespace {

using comm::DevConnection;
using comm::TcpConn;
using sim::TcpDevice;
using sim::TcpReply;

// Captured lines hold their level as a plain int, so the enum values are cast once here and
// compared with it directly.
constexpr int kDebug = static_cast<int>(LogLevel::Debug);
constexpr int kInfo = static_cast<int>(LogLevel::Info);
constexpr int kError = static_cast<int>(LogLevel::Error);

// Drives a TcpConn against a simulated device that is created anew for each test. A test scripts
// the device's replies, sends through a connection from make() or open(), then checks three
// records: what the device received, what the sink captured and which pauses the connection asked
// for. Connections live in the test body, so they are gone before TearDown() stops the device and
// before sleeps_, which their hook writes to, is destroyed.
class TcpConnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink goes in before the device starts and the previous one is kept, because the log
        // sink is process-wide: without the restore in TearDown() later tests would log into this
        // one.
        sink_ = std::make_shared<CaptureSink>();
        prev_ = setLogSink(sink_);
        dev_.start();
    }
    void TearDown() override {
        setLogSink(prev_);
        dev_.stop();
    }

    // A connection with a short time-out and pauses recorded instead of slept.
    std::shared_ptr<TcpConn> make(double timeout = 0.5) {
        auto c = std::make_shared<TcpConn>(dev_.address());
        // Setting the time-out logs a line of its own, so a test that uses make() rather than
        // open() starts with one line already in the sink.
        c->setConnTimeout(timeout);
        // The hook replaces the real sleep. Delays can therefore be compared exactly, and even a
        // very long one costs the test no time.
        c->setSleepHook([this](double s) { sleeps_.push_back(s); });
        return c;
    }
    // Opening logs several lines and asks for a pause itself. Both records are cleared afterwards
    // so that tests can count from zero and see just what their own commands caused. The device's
    // connection counter is not cleared: it stands at 1 after the first open().
    std::shared_ptr<TcpConn> open(double timeout = 0.5) {
        auto c = make(timeout);
        EXPECT_TRUE(c->initConnection());
        sleeps_.clear();
        sink_->lines.clear();
        return c;
    }
    // Lines with exactly this message (and level, when given).
    int count(std::string_view message, int level = -1) const {
        int n = 0;
        for (const auto& l : sink_->lines)
            if (l.message == message && (level < 0 || l.level == level)) ++n;
        return n;
    }
    // The pointer refers to an element inside the sink's own list, so use it before the list is
    // cleared or more is logged. The first match wins when a message was logged repeatedly.
    const CaptureSink::Line* find(std::string_view message) const {
        for (const auto& l : sink_->lines)
            if (l.message == message) return &l;
        return nullptr;
    }
    // Builds the host and port text as the log messages show it; 5025 is the port a TcpConn has
    // when none was set.
    std::string where() const { return dev_.address() + ":5025"; }

    TcpDevice dev_;
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> prev_;
    // Seconds passed to the sleep hook, in order of the calls.
    std::vector<double> sleeps_;
};

// Integers are read big-endian over the whole reply: 01 02 gives 1 * 256 + 2 = 258, and 0a 00 0a
// gives 10 * 65536 + 10 = 655370. For booleans the cases fit the first byte deciding: 00 01 is
// false although its value is 1, while 02 00 is true. Text loses surrounding white space,
// including Unicode spaces such as the em space.
TEST_F(TcpConnTest, RepliesAreDecodedByReplyType) {
    struct Case {
        std::string reply;
        RspType type;
        Value want;
    };
    // Replies holding a zero byte are built with an explicit length, since a bare literal would
    // end at the zero. The integer cases straddle the 64-bit limit: 2^63 - 1 still fits int64_t,
    // while 2^64 - 1 and 2^72 need a BigInt.
    const Case cases[] = {
        {" v1.2.3\r\n", RspType::RSP_STRING, Value("v1.2.3")},
        {"caf\xc3\xa9\xe2\x80\x83\r\n", RspType::RSP_STRING, Value("caf\xc3\xa9")},  // em space
        {std::string("\x01\x02", 2), RspType::RSP_INT, Value(258)},
        {std::string("\x00\x01", 2), RspType::RSP_BOOL, Value(false)},
        {std::string("\x02\x00", 2), RspType::RSP_BOOL, Value(true)},
        {std::string(8, '\xff'), RspType::RSP_INT, Value(BigInt{"18446744073709551615"})},
        {std::string("\x01") + std::string(9, '\0'), RspType::RSP_INT,
         Value(BigInt{"4722366482869645213696"})},
        {std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8), RspType::RSP_INT,
         Value(int64_t{9223372036854775807})},
        {"OK\n", RspType::RSP_LIST, Value("OK")},
        // Binary replies are no lines: a line-feed byte is just a byte.
        {std::string("\x0a\x00\x0a", 3), RspType::RSP_INT, Value(655370)},
        {"\n", RspType::RSP_BOOL, Value(true)},
    };
    auto conn = open();
    for (const auto& c : cases) {
        dev_.queueReply(TcpReply::bytes(c.reply));
        // RSP_LIST goes with a command given as Bytes, the other reply types with a text command.
        // A mismatch is refused before it is written, as OtherErrorsAreCountedButKeepTheConnection
        // shows.
        Value cmd = c.type == RspType::RSP_LIST ? Value(Bytes{"Q\r\n"}) : Value("Q\r\n");
        RetType r = conn->sendCmd(cmd, c.type, 0.0);
        EXPECT_EQ(r.code, RetCode::OK) << r.str();
        EXPECT_EQ(r.data, c.want) << r.str();
        // The kind is compared besides the value, so a number has to arrive in the same
        // representation the table names and not merely compare equal.
        EXPECT_EQ(r.data.kind(), c.want.kind()) << r.str();
    }
    EXPECT_EQ(dev_.commandCount(), std::size(cases));
}

// Both byte strings have the big-endian value 255, with and without a leading zero. The refusal
// has to be recognised before the reply is decoded: ff is not valid UTF-8, so for RSP_STRING a
// decode error would otherwise hide it and cause resends. The message quotes the command without
// its surrounding spaces and line end.
TEST_F(TcpConnTest, ValueTwoFiftyFiveIsARefusalForEveryReplyType) {
    auto conn = open();
    const std::string refusals[] = {"\xff", std::string("\x00\xff", 2)};
    for (RspType t : {RspType::RSP_STRING, RspType::RSP_INT, RspType::RSP_BOOL}) {
        for (const auto& bytes : refusals) {
            dev_.queueReply(TcpReply::bytes(bytes));
            RetType r = conn->sendCmd(Value("  SET:X 1 \r\n"), t, 0.0);
            EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
            EXPECT_EQ(r.msgText(),
                      "Wrong response(0xFF), please check cmd:SET:X 1 is valid or not");
        }
    }
    // Three reply types times two byte strings make six refusals, each logged once.
    EXPECT_EQ(count("Wrong response(0xFF), please check cmd:SET:X 1 is valid or not", kError), 6);
    // A refusal is an answer: the command went out once each time.
    EXPECT_EQ(dev_.commandCount(), 6u);
}

// The sent command is logged trimmed and in double quotes, the reply untrimmed as a bytes literal
// with its line end escaped. The device finds its reply under IDN? although the command carries a
// trailing space and a line end.
TEST_F(TcpConnTest, TrafficIsLoggedWithTheBytesAsTheHostShowsThem) {
    auto conn = open();
    dev_.setReply("IDN?", TcpReply::text("SN-1\r\n"));
    conn->sendCmd(Value("IDN? \r\n"), RspType::RSP_STRING, 0.0);
    EXPECT_EQ(count("[CMD][SEND] \"IDN?\"", kDebug), 1);
    EXPECT_EQ(count("[CMD][RECV] b'SN-1\\r\\n'", kDebug), 1);
}

// A reply that the client did not read must not answer the next command.
TEST_F(TcpConnTest, LeftoverInputNeverAnswersTheNextCommand) {
    struct Case {
        const char* name;
        TcpReply first;
        RspType firstType;
        Value firstWant;
    };
    // Three ways for bytes to be left in the socket: the caller asked for no reply, the reply came
    // in two segments (split after the six bytes of "first|"), or the device sent a second line
    // after the one that was read.
    const Case cases[] = {
        {"reply to RSP_NONE", TcpReply::text("stale\r\n"), RspType::RSP_NONE, Value()},
        {"split reply", TcpReply::text("first|second\r\n").withSplit(6), RspType::RSP_STRING,
         Value("first|second")},
        {"unsolicited extra", TcpReply::text("one\r\n").withExtra("extra\r\n"), RspType::RSP_STRING,
         Value("one")},
    };
    auto conn = open();
    dev_.setReply("NEXT", TcpReply::text("fresh\r\n"));
    // Running total of commands the device has finished, two per case. Waiting for it before NEXT
    // puts the leftover bytes on their way first; without the wait the outcome would depend on
    // timing.
    std::size_t handled = 0;
    for (const auto& c : cases) {
        // A queued reply is used for one command and goes before the replies set by name, so FIRST
        // gets this one and NEXT falls back to its fixed reply.
        dev_.queueReply(c.first);
        RetType r = conn->sendCmd(Value("FIRST\r\n"), c.firstType, 0.0);
        EXPECT_EQ(r.data, c.firstWant) << c.name;
        // The device has written everything it was going to write.
        ASSERT_TRUE(dev_.waitForHandled(++handled)) << c.name;
        r = conn->sendCmd(Value("NEXT\r\n"), RspType::RSP_STRING, 0.0);
        ++handled;
        EXPECT_EQ(r.code, RetCode::OK) << c.name;
        EXPECT_EQ(r.data, Value("fresh")) << c.name;
    }
    // Still the one connection from open(): the leftovers were discarded on the live socket, not
    // shaken off by reconnecting.
    EXPECT_EQ(dev_.connectionsAccepted(), 1u);
}

// A text reply is read whole, up to its line end, however the device cuts it into
// segments; nothing of it is left to answer the next command.
TEST_F(TcpConnTest, TextRepliesAreReadWholeUpToTheirLineEnd) {
    struct Case {
        const char* name;
        TcpReply reply;
        Value want;
    };
    const std::string longText(5000, 'm');
    // Two bytes are left for the carriage return and line feed that end the reply, so the line on
    // the wire is exactly kMaxTextReply bytes and must still be accepted.
    const std::string atCap(TcpConn::kMaxTextReply - 2, 'c');
    const Case cases[] = {
        {"longer than one receive", TcpReply::text(longText), Value(longText)},
        {"exactly the cap", TcpReply::text(atCap), Value(atCap)},
        {"two parts", TcpReply::text("HELLO WORLD").withSplit(2, 0.3), Value("HELLO WORLD")},
        {"line end alone later", TcpReply::bytes("DONE\r\n").withSplit(4, 0.3), Value("DONE")},
        {"line feed then carriage return", TcpReply::bytes("v1\n\r"), Value("v1")},
        {"empty line first, same segment", TcpReply::bytes("\r\nlate\r\n"), Value("late")},
    };
    // The splits below pause for 0.3 s, well under the quiet interval, so a gap between segments
    // cannot be taken for the end of the reply.
    auto conn = open(2.0);  // the quiet interval is its full 1 s
    dev_.setReply("NEXT", TcpReply::text("fresh"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.clearCommands();
        dev_.queueReply(c.reply);
        RetType r = conn->sendCmd(Value("FIRST\r\n"), RspType::RSP_STRING, 0.0);
        EXPECT_EQ(r.code, RetCode::OK) << r.str();
        EXPECT_EQ(r.data, c.want);
        r = conn->sendCmd(Value("NEXT\r\n"), RspType::RSP_STRING, 0.0);
        EXPECT_EQ(r.data, Value("fresh"));
        // One write per command shows that a slow or split reply is waited for and does not
        // trigger a resend.
        EXPECT_EQ(dev_.commands(), (std::vector<std::string>{"FIRST\r\n", "NEXT\r\n"}));
    }
    // A line at warning level or above would mean that a reply was taken by the quiet interval or
    // that an exchange failed, even if the text came out right.
    for (const auto& l : sink_->lines)
        EXPECT_LT(l.level, static_cast<int>(LogLevel::Warning)) << l.message;
    EXPECT_EQ(dev_.connectionsAccepted(), 1u);
}

// A reply over the cap fails without a resend, and its rest is discarded (the connection
// kept) so that the next command gets its own reply.
TEST_F(TcpConnTest, OverlongTextReplyFailsAndTheNextCommandGetsItsOwnReply) {
    struct Case {
        const char* name;
        std::string reply;
    };
    // The sizes sit on both sides of one boundary case: kMaxTextReply bytes plus a line feed is
    // 65537, one more than the 65536 allowed. The third case has no line end to stop at while
    // discarding, and the last has bytes after the line end, so stopping the discard there would
    // leave EXTRA for the next command.
    const Case cases[] = {
        {"8 MB line", std::string(8 << 20, 'A') + "\r\n"},
        {"over the cap by one", std::string(TcpConn::kMaxTextReply, 'B') + "\n"},
        {"no line end at all", std::string(200 * 1024, 'C')},
        {"rest after the line end", std::string(70 * 1024, 'D') + "\r\nEXTRA"},
    };
    auto conn = open(0.5);
    dev_.setReply("NEXT", TcpReply::text("fresh"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.clearCommands();
        sink_->lines.clear();
        dev_.queueReply(TcpReply::bytes(c.reply));
        RetType r = conn->sendCmd(Value("DUMP_ALL\r\n"), RspType::RSP_STRING, 0.0);
        EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
        EXPECT_EQ(r.msgText(), "TCP reply longer than 65536 bytes, please check cmd:DUMP_ALL");
        EXPECT_TRUE(r.data.isNone());
        EXPECT_EQ(count(r.msgText(), kError), 1);
        // Asking twice catches replies that have slipped by one: a remnant could be swallowed by
        // the first NEXT and leave its real reply to the second.
        for (int i = 0; i < 2; ++i) {
            r = conn->sendCmd(Value("NEXT\r\n"), RspType::RSP_STRING, 0.0);
            EXPECT_EQ(r.code, RetCode::OK);
            EXPECT_EQ(r.data, Value("fresh"));
        }
        // DUMP_ALL appears once. Sending it again would only bring the same overlong reply.
        EXPECT_EQ(dev_.commands(),
                  (std::vector<std::string>{"DUMP_ALL\r\n", "NEXT\r\n", "NEXT\r\n"}));
    }
    EXPECT_EQ(dev_.connectionsAccepted(), 1u);
}

// A device that never ends its replies is still understood, after a quiet interval no
// longer than the time-out, and the log says why it is slow (once).
TEST_F(TcpConnTest, ReplyWithoutLineEndIsTakenOnceTheLinkIsQuiet) {
    struct Case {
        TcpReply reply;
        RspType type;
        Value want;
    };
    const Case cases[] = {
        {TcpReply::bytes("no end"), RspType::RSP_STRING, Value("no end")},
        {TcpReply::bytes("joined up").withSplit(3, 0.05), RspType::RSP_STRING, Value("joined up")},
        {TcpReply::bytes("list"), RspType::RSP_LIST, Value("list")},
    };
    // With a time-out of 0.3 s the quiet interval is 0.3 s as well, below its full length of 1 s.
    // The 0.05 s gap in the split case is shorter, so both parts are joined.
    auto conn = open(0.3);
    for (const auto& c : cases) {
        dev_.queueReply(c.reply);
        Value cmd = c.type == RspType::RSP_LIST ? Value(Bytes{"Q\r\n"}) : Value("Q\r\n");
        RetType r = conn->sendCmd(cmd, c.type, 0.0);
        EXPECT_EQ(r.code, RetCode::OK) << r.str();
        EXPECT_EQ(r.data, c.want);
    }
    // Three replies lacked a line end, yet the warning appears once on this connection, so a
    // device that works this way does not flood the log.
    EXPECT_EQ(count("Reply taken without a line end after 0.3 s of quiet: the device does not "
                    "end its replies",
                    static_cast<int>(LogLevel::Warning)),
              1);
    // Running into the quiet interval counts as a finished reply, not as a time-out: no command
    // was repeated and the connection stayed open.
    EXPECT_EQ(dev_.commandCount(), std::size(cases));
    EXPECT_EQ(dev_.connectionsAccepted(), 1u);
}

TEST_F(TcpConnTest, EmptyTextRepliesAreReadAgainWithoutResending) {
    auto conn = open();
    // One empty reply, then the text: one pause of the default delay, one write. The
    // default must hold also when the delay is left out through the interface.
    dev_.queueReply(TcpReply::text("ready\r\n").withEmptyFirst(1, 0.2));
    // Default arguments are chosen by the static type of the call, not by the object behind it.
    // Calling through the base reference therefore tests the default declared in DevConnection,
    // which has to give 0.01 s too.
    DevConnection& base = *conn;
    RetType r = base.sendCmd(Value("STATE?\r\n"), RspType::RSP_STRING);
    EXPECT_EQ(r.data, Value("ready"));
    EXPECT_EQ(sleeps_, std::vector<double>({0.01}));
    EXPECT_EQ(dev_.commandCount(), 1u);

    // Only empty replies: OK with an empty text after three pauses of the given delay.
    sleeps_.clear();
    // Six empty replies are more than the client will read, so it has to give up by its own limit
    // and not because the device ran out.
    dev_.queueReply(TcpReply::text("").withEmptyFirst(6, 0.1));
    r = conn->sendCmd(Value("STATE?\r\n"), RspType::RSP_STRING, 0.02);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value(""));
    EXPECT_EQ(sleeps_, std::vector<double>({0.02, 0.02, 0.02}));
    // The sink was not cleared between the two exchanges: one empty line was retried in the first
    // and three in the second, which makes four.
    EXPECT_EQ(count("retry due to zero size of recv_data: b'\\r\\n'", kDebug), 4);
    EXPECT_EQ(dev_.commandCount(), 2u);
}

// A batch sends its commands in order, waits for each reply and keeps only the last. Once B is
// refused, C is never written and the refusal becomes the result, logged with the batch prefix.
TEST_F(TcpConnTest, BatchStopsAtTheFirstFailureAndReturnsTheLastReply) {
    auto conn = open();
    dev_.setReply("A", TcpReply::text("a"));
    dev_.setReply("B", TcpReply::text("b"));
    dev_.setReply("C", TcpReply::text("c"));
    Value batch = Value::list({"A\r\n", "B\r\n", "C\r\n"});
    RetType r = conn->sendCmd(batch, RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.data, Value("c"));
    EXPECT_EQ(dev_.commands(), (std::vector<std::string>{"A\r\n", "B\r\n", "C\r\n"}));

    dev_.clearCommands();
    dev_.setReply("B", TcpReply::refusal());
    r = conn->sendCmd(batch, RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(dev_.commands(), (std::vector<std::string>{"A\r\n", "B\r\n"}));
    EXPECT_EQ(count("[BatchCmd]: Wrong response(0xFF), please check cmd:B is valid or not", kError),
              1);

    // An empty batch writes nothing; a wrong element refuses the whole batch up front.
    dev_.clearCommands();
    r = conn->sendCmd(Value(List{}), RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_TRUE(r.data.isNone());
    try {
        // The list is checked as a whole before the first write, so the valid A in front of the
        // number is not sent either. The call throws instead of returning an error result, and the
        // explicit try block lets the kind of the error be checked.
        conn->sendCmd(Value::list({"A\r\n", 5}), RspType::RSP_STRING, 0.0);
        ADD_FAILURE() << "no TypeError";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::TypeError);
    }
    EXPECT_TRUE(dev_.commands().empty());
}

// sendCmd() does not open a connection that was never opened; it refuses with a message of its
// own. This differs from a connection that was opened and then closed, which sendCmd() reopens by
// itself.
TEST_F(TcpConnTest, NeverOpenedRefusesWithoutTouchingTheNetwork) {
    auto conn = make();
    RetType r = conn->sendCmd(Value("X\r\n"), RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.code, RetCode::ERROR_COMM_NOT_INIT);
    EXPECT_EQ(r.msgText(), "TCP connection not init, please init network first");
    EXPECT_EQ(count("TCP connection not init, please init network first", kError), 1);

    const char* notReady = "TCP connection not ready, please check network status";
    // pureSendTcpCmd() returns a result only when it fails; an empty optional means the command
    // was written.
    auto sent = conn->pureSendTcpCmd(Value("X"));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->code, RetCode::ERROR_COMM_NOT_INIT);
    EXPECT_EQ(sent->msgText(), notReady);
    EXPECT_EQ(conn->pureRecvTcp().msgText(), notReady);
    // The raw calls have no result object to carry a message: they return false or an empty
    // string, and the reason is found only in the log.
    EXPECT_FALSE(conn->sendRawBytes("x"));
    EXPECT_EQ(conn->recvRawBytes(), "");
    EXPECT_EQ(count("TCP connection not ready for sendRawBytes", kError), 1);
    EXPECT_EQ(count("TCP connection not ready for recvRawBytes", kError), 1);
    EXPECT_EQ(dev_.connectionsAccepted(), 0u);
}

// A peer that closes or resets is a socket error: reconnect and send again.
TEST_F(TcpConnTest, ClosedOrResetPeerIsRetriedOnANewConnection) {
    struct Case {
        TcpReply fault;
        std::string error;
    };
    const Case cases[] = {
        {TcpReply::close(), "Connection closed by peer"},
        {TcpReply::reset(), "[Errno 104] Connection reset by peer"},
    };
    auto conn = open();
    dev_.setReply("GET", TcpReply::text("42\r\n"));
    // The connection from open() is the first. Each fault costs one reconnection, so the count
    // goes to 2 and then 3.
    std::size_t connections = 1;
    for (const auto& c : cases) {
        dev_.clearCommands();
        sink_->lines.clear();
        // The fault is queued and so spent on the first GET. The resend on the new connection gets
        // the fixed reply 42, which is why two writes are expected.
        dev_.queueReply(c.fault);
        RetType r = conn->sendCmd(Value("GET\r\n"), RspType::RSP_STRING, 0.0);
        EXPECT_EQ(r.code, RetCode::OK) << c.error;
        EXPECT_EQ(r.data, Value("42")) << c.error;
        EXPECT_EQ(dev_.commands(), (std::vector<std::string>{"GET\r\n", "GET\r\n"}));
        EXPECT_EQ(dev_.connectionsAccepted(), ++connections);
        EXPECT_EQ(count(c.error + ", trying to disconnect then reconnnect", kError), 1);
        EXPECT_EQ(count("Socket disconnected, reconnecting", kInfo), 1);
    }
}

// Three writes is the limit for one command whether the peer closes or stays silent. The fault is
// the default reply here, so it meets the resends too, unlike a queued one.
TEST_F(TcpConnTest, PersistentFaultsEndAfterThreeWrites) {
    struct Case {
        TcpReply fault;
        std::string message;
        std::string trace;
    };
    const Case cases[] = {
        {TcpReply::close(), "TCP cmd exception: Connection closed by peer",
         "ConnectionResetError: Connection closed by peer"},
        {TcpReply::silence(), "TCP cmd exception: timed out", "TimeoutError: timed out"},
    };
    for (const auto& c : cases) {
        // A fresh connection per case; open() also clears the sink, so find() below cannot return
        // a line from the case before.
        auto conn = open(0.2);
        dev_.clearCommands();
        dev_.setDefaultReply(c.fault);
        RetType r = conn->sendCmd(Value("PING\r\n"), RspType::RSP_INT, 0.0);
        EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD_TIMEOUT) << c.message;
        EXPECT_EQ(r.msgText(), c.message);
        EXPECT_EQ(dev_.commandCount(), 3u) << c.message;
        // The prefix "TCP cmd exception: " is 19 characters long; cutting it off leaves the bare
        // socket error with which the reconnect line begins.
        const auto* line = find(c.message.substr(19) + ", trying to disconnect then reconnnect");
        ASSERT_NE(line, nullptr) << c.message;
        EXPECT_EQ(line->trace, c.trace);
    }
}

// A device that is gone ends the exchange: failed reconnections count as attempts.
TEST_F(TcpConnTest, DeadDeviceFailsAfterBoundedReconnectionsAndComesBack) {
    auto conn = open();
    dev_.setReply("GET", TcpReply::text("1\r\n"));
    dev_.setAccepting(false);
    dev_.dropConnections();
    RetType r = conn->sendCmd(Value("GET\r\n"), RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD_TIMEOUT);
    EXPECT_EQ(r.msgText(), "TCP cmd exception: [Errno 111] Connection refused");
    // A plain initConnection() makes three tries, so six refused tries correspond to two failed
    // reconnections. Together with the failure on the dropped connection that fills the three
    // attempts a command has.
    EXPECT_EQ(count("TCP exception while connecting to " + where(), kError), 6);
    EXPECT_EQ(dev_.commandCount(), 0u);
    // False, not empty: ready() tells a connection that was lost from one that was never opened,
    // and only the former is reopened by the next command, as happens below.
    EXPECT_EQ(conn->ready(), std::optional<bool>(false));

    dev_.setAccepting(true);
    r = conn->sendCmd(Value("GET\r\n"), RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.data, Value("1"));
    EXPECT_EQ(conn->ready(), std::optional<bool>(true));
}

TEST_F(TcpConnTest, OtherErrorsAreCountedButKeepTheConnection) {
    auto conn = open();
    // The two bytes together are not the value 255, so this is no refusal; the text decoder fails
    // on the second byte, at position 1. Such an error says nothing about the link, so the command
    // is written three times over the same connection.
    dev_.setDefaultReply(TcpReply::bytes("a\xff"));
    RetType r = conn->sendCmd(Value("READ\r\n"), RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msgText(), "TCP cmd exception: READ\r\n");
    EXPECT_EQ(dev_.commandCount(), 3u);
    const auto* line = find("TCP cmd exception: READ\r\n");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->trace,
              "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 1: invalid "
              "start byte");
    EXPECT_EQ(dev_.connectionsAccepted(), 1u);
    EXPECT_EQ(conn->ready(), std::optional<bool>(true));

    // A command of the wrong kind for its reply type is never written.
    dev_.clearCommands();
    r = conn->sendCmd(Value(Bytes{"READ\r\n"}), RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.msgText(), "TCP cmd exception: b'READ\\r\\n'");
    r = conn->sendCmd(Value("READ\r\n"), RspType::RSP_LIST, 0.0);
    EXPECT_EQ(r.msgText(), "TCP cmd exception: READ\r\n");
    EXPECT_EQ(dev_.commandCount(), 0u);
    // A value that is neither text, bytes nor a list throws at once, whereas a text or bytes
    // command of the wrong kind for its reply type comes back as an error result.
    EXPECT_THROW(conn->sendCmd(Value(7), RspType::RSP_STRING, 0.0), Error);
}

TEST_F(TcpConnTest, OpeningUsesTheDefaultSettings) {
    // Built directly and not through make(), which would replace the default time-out this test
    // reads.
    auto conn = std::make_shared<TcpConn>(dev_.address());
    std::vector<double> pauses;
    conn->setSleepHook([&](double s) { pauses.push_back(s); });
    EXPECT_EQ(conn->port(), 5025);
    EXPECT_EQ(conn->heldTimeout(), 3.0);
    EXPECT_FALSE(conn->ready().has_value());
    ASSERT_TRUE(conn->initConnection());
    EXPECT_EQ(pauses, std::vector<double>({0.005}));
    EXPECT_EQ(count("Setting timeout to 3 sec", kDebug), 1);
    EXPECT_EQ(count("0) TCP connected to " + where(), kInfo), 1);
    EXPECT_EQ(count("Enable keepalive", kInfo), 1);
    EXPECT_EQ(count("[Linux] Setting TCP keepalive: idle=10s, interval=5s", kDebug), 1);
    // Reads an option back from the kernel, so the checks cover the real socket and not just the
    // log lines. The start value -1 matches none of the expected numbers if the call fails.
    auto opt = [&](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(conn->fd(), level, name, &v, &len), 0);
        return v;
    };
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    // With the two values above, a vanished peer is noticed after about 10 + 4 * 5 = 30 s on an
    // idle connection.
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 4);
}

TEST_F(TcpConnTest, FailedOpeningLogsEachTryAndReturnsFalse) {
    dev_.setAccepting(false);
    auto conn = make();
    // Zero tries is a valid request: it fails without touching the network or logging a connection
    // error.
    EXPECT_FALSE(conn->initConnection(0));
    EXPECT_TRUE(sink_->lines.size() == 1);  // the time-out line of make()
    EXPECT_FALSE(conn->initConnection());
    // The three lines all come from the second call, which uses the default number of tries.
    EXPECT_EQ(count("TCP exception while connecting to " + where(), kError), 3);
    const auto* line = find("TCP exception while connecting to " + where());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->trace, "ConnectionRefusedError: [Errno 111] Connection refused");
    EXPECT_FALSE(conn->ready().has_value());
    // Still never opened: commands are refused, closing has nothing to do.
    EXPECT_EQ(conn->sendCmd(Value("X"), RspType::RSP_NONE, 0.0).code, RetCode::ERROR_COMM_NOT_INIT);
    // Closing something that was never opened reports success, so callers need no check
    // beforehand.
    EXPECT_TRUE(conn->closeConnection());
    EXPECT_EQ(count("Socket not init, skip closing", kDebug), 1);

    // The number does not fit a 16-bit port, so the try fails before any connection attempt and is
    // logged as another kind of exception than a refused connection.
    conn->setPort(70000);
    sink_->lines.clear();
    EXPECT_FALSE(conn->initConnection(1));
    EXPECT_EQ(count("Other exception while connecting to " + dev_.address() + ":70000", kError), 1);
}

TEST_F(TcpConnTest, TimeoutIsHeldBeforeOpeningAndAcrossReconnections) {
    auto conn = std::make_shared<TcpConn>(dev_.address());
    conn->setConnTimeout(20);  // no socket yet: held, not refused
    EXPECT_EQ(conn->heldTimeout(), 20.0);
    EXPECT_EQ(count("Setting timeout to 20 sec", kDebug), 1);
    // An empty optional and zero both leave the held time-out alone, though each call still logs
    // the value in force.
    conn->setConnTimeout(std::nullopt);
    conn->setConnTimeout(0.0);
    EXPECT_EQ(conn->heldTimeout(), 20.0);
    ASSERT_TRUE(conn->initConnection());
    // Four lines: the explicit 20, the two calls that changed nothing, and the opening, which
    // applies the held value to the new socket.
    EXPECT_EQ(count("Setting timeout to 20 sec", kDebug), 4);
    conn->setConnTimeout(0.1);
    // The log shows whole seconds, so 0.1 appears as 0 although the exact value is held.
    EXPECT_EQ(count("Setting timeout to 0 sec", kDebug), 1);
    EXPECT_THROW(conn->setConnTimeout(-1.0), Error);
    EXPECT_EQ(conn->heldTimeout(), 0.1);

    // The held 0.1 s bounds a silent device also after a reconnection.
    conn->closeConnection();
    dev_.setDefaultReply(TcpReply::silence());
    RetType r = conn->sendCmd(Value("X\r\n"), RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.msgText(), "TCP cmd exception: timed out");
    // One line comes from the explicit call and the others from reopening, which applies the held
    // time-out again. Only a lower bound is checked, so the test does not fix the number of
    // reconnections.
    EXPECT_GE(count("Setting timeout to 0 sec", kDebug), 3);
}

TEST_F(TcpConnTest, ClosingIsIdempotentAndTheNextCommandReopens) {
    auto conn = open();
    dev_.setReply("GET", TcpReply::text("v\r\n"));
    EXPECT_TRUE(conn->closeConnection());
    EXPECT_TRUE(conn->closeConnection());
    EXPECT_EQ(count("Closed socket", kDebug), 2);
    EXPECT_EQ(conn->ready(), std::optional<bool>(false));

    // The pure call works on the socket as it is and never reopens it. Only sendCmd() does, so the
    // device sees a single GET at the end.
    auto pure = conn->pureSendTcpCmd(Value("GET\r\n"));
    ASSERT_TRUE(pure.has_value());
    EXPECT_EQ(pure->code, RetCode::ERROR_COMM_NOT_INIT);

    RetType r = conn->sendCmd(Value("GET\r\n"), RspType::RSP_STRING, 0.0);
    EXPECT_EQ(r.data, Value("v"));
    EXPECT_EQ(count("Socket disconnected, reconnecting", kInfo), 1);
    EXPECT_EQ(dev_.commands(), std::vector<std::string>{"GET\r\n"});
}

// getConnAvailable() has three answers: empty for a connection never opened, true while the system
// table lists it, false once it is gone. In the last case the call also closes the local socket
// and logs that.
TEST_F(TcpConnTest, AvailabilityFollowsTheSystemConnectionTable) {
    auto never = make();
    EXPECT_FALSE(never->getConnAvailable().has_value());
    EXPECT_EQ(count("Remote connection(" + where() + ") not found", kError), 1);

    auto conn = open();
    EXPECT_EQ(conn->getConnAvailable(), std::optional<bool>(true));
    EXPECT_EQ(sink_->lines.size(), 0u);

    dev_.dropConnections();
    std::optional<bool> ready = true;
    // The peer's close reaches the table at once on loopback; the loop only bounds it.
    for (int i = 0; i < 1000 && ready == std::optional<bool>(true); ++i) {
        ready = conn->getConnAvailable();
        if (ready == std::optional<bool>(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ready, std::optional<bool>(false));
    EXPECT_EQ(count("Remote connection(" + where() + ") not found", kError), 1);
    EXPECT_EQ(count("Closed socket", kDebug), 1);
    EXPECT_EQ(count("<socket.socket [closed] fd=-1, family=2, type=1, proto=0>", kDebug), 1);
}

TEST_F(TcpConnTest, PureAndRawOperations) {
    auto conn = open(0.2);
    // The device sends backslash escapes as literal characters plus the raw byte e9. pureRecvTcp()
    // expands the escapes, x41 to the letter A and n to a line feed, and takes e9 as the character
    // with that code, which becomes c3 a9 in UTF-8. sendCmd() decodes text differently, as strict
    // UTF-8.
    dev_.setReply("DUMP", TcpReply::bytes("line\\x41\\n\xe9"));
    EXPECT_FALSE(conn->pureSendTcpCmd(Value("DUMP\r\n")).has_value());
    RetType r = conn->pureRecvTcp();
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value("lineA\n\xc3\xa9"));

    r = conn->pureRecvTcp();
    EXPECT_EQ(r.msgText(), "TCP recv timeout");
    EXPECT_EQ(count("TCP recv timeout", kInfo), 1);

    // The escape lacks its second hex digit. It starts after the four letters of "tail", hence
    // positions 4 to 6 in the trace.
    dev_.setReply("BAD", TcpReply::bytes("tail\\x4"));
    conn->pureSendTcpCmd(Value("BAD\r\n"));
    r = conn->pureRecvTcp();
    EXPECT_EQ(r.msgText(), "TCP recv exception");
    const auto* line = find("TCP recv exception");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->trace,
              "UnicodeDecodeError: 'unicodeescape' codec can't decode bytes in position 4-6: "
              "truncated \\xXX escape");

    // The frame starts with a zero byte and the reply ends with one, so both need an explicit
    // length and have to pass through the raw calls uncut and undecoded.
    const std::string frame("\x00\x2f\x01\xff", 4);
    dev_.setDefaultReply(TcpReply::bytes(std::string("\xf0\xf0\x00", 3)));
    EXPECT_TRUE(conn->sendRawBytes(frame));
    EXPECT_EQ(conn->recvRawBytes(), std::string("\xf0\xf0\x00", 3));
    EXPECT_EQ(dev_.commands().back(), frame);
    EXPECT_EQ(conn->recvRawBytes(2), "");
    EXPECT_EQ(count("recvRawBytes exception: timed out", kError), 1);

    // A closed peer is a failure here too, never an empty success.
    dev_.setDefaultReply(TcpReply::close());
    conn->pureSendTcpCmd(Value("BYE\r\n"));
    r = conn->pureRecvTcp();
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msgText(), "TCP recv exception");
}

// The connection guards its state: two threads get their own replies.
TEST_F(TcpConnTest, ConcurrentCallersDoNotReadEachOthersReplies) {
    auto conn = open();
    dev_.setReply("A", TcpReply::text("a\r\n"));
    dev_.setReply("B", TcpReply::text("b\r\n"));
    // Each thread has a counter of its own, read only after join(), so the test itself shares no
    // unsynchronised data. The assertions stay on the main thread.
    int wrongA = 0, wrongB = 0;
    auto run = [&](const char* cmd, const char* want, int& wrong) {
        for (int i = 0; i < 50; ++i)
            if (conn->sendCmd(Value(cmd), RspType::RSP_STRING, 0.0).data != Value(want)) ++wrong;
    };
    std::thread ta(run, "A\r\n", "a", std::ref(wrongA));
    std::thread tb(run, "B\r\n", "b", std::ref(wrongB));
    ta.join();
    tb.join();
    EXPECT_EQ(wrongA, 0);
    EXPECT_EQ(wrongB, 0);
    // Two threads times 50 commands: a mixed-up reply could also show as a resend, which would
    // push the count above 100.
    EXPECT_EQ(dev_.commandCount(), 100u);
}

// Time-outs and reply delays from outside are clamped, so "forever" is a long wait rather
// than an overflow that ends it at once.
TEST(TcpDeviceTest, UnboundedTimesAreClamped) {
    TcpDevice dev;
    dev.setReply("SOON", TcpReply::text("soon\r\n").withDelay(0.2));
    dev.setReply("LATE", TcpReply::text("late").withDelay(HUGE_VAL));
    dev.start();
    TcpConn conn(dev.address());
    conn.setConnTimeout(5.0);
    ASSERT_TRUE(conn.initConnection());
    RetType soon;
    // sendCmd() blocks until the reply comes, so it runs on a thread of its own while this one
    // waits on the device. The result is read only after the join.
    std::thread sender([&] { soon = conn.sendCmd(Value("SOON\n"), RspType::RSP_STRING, 0.0); });
    EXPECT_TRUE(dev.waitForHandled(1, HUGE_VAL));
    sender.join();
    EXPECT_EQ(soon.data, Value("soon"));
    // Only one connection exists, so the wait cannot succeed; a time-out that is not a number has
    // to end it with false and not hang.
    EXPECT_FALSE(dev.waitForConnections(2, std::nan("")));

    ASSERT_EQ(conn.pureSendTcpCmd(Value("LATE\n")), std::nullopt);
    // A command is counted when it arrives but handled only after its reply, so this waits, for
    // about 10 s at most, until the device is really inside the endless delay before stop() is
    // called.
    for (int i = 0; i < 10000 && dev.commandCount() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(dev.commandCount(), 2u);
    // The device is holding the reply; stopping ends the wait without it.
    dev.stop();
    EXPECT_EQ(conn.recvRawBytes(16), "");
    // The command whose reply was cut short by the stop still counts as handled, so a waiter on
    // that count is not left hanging.
    EXPECT_EQ(dev.handledCount(), 2u);
}

// Polling busily changes only how the device waits: it answers, takes requests between
// commands and stops as a sleeping one does.
TEST(TcpDeviceTest, BusyPollingDeviceAnswersTakesRequestsAndStops) {
    TcpDevice dev;
    dev.setReply("PING", TcpReply::text("pong\r\n"));
    dev.setBusyPoll(std::chrono::seconds(1));  // the longest window
    dev.start();
    TcpConn conn(dev.address());
    conn.setConnTimeout(2.0);
    ASSERT_TRUE(conn.initConnection());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(conn.sendCmd(Value("PING\n"), RspType::RSP_STRING).data, Value("pong"));
    // The drop request reaches the device between commands, while it is polling. The next PING
    // then needs a second connection, and the total stays at three plus one commands.
    dev.dropConnections();
    EXPECT_EQ(conn.sendCmd(Value("PING\n"), RspType::RSP_STRING).data, Value("pong"));
    EXPECT_EQ(dev.connectionsAccepted(), 2u);
    EXPECT_EQ(dev.commandCount(), 4u);
    dev.stop();
    EXPECT_FALSE(dev.running());
}

// Requests and stops from several threads while the device stops.
TEST(TcpDeviceTest, StoppingWhileOtherThreadsUseTheDevice) {
    // The outcome depends on how the threads interleave, so the whole start and stop cycle is
    // repeated to cover different orders.
    for (int round = 0; round < 20; ++round) {
        TcpDevice dev;
        dev.start();
        std::thread requester([&] {
            for (int i = 0; i < 20; ++i) {
                dev.dropConnections();
                dev.setAccepting(true);
            }
        });
        std::thread stopper([&] { dev.stop(); });
        // Two threads stop the device at once. When either call returns the device must no longer
        // run, even if the other call did the work.
        dev.stop();
        EXPECT_FALSE(dev.running());
        stopper.join();
        // Both threads use dev by reference, so they have to be joined before it goes out of
        // scope. The second check shows that a late setAccepting(true) does not bring a stopped
        // device back to life.
        requester.join();
        EXPECT_FALSE(dev.running());
    }
}

// A pause above the library's longest wait is refused as NaN is: it cannot block a caller
// for days. The cap itself is a pause like any other.
TEST_F(TcpConnTest, UserDelayAboveTheCapIsRefused) {
    struct Case {
        double delay;
        bool taken;
    };
    // The cases test the limit from both sides: the cap itself is accepted, half a second more is
    // not, and 1e9 s would be more than 31 years.
    const Case cases[] = {
        {comm::kMaxUserDelay, true}, {comm::kMaxUserDelay + 0.5, false}, {1e9, false}};
    // Three empty lines: three re-reads, each after a pause.
    dev_.setReply("Q", TcpReply::bytes("\r\n\r\n\r\n"));
    auto conn = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        sleeps_.clear();
        RetType r = conn->sendCmd(Value("Q\r\n"), RspType::RSP_STRING, c.delay);
        if (c.taken) {
            EXPECT_EQ(r.code, RetCode::OK);
            EXPECT_EQ(sleeps_, std::vector<double>(3, c.delay));
        } else {
            EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
            EXPECT_EQ(r.msgText(), "TCP cmd exception: Q\r\n");
            // The connection may still pause for reasons of its own, so the list need not be
            // empty; it just must not hold a pause as long as the cap.
            for (double s : sleeps_) EXPECT_LT(s, comm::kMaxUserDelay);
        }
    }
}

// A line logged inside an exchange runs host code on the exchanging thread. A call from
// there into the same connection is refused at once: nothing sent, nothing logged, and
// the outer exchange keeps its own reply.
TEST_F(TcpConnTest, CallsFromInsideAnExchangeAreRefused) {
    // Records a line like its base class, then calls back into the test. The inside flag stops
    // recursion: if a call made from the callback logged something, that line would be recorded
    // but would not start the callback again.
    struct CallingSink : CaptureSink {
        std::function<void()> onLine;
        bool inside = false;
        void emit(const std::string& logger, int level, const std::string& message,
                  const std::string& trace) override {
            CaptureSink::emit(logger, level, message, trace);
            if (!onLine || inside) return;
            inside = true;
            onLine();
            inside = false;
        }
    };
    dev_.setReply("IDN?", TcpReply::text("SIM,1"));
    dev_.setReply("STATUS?", TcpReply::text("IDLE"));
    auto conn = open();
    // Installed only after open(), so the lines logged while opening do not run the callback.
    // TearDown() puts the earlier sink back.
    auto sink = std::make_shared<CallingSink>();
    std::vector<RetType> refused;
    int calls = 0;
    sink->onLine = [&] {
        ++calls;
        refused.push_back(conn->sendCmd(Value("STATUS?\r\n"), RspType::RSP_STRING));
        refused.push_back(conn->pureRecvTcp());
        // Each call reports the refusal in its own way: a result with a message, false, or an
        // exception. getConnAvailable() is different, as it still answers with the current state.
        EXPECT_FALSE(conn->initConnection());
        EXPECT_FALSE(conn->closeConnection());
        EXPECT_FALSE(conn->sendRawBytes("STATUS?\r\n"));
        EXPECT_THROW(conn->setConnTimeout(1.0), Error);
        EXPECT_EQ(conn->getConnAvailable(), std::optional<bool>(true));
    };
    setLogSink(sink);
    RetType r = conn->sendCmd(Value("IDN?\r\n"), RspType::RSP_STRING);
    // The callback is removed before the next command, whose log lines would otherwise call into
    // the connection again and change the counts checked below.
    sink->onLine = nullptr;
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value("SIM,1"));
    // One call per line of the outer exchange ([CMD][SEND], [CMD][RECV]), none of its own.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(sink->lines.size(), 2u);
    // Two log lines times the two calls that return a result object make four entries.
    ASSERT_EQ(refused.size(), 4u);
    for (const RetType& n : refused) {
        EXPECT_EQ(n.code, RetCode::ERROR_SEND_CMD);
        EXPECT_EQ(n.msgText(), comm::kExchangeInProgress);
    }
    EXPECT_EQ(dev_.commands(), (std::vector<std::string>{"IDN?\r\n"}));
    // Afterwards the connection is as it was.
    r = conn->sendCmd(Value("STATUS?\r\n"), RspType::RSP_STRING);
    EXPECT_EQ(r.data, Value("IDLE"));
}

}  // namespace
}  // namespace qrn
