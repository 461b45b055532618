// The surface controller against the simulated controller over loopback: block framing on
// the simulated link, the block bytes, the module-information gates and the RD tool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "comm/tcp_conn.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/surface/ris_controller.h"
#include "devices/surface/synth.h"
#include "fixtures/host_stop.h"
#include "sim/devices/surface/surface.h"

namespace qrn {
namespace {

using devices::RISController;
using devices::RISRdtool;
using sim::SurfaceConfig;
using sim::SurfaceController;

// A bare client: what it writes reaches the simulated controller as the test splits it.
class RawClient {
  public:
    // Does not throw: the outcome of connect is kept in ok_, and a test checks it before sending.
    explicit RawClient(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5025);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        // Limits each receive to two seconds, so a missing answer fails the test instead of
        // hanging it.
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool ok() const { return ok_; }
    void send(const std::string& s) {
        ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), ssize_t(s.size()));
    }
    // Makes a single receive of up to 256 bytes. A timeout, a closed link and an error all give an
    // empty string, and the length is passed on explicitly because replies are bytes, not text.
    std::string recvSome() {
        char buf[256];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

std::string block128(char fill) {
    std::string b(128, fill);
    b[5] = '\n';  // a line feed inside the data must not end the command
    b[6] = '\r';
    return b;
}

// In "#3128" the 3 says that three length digits follow, and they give 128 data bytes. The first
// send ends after 40 of them, with the line feed at index 5 already inside. A framer that cut at
// line feeds, or at the end of a read, would record more than the two commands expected here.
TEST(SurfaceFraming, BlocksArriveWholeAcrossReadsAndLineFeeds) {
    SurfaceController sim;
    sim.start();
    RawClient c(sim.address());
    ASSERT_TRUE(c.ok());
    const std::string data = block128('\x01');
    c.send("SET_PATTERN_ID_DATA#3128" + data.substr(0, 40));
    // The pause lets the first part be read on its own; sent back to back, both parts could arrive
    // in one read.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.send(data.substr(40) + "\r\n");
    EXPECT_EQ(c.recvSome(), "OK\r\n");
    c.send("GET_PATTERN_ID_PTR\r\n");
    EXPECT_EQ(c.recvSome(), "0\r\n");
    auto blocks = sim.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].command, "SET_PATTERN_ID_DATA");
    EXPECT_EQ(blocks[0].declared, 128u);
    EXPECT_EQ(blocks[0].actual, 128u);
    EXPECT_EQ(sim.memory(1).at(0), data);
    EXPECT_EQ(sim.commands().size(), 2u);
}

// The header promises 128 bytes, but 100 and a line ending follow, so the byte count is never
// reached and the wait has to end by time. The line ending is not counted, which leaves an actual
// length of 100.
TEST(SurfaceFraming, ShortBlockIsHandedOnAfterQuietAndRecordsBothLengths) {
    SurfaceController sim;
    sim.start();
    RawClient c(sim.address());
    ASSERT_TRUE(c.ok());
    c.send("SET_PATTERN_DIRECT #3128" + std::string(100, '\0') + "\r\n");
    // The refusal comes once the link has been quiet for the framing interval.
    EXPECT_EQ(c.recvSome(), "\xff");
    auto blocks = sim.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].declared, 128u);
    EXPECT_EQ(blocks[0].actual, 100u);
}

// The framer returns how many bytes the first complete command takes up, or 0 if more input is
// needed. "A\nB\n" gives 2 because the second line is left for the next call.
TEST(SurfaceFraming, FramerCutsLinesAndBlocks) {
    using sim::TcpDevice;
    EXPECT_EQ(TcpDevice::blockFramer("A\nB\n"), 2u);
    EXPECT_EQ(TcpDevice::blockFramer("PARTIAL"), 0u);
    // Six bytes of command and header, twelve of data including a line feed, and two for the line
    // ending make 20. NEXT stays in the buffer.
    EXPECT_EQ(TcpDevice::blockFramer("X #212ab\ncdefghijk\r\nNEXT\n"), 20u);
    EXPECT_EQ(TcpDevice::blockFramer("X #212ab\ncd"), 0u);
    // A declared length of zero is valid: five bytes up to the 0, no data and the two-byte line
    // ending make 7.
    EXPECT_EQ(TcpDevice::blockFramer("X #10\r\n"), 7u);
    EXPECT_EQ(TcpDevice::blockFramer("X #\n"), 4u);  // no digit: plain text
}

