// The confirmed wait of reference switches: the decimal count of its sleeps, its poll
// table, its clock bound and its time-out check.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/lock_wait.h"

namespace qrn {
namespace {

using devices::DecimalElapsed;
using devices::PollAnswer;
using devices::waitConfirmed;
using devices::WaitHooks;

TEST(DecimalElapsed, SumsOfPointThreeReadAsTheDecimalSumDoes) {
    // n sleeps whose sum does not read as the shortest form of n * 0.3 (from decimal
    // arithmetic with 28 digits); every other n reads as n * 3 / 10.
    const std::map<int, std::string> odd = {
        {3, "0.8999999999999999"},   {9, "2.6999999999999997"},  {18, "5.3999999999999995"},
        {23, "6.8999999999999995"},  {31, "9.299999999999999"},  {36, "10.799999999999999"},
        {41, "12.299999999999999"},  {46, "13.799999999999999"}, {48, "14.399999999999999"},
        {51, "15.299999999999999"},  {53, "15.899999999999999"}, {57, "17.099999999999998"},
        {62, "18.599999999999998"},  {67, "20.099999999999998"}, {72, "21.599999999999998"},
        {96, "28.799999999999997"},  {97, "29.099999999999998"}, {101, "30.299999999999997"},
        {109, "32.699999999999996"}, {184, "55.199999999999996"}};
    DecimalElapsed e;
    for (int n = 1; n <= 184; ++n) {
        e.addStep();
        std::string got = py::floatRepr(e.seconds());
        auto it = odd.find(n);
        if (it != odd.end()) {
            EXPECT_EQ(got, it->second) << n;
        } else if (n < 30 || n % 10 == 0) {
            // Shortest text of the decimal n * 3 / 10.
            std::string want = std::to_string(n * 3 / 10) + "." + std::to_string(n * 3 % 10);
            double w = 0;
            std::from_chars(want.data(), want.data() + want.size(), w);
            EXPECT_EQ(got, py::floatRepr(w)) << n;
        }
    }
    DecimalElapsed three;
    for (int i = 0; i < 3; ++i) three.addStep();
    EXPECT_EQ(three.text(), "0.8999999999999999666933092611");
    DecimalElapsed hour;
    for (int i = 0; i < 12000; ++i) hour.addStep();
    EXPECT_EQ(hour.text(), "3599.999999999999866773239317");
    EXPECT_EQ(hour.seconds(), 3600.0);
}

// A device that never confirms, polled promptly: the clock moves only with the sleeps.
struct FakeTime {
    double now = 100;
    int sleeps = 0;
    WaitHooks hooks() {
        WaitHooks h;
        h.sleep = [this](double s) {
            now += s;
            ++sleeps;
        };
        h.now = [this] { return now; };
        return h;
    }
};

TEST(LockWait, PollTableOfAPromptDeviceThatNeverConfirms) {
    struct Row {
        double timeout;
        int polls, sleeps;
        const char* shown;
    };
    for (const Row& r : std::vector<Row>{{-1, 1, 0, "0.0"},
                                         {0.1, 2, 1, "0.3"},
                                         {0.3, 2, 1, "0.3"},
                                         {0.5, 3, 2, "0.6"},
                                         {0.6, 3, 2, "0.6"},
                                         {0.9, 5, 4, "1.2"},
                                         {1, 5, 4, "1.2"},
                                         {1.2, 5, 4, "1.2"},
                                         {1.8, 7, 6, "1.8"},
                                         {2, 8, 7, "2.1"},
                                         {2.7, 11, 10, "3.0"},
                                         {3, 11, 10, "3.0"},
                                         {10, 35, 34, "10.2"}}) {
        FakeTime t;
        auto out = waitConfirmed(t.hooks(), r.timeout, t.now, [] { return PollAnswer::Other; });
        EXPECT_FALSE(out.confirmed);
        EXPECT_EQ(out.polls, r.polls) << r.timeout;
        EXPECT_EQ(t.sleeps, r.sleeps) << r.timeout;
        EXPECT_EQ(py::percentFormat("%1.1f", {Value(out.elapsed)}), r.shown) << r.timeout;
    }
}

TEST(LockWait, TwoConfirmationsInARow) {
    using P = PollAnswer;
    struct Row {
        std::vector<P> answers;
        int polls;
    };
    for (const Row& r : std::vector<Row>{
             {{P::Confirms, P::Confirms}, 2},
             {{P::Confirms, P::Other, P::Confirms, P::Confirms}, 4},
             {{P::Confirms, P::Failed, P::Confirms, P::Confirms}, 4},
             {{P::Failed, P::Failed, P::Confirms, P::Confirms}, 4},
         }) {
        FakeTime t;
        std::size_t i = 0;
        auto out = waitConfirmed(t.hooks(), 1, t.now, [&] { return r.answers.at(i++); });
        EXPECT_TRUE(out.confirmed);
        EXPECT_EQ(out.polls, r.polls);
        EXPECT_EQ(t.sleeps, r.polls - 1);
    }
    // The last poll inside the time-out can still succeed.
    FakeTime t;
    int n = 0;
    auto out = waitConfirmed(t.hooks(), 0.3, t.now,
                             [&] { return ++n >= 1 ? PollAnswer::Confirms : PollAnswer::Other; });
    EXPECT_TRUE(out.confirmed);
}

TEST(LockWait, ASlowDeviceEndsTheWaitByTheClock) {
    // Each poll takes 5 s (a connection time-out): the counted time alone would allow 11
    // polls for a 3 s time-out, the clock ends the wait after the first.
    FakeTime t;
    const double start = t.now;
    auto out = waitConfirmed(t.hooks(), 3, start, [&] {
        t.now += 5;
        return PollAnswer::Failed;
    });
    EXPECT_FALSE(out.confirmed);
    EXPECT_EQ(out.polls, 1);
    EXPECT_DOUBLE_EQ(out.elapsed, 5);
    // A device slower than the sleeps but within the margin keeps the counted table.
    FakeTime u;
    auto slow = waitConfirmed(u.hooks(), 3, u.now, [&] {
        u.now += 0.001;
        return PollAnswer::Other;
    });
    EXPECT_EQ(slow.polls, 11);
}

TEST(LockWait, TimeOutCheck) {
    std::optional<RetType> refusal;
    EXPECT_EQ(devices::checkWaitTimeout(Value(3), refusal), 3);
    EXPECT_FALSE(refusal);
    EXPECT_EQ(devices::checkWaitTimeout(Value(-1.5), refusal), -1.5);
    EXPECT_EQ(devices::checkWaitTimeout(Value(3600.0), refusal), 3600);
    EXPECT_FALSE(refusal);
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY), 3600.5}) {
        std::optional<RetType> r;
        devices::checkWaitTimeout(Value(bad), r);
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->code, RetCode::ERROR_INVALID_PARAMETER);
    }
    for (const Value& bad : {Value("3"), Value(), Value::list({Value(1)})}) {
        std::optional<RetType> r;
        try {
            devices::checkWaitTimeout(bad, r);
            ADD_FAILURE() << py::repr(bad);
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::Kind::TypeError);
        }
    }
}

}  // namespace
}  // namespace qrn
