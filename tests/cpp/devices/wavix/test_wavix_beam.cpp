// Beam steering of the beamformer box against the simulated box on loopback: the phase
// matrix and rounding, the request check, steering and readback, the beam table sync slot
// by slot, and fast parallel mode.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>

#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/wavix/wavix.h"
#include "fixtures/bbox.h"
#include "sim/data/cali_gen.h"
#include "sim/data/kit_gen.h"
#include "sim/devices/wavix/bbox.h"
#include "tables/aakit_table.h"
#include "tables/beam_table.h"
#include "tables/calibration_manager.h"

namespace qrn {
namespace {

namespace fs = std::filesystem;
using devices::DevInitState;
using devices::Wavix;
using sim::BeamformerBox;
using sim::TcpReply;

constexpr int kTx = 1, kRx = 2;  // IC modes on the wire

// Follows a path through nested dicts by key and lists by index, and returns the value found
// there. Every key on the path must exist, because the lookup is dereferenced directly.
Value at(const Value& v, std::initializer_list<Value> path) {
    Value cur = v;
    for (const Value& k : path) {
        // The child lives inside cur, so it is copied out before cur is overwritten.
        Value next = cur.isDict() ? *cur.asDict().find(k) : cur.items().at(k.asInt());
        cur = std::move(next);
    }
    return cur;
}

// The formula as the array's geometry gives it, written out here on its own.
double progressive(double spacing, double freqGHz, double theta, double trig) {
    const double pi = std::numbers::pi;
    // The wavelength is in millimetres: 300 / 28 is about 10.714. With 5 mm spacing, theta 30 and
    // trig 1 the step is 360 * 5 / 10.714 * 0.5 = 84 degrees.
    const double lambda = 300.0 / freqGHz;
    // The matrix test compares these doubles exactly, so regrouping the factors could change the
    // last bits and break it.
    return spacing * 2 * pi / lambda * std::sin(theta * pi / 180) * trig * 180 / pi;
}

// Beam tests begin with ready(), which starts the box, writes its files and attaches a driver.
// attach() alone puts a further driver on the same box and files, so the drivers of one test share
// the box's command list and stored beams.
class BeamTest : public testing::BoxTest {
  protected:
    // A started box: calibration and kits written, start-up run, 28 GHz, kit and TX set.
    std::shared_ptr<Wavix> ready(sim::BBoxConfig cfg = {}, bool kit = true) {
        startBox(cfg);
        int ics = 0;
        for (int n : cfg.chains) ics += n;
        // The files come before attach(), whose start-up, frequency change and kit selection rely
        // on them.
        testing::writeBoxTables(work_.files, cfg.sn, ics, true);
        return attach(cfg, kit);
    }
    // Another device started on the running box, with the files already written.
    template <class Driver = Wavix>
    std::shared_ptr<Wavix> attach(const sim::BBoxConfig& cfg, bool kit = true) {
        int ics = 0;
        for (int n : cfg.chains) ics += n;
        std::shared_ptr<Wavix> w = driver<Driver>(cfg.sn);
        // The ICs of the configuration are added up into a single driver chain; {2} becomes one
        // chain of two ICs.
        w->chainIcMap = {static_cast<int64_t>(ics)};
        w->icOrder.clear();
        // The last IC goes first on the wire: two ICs give the order {1, 0}.
        for (int i = ics - 1; i >= 0; --i) w->icOrder.push_back(ics == 1 ? 0 : i);
        w->numBoard = ics;
        Dict types;
        types.set(Value(5), Value(5));
        w->supportDevTypes = Value(types);
        w->constructDefaultTC(testing::defaultTC());
        EXPECT_TRUE(w->instanceInit(false).isOk());
        // The frequency is chosen before the kit, and the kit before any beam, since a beam
        // request is refused until the device has got that far.
        RetType f = w->setOperatingFreq(Value(28));
        EXPECT_TRUE(f.isOk()) << f.str();
        if (kit) {
            w->aakitMgt->getAAKitList(false);
            // The kit is named after its channel count: one IC gives ARRAY4_28, two give
            // ARRAY8_28.
            RetType k = w->selectAAKit(Value("ARRAY" + std::to_string(ics * 4) + "_28"));
            EXPECT_TRUE(k.isOk()) << k.str();
        }
        EXPECT_TRUE(w->setRFMode(Value(RFMode::TX)).isOk());
        // Start-up has sent commands of its own. They are dropped here, so the counts in the tests
        // cover steering and syncing alone.
        box_->clearCommands();
        return w;
    }
    // Reads the upper end of the gain range for a mode from the loaded calibration. Tests take
    // their gains relative to it, so they hold no absolute dB values.
    double drMax(Wavix& w, const char* mode) {
        return at(w.caliMgt->getDR().data, {Value(mode), Value(1)}).asFloat();
    }
};

// ---- the engine without debug lines
// --------------------------------------------------------------

// What a run of settings leaves: each result, the commands, both stores and every line at
// info level or above.
struct EngineRun {
    std::vector<std::string> results, commands, lines;
    std::string stores;
};
using Setting = std::function<RetType(Wavix&)>;

// Runs the settings one after another on the same device, so what one leaves in the stores is the
// start of the next. Earlier commands and log lines are dropped first, and the sink keeps the
// level set here afterwards.
EngineRun runSettings(Wavix& w, BeamformerBox& box, CaptureSink& sink,
                      const std::vector<Setting>& settings, bool debug) {
    // The sink's level is what selects the engine's path: 0 lets debug lines through and gives the
    // traced conversion, 20 gives the quiet one.
    sink.minLevel = debug ? 0 : 20;
    sink.lines.clear();
    box.clearCommands();
    EngineRun out;
    // Results are kept as text, so code and message are compared in one go.
    for (const Setting& s : settings) out.results.push_back(s(w).str());
    out.commands = box.commands();
    // Debug lines exist in the traced run alone and would make the runs differ by design, so both
    // runs keep lines from level 20 upward.
    for (const auto& l : sink.lines)
        if (l.level >= 20)
            out.lines.push_back(l.logger + "|" + std::to_string(l.level) + "|" + l.message + "|" +
                                l.trace);
    // The repr shows the kind of a number as well as its value, so 1, 1.0 and True in a store
    // count as different.
    out.stores = py::repr(w.uiConfig) + py::repr(w.devConfig);
    return out;
}

// The user store's entry of `field` at chain 0, IC `ic`.
Value& userIc(Wavix& w, const char* mode, const char* field, int ic) {
    // The result refers to the live user store: assigning to it changes what the next conversion
    // reads. It must not be held across a replacement of uiConfig.
    return w.uiConfig.asDict()
        .find(Value(mode))
        ->asDict()
        .find(Value(field))
        ->asList()[0]
        .asList()[static_cast<std::size_t>(ic)];
}

// Without debug lines the engine converts on numbers it keeps from the table; whatever it
// meets, the device, the stores and the log see what the traced conversion gives.
TEST_F(BeamTest, QuietEngineSendsWhatTheTracedOneSends) {
    sim::BBoxConfig cfg;
    cfg.chains = {2};
    auto w = ready(cfg);
    const double g = drMax(*w, "TX") - 1.5, gRx = drMax(*w, "RX") - 2;
    // Wraps a change to the user store into a setting that then converts and sends TX. The change
    // stays in the store for the settings after it.
    auto edit = [](std::function<void(Wavix&)> change) -> Setting {
        return [change](Wavix& d) {
            change(d);
            return d.setDeviceControl(Value(devices::ICMode::TX));
        };
    };
    // The order matters because the settings build on each other. The True switch, for example,
    // stays in the store until the later steering to -40 switches all channels on again. The
    // lambdas refer to g and gRx, so the list must not outlive this test.
    const std::vector<Setting> settings = {
        [&](Wavix& d) { return d.setBeamAngle(Value(g), Value(30), Value(0)); },
        [&](Wavix& d) { return d.setBeamAngle(Value(g - 2.5), Value(-15), Value(0)); },
        [&](Wavix& d) {
            return d.setBeamAngle(Value(gRx), Value(10), Value(0), Value(3), Value(RFMode::RX));
        },
        // Whole-number gains and phases on and near rounding ties.
        edit([&](Wavix& d) {
            userIc(d, "TX", "GAIN", 0) =
                Value::list({Value(static_cast<int64_t>(g)), Value(g), Value(g), Value(g - 1)});
            // 357.5 is the tie between 355 and 360, which wraps to 0. 2.25 and -0.05 lie halfway
            // between tenths, where the first rounding takes place.
            userIc(d, "TX", "PHASE", 1) =
                Value::list({Value(2.25), Value(357.5), Value(-0.05), Value(7)});
        }),
        // A switch kept as the user wrote it.
        edit([](Wavix& d) { userIc(d, "TX", "DISABLE", 1).asList()[3] = Value(true); }),
        [](Wavix& d) { return d.loadBeamPatternTable(false, true); },
        [&](Wavix& d) { return d.setBeamAngle(Value(g), Value(-40), Value(0)); },
        // Off the table's 0.5 dB grid: entries are missing.
        edit([&](Wavix& d) { userIc(d, "TX", "GAIN", 1) = Value(List(4, Value(g - 0.3))); }),
        // Below every common step.
        edit([](Wavix& d) { userIc(d, "TX", "GAIN", 0) = Value(List(4, Value(-100.0))); }),
        // Not a number.
        edit([&](Wavix& d) {
            // The setting before left this IC at -100. A usable gain is put back so that the text
            // phase is the one bad value in IC 0.
            userIc(d, "TX", "GAIN", 0) = Value(List(4, Value(g)));
            userIc(d, "TX", "PHASE", 0).asList()[1] = Value("5");
        }),
        // A store of another shape.
        edit([](Wavix& d) { userIc(d, "TX", "PHASE", 0) = Value(Dict()); }),
    };
    // Both stores are copied before the first run and put back before the second; otherwise the
    // quiet run would start from the broken store that the last setting leaves.
    const Value ui = w->uiConfig, dev = w->devConfig;
    EngineRun traced = runSettings(*w, *box_, *sink_, settings, true);
    w->uiConfig = ui;
    w->devConfig = dev;
    EngineRun quiet = runSettings(*w, *box_, *sink_, settings, false);

    // Commands alone would not be enough: a quiet run could send the same and still store or
    // report something else, so results, stores and log lines are compared too.
    EXPECT_EQ(quiet.results, traced.results);
    EXPECT_EQ(quiet.commands, traced.commands);
    EXPECT_EQ(quiet.stores, traced.stores);
    EXPECT_EQ(quiet.lines, traced.lines);
    // The run met what it was meant to meet.
    ASSERT_EQ(traced.results.size(), settings.size());
    // Index 5 is the table sync and 6 the steering after it. Both must succeed in spite of the
    // refused switch before them, or the rest of the list would test less than it seems to.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u})
        EXPECT_EQ(traced.results[i], "[RetType] OK") << i;
    // The box refuses a switch written as True.
    for (std::size_t i : {4u, 7u, 8u, 9u, 10u})
        EXPECT_NE(traced.results[i].find("ERROR_BF_BEAM"), std::string::npos) << traced.results[i];
    // Settings 0 to 4 send one command each, counting the refused one with True. The table sync
    // sends 130 and the steering after it one more. The last four fail in the conversion and send
    // nothing.
    EXPECT_EQ(traced.commands.size(), 5u + 130u + 1u);
    auto anyLine = [&](std::string_view t) {
        for (const auto& l : traced.lines)
            if (l.find(t) != std::string::npos) return true;
        return false;
    };
    // Two equal logs could also both lack these lines. Looking for the texts proves that missing
    // table entries and a failed step choice did occur.
    EXPECT_TRUE(anyLine("Can not find the ComData from key"));
    EXPECT_TRUE(anyLine("Failed to find matched COMSTEPDR"));
}

// The generated table with every entry's phase step moved: another table of the same shape.
std::string shiftedPhaseSteps(const std::string& csv) {
    // Works on the text of the table. Lines that do not start with DATA, or that lack a STEP or
    // DIFF field, are copied unchanged.
    std::string out, line;
    out.reserve(csv.size());
    std::istringstream in(csv);
    while (std::getline(in, line)) {
        const auto step = line.rfind(",STEP,"), diff = line.find(",DIFF,");
        if (line.rfind("DATA,", 0) == 0 && step != std::string::npos && diff != std::string::npos) {
            // The 6 skips the marker ",STEP," itself, so the search finds the comma after the
            // first number. The phase step lies between that comma and DIFF.
            const auto comma = line.find(',', step + 6);
            const int phase = std::stoi(line.substr(comma + 1, diff - comma - 1));
            // The shift stays within 0 to 63: a step of 10 becomes 17, and 60 becomes 3.
            // Everything before and after the number is kept.
            line = line.substr(0, comma + 1) + std::to_string((phase + 7) % 64) + line.substr(diff);
        }
        out += line;
        out += '\n';
    }
    return out;
}

// The numbers kept from the table follow a new table, the kit and the mode: every setting
// sends what a device started afresh on the same table and kit sends with debug lines on.
TEST_F(BeamTest, QuietEngineFollowsTableKitAndModeChanges) {
    sim::CaliGenOptions o;
    o.sn = "BBOX-0001";
    o.freq = "29";
    // The second table is written before ready() starts the driver, so it is there when the files
    // are read. The temporary stream closes at the end of this statement, which leaves the file
    // complete.
    std::ofstream(work_.files / sim::caliFileName(o.sn, o.freq), std::ios::binary)
        << shiftedPhaseSteps(sim::generateCaliCsv(o));
    // The second kit starts from the default one and gets its own phase offsets for TX and RX. The
    // same beam therefore needs other phase steps with it.
    sim::KitSpec kit = sim::defaultKit(5, 4);
    kit.name = "ARRAY4_28B";
    kit.offsetTx = {40, -25, 90, 185};
    kit.offsetRx = {-10, 15, 0, 275};
    sim::writeKitFile(work_.files, kit);
    auto w = ready();
    const double g = drMax(*w, "TX") - 2, gRx = drMax(*w, "RX") - 2;
    std::vector<Setting> settings;
    // Three angles in two modes make six settings, with TX and RX taking turns so that numbers
    // kept for one mode would be caught in the other. They capture by value, since theta ends with
    // each pass.
    for (int theta : {-30, 0, 25}) {
        settings.push_back(
            [=](Wavix& d) { return d.setBeamAngle(Value(g), Value(theta), Value(0)); });
        settings.push_back([=](Wavix& d) {
            return d.setBeamAngle(Value(gRx), Value(theta), Value(0), Value(3), Value(RFMode::RX));
        });
    }

    // Gives the reference: a new driver has nothing kept from an earlier table or kit, and debug
    // lines make it take the traced path. It shares the box, so its run clears the command list.
    auto fresh = [&](int freq, const char* kitName) {
        auto d = attach(sim::BBoxConfig{});
        EXPECT_TRUE(d->setOperatingFreq(Value(freq)).isOk());
        EXPECT_TRUE(d->selectAAKit(Value(kitName)).isOk());
        return runSettings(*d, *box_, *sink_, settings, true).commands;
    };
    // The four quiet runs use the same driver, so its kept numbers live through each change of
    // table and kit.
    auto quiet = [&] { return runSettings(*w, *box_, *sink_, settings, false).commands; };
    const auto at28 = quiet();
    RetType to29 = w->setOperatingFreq(Value(29));
    ASSERT_TRUE(to29.isOk()) << to29.str();
    const auto at29 = quiet();
    // Here the kit changes while the table stays. The return to 28 afterwards changes the table
    // under the new kit, which gives a combination not seen before.
    ASSERT_TRUE(w->selectAAKit(Value("ARRAY4_28B")).isOk());
    const auto otherKit = quiet();
    ASSERT_TRUE(w->setOperatingFreq(Value(28)).isOk());
    const auto backAt28 = quiet();

    // One command per setting shows that no setting failed early. Without this, two empty lists
    // could pass as equal.
    EXPECT_EQ(at28.size(), settings.size());
    // These two make sure that table and kit really matter to the commands; otherwise stale
    // numbers would go unnoticed in the comparisons below.
    EXPECT_NE(at29, at28);
    EXPECT_NE(otherKit, at29);
    EXPECT_EQ(at28, fresh(28, "ARRAY4_28"));
    EXPECT_EQ(at29, fresh(29, "ARRAY4_28"));
    EXPECT_EQ(otherKit, fresh(29, "ARRAY4_28B"));
    EXPECT_EQ(backAt28, fresh(28, "ARRAY4_28B"));
}

// ---- phase matrix and rounding -----------------------------------------------------------------

TEST_F(BeamTest, PhaseMatrixMatchesTheGeometry) {
    auto w = ready();
    struct Case {
        double theta, phi;
        std::vector<int64_t> chains;
        int64_t perRow, pols;
    };
    for (const Case& c : std::vector<Case>{{30, 0, {1}, 4, 1},
                                           {45, 0, {1}, 4, 1},     // wide angle: x 1.21
                                           {-45, 180, {1}, 4, 1},  // same as 45/0
                                           {30.5, 10, {1}, 4, 1},  // factor just below 1
                                           {45, 0, {1}, 4, 2},     // two polarisations: none
                                           {20, 45, {4}, 4, 1},
                                           {60, 120, {2, 2}, 2, 1},
                                           {0, 77, {1}, 4, 1}}) {
        // The geometry is set on the driver directly. The matrix is plain arithmetic and sends
        // nothing, so the box need not match.
        w->chainIcMap = c.chains;
        w->numChannelPerRow = c.perRow;
        w->numPolarization = c.pols;
        RetType r = w->convertAngleToPhaseMatrix(Value(c.theta), Value(c.phi));
        ASSERT_TRUE(r.isOk()) << r.str();
        const double pi = std::numbers::pi;
        double dx = progressive(5.0, 28, c.theta, std::cos(c.phi * pi / 180));
        double dy = progressive(5.0, 28, c.theta, std::sin(c.phi * pi / 180));
        // Beyond 30 degrees, with one polarisation, the step is scaled by 1 + 0.015 * (|theta| -
        // 31). 45 gives 1.21 and 30.5 gives 0.9925; exactly 30 stays unscaled.
        if (std::fabs(c.theta) > 30 && c.pols < 2) {
            dx *= 1 + 0.015 * (std::fabs(c.theta) - 31);
            dy *= 1 + 0.015 * (std::fabs(c.theta) - 31);
        }
        // Rows stack along Y across ICs and chains.
        double base = 0;
        // The running base is not reset between ICs or chains. With {2, 2} and two channels per
        // row it climbs over eight rows in all.
        for (std::size_t k = 0; k < c.chains.size(); ++k)
            for (int64_t i = 0; i < c.chains[k]; ++i) {
                const auto& ic = at(r.data, {Value(static_cast<int64_t>(k)), Value(i)}).items();
                ASSERT_EQ(ic.size(), 4u);
                // An IC has four channels, so four per row make one row and two per row make two.
                for (int64_t row = 0; row < 4 / c.perRow; ++row) {
                    for (int64_t ch = 0; ch < c.perRow; ++ch)
                        EXPECT_EQ(ic[static_cast<std::size_t>(row * c.perRow + ch)].asFloat(),
                                  base + static_cast<double>(ch) * dx)
                            << c.theta << "/" << c.phi << " ic " << i << " ch " << ch;
                    // The row offset is added up and not computed as row times dy. The comparison
                    // is exact, and a product could differ in the last bits.
                    base += dy;
                }
            }
    }
    w->chainIcMap = {1};
    w->numChannelPerRow = 4;
    w->numPolarization = 1;
    RetType r = w->convertAngleToPhaseMatrix(Value(45), Value(0));
    // A fixed number as a check on the formula itself: 168 * sin 45 is 118.794, times 1.21 is
    // 143.741, and the fourth channel has three such steps.
    EXPECT_NEAR(at(r.data, {Value(0), Value(0), Value(3)}).asFloat(), 431.222, 1e-3);
    EXPECT_NEAR(
        at(w->convertAngleToPhaseMatrix(Value(30), Value(0)).data, {Value(0), Value(0), Value(1)})
            .asFloat(),
        84.0, 1e-9);
    // No chains is a valid geometry: the result is an empty matrix, not an error.
    w->chainIcMap = {};
    EXPECT_EQ(py::repr(w->convertAngleToPhaseMatrix(Value(30), Value(0)).data), "[]");
}

TEST_F(BeamTest, PhaseMatrixFailures) {
    // The second argument leaves out the kit, so the spacing of the array is unknown to the
    // driver.
    auto w = ready({}, false);
    sink_->lines.clear();
    RetType r = w->convertAngleToPhaseMatrix(Value(30), Value(0));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_AAKIT);
    EXPECT_EQ(r.msgText(), "Fail to getAAKitInfo, please call selectAAKit() first");
    // There is still no kit, but now the zero frequency decides, because no wavelength can be
    // computed from it. The failure gets the phase code and carries no data.
    w->freq = Value(0);
    r = w->convertAngleToPhaseMatrix(Value(30), Value(0));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_PHASE);
    EXPECT_EQ(r.msgText(), "exception");
    EXPECT_TRUE(r.data.isNone());
}

