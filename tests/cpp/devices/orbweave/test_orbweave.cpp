// The tile driver against the simulated tile over loopback: construction order, the
// control engine's steps and checks for both polarisations, the inherited channel
// operations reaching it, and the device state round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "comm/tcp_conn.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/base/value_access.h"
#include "devices/orbweave/orbweave.h"
#include "sim/devices/orbweave/tile.h"
#include "tables/aakit_table.h"

namespace qrn {
namespace {

using devices::ICMode;
using devices::OrbweaveCell;
using sim::OrbweaveTile;
using sim::TcpReply;
using Cmds = std::vector<std::string>;

// One chain of one IC, as the editions set it.
class OneIcTile : public OrbweaveCell {
  public:
    using OrbweaveCell::OrbweaveCell;

  protected:
    void editionSettings() override { chainIcMap = {1}; }
};

class TileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prev_ = setLogSink(sink_);
        tile_.start();
    }
    void TearDown() override {
        setLogSink(prev_);
        tile_.stop();
    }
    template <class T = OneIcTile>
    std::shared_ptr<T> make() {
        auto conn = std::make_shared<comm::TcpConn>(tile_.address());
        conn->setConnTimeout(0.5);
        conn->setSleepHook([](double) {});
        EXPECT_TRUE(conn->initConnection());
        auto t = std::make_shared<T>("TILE-0001", tile_.address(), 50, conn);
        t->finishConstruction();
        return t;
    }
    std::shared_ptr<OneIcTile> started() {
        auto t = make();
        RetType r = t->instanceInit(false);
        EXPECT_TRUE(r.isOk()) << r.str();
        tile_.clearCommands();
        sink_->lines.clear();
        return t;
    }
    // A working copy of the TX user store with every channel of `pol` set.
    static Value reference(const OrbweaveCell& t, const char* pol, std::vector<double> gains,
                           std::vector<double> phases) {
        Value ref = devices::citem(t.uiConfig, Value("TX"));
        List g, p;
        for (double x : gains) g.push_back(Value(x));
        for (double x : phases) p.push_back(Value(x));
        Value& part = devices::item(ref, Value(pol));
        devices::item(devices::item(devices::item(part, Value("GAIN")), Value(0)), Value(0)) =
            Value(std::move(g));
        devices::item(devices::item(devices::item(part, Value("PHASE")), Value(0)), Value(0)) =
            Value(std::move(p));
        return ref;
    }

    OrbweaveTile tile_;
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
    std::shared_ptr<LogSink> prev_;
};

TEST_F(TileTest, ConstructionAsksFirmwareThenModeAfterTheTileValues) {
    tile_.setMode(2);
    auto t = make();
    EXPECT_EQ(tile_.commands(), (Cmds{"FW_VER?", "QUERY_TDD"}));
    EXPECT_EQ(py::repr(t->rfMode), "<CellRFMode.RX: 1>");
    EXPECT_EQ(t->numChannelPerRow, 2);
    EXPECT_EQ(t->numPolarization, 2);
    EXPECT_EQ(t->chainIcMap, std::vector<int64_t>{1});
    EXPECT_TRUE(t->preLoadTable);
    EXPECT_FALSE(t->loadBeamTable);
    EXPECT_EQ(py::repr(t->supportDevTypes), "{<VKLDevType.DEV_ORBWEAVE_EVB: 50>: 50}");
    // The family line follows the box's own lines.
    std::size_t box = 0, fw = 0, tile = 0;
    for (std::size_t i = 0; i < sink_->lines.size(); ++i) {
        const std::string& l = sink_->lines[i].message;
        if (l == "DevWavix init") box = i + 1;
        if (l.rfind("FW: ", 0) == 0) fw = i + 1;
        if (l == "DevOrbweaveCell init") tile = i + 1;
    }
    EXPECT_TRUE(box && fw && tile && box < fw && fw < tile);

    // A refused mode query leaves STANDBY; the entry table is complete before the first query.
    tile_.setFault("QUERY_TDD", TcpReply::refusal());
    EXPECT_EQ(py::repr(make()->rfMode), "<CellRFMode.STANDBY: -1>");
    auto t2 = std::make_shared<OneIcTile>("TILE-0001", tile_.address(), 9999, nullptr);
    EXPECT_THROW(t2->finishConstruction(), Error);
}

