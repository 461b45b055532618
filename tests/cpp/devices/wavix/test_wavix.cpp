// The device base's calls by name and the beamformer-box driver, against the simulated box
// over real loopback sockets.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/wavix/wavix.h"
#include "fixtures/bbox.h"
#include "sim/data/cali_gen.h"
#include "sim/devices/wavix/bbox.h"

namespace qrn {
namespace {

using devices::Args;
using devices::bindArguments;
using devices::ChField;
using devices::ICMode;
using devices::Method;
using devices::Wavix;
using sim::TcpReply;

Value icMode(ICMode m) {
    return Value(m);
}

// ---- calls by name ------------------------------------------------------------------------

TEST(DeviceCalls, ArgumentsBindLikePython) {
    // Parameter a has no default, so it is required; b and c fall back to 2 and 'x'.
    Method m;
    m.name = "f";
    m.params = {{"a", std::nullopt}, {"b", Value(2)}, {"c", Value("x")}};
    // Joins the repr of the bound values with semicolons, so one string comparison checks values,
    // order and count together. Text keeps its quotes, which tells 'x' from a bare number.
    auto names = [](const Args& a) {
        std::string s;
        for (const auto& v : a) s += py::repr(v) + ";";
        return s;
    };
    EXPECT_EQ(names(bindArguments(m, {Value(1)}, {})), "1;2;'x';");
    // A keyword reaches past b, which keeps its default 2, and replaces the default of c.
    EXPECT_EQ(names(bindArguments(m, {Value(1)}, {{"c", Value(9)}})), "1;2;9;");
    EXPECT_EQ(names(bindArguments(m, {}, {{"a", Value(5)}, {"b", Value(6)}})), "5;6;'x';");
    struct Bad {
        Args pos;
        devices::Kwargs kw;
        std::string msg;
    };
    // The method declares three parameters and gets four values, yet the message says 4 and 5:
    // both counts are one higher, as Python counts self.
    for (const Bad& b : std::vector<Bad>{
             {{}, {}, "f() missing 1 required positional argument: 'a'"},
             {{Value(1), Value(2), Value(3), Value(4)},
              {},
              "f() takes 4 positional arguments but 5 were given"},
             {{Value(1)}, {{"z", Value(1)}}, "f() got an unexpected keyword argument 'z'"},
             {{Value(1)}, {{"a", Value(1)}}, "f() got multiple values for argument 'a'"},
         }) {
        // A plain EXPECT_THROW could not look at the kind and the text, so the error is caught by
        // hand. ADD_FAILURE covers the case where binding wrongly succeeds.
        try {
            bindArguments(m, b.pos, b.kw);
            ADD_FAILURE() << b.msg;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::Kind::TypeError);
            EXPECT_EQ(std::string(e.what()), b.msg);
        }
    }
}

TEST(DeviceCalls, ParameterTexts) {
    EXPECT_EQ(devices::paramText(Value(true)), "1");
    EXPECT_EQ(devices::paramText(Value(false)), "0");
    EXPECT_EQ(devices::paramText(Value(-12)), "-12");
    EXPECT_EQ(devices::paramText(Value(2.5)), "2.5");
    // A list becomes comma-separated text, with true written as 1 just like a single switch.
    EXPECT_EQ(devices::paramText(Value::list({Value(1), Value(2), Value(true)})), "1,2,1");
    // A line break in a parameter would start a second command.
    EXPECT_THROW(devices::paramText(Value("1\r\nREBOOT")), Error);
    // A dict has no form as a command parameter, so the call throws instead of producing text.
    EXPECT_THROW(devices::paramText(Value(Dict())), Error);
}

TEST(DeviceCalls, DirectionConversionsAreInverse) {
    using devices::Device;
    // The pairs mix signs and both axes, so a swapped sign or a wrong quadrant shows up when the
    // direction is converted there and back.
    for (auto [az, el] : std::vector<std::pair<double, double>>{
             {0, 0}, {30, 0}, {0, -20}, {-45, 30}, {60, -60}, {10, 80}}) {
        auto [theta, phi] = Device::azelToThetaPhi(az, el);
        auto [az2, el2] = Device::thetaPhiToAzel(theta, phi);
        EXPECT_NEAR(az2, az, 1e-9);
        EXPECT_NEAR(el2, el, 1e-9);
    }
    // With no elevation theta equals the azimuth; with no azimuth a positive elevation lies at phi
    // 90. These fix the orientation, which a round trip alone would not.
    EXPECT_NEAR(Device::azelToThetaPhi(30, 0).first, 30, 1e-9);
    EXPECT_NEAR(Device::azelToThetaPhi(0, 20).second, 90, 1e-9);
    // Along the horizontal axis the azimuth limit decides; the result is on the border.
    EXPECT_NEAR(Device::maxThetaAtPhi(45, 30, 0), 45, 1e-6);
    // At phi 90 the beam moves in elevation, so the limit of 30 decides instead of the 45.
    EXPECT_NEAR(Device::maxThetaAtPhi(45, 30, 90), 30, 1e-6);
    // On the diagonal it is not obvious which limit is met first. The result is converted back,
    // and one of the two angles must sit on its own limit; the signs do not matter.
    double t = Device::maxThetaAtPhi(45, 30, 45);
    auto [az, el] = Device::thetaPhiToAzel(t, 45);
    EXPECT_TRUE(std::fabs(std::fabs(az) - 45) < 1e-6 || std::fabs(std::fabs(el) - 30) < 1e-6);
    EXPECT_EQ(Device::maxThetaAtPhi(90, 90, 10), 90);
}

// ---- the driver against the simulated box ----------------------------------------------------

class WavixTest : public testing::BoxTest {
  protected:
    // The box gets its geometry from cfg while the driver gets chains and order separately, so a
    // test that sends four-IC chain commands passes both, as in {.chains = {4}}, {4}. Commands are
    // cleared last, which lets a test compare the whole list against its own calls.
    std::shared_ptr<Wavix> start(sim::BBoxConfig cfg = {}, std::vector<int64_t> chains = {1},
                                 std::vector<int64_t> order = {0}) {
        startBox(cfg);
        auto w = driver(cfg.sn);
        w->chainIcMap = chains;
        w->icOrder = order;
        w->constructDefaultTC(testing::defaultTC());
        box_->clearCommands();
        return w;
    }
};

TEST_F(WavixTest, ConstructionReadsFirmwareAndKeepsDefaultsOnGarbage) {
    auto w = start();
    EXPECT_EQ(w->fwVer().str(), "v1.2.11");
    EXPECT_EQ(w->numBoard, 1);
    EXPECT_EQ(w->numChannelPerIc, 4);
    EXPECT_EQ(w->beamStorageLimit, 64);
    EXPECT_TRUE(w->dfuSupport());

    box_->setFw("not a version");
    // Clearing the captured lines makes sure that the version line found below was written by this
    // query and not by construction.
    sink_->lines.clear();
    w->queryFirmware();  // construction must not fail on a text that is no version
    EXPECT_EQ(w->fwVer().str(), "v1.2.11");
    EXPECT_TRUE(logged("FW: v1.2.11"));
}

TEST_F(WavixTest, CommandEntriesJoinTheirParameter) {
    auto w = start();
    EXPECT_TRUE(w->callEntry("_initBF").isOk());
    EXPECT_TRUE(w->callEntry("_setFastBeamMode", {Value(true)}).isOk());
    EXPECT_TRUE(w->callEntry("_setExtSPI", {Value(false)}).isOk());
    // The reply to a query comes back as a real boolean in data, not as the text the box sent.
    RetType q = w->callEntry("_queryExtSPI");
    EXPECT_EQ(q.data, Value(false));
    // A parameter is appended after a space, with booleans as 1 or 0. The query takes none and
    // goes out as it stands.
    EXPECT_EQ(box_->commands(),
              (std::vector<std::string>{"INIT 0", "FAST_BEAM_MODE_ 1", "ExternalSPI:EN_ 0",
                                        "QUERY_ExternalSPI?"}));
    EXPECT_TRUE(box_->fastBeam());
    // Called by name, the refused parameter comes back as an error code rather than an exception.
    RetType bad = w->callEntry("_setFastBeamMode", {Value("1\nREBOOT")});
    EXPECT_EQ(bad.code, RetCode::ERROR_CMD_PARAM);
    EXPECT_EQ(box_->commands().size(), 4u);  // nothing was sent
}

TEST_F(WavixTest, StartUpBuildsStoresAndJudgesTheInitReply) {
    auto w = start({}, {4}, {3, 2, 1, 0});
    w->isCustomCalibration = false;
    RetType r = w->instanceInit(true);
    ASSERT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(w->devState(), devices::DevInitState::ST_INIT_OK);
    // The common step is held once per IC, so one chain of four ICs gives one list of four
    // numbers, without a channel level.
    EXPECT_EQ(py::repr(*w->devConfig.asDict().find(Value("TX"))->asDict().find(Value("COM_STEP"))),
              "[[0, 0, 0, 0]]");
    // Every IC starts from the same four default values.
    EXPECT_EQ(py::repr(w->tcConfig),
              "[[[8, 6, 2, 11], [8, 6, 2, 11], [8, 6, 2, 11], [8, 6, 2, 11]]]");

    // The command itself gets through here, but the reply carries code 5. The driver must read the
    // reply to see that the start-up failed.
    box_->setInitCode(5);
    r = w->instanceInit(true);
    EXPECT_EQ(r.code, RetCode::ERROR_DEV_NOT_INIT);
    EXPECT_EQ(r.msgText(), "Init failed, dev error code: 5");
    // A failed re-run does not leave the device looking initialised.
    EXPECT_EQ(w->devState(), devices::DevInitState::ST_COMM);

    // Now the exchange fails instead of the start-up, and the two must stay distinguishable:
    // ERROR_SEND_CMD here, ERROR_DEV_NOT_INIT above.
    box_->setFault("INIT", TcpReply::refusal());
    r = w->instanceInit(true);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_TRUE(logged("Init failed due to: " + r.msgText()));
}

TEST_F(WavixTest, ChainCommandsCarryTheStoreInWireOrder) {
    auto w = start({.chains = {4}}, {4}, {3, 2, 1, 0});
    ASSERT_TRUE(w->instanceInit(true).isOk());
    // This is a reference into the driver's own store, so the edits in the loop are what the chain
    // command reads.
    Value& rx = *w->devConfig.asDict().find(Value("RX"));
    // IC i gets phase i, gain 20+i and common step 5+i. The numbers on the wire then tell which IC
    // and which field they came from.
    for (int64_t i = 0; i < 4; ++i) {
        auto& fields = rx.asDict();
        fields.find(Value("PHASE"))->asList()[0].asList()[i] = Value(List(4, Value(i)));
        fields.find(Value("GAIN"))->asList()[0].asList()[i] = Value(List(4, Value(20 + i)));
        fields.find(Value("COM_STEP"))->asList()[0].asList()[i] = Value(5 + i);
    }
    box_->clearCommands();
    RetType r = w->setChainConfig(icMode(ICMode::RX), 0);
    ASSERT_TRUE(r.isOk()) << r.str();
    // The head is 4 ICs, mode 2 (RX), chain 0. Thirteen numbers per IC follow: four switches, four
    // phases, four gains and the common step. IC 3 comes first because the order is {3, 2, 1, 0},
    // hence 0,0,0,0,3,3,3,3,23,23,23,23,8.
    EXPECT_EQ(
        box_->commands(),
        (std::vector<std::string>{
            "MODULE_CTRL_ 4,2,0,0,0,0,0,3,3,3,3,23,23,23,23,8,0,0,0,0,2,2,2,2,22,22,22,22,7,0,"
            "0,0,0,1,1,1,1,21,21,21,21,6,0,0,0,0,0,0,0,0,20,20,20,20,5"}));
    box_->setFault("MODULE_CTRL_", TcpReply::status(5), true);
    r = w->setChainConfig(icMode(ICMode::RX), 0);
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    // The error text repeats the command that was sent and the status in parentheses, so a failed
    // chain can be traced from the message alone.
    EXPECT_NE(r.msgText().find("] SCPI cmd:MODULE_CTRL_ 4,2,0,"), std::string::npos);
    EXPECT_NE(r.msgText().find(" with RX mode return: (5)"), std::string::npos);
}

// Builds settings for one chain with one IC. Gain and common step are single numbers here; the
// gain is repeated for the four channels.
Value beamConfig(std::vector<int> disable, int gain, int com, std::vector<int> phase) {
    List d, p;
    for (int x : disable) d.push_back(Value(x));
    for (int x : phase) p.push_back(Value(x));
    Dict c;
    // The nesting is chain, IC, channel. COM_STEP below stops one level earlier because an IC has
    // a single common step.
    c.set(Value("DISABLE"), Value::list({Value::list({Value(d)})}));
    c.set(Value("PHASE"), Value::list({Value::list({Value(p)})}));
    c.set(Value("GAIN"), Value::list({Value::list({Value(List(4, Value(gain)))})}));
    c.set(Value("COM_STEP"), Value::list({Value::list({Value(com)})}));
    return Value(c);
}

TEST_F(WavixTest, BeamStoresJudgeBothHalvesAndCommitTheLastSlot) {
    auto w = start();
    // Two settings are passed because one store command fills two neighbouring beam slots. They
    // differ in every field except the switches of three channels, so a swapped half would be
    // seen.
    List configs{beamConfig({0, 0, 0, 0}, 12, 6, {0, 10, 20, 30}),
                 beamConfig({0, 1, 0, 0}, 13, 7, {5, 15, 25, 35})};
    // Beam 5 lies in group (5 - 1) / 2 = 2, the third number on the wire. The TDBS half carries
    // switches, gains and common step, the FBS half the phases of both beams.
    ASSERT_TRUE(w->setChainConfig(icMode(ICMode::TX), 0, 5, configs).isOk());
    EXPECT_EQ(box_->commands(),
              (std::vector<std::string>{
                  "BEAM_PATTERN_STORE_TDBS_ 1,0,2,0,0,0,0,12,12,12,12,6,0,1,0,0,13,13,13,13,7",
                  "BEAM_PATTERN_STORE_FBS_ 1,0,2,0,10,20,30,5,15,25,35"}));
    // Beams 63 and 64 form the last group, (63 - 1) / 2 = 31. Its FBS half is sent twice while the
    // TDBS half goes out once.
    ASSERT_TRUE(w->setChainConfig(icMode(ICMode::TX), 0, 63, configs).isOk());
    EXPECT_EQ(box_->beamStoreCount("FBS", 1, 0, 31), 2);
    EXPECT_EQ(box_->beamStoreCount("TDBS", 1, 0, 31), 1);

    // A refused gain half is a failed store even when the phase half is accepted.
    box_->clearCommands();
    box_->setFault("BEAM_PATTERN_STORE_TDBS_", TcpReply::status(4), true);
    RetType r = w->setChainConfig(icMode(ICMode::TX), 0, 3, configs);
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_NE(r.msgText().find("SCPI cmd:BEAM_PATTERN_STORE_TDBS_ 1,0,1,"), std::string::npos);
    // The one command is the refused TDBS, so no FBS half followed it.
    EXPECT_EQ(box_->commands().size(), 1u);
}

TEST_F(WavixTest, TcChainCommandAndReadbackFollowTheIcOrder) {
    auto w = start({.chains = {4}}, {4}, {3, 2, 1, 0});
    ASSERT_TRUE(w->instanceInit(true).isOk());
    // Adding the IC number to the defaults makes the ICs differ; IC 3 becomes 11, 9, 5, 14.
    for (int64_t i = 0; i < 4; ++i)
        w->tcConfig.asList()[0].asList()[i] =
            Value::list({Value(8 + i), Value(6 + i), Value(2 + i), Value(11 + i)});
    box_->clearCommands();
    RetType r = w->setTCChainConfig(Value(0));
    ASSERT_TRUE(r.isOk()) << r.str();
    // After the IC count 4 and chain 0, the values start with those of IC 3, in the same order as
    // a chain command.
    EXPECT_EQ(box_->commands().at(0), "TC_MODULE_CTRL_ 4,0,11,9,5,14,10,8,4,13,9,7,3,12,8,6,2,11");

    box_->setFault("TC_MODULE_CTRL_", TcpReply::status(4), true);
    r = w->setTCChainConfig(Value(0));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_TC);
    // The text joins the result of the exchange, which was OK, with the status 4 given by the box.
    EXPECT_EQ(r.msgText(), "[BBOX-0001] SetTC(): RetCode.OK:4");
    // The map has a single chain, so chain 3 cannot be looked up. This ends in the general
    // exception text rather than in a status.
    r = w->setTCChainConfig(Value(3));
    EXPECT_EQ(r.msgText(), "SetTC exception");