TEST_F(BeamTest, PhaseRoundingKeepsNumberKinds) {
    auto w = ready();
    // The expected result is kept as text because the kind counts too: 0 and 0.0 are different
    // answers here.
    struct Case {
        Value deg, step;
        bool divide;
        std::string out;
    };
    // The angle goes into one turn, then to a tenth, then to the step with halves upward. 432
    // becomes 72 and then 70. With step 180, 89.95 becomes 90.0 and goes up to 180, while 269.96
    // becomes 270.0, rounds to 360 and ends at 0. A step of 2.9 counts as 2. Without dividing, the
    // work stops after the tenth, and an integer stays one.
    for (const Case& c : std::vector<Case>{{Value(84.0), Value(5), true, "85"},
                                           {Value(2.4), Value(5), true, "0"},
                                           {Value(2.45), Value(5), true, "5"},
                                           {Value(357.5), Value(5), true, "0"},
                                           {Value(-2.4), Value(5), true, "0"},
                                           {Value(-90), Value(5), true, "270"},
                                           {Value(359.96), Value(5), true, "0"},
                                           {Value(432.0), Value(5), true, "70"},
                                           {Value(89.95), Value(180), true, "180"},
                                           {Value(89.9), Value(180), true, "0"},
                                           {Value(269.96), Value(180), true, "0"},
                                           {Value(7.4), Value(2.9), true, "8"},  // step 2
                                           {Value(-2.4), Value(5), false, "357.6"},
                                           {Value(359.96), Value(5), false, "0.0"},
                                           {Value(450), Value(5), false, "90"}})
        EXPECT_EQ(py::repr(w->phaseDegShiftValue(c.deg, c.step, c.divide)), c.out)
            << py::repr(c.deg) << " step " << py::repr(c.step);
    sink_->lines.clear();
    // A step that is not positive is logged and gives 0, while a step that is text throws.
    EXPECT_EQ(py::repr(w->phaseDegShiftValue(Value(10.0), Value(-3))), "0");
    EXPECT_TRUE(logged("Invalid step:-3"));
    EXPECT_THROW(w->phaseDegShiftValue(Value(10.0), Value("5")), Error);
    // A number that is not finite cannot be turned into whole steps, so it throws. Without the
    // division, in the last case, infinity passes through as nan.
    EXPECT_THROW(w->phaseDegShiftValue(Value(NAN)), Error);
    EXPECT_THROW(w->phaseDegShiftValue(Value(INFINITY)), Error);
    EXPECT_EQ(py::repr(w->phaseDegShiftValue(Value(INFINITY), Value(5), false)), "nan");
}