// Captures the log for each test and leaves the creation of controller and driver to make, because
// the tests need different versions and module replies.
class SurfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        prev_ = setLogSink(sink_);
    }
    void TearDown() override {
        setLogSink(prev_);
        if (sim_) sim_->stop();
    }
    // Starts a simulated controller, connects to it and returns a driver that has been set up.
    // Calling it again replaces the controller in sim_, so a driver from an earlier call loses its
    // other end. The connection is checked with EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    template <class T = RISController>
    std::shared_ptr<T> make(SurfaceConfig cfg = {}) {
        sim_ = std::make_unique<SurfaceController>(std::move(cfg));
        sim_->start();
        auto conn = std::make_shared<comm::TcpConn>(sim_->address());
        conn->setConnTimeout(0.5);
        // Replaces the connection's waits with nothing, so they cost the tests no time.
        conn->setSleepHook([](double) {});
        EXPECT_TRUE(conn->initConnection());
        auto d = std::make_shared<T>("RIS-0001", sim_->address(), 60, conn);
        d->setUp();
        return d;
    }
    std::vector<std::string> infoLines() const {
        std::vector<std::string> out;
        for (const auto& l : sink_->lines)
            if (l.level == static_cast<int>(LogLevel::Info)) out.push_back(l.message);
        return out;
    }
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> prev_;
    std::unique_ptr<SurfaceController> sim_;
};

// Words are sent as four bytes, lowest first: 1 becomes 01 00 00 00 and 0x80000000 becomes 00 00
// 00 80. The header counts bytes, not words, so 32 words give "#3128", 3 give "#212" and none give
// "#10".
TEST_F(SurfaceTest, BlockBytesAreExact) {
    auto d = make();
    struct Case {
        std::size_t words;
        std::string head;
    };
    for (const Case& c : {Case{32, "#3128"}, Case{3, "#212"}, Case{0, "#10"}}) {
        sim_->clearCommands();
        List payload;
        for (std::size_t i = 0; i < c.words; ++i)
            payload.emplace_back(int64_t(i == 0 ? 1 : 0x80000000LL));
        d->sendCMDBytes("SET_PATTERN_DIRECT", payload);
        ASSERT_EQ(sim_->commands().size(), 1u) << c.head;
        std::string expect = "SET_PATTERN_DIRECT " + c.head;
        // The explicit length is needed because the literal contains zero bytes, and a plain
        // conversion would stop at the first one.
        if (c.words) expect += std::string("\x01\x00\x00\x00", 4);
        for (std::size_t i = 1; i < c.words; ++i) expect += std::string("\x00\x00\x00\x80", 4);
        EXPECT_EQ(sim_->commands()[0], expect) << c.head;
    }
    sim_->clearCommands();
    // The values are one above the largest 32-bit word, a negative number and a fraction. Each
    // must be refused before anything is sent, as the empty command list confirms.
    EXPECT_THROW(d->sendCMDBytes("H", {Value(int64_t(1) << 32)}), Error);
    EXPECT_THROW(d->sendCMDBytes("H", {Value(-1)}), Error);
    EXPECT_THROW(d->sendCMDBytes("H", {Value(1.5)}), Error);
    EXPECT_TRUE(sim_->commands().empty());
}

TEST_F(SurfaceTest, ConstructionLogsVersionsAndModules) {
    auto d = make(SurfaceConfig{"RIS-0001", "1.0.0.0", "1.0.0.0", ""});
    auto lines = infoLines();
    ASSERT_GE(lines.size(), 3u);
    // Counted from the end, because other lines may be logged before these two. The hardware
    // version is shown with three parts and the firmware version with four, although both were
    // given as 1.0.0.0.
    EXPECT_EQ(lines[lines.size() - 2], "RIS controller: HW:v1.0.0, FW: v1.0.0.0");
    EXPECT_EQ(lines.back(), "\t-[1] 28.0 GHz");
    EXPECT_EQ(d->pattern().find(Value("1"))->items().size(), 32u);
}