    box_->setDynamicTc(1);
    // Four ICs need sixteen numbers. The blanks around 13 and the surplus 99 must do no harm. The
    // first four belong to IC 3, so IC 0 ends up with 13 to 16.
    box_->setTcParamsReply("1,2,3,4,5,6,7,8,9,10,11,12, 13 ,14,15,16,99");
    r = w->queryTCConfig();
    ASSERT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(py::repr(r.data),
              "[[[13, 14, 15, 16], [9, 10, 11, 12], [5, 6, 7, 8], [1, 2, 3, 4]]]");
    // The readback replaces the current values but leaves the defaults as they were.
    EXPECT_EQ(py::repr(w->tcConfigDefault.items()[0].items()[0]), "[8, 6, 2, 11]");
    // A short reply changes nothing.
    box_->setTcParamsReply("1,2,3");
    EXPECT_EQ(w->queryTCConfig().code, RetCode::ERROR_BF_TC);
    EXPECT_EQ(py::repr(w->tcConfig.items()[0].items()[0]), "[13, 14, 15, 16]");

    // Twenty numbers make five per IC. The result takes the first of each five, and the wire order
    // puts IC 3 first, so IC 0 reads 15 and IC 3 reads 0.
    std::string reply;
    for (int f = 0; f < 20; ++f) reply += (f ? "," : "") + std::to_string(f);
    box_->setReadbackReply(0, " " + reply + " ");
    r = w->getTemperatureADC();
    ASSERT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(py::repr(r.data), "[15, 10, 5, 0]");
    // The trailing comma adds an empty twenty-first field. The count is then wrong, and the whole
    // reply is refused.
    box_->setReadbackReply(0, reply + ",");
    EXPECT_EQ(w->getTemperatureADC().msgText(),
              "Device not support this command due to invalid response count");
    // A failed exchange comes back as itself.
    box_->setFault("MODULE_READBACK", TcpReply::refusal(), true);
    EXPECT_EQ(w->getTemperatureADC().code, RetCode::ERROR_SEND_CMD);
}

