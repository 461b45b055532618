// The dual-polarisation box against the simulated box over loopback: the fast-beam support
// gate (firmware, then the FPGA asked once), the operation list by keyword, and the device
// state round trip.
#include <gtest/gtest.h>

#include <memory>

#include "comm/tcp_conn.h"
#include "core/log.h"
#include "devices/duo/wavix_duo.h"
#include "sim/devices/duo/dual_box.h"

namespace qrn {
namespace {

using devices::DevType;
using devices::WavixDuo;
using sim::DualBeamformerBox;
using sim::DualBoxConfig;
using sim::TcpReply;

using Cmds = std::vector<std::string>;

// Runs the WavixDuo driver over a loopback connection to a simulated box and compares the commands
// the box recorded with those expected. A test calls make(), which starts a box, connects, builds
// the driver and clears the record, so what is recorded later comes from the test's own calls. The
// fixture owns the box and swaps the global log sink for a capturing one while a test runs.
class WavixDuoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        prev_ = setLogSink(sink_);
    }
    // Puts the global sink back first, so later tests log where they did before. The box exists
    // just when the test called make(), hence the check.
    void TearDown() override {
        setLogSink(prev_);
        if (box_) box_->stop();
    }
    // Each call replaces box_, so a driver from an earlier call loses its box. The box has to be
    // running before initConnection() is tried.
    std::shared_ptr<WavixDuo> make(DualBoxConfig cfg = {}) {
        box_ = std::make_unique<DualBeamformerBox>(cfg);
        box_->start();
        auto conn = std::make_shared<comm::TcpConn>(box_->address());
        conn->setConnTimeout(0.5);
        // The hook does nothing, so waits inside the connection cost the tests no time.
        conn->setSleepHook([](double) {});
        EXPECT_TRUE(conn->initConnection());
        auto d = std::make_shared<WavixDuo>("DUO-0001", box_->address(),
                                            static_cast<int64_t>(DevType::DEV_WAVIX_DUO), conn);
        box_->clearCommands();
        return d;
    }

    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> prev_;
    std::unique_ptr<DualBeamformerBox> box_;
};

TEST_F(WavixDuoTest, GateChecksFirmwareThenAsksTheFpgaOnceAndKeepsIt) {
    struct Row {
        const char* fw;
        const char* fpga;
        RetCode code;
        Cmds sent;
    };
    for (const Row& r : std::vector<Row>{
             {"1.0.0.1", "0.2.4.4", RetCode::ERROR_FW_NOT_SUPPORT, {}},
             {"1.0.0.2", "0.2.4.3", RetCode::ERROR_FW_NOT_SUPPORT, {"FPGA_VER?"}},
             {"1.0.0.2", "0.2.4.4", RetCode::OK, {"FPGA_VER?"}},
             {"1.0.1", "0.3", RetCode::OK, {"FPGA_VER?"}},
         }) {
        auto d = make({"DUO-0001", r.fw, r.fpga});
        EXPECT_EQ(d->checkFBSSupport().code, r.code) << r.fw << " " << r.fpga;
        EXPECT_EQ(box_->commands(), r.sent) << r.fw << " " << r.fpga;
        // The second call must give the same answer from what is remembered. This holds for a
        // refusal as well: an FPGA version that is too old is not asked for again.
        EXPECT_EQ(d->checkFBSSupport().code, r.code);
        EXPECT_EQ(box_->commands(), r.sent) << "asked again";
        box_->stop();
    }
}

TEST_F(WavixDuoTest, FailedFpgaQueryIsReturnedAndAskedAgain) {
    auto d = make();
    // The count of 1 makes a single query fail, after which the box answers normally. A failed
    // query must not be remembered, so the command appears twice in the record.
    box_->setFault("FPGA_VER?", TcpReply::refusal(), 1);
    EXPECT_NE(d->checkFBSSupport().code, RetCode::OK);
    EXPECT_FALSE(d->fpgaKnown());
    EXPECT_EQ(d->checkFBSSupport().code, RetCode::OK);
    EXPECT_EQ(box_->commands(), (Cmds{"FPGA_VER?", "FPGA_VER?"}));
}

TEST_F(WavixDuoTest, OperationsByNameTakeKeywords) {
    auto d = make();
    // The keywords are bound by name to the parameters of the operation, with no positional
    // values. The setLoFreq call below gives nothing at all and sends its default of 21000000.
    RetType r = d->invokeRet("setUdGain", {},
                             {{"gain_db", Value(12.34)},
                              {"rf_mode", Value(CellRFMode::RX)},
                              {"polar", Value(PolarizationType::POL_2)}});
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(d->invokeRet("setLoFreq").code, RetCode::OK);
    EXPECT_EQ(box_->commands(), (Cmds{"SET_UDIC_ATT 3,151", "SET_LO_FREQ 21000000"}));
    EXPECT_THROW(d->invokeRet("setUdGain", {Value(0), Value(0)}), Error);
}

TEST_F(WavixDuoTest, StateRoundTripsAndABadStateChangesNothing) {
    auto d = make({"DUO-0001", "1.0.1", "0.2.4.4"});
    ASSERT_EQ(d->checkFBSSupport().code, RetCode::OK);
    d->setExternalControlEnabled(true);
    Value state = d->driverState();
    WavixDuo restored(d->fields());
    restored.restoreDriverState(state);
    // This limit tells a restored driver from a new one: 4000000 comes from the saved state, while
    // a driver without it still has 5000000, as the end of this test shows.
    EXPECT_EQ(restored.ifFreqMin, 4000000);
    EXPECT_EQ(restored.loFreqMax, 25000000);
    EXPECT_TRUE(restored.externalControlEnabled());
    EXPECT_TRUE(restored.fpgaKnown());
    EXPECT_EQ(restored.fwVer(), d->fwVer());

    Dict bad = state.asDict();
    // A string where an integer belongs. The restore must reject the state before storing any of
    // it, so the external-control flag, valid in the same state, stays off as well.
    bad.set(Value("if_freq_min"), Value("4000000"));
    WavixDuo other(d->fields());
    EXPECT_THROW(other.restoreDriverState(Value(bad)), Error);
    EXPECT_EQ(other.ifFreqMin, 5000000);
    EXPECT_FALSE(other.externalControlEnabled());
}

}  // namespace
}  // namespace qrn