// Which source the gates pick: the commands sent and the module serial numbers.
TEST_F(SurfaceTest, ModuleInformationGates) {
    const std::string reply =
        R"({"1": {"module_sn": "M1", "freq": 28000, "hw_ver": "1.0", "fpga_ver": "1.0.0.0",)"
        R"( "element_spacing": [5400, 5400], "antenna_size": [32, 32], "driver_size": [32, 32],)"
        R"( "edge_gap_size": [1, 2, 3, 4]}, "2": {"module_sn": "M2", "freq": 3500, "hw_ver": 1,)"
        R"( "fpga_ver": "0.1", "element_spacing": [42000, 42000], "antenna_size": [10, 10],)"
        R"( "driver_size": [10, 20], "edge_gap_size": [1, 2, 3, 4]}})";
    struct Case {
        const char* fw;
        const char* hw;
        bool queried;
        std::vector<std::string> sns;
    };
    const Case cases[] = {
        {"0.0.0.5", "0.0.0.0", false, {"RIS-8640300-0700"}},
        {"0.0.0.3", "0.0.0.1", false, {"RIS-8640300-0730"}},
        {"0.0.0.5", "0.0.0.2", true, {"RIS-8640300-0700", "RIS-8640300-0760"}},
        {"0.0.0.4", "0.0.0.2", true, {"M1", "M2"}},
        {"1.0.0", "0.0.0.0", true, {"M1", "M2"}},
    };
    for (const Case& c : cases) {
        auto d = make(SurfaceConfig{"RIS-0001", c.fw, c.hw, reply});
        bool queried = false;
        for (const auto& cmd : sim_->commands()) queried |= cmd == "GET_FE_INFO";
        EXPECT_EQ(queried, c.queried) << c.fw << " " << c.hw;
        std::vector<std::string> sns;
        for (const auto& [k, cfg] : d->freqConfig())
            sns.push_back(cfg.asDict().find(Value("module_sn"))->asStr());
        EXPECT_EQ(sns, c.sns) << c.fw << " " << c.hw;
        sim_->stop();
    }
}

// This variant never asks for module information and has no loader version entry, while the
// firmware query stays.
TEST_F(SurfaceTest, RdToolUsesBuiltInRowAndDropsLoaderQuery) {
    auto d = make<RISRdtool>();
    EXPECT_FALSE(d->dfuSupport());
    EXPECT_FALSE(d->hasEntry("_qLoaderVer"));
    EXPECT_TRUE(d->hasEntry("_qFWVer"));
    for (const auto& cmd : sim_->commands()) EXPECT_NE(cmd, "GET_FE_INFO");
    const Value& cfg = *d->freqConfig().find(Value("1"));
    EXPECT_EQ(py::repr(cfg),
              "{'module_sn': 'RIS-8640300-0700', 'freq_hz': 28000000000.0, 'hw_ver': 'v0', "
              "'fpga_ver': 'v0.0.0.0', 'element_spacing': [5.4, 5.4], 'antenna_size': [32, 32], "
              "'driver_size': [32, 32], 'edge_gap_size': [49.1, 50.5, 49.76, 49.84]}");
    // The same module in the units used for reporting: spacings and gaps are 1000 times the stored
    // values and integers, so 5.4 becomes 5400 and 49.1 becomes 49100. The frequency turns from
    // hertz into a range in megahertz.
    RetType r = d->getRISModuleInfo();
    EXPECT_EQ(py::repr(r.data),
              "{'1': {'module_sn': 'RIS-8640300-0700', 'hw_ver': 'v0', 'fpga_ver': 'v0.0.0.0', "
              "'element_spacing': [5400, 5400], 'antenna_size': [32, 32], 'edge_gap_size': "
              "[49100, 50500, 49760, 49840], 'freq_mhz': {'central': 28000, 'min': 26000, "
              "'max': 30000, 'step': 100}}}");
}