// Steps of the engine: phases with the kit's offsets, rounded to a tenth and truncated;
// gains as a common step below the top of the common range and element steps above it.
TEST_F(TileTest, EngineTurnsGainsAndPhasesIntoStepsOfBothPolarisations) {
    auto t = started();
    struct Case {
        const char* pol;
        std::vector<double> gains, phases;
        std::vector<int> wire;  // the 13 registers of the polarisation
    };
    // Kit offsets: HORIZON [180, 0, 0, 180], VERTICAL [0, 0, 180, 180]; no table offsets.
    const std::vector<Case> cases = {
        {"HORIZON",
         {-5, -5, -5, -5},
         {0, 5.625, 11.25, 0},
         {0, 0, 0, 0, 15, 15, 15, 15, 6, 32, 0, 1, 32}},
        {"HORIZON",
         {-5, -4.5, -4.75, -5},
         {0, 22.5, 28.125, 0},
         {0, 0, 0, 0, 15, 14, 15, 15, 6, 32, 4, 4, 32}},
        {"HORIZON",
         {0, 0, 0, 5},
         {0, 33.75, -5.625, 0},
         {0, 0, 0, 0, 11, 11, 11, 1, 0, 32, 6, 63, 32}},
        {"HORIZON",
         {-9.5, -9.5, -2.5, -9.5},
         {0, 360, 0, 0},
         {0, 0, 0, 0, 15, 15, 1, 15, 15, 32, 0, 0, 32}},
        {"VERTICAL", {-3, 0, -3, -3}, {0, 0, 0, 0}, {0, 0, 0, 0, 15, 9, 15, 15, 5, 0, 0, 32, 32}},
        {"VERTICAL", {7, 7, 7, 7}, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 32}},
    };
    for (const Case& c : cases) {
        List refs{reference(*t, c.pol, c.gains, c.phases)};
        RetType r = t->setDeviceControl(Value(ICMode::TX), 0, &refs);
        ASSERT_TRUE(r.isOk()) << r.str();
        auto got = tile_.registers(1, std::string(c.pol) == "HORIZON" ? 0 : 1);
        EXPECT_EQ(std::vector<int>(got.begin(), got.end()), c.wire) << c.pol << " " << c.gains[1];
        // The device store keeps what was sent; the caller's reference holds the phase steps.
        const Value& dev = devices::at(t->devConfig, {Value("TX"), Value(c.pol)});
        EXPECT_EQ(py::repr(devices::at(dev, {Value("COM_STEP"), Value(0), Value(0)})),
                  std::to_string(c.wire[8]));
        EXPECT_EQ(devices::at(refs[0], {Value(c.pol), Value("PHASE"), Value(0), Value(0), Value(1)})
                      .asInt(),
                  c.wire[10]);
    }
}

