/*
 * Checks how a return value is turned into text and JSON and read back, how version strings are
 * parsed and ordered, and how the logger filters and formats lines. The return value and version
 * tests work on local objects alone. The logger tests replace the sink shared by the whole
 * process, so they install a capturing one, log through it, and put the previous one back before
 * they look at the lines.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/log.h"
#include "core/rettype.h"
#include "core/ver.h"

namespace qrn {
namespace {

TEST(RetTypeTest, TextForms) {
    EXPECT_EQ(RetType().str(), "[RetType] OK");
    EXPECT_EQ(RetType::ok(Value::list({1, "a"})).str(), "[1, 'a']");
    // Data of 0 is still printed, so it is the presence of data that counts, not its truth value.
    EXPECT_EQ(RetType::ok(Value(0)).str(), "0");
    EXPECT_EQ(RetType(RetCode::ERROR_SEND_CMD).str(), "[RetType] ERROR_SEND_CMD, None");
    EXPECT_EQ(RetType::fail(RetCode::ERROR_GET_SN, "no SN").str(), "[RetType] ERROR_GET_SN, no SN");
}

TEST(RetTypeTest, JsonLeavesOutNoneFieldsOnly) {
    EXPECT_EQ(RetType().toJson(), R"({"RetCode": 0})");
    // An empty message is not None and therefore stays in the JSON.
    EXPECT_EQ(RetType(RetCode::ERROR, Value("")).toJson(), R"({"RetCode": 10, "RetMsg": ""})");
    Dict d;
    d.set(1, Value::tuple({1.5, true}));
    // The integer key 1 becomes the text "1" and the tuple becomes an array.
    EXPECT_EQ(RetType::ok(Value(d)).toJson(), R"({"RetCode": 0, "RetData": {"1": [1.5, true]}})");
}

TEST(RetTypeTest, ReloadReplacesPresentFieldsAndKeepsBaseFields) {
    RetType r(RetCode::ERROR, Value("old"), Value(7));
    // RetMsg is null, which counts as absent, so the old message survives while code and data are
    // replaced.
    r.reload(R"({"RetCode": 26, "RetMsg": null, "RetData": [1]})");
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msg, Value("old"));
    EXPECT_EQ(r.data, Value::list({1}));
    // name and value date from construction with ERROR (10) and do not follow code, which is 26 by
    // now.
    EXPECT_EQ(r.name, "ERROR");
    EXPECT_EQ(r.value, 10);
}

TEST(RetTypeTest, ReloadFailuresChangeNothing) {
    struct Case {
        const char* json;
        Error::Kind kind;
    };
    // Malformed text, a document that is no object, a missing RetCode, a number without a member
    // and a code given as text fail in different ways. RetCode is required even when another field
    // is present.
    const Case cases[] = {
        {"{", Error::Kind::ValueError},
        {"[0]", Error::Kind::TypeError},
        {"{\"RetMsg\": 1}", Error::Kind::KeyError},
        {"{\"RetCode\": 12345}", Error::Kind::ValueError},
        {"{\"RetCode\": \"0\"}", Error::Kind::ValueError},
    };
    for (const auto& c : cases) {
        RetType r(RetCode::ERROR, Value("kept"));
        try {
            r.reload(c.json);
            ADD_FAILURE() << c.json;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.json;
        }
        // The second case field would be useless if the object were half updated, so code and
        // message are checked after the exception.
        EXPECT_EQ(r.str(), "[RetType] ERROR, kept") << c.json;
    }
}

TEST(VerTest, ParsesAndOrders) {
    EXPECT_EQ(Ver("v1.2.9").ver(), (std::vector<Value>{1, 2, 9}));
    // Parts compare as numbers: 9 is below 11, although "9" sorts after "11" as text.
    EXPECT_LT(Ver("v1.2.9"), Ver("1.2.11"));
    // The extra part makes the version greater even though it is zero. The text form below drops
    // that fourth part unless the second argument is false.
    EXPECT_GT(Ver("1.2.3.0"), Ver("1.2.3"));
    EXPECT_EQ(Ver("1.2.3.0").str(), "v1.2.3");
    EXPECT_EQ(Ver("1.2.3.0", false).str(), "v1.2.3.0");
    EXPECT_EQ(Ver(".1.2").str(), "v1.2");
    // Only a lower-case v is taken as a prefix. "V1" is no number and counts as 0.
    EXPECT_EQ(Ver("V1.2.3").ver(), (std::vector<Value>{0, 2, 3}));
    EXPECT_EQ(Ver("01.02.03"), Ver("v1.2.3"));
    EXPECT_EQ(Ver().ver(), (std::vector<Value>{0}));
}

// Parts past 64 bits order as the numbers they spell, in C++ as from Python.
TEST(VerTest, OrdersPartsPast64Bits) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a - b
    };
    // The pairs sit around the limits of signed and unsigned 64-bit integers. A 1 with 20 zeros
    // must beat 20 nines, which comparing digit by digit from the left would get wrong; for
    // negative parts the longer number is the smaller one, and leading zeros do not count.
    const Case cases[] = {
        {"99999999999999999999999.1.1", "1.0.0", 1},
        {"18446744073709551616", "18446744073709551615", 1},
        {"9223372036854775808", "9223372036854775807", 1},
        {"1.100000000000000000000", "1.99999999999999999999", 1},
        {"1.-100000000000000000000", "1.-99999999999999999999", -1},
        {"1.-99999999999999999999", "1.-1", -1},
        {"1.-99999999999999999999", "1.99999999999999999999", -1},
        {"2.000000000000000000000000000001", "2.1", 0},
        {"5.18446744073709551616", "5.18446744073709551616.0", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto got = Ver(c.a) <=> Ver(c.b);
        EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.order);
        // Equality is tested separately, because it must agree with the three-way result.
        EXPECT_EQ(Ver(c.a) == Ver(c.b), c.order == 0);
    }
    EXPECT_EQ(Ver("1.99999999999999999999").ver()[1], Value(qrn::BigInt{"99999999999999999999"}));
}

TEST(LoggerTest, FormatsOnlyEnabledLines) {
    auto sink = std::make_shared<CaptureSink>();
    // Level 20 lets info through and stops debug; exception() logs at 40.
    sink->minLevel = 20;
    auto previous = setLogSink(sink);
    Logger log("Comm");
    log.debug("hidden %s", {"x"});
    log.info("%d) TCP connected to %s:%d", {0, "127.0.0.2", 5025});
    log.exception("boom %s", {Value::list({1})}, "trace text");
    // Restoring comes before the checks, since a failed ASSERT leaves the test at once.
    setLogSink(previous);
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0].message, "0) TCP connected to 127.0.0.2:5025");
    EXPECT_EQ(sink->lines[0].logger, "Comm");
    EXPECT_EQ(sink->lines[1].level, 40);
    EXPECT_EQ(sink->lines[1].message, "boom [1]");
    EXPECT_EQ(sink->lines[1].trace, "trace text");
}

// A sink whose levels change under the caller and that counts how often it is asked.
class ChangingSink : public CaptureSink {
  public:
    int asked = 0;
    bool enabled(const std::string& logger, int level) override {
        ++asked;
        return CaptureSink::enabled(logger, level);
    }
};

// Within a snapshot the first answer for a pair of logger and level is kept. The second info line
// of Comm therefore adds nothing to the count.
TEST(LoggerTest, SnapshotAsksOncePerLoggerAndLevelUntilTheOutermostEnds) {
    auto sink = std::make_shared<ChangingSink>();
    sink->minLevel = 20;
    auto previous = setLogSink(sink);
    Logger comm("Comm"), dev("Device.S");
    {
        LogLevelSnapshot outer;
        comm.info("a");
        comm.info("b");
        EXPECT_FALSE(comm.enabled(LogLevel::Debug));
        dev.info("c");
        EXPECT_EQ(sink->asked, 3);  // Comm/20, Comm/10, Device.S/20
        sink->minLevel = 10;        // seen from the next operation on
        {
            // The end of a nested snapshot must not discard the answers of the outer one: debug
            // stays hidden afterwards and the count stays at 3.
            LogLevelSnapshot inner;
            comm.debug("hidden");
        }
        comm.debug("still hidden");
        EXPECT_EQ(sink->asked, 3);
    }
    // With the outer snapshot gone the sink is asked again, which makes 4, and the lowered level
    // takes effect.
    comm.debug("shown");
    EXPECT_EQ(sink->asked, 4);
    setLogSink(previous);
    std::vector<std::string> messages;
    for (const auto& l : sink->lines) messages.push_back(l.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"a", "b", "c", "shown"}));
}

}  // namespace
}  // namespace qrn