// ---- the request check
// ----------------------------------------------------------------------------

TEST_F(BeamTest, CheckNormalisesPhiAndRefusesInOrder) {
    auto w = ready();
    const Value tx(RFMode::TX);
    const double g = drMax(*w, "TX");
    struct Case {
        Value phi;
        std::string single, multi;
    };
    // With one board phi is reduced to 0 or 180, the two directions a single row can take: 450
    // becomes 90 and then 180, and -90 becomes 270, rounds up to a full turn and gives 0. With
    // four boards it is merely brought into one turn.
    for (const Case& c : std::vector<Case>{{Value(0), "0", "0"},
                                           {Value(45), "0", "45"},
                                           {Value(90), "180", "90"},
                                           {Value(89.9), "0", "89.9"},
                                           {Value(89.95), "180", "89.95"},
                                           {Value(-90), "0", "270"},
                                           {Value(450), "180", "90"},
                                           {Value(45.25), "0", "45.25"}}) {
        w->numBoard = 1;
        RetType r = w->checkBeam(tx, Value(g), Value(30), c.phi, Value());
        ASSERT_TRUE(r.isOk()) << r.str();
        // A passed check hands back the request as a tuple of gain, theta and corrected phi, with
        // gain and theta unchanged.
        EXPECT_EQ(py::repr(r.data), "(" + py::repr(Value(g)) + ", 30, " + c.single + ")");
        w->numBoard = 4;
        EXPECT_EQ(py::repr(w->checkBeam(tx, Value(g), Value(30), c.phi, Value()).data.items()[2]),
                  c.multi);
    }
    // The loop leaves the driver at four boards, so the single-board setting is restored for the
    // checks that follow.
    w->numBoard = 1;
    // theta: both limits pass, the message shows the integer part; it outranks the gain.
    EXPECT_TRUE(w->checkBeam(tx, Value(g), Value(-45), Value(0), Value()).isOk());
    // The gain is far out of range as well, which shows that theta is judged first. 45.5 is
    // refused although the message shows 45.
    for (auto [theta, shown] :
         std::vector<std::pair<Value, std::string>>{{Value(45.5), "45"}, {Value(-46), "-46"}}) {
        RetType r = w->checkBeam(tx, Value(g + 100), theta, Value(0), Value());
        EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
        EXPECT_EQ(r.msgText(), "Set BeamAngle: Invalid theta: " + shown);
        EXPECT_TRUE(r.data.isDict());  // the kit record
    }
    // A quarter of a dB above the top is already refused, with a code of its own, so callers can
    // tell a gain error from an angle error.
    RetType r = w->checkBeam(tx, Value(g + 0.25), Value(10), Value(0), Value());
    EXPECT_EQ(r.code, RetCode::ERROR_BF_GAIN);
    // Non-finite angles never reach a range test or the store.
    for (auto [t, p, msg] :
         std::vector<std::tuple<double, double, std::string>>{{NAN, 0, "Invalid theta: nan"},
                                                              {INFINITY, 0, "Invalid theta: inf"},
                                                              {10, -INFINITY, "Invalid phi: -inf"},
                                                              {10, NAN, "Invalid phi: nan"}}) {
        RetType bad = w->checkBeam(tx, Value(g), Value(t), Value(p), Value());
        EXPECT_EQ(bad.code, RetCode::ERROR_BF_BEAM);
        EXPECT_EQ(bad.msgText(), "Set BeamAngle: " + msg);
    }
    // The request is the valid one from before. Going back to the state before a kit was selected
    // is what makes it fail.
    w->setDevState(DevInitState::ST_CALI_TABLE);
    r = w->checkBeam(tx, Value(g), Value(10), Value(0), Value());
    EXPECT_EQ(r.code, RetCode::ERROR_BF_AAKIT);
    EXPECT_EQ(r.msgText(), "Invalid state while checkBeam");
}

