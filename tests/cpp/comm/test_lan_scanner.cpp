// LAN discovery against the simulated responder over real loopback sockets. The interface
// seam lists loopback addresses only, and the query goes to the responder's own address,
// so nothing leaves the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "comm/lan_scanner.h"
#include "comm/net_ifaces.h"
#include "core/log.h"
#include "sim/transports/lan_responder.h"

namespace qrn {
namespace {

using comm::LANScanner;
using comm::NetInterface;
using sim::LanResponder;

constexpr int kDebug = static_cast<int>(LogLevel::Debug);
constexpr int kInfo = static_cast<int>(LogLevel::Info);
constexpr int kWarning = static_cast<int>(LogLevel::Warning);
constexpr int kError = static_cast<int>(LogLevel::Error);

// The scanner logs from its worker threads.
class LockedSink : public LogSink {
  public:
    struct Line {
        int level;
        std::string message;
        std::string trace;
    };
    bool enabled(const std::string&, int) override { return true; }
    void emit(const std::string& logger, int level, const std::string& message,
              const std::string& trace) override {
        if (logger != "Comm") return;
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back({level, message, trace});
    }
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    int count(std::string_view message, int level) const {
        int n = 0;
        for (const auto& l : lines())
            if (l.message == message && l.level == level) ++n;
        return n;
    }
    int countLevel(int level) const {
        int n = 0;
        for (const auto& l : lines()) n += l.level == level;
        return n;
    }

  private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

NetInterface nic(std::string name, std::optional<bool> up, std::vector<std::string> addrs) {
    NetInterface n{std::move(name), up, {}};
    for (auto& a : addrs) n.ipv4.push_back({std::move(a), "", "", ""});
    return n;
}

std::vector<std::string> recordsOf(const RetType& r) {
    std::vector<std::string> out;
    for (const Value& v : r.data.asList()) out.push_back(v.asStr());
    return out;
}

// A responder on a free loopback address; the scanner probes that address (the seams
// allow loopback sources) and sends its query there instead of broadcasting.
class LanScannerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_ = std::make_shared<LockedSink>();
        prev_ = setLogSink(sink_);
        dev_.start();
        // Addresses differ between parallel tests already; a random base adds a margin.
        std::mt19937 rng(std::random_device{}());
        base_ = std::uniform_int_distribution<int>(20000, 59000)(rng);
        comm::setLanSourcePortBase(base_);
        comm::setLanAllowLoopback(true);
        comm::setLanDestination(comm::UdpEndpoint{dev_.address(), dev_.port()});
        comm::setLanInterfaces(std::vector<NetInterface>{nic("lo", true, {dev_.address()})});
    }
    void TearDown() override {
        comm::setLanInterfaces(std::nullopt);
        comm::setLanDestination(std::nullopt);
        comm::setLanSourcePortBase(std::nullopt);
        comm::setLanAllowLoopback(false);
        setLogSink(prev_);
        dev_.stop();
    }

    RetType scanFast() { return scanner_.scan(ScanMode::SCAN_FAST); }
    std::string rec(const std::string& sn, int type = 1, bool dfu = false) const {
        return LanResponder::record(sn, dev_.address(), type, dfu);
    }

    LanResponder dev_;
    LANScanner scanner_;
    int base_ = 0;
    std::shared_ptr<LockedSink> sink_;
    std::shared_ptr<LogSink> prev_;
};

TEST_F(LanScannerTest, RepliesBecomeRecordsAsSent) {
    dev_.setReplies({rec("SN-A"), rec("SN-B", 23, true) + std::string(3, '\0'), "SN-C,10.0.0.9,5\n",
                     " SN-D , 10.0.0.8 , 7"});
    comm::setLanInterfaces(std::vector<NetInterface>{nic("eth0", false, {"10.20.30.40"}),
                                                     nic("lo", true, {dev_.address()})});
    RetType r = scanFast();

    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_TRUE(r.msg.isNone());  // a down interface gives no note when replies came
    const std::vector<std::string> want = {rec("SN-A"), rec("SN-B", 23, true), "SN-C,10.0.0.9,5\n",
                                           " SN-D , 10.0.0.8 , 7"};
    EXPECT_EQ(recordsOf(r), want);
    EXPECT_EQ(scanner_.recvQueue(), want);

    auto q = dev_.queries();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].address, dev_.address());
    EXPECT_EQ(q[0].port, base_ + 1);  // the down address holds position 0
    EXPECT_EQ(q[0].data, "IP? \n\r");

    EXPECT_EQ(sink_->count("Scan LAN", kInfo), 1);
    EXPECT_EQ(sink_->count("[" + dev_.address() + "] Recv info from: " + dev_.address(), kInfo), 4);
    EXPECT_EQ(sink_->count("[DOWN] (interface='eth0', family='AF_INET', address='10.20.30.40', "
                           "netmask=None, broadcast=None, ptp=None)",
                           kDebug),
              1);
}

