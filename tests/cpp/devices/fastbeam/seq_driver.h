// A small driver of the tests' own that mixes the fast-beam sequencer in, and its
// fixture on a simulated device over loopback.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/tcp_conn.h"
#include "core/pycompat.h"
#include "devices/base/operation.h"
#include "devices/base/py_texts.h"
#include "devices/fastbeam/sequencer.h"
#include "devices/fastbeam/sync.h"
#include "sim/transports/tcp_device.h"

namespace qrn::fbstest {

using devices::Device;
using devices::MethodTable;
using namespace devices::fastbeam;

// The smallest driver that mixes the sequencer in: plain editing operations over its
// manager, and the mixin's sync or (tableSync) the table sync.
class SeqDriver : public Device, public FastBeamSequencer {
  public:
    using Device::Device;
    std::string typeName() const override { return "SeqDriver"; }
    // The base commands go in first and the sequencer's are laid over them, so on an equal name
    // the sequencer's entry would win.
    void initDevCmd() override {
        Device::initDevCmd();
        for (auto& [name, entry] : fbsCmdDict()) cmdList_[name] = entry;
    }
    const MethodTable& methodTable() const override {
        // Starts from a copy of the common device table and adds the fast-beam operations bound to
        // SeqDriver. It is built once and shared by all drivers of this class.
        static const MethodTable table = [] {
            MethodTable t = devices::deviceMethodTable();
            addFastBeamOps<SeqDriver>(t);
            return t;
        }();
        return table;
    }
    std::shared_ptr<BeamSetManager> createBeamPatternMgr() override {
        // Counts how often a manager is created, so a test can prove that it happens on first use
        // and once per device.
        ++made;
        return std::make_shared<WavixDuoBeamSetManager>(isWebMode());
    }
    // Plain editing operations over the manager, enough for the import to drive.
    RetType getFastBeamGain(const Value& mode, const Value& id) override {
        return beamPatternMgr()->getTDBSBeamPattern(mode, id);
    }
    RetType getFastBeamPattern(const Value& id) override {
        return beamPatternMgr()->getFBSBeamPattern(id);
    }
    // The id and both gains are converted before the manager is called, so a value toInt refuses
    // throws with no entry touched. The enable argument is taken by its truth value, so any
    // Python-like value works.
    RetType setFastBeamGain(const Value& mode, const Value& id, const Value& enable,
                            const Value& com, const Value& ele) override {
        using devices::pytext::toInt;
        return beamPatternMgr()->setTDBSBeamPattern(
            mode, Value(toInt(id, "beam_id")),
            {{"enable", Value(py::truthy(enable))},
             {"com_gain_db", Value(toInt(com, "com_gain"))},
             {"ele_gain_db", Value(toInt(ele, "ele_gain"))}});
    }
    // The direction travels as one angle record under "theta_phi_deg". The key tells the manager
    // which of the two angle forms the entry gets.
    RetType setFastBeamPatternThetaPhi(const Value& id, const Value& f, const Value& theta,
                                       const Value& phi) override {
        return beamPatternMgr()->setFBSBeamPattern(
            Value(devices::pytext::toInt(id, "beam_id")),
            {{"freq", f},
             {"theta_phi_deg", Value(ObjectPtr(std::make_shared<ThetaPhiAngle>(theta, phi)))}});
    }
    // Same path as the theta and phi form, but the key "az_el_deg" switches the entry to azimuth
    // and elevation.
    RetType setFastBeamPatternAzEl(const Value& id, const Value& f, const Value& az,
                                   const Value& el) override {
        return beamPatternMgr()->setFBSBeamPattern(
            Value(devices::pytext::toInt(id, "beam_id")),
            {{"freq", f}, {"az_el_deg", Value(ObjectPtr(std::make_shared<AzElAngle>(az, el)))}});
    }
    // The table sync instead of the mixin's reboot, when a test asks for it.
    RetType syncFastBeamConfig() override {
        // The call must be qualified with the mixin's name; unqualified it would call this
        // override again without end.
        if (!tableSync) return FastBeamSequencer::syncFastBeamConfig();
        // The plan is worked out from the manager's tables before anything is sent. Asking for the
        // manager here creates it if no test has used it yet.
        StorePlan plan = buildStorePlan(*beamPatternMgr(), 0);
        return sendStorePlan(*this, plan);
    }
    bool tableSync = false;
    int made = 0;
};

class SeqFixture : public ::testing::Test {
  protected:
    // Commands without a reply of their own are answered "OK". Replies are set before the box
    // starts, and the driver is made last because it connects at once.
    void SetUp() override {
        box_.setDefaultReply(sim::TcpReply::text("OK"));
        // The length of 4 is needed: built from the literal alone, the string would end at the
        // first zero byte and hold nothing.
        box_.setReply("REBOOT", sim::TcpReply::bytes(std::string("\x00\x00\x00\x00", 4)));
        box_.start();
        dev_ = make();
    }
    void TearDown() override { box_.stop(); }
    // Gives an independent driver with its own connection to the same box, so a test can call it
    // again to compare two devices. They share the box's command record and sleeps_, and both are
    // cleared here, so earlier entries are lost.
    std::shared_ptr<SeqDriver> make() {
        auto conn = std::make_shared<comm::TcpConn>(box_.address());
        conn->setConnTimeout(0.5);
        // Records the requested delay instead of waiting, so tests can check delays without
        // spending the time. The hook holds a pointer to the fixture, so the connection must not
        // sleep after the fixture is gone.
        conn->setSleepHook([this](double s) { sleeps_.push_back(s); });
        EXPECT_TRUE(conn->initConnection());
        auto d = std::make_shared<SeqDriver>("FBS-1", box_.address(), 0, conn);
        box_.clearCommands();
        sleeps_.clear();
        return d;
    }
    // Goes through the operation table by name rather than calling the member, so argument
    // binding, defaults and conversion are tested along with the operation.
    RetType call(const std::string& name, devices::Args args = {}, devices::Kwargs kwargs = {}) {
        return dev_->invokeRet(name, args, kwargs);
    }

    sim::TcpDevice box_;
    std::shared_ptr<SeqDriver> dev_;
    std::vector<double> sleeps_;
};

}  // namespace qrn::fbstest
