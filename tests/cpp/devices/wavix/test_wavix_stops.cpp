// The box's operations when host code in the exchange stops them: the request to stop
// reaches the caller as itself, the driver is left as a failed exchange leaves it (stores,
// TC steps, frequency and tables), and the device serves the next call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/pycompat.h"
#include "devices/wavix/editions.h"
#include "devices/wavix/wavix.h"
#include "fixtures/bbox.h"
#include "fixtures/host_stop.h"
#include "tables/calibration_manager.h"

namespace qrn {
namespace {

using devices::Wavix;
using testing::HostLink;
using testing::HostStop;
using testing::Raise;

enum class Box {
    Tables,     // one IC, the tables of 28 and 29 GHz, at 28 GHz in TX
    TwoChains,  // two chains of two ICs, custom calibration, in TX
    Board,      // the one-board edition, custom calibration
};

struct StopCase {
    const char* name;
    Box box;
    const char* op;
    devices::Args args;
    const char* trigger;        // the commands the script applies to
    std::vector<Raise> before;  // what those commands do before the last one raises
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class BoxStops : public testing::BoxTest, public ::testing::WithParamInterface<StopCase> {
  protected:
    std::shared_ptr<Wavix> ready(Box box) {
        sim::BBoxConfig cfg;
        if (box == Box::TwoChains) cfg.chains = {2, 2};
        if (box == Box::Board) cfg = sim::bboxPreset(10, cfg.sn);
        startBox(cfg);
        link_ = std::make_shared<HostLink>(connectBox());
        if (box == Box::Board) {
            auto d = std::make_shared<devices::Tessel28A>(cfg.sn, box_->address(), 10, link_);
            d->finishConstruction("Tessel28A");
            EXPECT_TRUE(d->instanceInit(true).isOk());
            return d;
        }
        auto w = std::make_shared<Wavix>(cfg.sn, box_->address(), testing::kBoxDevType, link_);
        w->queryFirmware();
        w->chainIcMap.assign(cfg.chains.begin(), cfg.chains.end());
        w->numBoard = box == Box::TwoChains ? 4 : 1;
        w->icOrder.clear();
        for (int i = 0; i < cfg.chains.front(); ++i) w->icOrder.push_back(i);
        w->constructDefaultTC(testing::defaultTC());
        const bool tables = box == Box::Tables;
        if (tables) {
            for (const char* f : {"28", "29"})
                testing::writeBoxTables(work_.files, cfg.sn, 1, false, f);
        }
        EXPECT_TRUE(w->instanceInit(!tables).isOk());
        if (tables) {
            EXPECT_TRUE(w->setOperatingFreq(Value(28)).isOk());
        }
        EXPECT_TRUE(w->setRFMode(Value(RFMode::TX)).isOk());
        return w;
    }

    // What the driver keeps that a failed exchange may or may not leave changed.
    static std::string state(const Wavix& w) {
        std::string s = "freq=" + py::repr(w.freq) + " tc=" + py::repr(w.tcConfig) +
                        " ui=" + py::repr(w.uiConfig) + " dev=" + py::repr(w.devConfig);
        if (w.caliMgt)
            s += " cali=" + py::repr(w.caliMgt->freq()) +
                 (w.caliMgt->table() ? " with table" : " without table");
        return s;
    }

    // Whether another thread can take the device within a bounded wait.
    static bool freeForOthers(const std::shared_ptr<Wavix>& w) {
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto taken = std::make_shared<bool>(false);
        std::thread([w, done, taken] {
            auto held = w->holdDevice();
            std::lock_guard<std::mutex> lock(done->first);
            *taken = true;
            done->second.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(done->first);
        return done->second.wait_for(lock, std::chrono::seconds(5), [&] { return *taken; });
    }

    struct Run {
        int stop = 0;  // which raise of the script reached the caller
        std::string state, after;
        std::vector<std::string> sent, lines;
    };

    // One run on a fresh box: the case's exchanges raise as `script` says, then the same
    // call again without any raise.
    Run run(const StopCase& c, const std::vector<Raise>& script) {
        const bool stops = std::find(script.begin(), script.end(), Raise::Stop) != script.end();
        SCOPED_TRACE(stops ? "stop" : "failure");
        auto w = ready(c.box);
        link_->script(c.trigger, script);
        box_->clearCommands();
        sink_->minLevel = static_cast<int>(LogLevel::Info);
        sink_->lines.clear();
        Run out;
        if (stops) {
            try {
                w->invokeRet(c.op, c.args);
                ADD_FAILURE() << "no stop";
            } catch (const HostStop& s) {
                out.stop = s.order;
            }
        } else {
            RetType r = w->invokeRet(c.op, c.args);
            EXPECT_FALSE(r.isOk());
        }
        EXPECT_TRUE(link_->spent());
        out.state = state(*w);
        out.sent = box_->commands();
        out.lines = testing::lineTexts(*sink_);
        EXPECT_TRUE(freeForOthers(w));
        RetType again = w->invokeRet(c.op, c.args);
        EXPECT_TRUE(again.isOk()) << again.str();
        out.after = state(*w);
        return out;
    }

    std::shared_ptr<HostLink> link_;
};

TEST_P(BoxStops, StopLeavesWhatAFailedExchangeLeaves) {
    const StopCase& c = GetParam();
    std::vector<Raise> script = c.before;
    script.push_back(Raise::Failure);
    const Run failed = run(c, script);
    script.back() = Raise::Stop;
    const Run stopped = run(c, script);
    EXPECT_EQ(stopped.stop, static_cast<int>(script.size()));
    EXPECT_EQ(stopped.state, failed.state);
    EXPECT_EQ(stopped.sent, failed.sent);
    EXPECT_TRUE(testing::inOrderWithin(stopped.lines, failed.lines));
    // The lines of the stopped exchange's failure are missing, and nothing else is new.
    EXPECT_LT(testing::countWith(stopped.lines, "host failed"),
              testing::countWith(failed.lines, "host failed"));
    EXPECT_EQ(stopped.after, failed.after);
}

// A second stop while the old table is read again gives way to the first, which goes on;
// the box is left as after two failures: the new table refused, the old one dropped.
TEST_F(BoxStops, SecondStopWhileGoingBackGivesWayToTheFirst) {
    const StopCase c{"", Box::Tables, "setOperatingFreq", {Value(29)}, "QUERY_TC_SWITCH", {}};
    const Run failed = run(c, {Raise::Failure, Raise::Failure});
    const Run stopped = run(c, {Raise::Stop, Raise::Stop});
    EXPECT_EQ(stopped.stop, 1);
    EXPECT_NE(failed.state.find("freq=None"), std::string::npos) << failed.state;
    EXPECT_EQ(stopped.state, failed.state);
    EXPECT_EQ(stopped.sent, failed.sent);
    EXPECT_EQ(stopped.after, failed.after);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, BoxStops,
    ::testing::Values(
        // The new frequency's TC query stops: the old table, TC and gains come back.
        StopCase{"FrequencyNewTable",
                 Box::Tables,
                 "setOperatingFreq",
                 {Value(29)},
                 "QUERY_TC_SWITCH",
                 {}},
        // The new table fails and reading the old one again stops: dropped as after a
        // second failure, TC and gains back.
        StopCase{"FrequencyGoingBack",
                 Box::Tables,
                 "setOperatingFreq",
                 {Value(29)},
                 "QUERY_TC_SWITCH",
                 {Raise::Failure}},
        StopCase{"ChannelGainPhase",
                 Box::Tables,
                 "setChannelGainPhase",
                 {Value(1), Value(5.0), Value(40), Value()},
                 "MODULE_CTRL_",
                 {}},
        // Every channel off: the first chain took it, the second stops.
        StopCase{"SwitchSecondChain",
                 Box::TwoChains,
                 "switchChannel",
                 {Value(0), Value(true)},
                 "MODULE_CTRL_",
                 {Raise::Nothing}},
        StopCase{"BoardTcSteps",
                 Box::Board,
                 "setTCConfig",
                 {Value::list({Value(1), Value(2), Value(3), Value(4)}), Value(1)},
                 "TC_MODULE_CTRL_",
                 {}}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qrn