TEST_F(LanScannerTest, SourcePortsFollowTablePositions) {
    LanResponder other;  // its address serves as a second local address
    other.start();
    comm::setLanSourcePortBase(std::nullopt);
    const std::string a = dev_.address(), b = other.address();
    comm::setLanInterfaces(std::vector<NetInterface>{
        nic("ll", true, {"169.254.7.7"}),  // skipped: takes no position
        nic("a", false, {a}),              // position 0; made up again below
        nic("d", false, {"10.0.0.5"}),     // position 1, down
        nic("c", true, {b, a}),            // b: position 2; a repeated keeps position 0
    });
    RetType r = scanFast();

    ASSERT_EQ(r.code, RetCode::OK);
    std::vector<std::pair<std::string, int>> senders;
    for (const auto& q : dev_.queries()) senders.emplace_back(q.address, q.port);
    std::sort(senders.begin(), senders.end());
    std::vector<std::pair<std::string, int>> want = {{a, 7025}, {b, 7027}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(senders, want);
    // The device answered on both addresses, so it is listed twice.
    EXPECT_EQ(recordsOf(r), std::vector<std::string>(2, rec("LANSIM-0001")));
}

TEST_F(LanScannerTest, FailedAddressKeepsRecordsOfTheOthers) {
    struct Case {
        std::string badAddress;
        int base;
        bool badFirst;
        std::string message;
    };
    const Case cases[] = {
        // Not an address of this host: binding fails.
        {"192.0.2.1", 30000, true,
         "UDP bind error with 192.0.2.1:30000, please check RJ45 cable or network settings"},
        {"not-an-address", 30000, true,
         "UDP bind error with not-an-address:30000, please check RJ45 cable or network "
         "settings"},
        // A port past 65535 is refused before the socket layer sees it.
        {"192.0.2.2", 65535, false, "UDP creation error with 192.0.2.2:65536"},
    };
    dev_.setReplies({rec("SN-1"), rec("SN-2")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        comm::setLanSourcePortBase(c.base);
        auto good = nic("lo", true, {dev_.address()});
        auto bad = nic("bad", true, {c.badAddress});
        comm::setLanInterfaces(c.badFirst ? std::vector<NetInterface>{bad, good}
                                          : std::vector<NetInterface>{good, bad});
        RetType r = scanFast();
        EXPECT_EQ(r.code, RetCode::ERROR_SOCKET);
        EXPECT_EQ(r.msgText(), c.message);
        EXPECT_EQ(recordsOf(r), (std::vector<std::string>{rec("SN-1"), rec("SN-2")}));
        auto lines = sink_->lines();
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const auto& l) { return l.message == c.message; });
        ASSERT_NE(it, lines.end());
        EXPECT_EQ(it->level, kError);
        EXPECT_FALSE(it->trace.empty());
    }
}

TEST_F(LanScannerTest, UnusableDatagramsAreSkippedAndListeningGoesOn) {
    std::string exact = rec("SN-256") + ",";
    exact += std::string(256 - exact.size(), 'x');
    dev_.setReplies({
        "\xff\xfe not text",                  // invalid UTF-8
        rec("SN-S") + ",\xed\xa0\x80",        // an encoded surrogate
        rec("SN-L") + std::string(300, 'y'),  // overlong
        exact + "z",                          // 257 bytes
        exact,                                // 256 bytes: still taken
        "../../etc,10.0.0.1,1",               // serial number no file name may carry
        "SN 7,10.0.0.1,1",
        rec("SN-U") + ",\xce\xa9",  // valid multi-byte text
        rec("SN-OK"),
    });
    RetType r = scanFast();

    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(recordsOf(r),
              (std::vector<std::string>{exact, rec("SN-U") + ",\xce\xa9", rec("SN-OK")}));
    EXPECT_EQ(sink_->countLevel(kWarning), 4);
    EXPECT_EQ(sink_->countLevel(kError), 2);  // the two dropped serial numbers
}

// A connection is opened to the address field later: only a numeric IPv4 address is
// taken; a host name (resolved who knows where), anything malformed or a missing field
// skips the record.
TEST_F(LanScannerTest, RecordsWithoutANumericIpv4AddressAreSkipped) {
    const std::vector<std::string> bad = {
        "SN-H,device.example,1",
        "SN-L,localhost,1",
        "SN-E,,1",
        "SN-N",
        "SN-3,10.0.0,1",
        "SN-5,10.0.0.1.5,1",
        "SN-R,256.0.0.1,1",
        "SN-0,010.0.0.1,1",
        "SN-X,0x0a.0.0.1,1",
        "SN-6,::1,1",
        std::string("SN-Z,10.0.0.1\0junk,1", 20),
        "SN-I,10.0.0.1:80,1",
    };
    const std::vector<std::string> good = {rec("SN-OK"), " SN-S , 10.0.0.8 , 7",
                                           "SN-D,10.0.0.9,23,DFU\n"};
    std::vector<std::string> replies = bad;
    replies.insert(replies.end(), good.begin(), good.end());
    dev_.setReplies(replies);
    RetType r = scanFast();
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(recordsOf(r), good);
    EXPECT_EQ(sink_->countLevel(kWarning), static_cast<int>(bad.size()));
    EXPECT_EQ(sink_->count("[" + dev_.address() + "] Skip a record from " + dev_.address() +
                               " without a numeric IPv4 address: 'SN-H,device.example,1'",
                           kWarning),
              1);
}