TEST_F(WavixTest, RfModeCommandsAndRefusals) {
    auto w = start();
    ASSERT_TRUE(w->setRFMode(Value(RFMode::TX)).isOk());
    EXPECT_EQ(box_->commands().back(), "TDD 1");
    EXPECT_EQ(w->getRFMode().data, Value(RFMode::TX));
    RetType r = w->setRFMode(Value(7));
    EXPECT_EQ(r.msgText(), "[Exception] Invalid RF mode: 7");
    // The first argument is valid here; the message names the 1 from the list, so the second
    // argument is checked as well.
    r = w->setRFMode(Value(RFMode::RX), Value::list({Value(1)}));
    EXPECT_EQ(r.msgText(), "[Exception] Invalid RF mode: 1");
    box_->setFault("TDD", TcpReply::status(3), true);
    r = w->setRFMode(Value(RFMode::RX));
    EXPECT_EQ(r.msgText(), "[BBOX-0001] Set RF mode: RX to device and return error: 3");
    box_->setFault("TDD", TcpReply::refusal(), true);
    r = w->setRFMode(Value(RFMode::RX));
    EXPECT_EQ(r.msgText(),
              "[BBOX-0001] Set RF mode: RX to device and return error code: ERROR_SEND_CMD");
    // Neither the refused status nor the failed exchange may change the remembered mode, which
    // stays at the last one accepted.
    EXPECT_EQ(w->getRFMode().data, Value(RFMode::TX));
    // The two invalid requests sent nothing. Both failed RX attempts did reach the box and appear
    // as TDD 2.
    EXPECT_EQ(box_->commands(), (std::vector<std::string>{"TDD 1", "TDD 2", "TDD 2"}));
}