// The driver's state travels whole, and a bad state leaves the driver as it was.
TEST_F(SurfaceTest, StateRoundTrip) {
    auto d = make(SurfaceConfig{"RIS-0001", "1.0.0.0", "1.0.0.0", ""});
    const Value state = d->driverState();
    RISRdtool copy(d->fields());
    copy.restoreDriverState(state);
    EXPECT_EQ(py::repr(Value(copy.freqConfig())), py::repr(Value(d->freqConfig())));
    EXPECT_EQ(copy.fwVer().str(), "v1.0.0.0");
    EXPECT_EQ(copy.hwVer()->str(), "v1.0.0");
    EXPECT_EQ(copy.pattern().size(), 1u);
    Dict bad = state.asDict();
    // Spoils one field and leaves the rest valid, so the checks below can show that the earlier
    // versions and modules are still in place after the throw.
    bad.set("hw_ver", "1.0");
    EXPECT_THROW(copy.restoreDriverState(Value(bad)), Error);
    EXPECT_EQ(copy.hwVer()->str(), "v1.0.0");
    EXPECT_EQ(copy.freqConfig().size(), 1u);
}

// A pattern set on a widened module comes back from the controller as it was set; memory
// entries go out as blocks and come back as hex.
TEST_F(SurfaceTest, PatternAndMemoryRoundTrips) {
    // The driver is twice as wide as the antenna, 32 columns against 16, so each antenna column
    // takes up two driver bits.
    const std::string fe =
        R"({"2": {"module_sn": "M2", "freq": 4700, "hw_ver": "1.0", "fpga_ver": "1.0",)"
        R"( "element_spacing": [27000, 27000], "antenna_size": [16, 16],)"
        R"( "driver_size": [16, 32], "edge_gap_size": [1, 2, 3, 4]}})";
    auto d = make(SurfaceConfig{"RIS-0001", "1.0.0", "1.0.0", fe});
    List rows;
    for (int r = 0; r < 16; ++r) {
        List row;
        for (int c = 0; c < 16; ++c) row.emplace_back((r + c) % 3 == 0 ? 1 : 0);
        rows.emplace_back(std::move(row));
    }
    Dict byModule;
    byModule.set(int64_t{2}, Value(rows));
    ASSERT_TRUE(d->setRISPattern(Value(byModule)).isOk());
    // Row 0 has ones in columns 0, 3, 6, 9, 12 and 15. Doubling each column gives 11 00 00 11 and
    // so on, which is 1100 0011 0000 1100 0011 0000 1100 0011, or 0xC30C30C3.
    EXPECT_EQ(sim_->pattern(2)[0], 0xC30C30C3u);
    RetType back = d->getRISPattern(Value::list({Value::list({Value(2)})}));
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(py::repr(back.data), py::repr(Value(rows)));

    Dict entries;
    // An entry is 256 hex digits for 128 bytes. The ff at the end must arrive as the last byte of
    // the block, which would expose a reversed order.
    entries.set("7", std::string(254, '0') + "ff");
    entries.set("2", std::string(256, 'a'));
    ASSERT_TRUE(d->setMemoryPatterns(Value(entries), true, int64_t{2}).isOk());
    EXPECT_EQ(sim_->memory(2).at(7).back(), '\xff');
    // Slots are requested in the order they were entered, 7 before 2, because the repr comparison
    // depends on the order of keys.
    RetType read = d->getMemoryPatterns({Value(7), Value(2)}, std::nullopt);
    ASSERT_TRUE(read.isOk());
    EXPECT_EQ(py::repr(read.data), py::repr(Value(entries)));
}