// ---- steering and readback
// ---------------------------------------------------------------------------

TEST_F(BeamTest, SteeringWritesTheStoreAndSendsOneChainCommand) {
    auto w = ready();
    const double g = drMax(*w, "TX") - 1.5;
    // A channel switched off before steering is on afterwards.
    w->uiConfig.asDict()
        .find(Value("TX"))
        ->asDict()
        .find(Value("DISABLE"))
        ->asList()[0]
        .asList()[0]
        .asList()[2] = Value(1);
    // A copy of the RX half, to show later that steering TX did not touch it.
    const Value rxBefore = *w->uiConfig.asDict().find(Value("RX"));
    RetType r = w->setBeamAngle(Value(g), Value(30), Value(45));
    ASSERT_TRUE(r.isOk()) << r.str();
    ASSERT_EQ(box_->commands().size(), 1u);
    // The head reads one IC, mode 1 (TX), chain 0.
    EXPECT_EQ(box_->commands()[0].rfind("MODULE_CTRL_ 1,1,0,", 0), 0u);
    // One row of channels: phi 45 is steered (and logged) as 0.
    EXPECT_TRUE(logged("setBeamAngle(): theta/phi: 30/0 with gain: " +
                       py::percentFormat("%2.1f", {Value(g)}) + " -> OK"));
    const Value& tx = *w->uiConfig.asDict().find(Value("TX"));
    EXPECT_EQ(py::repr(at(tx, {Value("DISABLE")})), "[[[0, 0, 0, 0]]]");
    // The store holds the exact phases of the matrix; rounding to 5 degrees is left to the
    // readback and the conversion.
    EXPECT_EQ(py::repr(at(tx, {Value("PHASE")})),
              py::repr(w->convertAngleToPhaseMatrix(Value(30), Value(0)).data));
    EXPECT_EQ(py::repr(*w->uiConfig.asDict().find(Value("RX"))), py::repr(rxBefore));

    RetType gains = w->getBeamGainList();
    EXPECT_EQ(py::repr(gains.data), py::repr(Value::list({Value(List(4, Value(g)))})));
    // The exact phases 0, 84, 168 and 252 are read back rounded to 5 degrees.
    EXPECT_EQ(py::repr(w->getBeamPhaseList().data), "[[0, 85, 170, 250]]");
    // The wire carries the same rounded phases plus the calibration's offsets.
    auto body = box_->moduleCtrl(kTx, 0);
    // One IC takes four switches, four phases, four gains and one common step.
    ASSERT_EQ(body.size(), 13u);

    // An explicit mode steers that mode only; the engine gets its IC mode.
    box_->clearCommands();
    ASSERT_TRUE(
        w->setBeamAngle(Value(drMax(*w, "RX")), Value(-20), Value(0), Value(3), Value(RFMode::RX))
            .isOk());
    EXPECT_EQ(box_->commands().at(0).rfind("MODULE_CTRL_ 1,2,0,", 0), 0u);
    EXPECT_EQ(py::repr(at(*w->uiConfig.asDict().find(Value("TX")), {Value("PHASE")})),
              py::repr(at(tx, {Value("PHASE")})));
}