// ---- the control engine's arithmetic ------------------------------------------------------------

TEST(WavixEngine, PhaseCorrectionSnapsToFiveDegrees) {
    struct Case {
        double in, out;
    };
    // The angle is brought into one turn, rounded to a tenth and then to 5 degrees with halves
    // upward. So 2.45 becomes 2.5 and gives 5, while 2.44 becomes 2.4 and gives 0; 357.5 rounds to
    // 360, which is 0 again.
    for (Case c : {Case{362.5, 5}, Case{357.5, 0}, Case{357.4, 355}, Case{-3, 355}, Case{0, 0},
                   Case{2.44, 0}, Case{2.45, 5}, Case{2.5, 5}, Case{720, 0}})
        EXPECT_EQ(Wavix::phaseDegShift(c.in), c.out) << c.in;
}

// One channel's table entry: gain step, phase step, gain difference, phase difference. The choice
// tests vary the two differences.
Value entry(double gainDiff, double phaseDiff, int gainStep = 1, int phaseStep = 2) {
    return Value::list({Value(gainStep), Value(phaseStep), Value(gainDiff), Value(phaseDiff)});
}

TEST(WavixEngine, CommonStepChoice) {
    Dict tie;
    // Both steps add up to a gain difference of 1.0 and a phase difference of 20, spread
    // differently over the channels.
    tie.set(Value("COM_2"), Value::list({entry(0.5, 10), entry(0.5, 0), entry(0, 5), entry(0, 5)}));
    tie.set(Value("COM_3"),
            Value::list({entry(0, 0), entry(0, 0), entry(0.5, 10), entry(0.5, 10)}));
    auto c = Wavix::chooseComStep(tie, 4);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->step, 2);  // equal scores: the step listed first

    Dict ceiling;
    // A gain difference of 100 is too far off to be accepted, even with no other step to compete
    // with.
    ceiling.set(Value("COM_1"), Value::list({entry(100, 0)}));
    EXPECT_FALSE(Wavix::chooseComStep(ceiling, 1));

    // A step lacking data for a channel cannot be chosen, however good its score.
    Dict partial;
    partial.set(Value("COM_1"), Value::list({entry(0, 0), Value(), entry(0, 0), entry(0, 0)}));
    partial.set(Value("COM_4"), Value::list({entry(1, 0), entry(1, 0), entry(1, 0), entry(1, 0)}));
    c = Wavix::chooseComStep(partial, 4);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->step, 4);
    // With the complete step gone, the partial one must still not be taken as a fallback.
    partial.erase(Value("COM_4"));
    EXPECT_FALSE(Wavix::chooseComStep(partial, 4));

    // An empty list would score a perfect zero if the entries were merely summed, so it must count
    // as lacking data.
    Dict empty;
    empty.set(Value("COM_1"), Value(List()));
    EXPECT_FALSE(Wavix::chooseComStep(empty, 4));
}