// A pattern write the host gives up on: a stop reaches the caller as itself and the
// module's pattern is recorded as after a failed write (the default one); the next write
// reaches the controller.
TEST_F(SurfaceTest, PatternWriteTheHostGivesUpOnIsRecordedAsFailed) {
    const std::string fe =
        R"({"2": {"module_sn": "M2", "freq": 4700, "hw_ver": "1.0", "fpga_ver": "1.0",)"
        R"( "element_spacing": [27000, 27000], "antenna_size": [16, 16],)"
        R"( "driver_size": [16, 32], "edge_gap_size": [1, 2, 3, 4]}})";
    // The seed shifts the diagonal stripes: in row 0 the first one is at column 0 for seed 0,
    // column 2 for seed 1 and column 1 for seed 2. The three writes therefore differ, and reading
    // back the last cannot succeed on an earlier pattern.
    auto rows = [](int seed) {
        List out;
        for (int r = 0; r < 16; ++r) {
            List row;
            for (int c = 0; c < 16; ++c) row.emplace_back((r + c + seed) % 3 == 0 ? 1 : 0);
            out.emplace_back(std::move(row));
        }
        Dict byModule;
        byModule.set(int64_t{2}, Value(std::move(out)));
        return Value(std::move(byModule));
    };
    // Index 0 holds the pattern recorded after the ordinary failure and index 1 the one after the
    // stop. They are compared once both rounds are over.
    std::string recorded[2];
    for (testing::Raise how : {testing::Raise::Failure, testing::Raise::Stop}) {
        SCOPED_TRACE(testing::raiseName(how));
        const bool stop = how == testing::Raise::Stop;
        auto d = make(SurfaceConfig{"RIS-0001", "1.0.0", "1.0.0", fe});
        auto link = std::make_shared<testing::HostLink>(
            std::dynamic_pointer_cast<comm::DevConnection>(d->connection()));
        d->setConnection(link);
        ASSERT_TRUE(d->setRISPattern(rows(0)).isOk());
        // The trailing space keeps longer command names such as SET_PATTERN_DIRECT out of the
        // match.
        link->script("SET_PATTERN ", {how});
        if (stop)
            EXPECT_THROW(d->setRISPattern(rows(1)), testing::HostStop);
        else
            EXPECT_FALSE(d->setRISPattern(rows(1)).isOk());
        // Confirms that the scripted failure was really met, so the error did not come from
        // somewhere earlier.
        EXPECT_TRUE(link->spent());
        recorded[stop] = py::repr(Value(d->pattern()));
        ASSERT_TRUE(d->setRISPattern(rows(2)).isOk());
        EXPECT_EQ(py::repr(d->getRISPattern(Value(2)).data),
                  py::repr(*rows(2).asDict().find(Value(2))));
    }
    EXPECT_EQ(recorded[1], recorded[0]);
}

// Keys that name one slot are refused before the controller hears anything.
TEST_F(SurfaceTest, MemoryKeysNamingOneSlotAreRefused) {
    auto d = make(SurfaceConfig{"RIS-0001", "1.0.0", "1.0.0", ""});
    sim_->clearCommands();
    Dict entries;
    entries.set("7", std::string(256, '0'));
    // "7" and "+7" are different dictionary keys but name the same slot. Writing both would let
    // one silently replace the other.
    entries.set("+7", std::string(256, 'f'));
    RetType r = d->setMemoryPatterns(Value(entries), true, std::nullopt);
    EXPECT_EQ(r.code, RetCode::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r.msgText(), "Slot 7 is given more than once.");
    EXPECT_TRUE(sim_->commands().empty());
}

Value direction(double theta) {
    Dict d;
    d.set("angle", Value::tuple({Value(theta), Value(0.0)}));
    d.set("distance", 1.0);
    return Value(std::move(d));
}

// Without the array facility steering takes the plain path and sets the same patterns.
TEST_F(SurfaceTest, SteeringFallsBackToThePlainPath) {
    auto d = make();
    Dict req;
    req.set("central_freq_mhz", int64_t{28000});
    req.set("module", int64_t{1});
    ASSERT_TRUE(d->setRISAngle(direction(0), direction(30), Value(req), Value(false)).isOk());
    const auto arrayWords = sim_->pattern(1);
    // Wipes the first result, so the comparison below cannot pass on words left over from the
    // first call.
    sim_->setPattern(1, {});
    devices::surface::setArrayFacilityAvailable(false);
    RetType r = d->setRISAngle(direction(0), direction(30), Value(req), Value(false));
    // The switch is shared by the whole process. It goes back on before the first check, since a
    // failing ASSERT would otherwise leave it off for later tests.
    devices::surface::setArrayFacilityAvailable(true);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(sim_->pattern(1), arrayWords);
    int ones = 0;
    // Two blank patterns would also be equal, so at least one bit has to be set. The log search
    // that follows then shows that the second call really took the plain path.
    for (uint32_t w : arrayWords) ones += __builtin_popcount(w);
    EXPECT_GT(ones, 0);
    bool plain = false;
    for (const auto& l : infoLines()) plain |= l.find("plain mode") != std::string::npos;
    EXPECT_TRUE(plain);
}

}  // namespace
}  // namespace qrn