TEST_F(LanScannerTest, EveryReplyInTheWindowIsRead) {
    std::vector<std::string> many;
    for (int i = 0; i < 25; ++i) many.push_back(rec("SN-" + std::to_string(i)));
    dev_.setReplies(many);
    RetType r = scanFast();
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(recordsOf(r), many);
}

// The one test that runs the full windows: 2 s in normal mode (and for SCAN_COMM_SKIP),
// 0.6 s in fast mode. Replies leave the responder 0.3 s, 1.5 s and 2.7 s after the query.
TEST_F(LanScannerTest, ListeningWindowsOfTheModes) {
    dev_.setReplies({rec("SN-0"), rec("SN-1"), rec("SN-2")});
    dev_.setTiming(0.3, 1.2);
    const std::pair<ScanMode, std::vector<std::string>> cases[] = {
        {ScanMode::SCAN_NORMAL, {rec("SN-0"), rec("SN-1")}},
        {ScanMode::SCAN_FAST, {rec("SN-0")}},
        {ScanMode::SCAN_COMM_SKIP, {rec("SN-0"), rec("SN-1")}},
    };
    int k = 0;
    for (const auto& [mode, want] : cases) {
        // A new source port each time: a late reply to the last scan cannot reach this one.
        comm::setLanSourcePortBase(base_ + 10 * ++k);
        RetType r = scanner_.scan(mode);
        EXPECT_EQ(r.code, RetCode::OK);
        EXPECT_EQ(recordsOf(r), want) << static_cast<int>(mode);
    }
}

TEST_F(LanScannerTest, AddressFiltersTestRangesAndMissingLinkStateIsDown) {
    comm::setLanAllowLoopback(false);
    struct Case {
        std::vector<NetInterface> nics;
        Value message;
    };
    const Case cases[] = {
        {{nic("lo", true, {"127.0.0.1", dev_.address(), "127.0.0.10"}),
          nic("ll", true, {"169.254.1.2"}), nic("eth0", false, {"10.1.169.254", "10.0.0.1"}),
          nic("ghost", std::nullopt, {"172.16.0.9"}), nic("eth1", false, {"169.254.0.1"})},
         Value("Down interfaces: ['10.1.169.254', '10.0.0.1', '172.16.0.9']")},
        {{nic("lo", true, {dev_.address()}), nic("ll", false, {"169.254.200.1"})}, Value()},
        {{}, Value()},
    };
    for (const Case& c : cases) {
        comm::setLanInterfaces(c.nics);
        RetType r = scanFast();
        EXPECT_EQ(r.code, RetCode::OK);
        EXPECT_TRUE(r.data.asList().empty());
        EXPECT_EQ(r.msg, c.message);
    }
    EXPECT_EQ(dev_.queryCount(), 0u);  // loopback sources are not probed for real
}

TEST_F(LanScannerTest, SilenceAndTheNextScanStartingAfresh) {
    dev_.setReplies({rec("SN-1")});
    RetType first = scanFast();
    ASSERT_EQ(recordsOf(first), std::vector<std::string>{rec("SN-1")});

    dev_.setSilent(true);
    RetType second = scanFast();
    EXPECT_EQ(second.code, RetCode::OK);
    EXPECT_TRUE(second.data.asList().empty());
    EXPECT_TRUE(second.msg.isNone());
    EXPECT_TRUE(scanner_.recvQueue().empty());
    EXPECT_EQ(recordsOf(first), std::vector<std::string>{rec("SN-1")});  // a result keeps its own
    EXPECT_EQ(dev_.queryCount(), 2u);
    const std::string tag = "[" + dev_.address() + "] ";
    EXPECT_EQ(sink_->count(tag + "UDP Timeout at the count:  0", kDebug), 1);
    EXPECT_EQ(sink_->count(tag + "Found nothing", kDebug), 1);
}

TEST(NetInterfaces, RealEnumerationSkipsLoopbackAndLinkLocal) {
    comm::setLanInterfaces(std::nullopt);
    auto nics = comm::lanInterfaces();
    auto lo = std::find_if(nics.begin(), nics.end(), [](const auto& n) { return n.name == "lo"; });
    ASSERT_NE(lo, nics.end());
    EXPECT_EQ(lo->up, std::optional<bool>(true));
    ASSERT_FALSE(lo->ipv4.empty());
    EXPECT_EQ(lo->ipv4[0].address, "127.0.0.1");
    EXPECT_EQ(lo->ipv4[0].netmask, "255.0.0.0");
    for (const auto& [addr, up] : LANScanner().getNICs()) {
        EXPECT_NE(addr.rfind("127.", 0), 0u) << addr;
        EXPECT_NE(addr.rfind("169.254.", 0), 0u) << addr;
    }
}

}  // namespace
}  // namespace qrn