TEST_F(BeamTest, SteeringFailuresAndWhatTheStoreKeeps) {
    auto w = ready();
    const double g = drMax(*w, "TX");
    // The copy is compared after three refused requests: a failed check must not leave half a beam
    // in the store.
    const Value before = w->uiConfig;
    EXPECT_EQ(w->setBeamAngle(Value(g), Value(NAN), Value(0)).code, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(w->setBeamAngle(Value(g), Value(60), Value(0)).code, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(w->setBeamAngle(Value(g + 10), Value(10), Value(0)).code, RetCode::ERROR_BF_GAIN);
    EXPECT_EQ(py::repr(w->uiConfig), py::repr(before));
    EXPECT_TRUE(box_->commands().empty());
    // An RF mode that does not exist is thrown to the caller, unlike the refusals above, which
    // come back as results.
    EXPECT_THROW(w->setBeamAngle(Value(g), Value(10), Value(0), Value(3), Value(0)), Error);

    // The device refuses: the store keeps the new beam, readback shows it.
    box_->setFault("MODULE_CTRL_", TcpReply::status(7), true);
    RetType r = w->setBeamAngle(Value(g - 2), Value(30), Value(0));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    // The success line must not appear when the box has refused the beam.
    EXPECT_FALSE(logged("-> OK"));
    EXPECT_EQ(py::repr(w->getBeamPhaseList().data), "[[0, 85, 170, 250]]");

    // With no RF mode set, neither steering nor readback knows which half of the store is meant,
    // and both refuse.
    w->rfMode = Value();
    sink_->lines.clear();
    r = w->setBeamAngle(Value(g), Value(10), Value(0));
    EXPECT_EQ(r.msgText(), "Please call setRFMode() first");
    EXPECT_EQ(w->getBeamGainList().code, RetCode::ERROR_BF_RFMODE);

    // A store smaller than the geometry is a refusal of the readback, not a crash.
    w->rfMode = Value(RFMode::TX);
    // The store was built with four channels per IC; claiming six makes the readback run past its
    // end.
    w->numChannelPerIc = 6;
    sink_->lines.clear();
    r = w->getBeamPhaseList();
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(r.msgText(), "exception");
}

TEST_F(BeamTest, DualPolarisationReadbackNeedsOnePolarisation) {
    auto w = ready();
    w->numPolarization = 2;
    // With two polarisations the mode's entry gets one more level, keyed by polarisation. Both
    // hold the same settings, as the test is about choosing one.
    Dict pols;
    pols.set(Value("HORIZON"), *w->uiConfig.asDict().find(Value("TX")));
    pols.set(Value("VERTICAL"), *w->uiConfig.asDict().find(Value("TX")));
    w->uiConfig.asDict().set(Value("TX"), Value(pols));
    // Leaving the argument out and passing None are told apart: the first asks for both
    // polarisations, the second for none.
    EXPECT_EQ(w->getBeamGainList().msgText(), "Not allow to get dual polarization");
    EXPECT_EQ(w->getBeamGainList(Value()).msgText(), "Please assign polarization");
    EXPECT_TRUE(w->getBeamGainList(Value(2)).isOk());
    // A number that names no polarisation throws instead of coming back as a failed result.
    EXPECT_THROW(w->getBeamGainList(Value(9)), Error);
}

// ---- beam table -----------------------------------------------------------------------------

Value channelBeam(double common, double db, int deg, int sw) {
    // Builds a channel beam for a single board. The phase grows with the channel: 45 degrees gives
    // 45, 90, 135 and 180. The switch goes to channel 2 alone, so a wrong channel mapping can be
    // seen.
    Dict board;
    board.set(Value("common_db"), Value(common));
    for (int ch = 1; ch <= 4; ++ch) {
        Dict c;
        c.set(Value("sw"), Value(ch == 2 ? sw : 0));
        c.set(Value("db"), Value(db));
        c.set(Value("deg"), Value(deg * ch));
        board.set(Value("channel_" + std::to_string(ch)), Value(c));
    }
    Dict cfg;
    cfg.set(Value("board_1"), Value(board));
    Dict b;
    b.set(Value("beam_description"), Value(""));
    b.set(Value("beam_type"), Value(1));
    b.set(Value("channel_config"), Value(cfg));
    return Value(b);
}

TEST_F(BeamTest, FullSyncFillsEverySlotAsLiveSteeringWould) {
    auto w = ready();
    auto mgr = w->nativeBeamManager();
    ASSERT_TRUE(mgr);
    // The manager takes over the kit chosen on the device, so its beams are judged for the same
    // array.
    EXPECT_EQ(mgr->aakit(), Value("ARRAY4_28"));
    const double g = drMax(*w, "TX") - 3;
    Dict beam;
    beam.set(Value("db"), Value(g));
    beam.set(Value("theta"), Value(30));
    beam.set(Value("phi"), Value(100));  // normalised by the check to 180
    ASSERT_TRUE(mgr->setBeamPattern(Value(RFMode::TX), Value(1), Value(BeamType::BEAM), Value(beam))
                    .isOk());
    // The table is edited in a local variable and handed back with setTable(). This puts beam 64
    // in memory without writing the file, which the save check at the end depends on.
    Value table = mgr->table();
    Value& tx = *table.asDict().find(Value("TX"));
    tx.asDict().set(Value("64"), channelBeam(-1.0, 2.5, 45, 1));
    mgr->setTable(table);

    sink_->lines.clear();
    // The first argument asks for no reload, which would lose the beams set in memory; the second
    // asks for the sync.
    RetType r = w->loadBeamPatternTable(false, true);
    ASSERT_TRUE(r.isOk()) << r.str();
    // Both modes, 32 groups each, both halves; the last FBS is sent twice.
    EXPECT_EQ(box_->commands().size(), 130u);
    for (int mode : {kTx, kRx})
        for (int id = 1; id <= 64; ++id) ASSERT_TRUE(box_->storedBeam(mode, 0, id)) << id;
    EXPECT_TRUE(logged("BeamID: 64"));

    // Beam 1 holds what steering the same beam live sends.
    auto stored = *box_->storedBeam(kTx, 0, 1);
    // Phi 180 is what the check made of the stored 100, since 100 lies nearer to 180 than to 0 on
    // a single row.
    ASSERT_TRUE(w->setBeamAngle(Value(g), Value(30), Value(180)).isOk());
    auto live = box_->moduleCtrl(kTx, 0);
    // The live command lists switches, phases, gains and common step in a row, so the stored
    // fields are compared with the numbers 0 to 3, 4 to 7, 8 to 11 and 12.
    EXPECT_EQ(stored.disable, std::vector<int>(live.begin(), live.begin() + 4));
    EXPECT_EQ(stored.phase, std::vector<int>(live.begin() + 4, live.begin() + 8));
    EXPECT_EQ(stored.gain, std::vector<int>(live.begin() + 8, live.begin() + 12));
    EXPECT_EQ(stored.comStep, std::vector<int>{live[12]});
    // Beam 64: a channel beam with its switch; beams never set are the default one.
    auto last = *box_->storedBeam(kTx, 0, 64);
    // The switch was set on channel 2, which is index 1 on the wire.
    EXPECT_EQ(last.disable, (std::vector<int>{0, 1, 0, 0}));
    EXPECT_NE(last.phase, box_->storedBeam(kTx, 0, 2)->phase);
    EXPECT_EQ(box_->storedBeam(kTx, 0, 2)->phase, box_->storedBeam(kTx, 0, 63)->phase);
    // The table was saved with the beam set in memory.
    std::ifstream in(mgr->path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"64\""), std::string::npos);
}

// A driver whose table maps every channel of a board onto the board's first one.
class FirstChannelWavix : public Wavix {
  public:
    using Wavix::Wavix;
    const devices::MethodTable& methodTable() const override {
        // The table is built once and shared by all instances of this class. The replaced call
        // therefore captures nothing and works on the device it is given.
        static const devices::MethodTable table = [] {
            devices::MethodTable t = devices::wavixMethodTable();
            // The entry is copied from the box's own table, so that everything but the call stays
            // as declared. It goes back under the same name.
            devices::Method m = *t.find("_convertChainICCh");
            m.call = [](devices::Device& d, const devices::Args& a) -> devices::MethodResult {
                // Asks the box's own mapping first and keeps its chain and IC; the channel always
                // becomes 0.
                auto [c, i, k] =
                    static_cast<Wavix&>(d).convertChainICCh(a[0].asInt(), a[1].asInt());
                return Value::tuple({Value(c), Value(i), Value(k - k)});
            };
            t.add(std::move(m));
            return t;
        }();
        return table;
    }
};

// A stored channel beam reaches the device through the channel mapping the driver's table
// names, also when that is not the box's own.
TEST_F(BeamTest, SyncMapsChannelsThroughTheDriversTable) {
    auto own = ready();
    // The second driver joins the box the first one runs on, so both write to the same beam slots.
    auto first = attach<FirstChannelWavix>(sim::BBoxConfig{});
    std::vector<sim::BeamformerBox::StoredBeam> stored;
    for (Wavix* w : {own.get(), first.get()}) {
        auto mgr = w->nativeBeamManager();
        ASSERT_TRUE(mgr);
        Value table = mgr->table();
        table.asDict().find(Value("TX"))->asDict().set(Value("64"), channelBeam(-1.0, 2.5, 45, 1));
        mgr->setTable(table);
        // Beams 63 and 64 form one group, which is enough to send the beam under test without
        // syncing the whole table.
        RetType r = w->syncBeamPatternTable(Value(RFMode::TX), 63, 2);
        ASSERT_TRUE(r.isOk()) << r.str();
        // The stored beam is copied at once, because the next driver overwrites the same slot.
        stored.push_back(*box_->storedBeam(kTx, 0, 64));
    }
    EXPECT_EQ(stored[0].disable, (std::vector<int>{0, 1, 0, 0}));
    // All four channels land on the first one, where the switch of channel 2 does not last: the
    // channels after it write 0 there.
    EXPECT_EQ(stored[1].disable, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_NE(stored[0].phase, stored[1].phase);
}

TEST_F(BeamTest, SyncFailingMidwayStopsAndDiscardsTheSave) {
    auto w = ready();
    auto mgr = w->nativeBeamManager();
    Value table = mgr->table();
    table.asDict().find(Value("RX"))->asDict().set(Value("9"), channelBeam(0.0, 1.0, 10, 0));
    mgr->setTable(table);  // in memory only
    // The box refuses RX beam 5 with status 3. TX is synced before RX, so the failure comes
    // halfway through the whole job.
    box_->setBeamFault(kRx, 5, 3);
    sink_->lines.clear();
    RetType r = w->loadBeamPatternTable(false, true);
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_TRUE(logged("Sync beam table failed at beamId:5, discard non-saving file"));
    // Nothing is rolled back on the device: TX stays complete and RX keeps the two groups, beams 1
    // to 4, sent before the refusal.
    for (int id = 1; id <= 64; ++id) EXPECT_TRUE(box_->storedBeam(kTx, 0, id)) << id;
    EXPECT_TRUE(box_->storedBeam(kRx, 0, 4));
    for (int id = 5; id <= 64; ++id) EXPECT_FALSE(box_->storedBeam(kRx, 0, id)) << id;
    std::ifstream in(mgr->path());
    std::stringstream text;
    text << in.rdbuf();
    // Beam 9 was in memory alone. Since the sync failed, it must not have reached the file.
    EXPECT_EQ(text.str().find("\"9\""), std::string::npos);

    // Without a table there is nothing to send: the manager's failure comes back.
    box_->clearCommands();
    mgr->setTable(Value());
    r = w->syncBeamPatternTable(Value(RFMode::TX), 1, 2);
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(r.msgText(), "BeamTable is not ready");
    EXPECT_TRUE(box_->commands().empty());
    // The table is still absent, yet a count of zero is reported instead, with the file code, so
    // the count is judged first.
    r = w->syncBeamPatternTable(Value(RFMode::TX), 1, 0);
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM_FILE);
    EXPECT_EQ(r.msgText(), "SyncBeamTable: config count is empty");
}

TEST_F(BeamTest, LoadingOnlyWhenAskedAndAFailedLoadSyncsNothing) {
    auto w = ready();
    auto mgr = w->nativeBeamManager();
    Value table = mgr->table();
    table.asDict().find(Value("TX"))->asDict().set(Value("5"), channelBeam(0.0, 1.0, 10, 0));
    mgr->setTable(table);
    // The manager exists: no reload, the table in memory stays.
    RetType r = w->loadBeamPatternTable();
    // Success without a message is what a call returns that had nothing to do.
    EXPECT_TRUE(r.isOk() && r.msg.isNone());
    EXPECT_EQ(mgr, w->nativeBeamManager());
    EXPECT_NE(mgr->table().asDict().find(Value("TX"))->asDict().find(Value("5")), nullptr);

    // Overwrites the table file with text that cannot be parsed. The stream closes at once, so the
    // reload below sees it.
    std::ofstream(mgr->path()) << "{ not json";
    // Now a reload is forced. Its failure has to end the call before the sync, or the device would
    // get a table that does not match the file.
    r = w->loadBeamPatternTable(true, true);
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_TRUE(box_->commands().empty());
}

TEST_F(BeamTest, OldFirmwareSkipsTheBeamTable) {
    auto w = ready();
    for (auto [fw, passes] : std::vector<std::pair<std::string, bool>>{
             {"1.2.9", false}, {"v1.2.9", false}, {"1.2.9.1", true}, {"1.2.10", true}}) {
        w->setFwVer(Ver(fw));
        // With a manager already there, the call would have nothing to create, so it is removed
        // before each version is tried.
        w->beamMgt = nullptr;
        sink_->lines.clear();
        EXPECT_TRUE(w->loadBeamPatternTable().isOk());
        EXPECT_EQ(w->beamMgt != nullptr, passes) << fw;
        EXPECT_EQ(logged("This FW not support FPGA & beam table functions"), !passes) << fw;
        // Fast parallel mode stands behind the same version limit, with an error code of its own.
        EXPECT_EQ(w->getFastParallelMode().code == RetCode::ERROR_FW_NOT_SUPPORT, !passes);
    }
}

TEST_F(BeamTest, DeviceStateCarriesTheOwnBeamTable) {
    auto w = ready();
    Dict beam;
    beam.set(Value("db"), Value(drMax(*w, "TX") - 3));
    beam.set(Value("theta"), Value(30));
    beam.set(Value("phi"), Value(100));
    ASSERT_TRUE(
        w->invokeRet("setBeamPattern", {Value(RFMode::TX), Value(2), Value(BeamType::BEAM), beam})
            .isOk());
    // The state is taken after the beam was set, so it must carry a table that differs from the
    // default one.
    const Value state = w->driverState();
    // The copy is made in two steps: the constructor takes the plain fields, and the restore adds
    // the rest, including the beam table. It must not talk to the box.
    auto back = std::make_shared<Wavix>(w->fields());
    back->restoreDriverState(state);
    EXPECT_TRUE(box_->commands().empty());
    EXPECT_EQ(py::repr(back->driverState()), py::repr(state));
    ASSERT_TRUE(back->nativeBeamManager());
    // The managers have to be separate objects, otherwise a beam set on one device would change
    // the other.
    EXPECT_NE(back->nativeBeamManager(), w->nativeBeamManager());
    EXPECT_EQ(back->invokeRet("getBeamIdStorage").data, Value(64));
    // Beam 2 was set above and beam 3 was not, so both a stored and a default beam are compared.
    for (int64_t id : {2, 3})
        EXPECT_EQ(py::repr(back->invokeRet("getBeamPattern", {Value(RFMode::TX), Value(id)}).data),
                  py::repr(w->invokeRet("getBeamPattern", {Value(RFMode::TX), Value(id)}).data));

    // Synced to the device, both tables make the same commands.
    ASSERT_TRUE(w->syncBeamPatternTable(Value(RFMode::TX), 1, 2).isOk());
    // Kept as a copy, since the list is cleared before the restored device sends its own commands.
    const auto sent = box_->commands();
    ASSERT_FALSE(sent.empty());
    box_->clearCommands();
    ASSERT_TRUE(back->syncBeamPatternTable(Value(RFMode::TX), 1, 2).isOk());
    EXPECT_EQ(box_->commands(), sent);

    // The restored manager checks beams with the restored box, not the original.
    w.reset();
    RetType r = back->invokeRet("setBeamPattern",
                                {Value(RFMode::RX), Value(5), Value(BeamType::BEAM), beam});
    EXPECT_TRUE(r.isOk()) << r.str();
}

// ---- fast parallel mode -------------------------------------------------------------------------

TEST_F(BeamTest, FastParallelModeSwitchesInOrder) {
    auto w = ready();
    RetType r = w->getFastParallelMode();
    EXPECT_EQ(r.data, Value(false));
    // One query is enough to report OFF: the first switch that is off settles the answer.
    // Reporting ON takes all three queries, as seen further down.
    EXPECT_EQ(box_->commands(), std::vector<std::string>{"QUERY_TDBS_SWITCH"});
    EXPECT_TRUE(logged("Current FastParallelMode: OFF"));

    box_->clearCommands();
    ASSERT_TRUE(w->setFastParallelMode(true).isOk());
    auto cmds = box_->commands();
    // One query finds the mode off, 130 commands sync the table and two switch the mode on. The
    // table comes first, so the box has its beams before it starts to use them.
    ASSERT_EQ(cmds.size(), 1u + 130u + 2u);
    EXPECT_EQ(cmds[1].rfind("BEAM_PATTERN_STORE_TDBS_ 1,0,0,", 0), 0u);
    EXPECT_EQ(cmds[cmds.size() - 2], "FAST_BEAM_MODE_ 1");
    EXPECT_EQ(cmds.back(), "ExternalSPI:EN_ 1");
    EXPECT_TRUE(logged("Turned ON FastParallelMode done"));

    box_->clearCommands();
    EXPECT_TRUE(w->setFastParallelMode(true).isOk());  // already on: only the queries
    EXPECT_EQ(box_->commands(), (std::vector<std::string>{"QUERY_TDBS_SWITCH", "QUERY_FBS_SWITCH",
                                                          "QUERY_ExternalSPI?"}));
    box_->clearCommands();
    ASSERT_TRUE(w->setFastParallelMode(false).isOk());
    cmds = box_->commands();
    // Switching off goes in the opposite order: the external SPI is closed before fast beam mode
    // ends.
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()),
              (std::vector<std::string>{"ExternalSPI:EN_ 0", "FAST_BEAM_MODE_ 0"}));
}