TEST_F(TileTest, EngineRefusesOutOfRangeGainsAndSendsNothing) {
    auto t = started();
    struct Case {
        std::vector<double> gains;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {{-9.6, -9.5, -9.5, -9.5},
         "[DevCtrl] Invalid gain range {-9.6 ~ -9.5} between DR: [-9.5, 5.0]"},
        {{5.1, 0, 0, 0}, "[DevCtrl] Invalid gain range {0.0 ~ 5.1} between DR: [-9.5, 5.0]"},
        {{-9.5, -2.4, -9.5, -9.5},
         "DevCtrl: Invalid gain range {-9.5 ~ -2.4} due to exceed the eleDR: 7.000000"},
    };
    const Value dev = t->devConfig;
    for (const Case& c : cases) {
        List refs{reference(*t, "HORIZON", c.gains, {0, 0, 0, 0})};
        RetType r = t->setDeviceControl(Value(ICMode::TX), 0, &refs);
        EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
        EXPECT_EQ(r.msgText(), c.msg);
        EXPECT_TRUE(sink_->contains(c.msg));
    }
    EXPECT_TRUE(tile_.commands().empty());
    EXPECT_EQ(py::repr(t->devConfig), py::repr(dev));

    // No kit selected, and a gain that is no number: the catch-all.
    t->aakitMgt->setSelectedName(Value(""));
    RetType r = t->setDeviceControl(Value(ICMode::TX));
    EXPECT_EQ(r.msgText(), "Unknown exception at DevCtrl");
    t->constructDefaultAAKit();
    List refs{reference(*t, "HORIZON", {0, 0, 0, 0}, {0, 0, 0, 0})};
    devices::item(
        devices::item(
            devices::item(devices::item(devices::item(refs[0], Value("VERTICAL")), Value("GAIN")),
                          Value(0)),
            Value(0)),
        Value(2)) = Value(std::nan(""));
    EXPECT_EQ(t->setDeviceControl(Value(ICMode::TX), 0, &refs).msgText(),
              "Unknown exception at DevCtrl");
    EXPECT_TRUE(tile_.commands().empty());
}

// A refused chain command keeps the device store; a stored beam goes to its slot and
// leaves the live store alone.
TEST_F(TileTest, EngineKeepsTheStoreWhenTheDeviceRefuses) {
    auto t = started();
    const Value dev = t->devConfig;
    tile_.setFault("CH_MODULE_CTRL", TcpReply::status(3));
    RetType r = t->setDeviceControl(Value(ICMode::TX));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_TRUE(sink_->contains("DevCtrl: chain_0 failed"));
    EXPECT_EQ(py::repr(t->devConfig), py::repr(dev));
}

// The box's channel operations reach the tile engine and send its steps.
TEST_F(TileTest, InheritedOperationsSendTheEngineSteps) {
    auto t = started();
    // Start-up put every user gain at the top of its range: HORIZON 5, VERTICAL 7.
    RetType r = t->setChannelGainPhase(2, Value(2.0), Value(90), Value(Polarization::VERTICAL));
    ASSERT_TRUE(r.isOk()) << r.str();
    ASSERT_EQ(tile_.commands().size(), 2u);
    EXPECT_EQ(tile_.commands()[0], "QUERY_TDD");
    EXPECT_EQ(tile_.commands()[1].rfind("CH_MODULE_CTRL 1,", 0), 0u);
    auto h = tile_.registers(1, 0), v = tile_.registers(1, 1);
    EXPECT_EQ(std::vector<int>(h.begin(), h.end()),
              (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 0, 32, 0, 0, 32}));
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()),
              (std::vector<int>{0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 16, 32, 32}));
    // The user store keeps degrees and dB.
    EXPECT_EQ(py::repr(devices::at(t->uiConfig, {Value("TX"), Value("VERTICAL"), Value("PHASE")})),
              "[[[0, 90, 0, 0]]]");
}

TEST_F(TileTest, StateRoundTripKeepsThePolarisationPhase) {
    auto t = started();
    ASSERT_TRUE(t->setPolarSynthesis(Value(-90.0)).isOk());
    Value s = t->driverState();
    OneIcTile copy(t->fields());
    copy.restoreDriverState(s);
    EXPECT_EQ(py::repr(copy.deltaPolarPhase), "270.0");
    EXPECT_EQ(py::repr(copy.devConfig), py::repr(t->devConfig));
    Dict bad = s.asDict();
    bad.erase(Value("delta_polar_phase"));
    EXPECT_THROW(copy.restoreDriverState(Value(bad)), Error);
    EXPECT_EQ(py::repr(copy.deltaPolarPhase), "270.0");
}

}  // namespace
}  // namespace qrn