// The engine end to end: calibration files, frequency, conversion and the chain command.
TEST_F(WavixTest, EngineConvertsAndKeepsOnlyAcceptedSteps) {
    // The calibration files have to exist before the start-up below, which here runs with false
    // and needs them.
    testing::writeBoxTables(work_.files, "BBOX-0001", 1, false);

    auto w = start();
    ASSERT_TRUE(w->instanceInit(false).isOk());
    ASSERT_TRUE(w->setOperatingFreq(Value(28)).isOk());
    // Choosing a frequency also sends the table's TC values to the box, so they are read from the
    // box and not from the driver.
    EXPECT_EQ(box_->tc(0), (std::vector<int>{sim::CaliModel::tc(1, 0), sim::CaliModel::tc(1, 1),
                                             sim::CaliModel::tc(1, 2), sim::CaliModel::tc(1, 3)}));
    RetType bad = w->setOperatingFreq(Value(27.3));
    EXPECT_EQ(bad.msgText(), "Freq: 27.3 is invalid, available frequency range is [28.0]");

    // The reference stays in use for the second setting further down, so uiConfig must not be
    // replaced as a whole in between.
    Value& ui = *w->uiConfig.asDict().find(Value("TX"));
    ui.asDict().find(Value("GAIN"))->asList()[0].asList()[0] =
        Value::list({Value(3.0), Value(4.0), Value(5.0), Value(3.5)});
    box_->clearCommands();
    RetType r = w->setDeviceControl(icMode(ICMode::TX));
    ASSERT_TRUE(r.isOk()) << r.str();
    ASSERT_EQ(box_->commands().size(), 1u);
    // What was sent is what the store now holds.
    const Value& dev = *w->devConfig.asDict().find(Value("TX"));
    // The expected text is rebuilt from the driver's store in wire order: switches, phases, gains,
    // common step. This ties the stored steps to the sent ones without fixing numbers from the
    // table.
    std::string expected = "MODULE_CTRL_ 1,1,0";
    for (const char* f : {"DISABLE", "PHASE", "GAIN"})
        for (const Value& v : dev.asDict().find(Value(f))->items()[0].items()[0].items())
            expected += "," + py::str(v);
    expected += "," + py::str(dev.asDict().find(Value("COM_STEP"))->items()[0].items()[0]);
    EXPECT_EQ(box_->commands()[0], expected);
    EXPECT_NE(py::repr(dev), py::repr(w->uiConfig.asDict().find(Value("RX"))->asDict()));

    // A refused chain command leaves the stored steps as they were.
    Value before = w->devConfig;
    // Other gains are asked for, so that storing the steps before the box has accepted them would
    // show up as a difference.
    ui.asDict().find(Value("GAIN"))->asList()[0].asList()[0] = Value(List(4, Value(0.0)));
    box_->setFault("MODULE_CTRL_", TcpReply::status(9), true);
    r = w->setDeviceControl(icMode(ICMode::TX));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(py::repr(w->devConfig), py::repr(before));
    EXPECT_TRUE(logged("SetChainConfig: chain_0 failed"));
}

}  // namespace
}  // namespace qrn