TEST_F(BeamTest, FastParallelModeFailuresLeaveTheDeviceAsFound) {
    auto w = ready();
    // An unreadable device is not switched.
    box_->setFault("QUERY_TDBS_SWITCH", TcpReply::refusal(), true);
    RetType r = w->setFastParallelMode(true);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    // The call gives up after the first query, so neither the sync nor a switch follows.
    EXPECT_EQ(box_->commands(), std::vector<std::string>{"QUERY_TDBS_SWITCH"});

    // A failed sync sends no mode command.
    box_->clearCommands();
    // The refused beam lies in the middle of the TX table, so part of the sync has already
    // succeeded when it fails.
    box_->setBeamFault(kTx, 33, 4);
    r = w->setFastParallelMode(true);
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    for (const auto& c : box_->commands()) EXPECT_EQ(c.find("FAST_BEAM_MODE_"), std::string::npos);
    EXPECT_FALSE(box_->fastBeam());
    EXPECT_FALSE(box_->extSpi());
    // The beam fault would otherwise also break the syncs in the cases below.
    box_->clearFaults();

    struct Case {
        std::string prefix;
        TcpReply reply;
        std::string msg;
    };
    // A refused status puts its number in the message, while a failed exchange is reported as a
    // network issue. The last case fails one step later, after fast beam mode was accepted.
    for (const Case& c : std::vector<Case>{
             {"FAST_BEAM_MODE_", TcpReply::status(3), "_setFastBeamMode(True) failed: 3"},
             {"FAST_BEAM_MODE_", TcpReply::refusal(),
              "_setFastBeamMode(True) failed due to network issue"},
             {"ExternalSPI", TcpReply::status(5), "_setExtSPI(True) failed: 5"}}) {
        // The last argument makes the fault strike once. The switch-off at the end of the pass
        // sends the same kind of command and has to succeed.
        box_->setFault(c.prefix, c.reply, true);
        box_->clearCommands();
        r = w->setFastParallelMode(true);
        EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
        EXPECT_EQ(r.msgText(), c.msg);
        // Fast beam mode is switched first, so its failure must keep the external SPI command from
        // being sent.
        if (c.prefix == "FAST_BEAM_MODE_") {
            EXPECT_FALSE(box_->extSpi());
        }
        // Brings the device back to off, so that the next case starts with a full switch-on again.
        ASSERT_TRUE(w->setFastParallelMode(false).isOk());
    }
}

}  // namespace
}  // namespace qrn
