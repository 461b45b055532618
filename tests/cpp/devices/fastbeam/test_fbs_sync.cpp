// Writing the fast-beam tables into a device: the store parameters (markers, Hz, truncated
// angles, attenuation steps) and the order of the 324 commands over loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "devices/fastbeam/sync.h"
#include "seq_driver.h"

namespace qrn {
namespace {

using namespace devices::fastbeam;
using Cmds = std::vector<std::string>;
using SyncTest = fbstest::SeqFixture;

// The angle is wrapped as a shared object in a Value, the form the pattern setter takes under
// "az_el_deg".
Value azel(double az, double el) {
    return Value(ObjectPtr(std::make_shared<AzElAngle>(Value(az), Value(el))));
}
Value thetaphi(Value theta, Value phi) {
    return Value(ObjectPtr(std::make_shared<ThetaPhiAngle>(theta, phi)));
}

// Each beam record carries two beams, so 512 beams make 256 records; 64 gain beams per mode make
// 32 records for TX and 32 for RX. The marker is 1 on the first record of a run, 2 on the last and
// 0 between.
TEST(StorePlan, TheDefaultTablesAndTheirMarkers) {
    WavixDuoBeamSetManager mgr;
    StorePlan plan = buildStorePlan(mgr, 0);
    ASSERT_EQ(plan.fbs.size(), 256u);
    ASSERT_EQ(plan.tdbs.size(), 64u);
    // The table keeps kHz and the record sends Hz: 28000000 * 1000, followed by theta 0 and phi 0.
    const std::string beam = "28000000000,0,0";
    EXPECT_EQ(plan.fbs[0], "0,0,1," + beam + "," + beam);
    EXPECT_EQ(plan.fbs[1], "0,1,0," + beam + "," + beam);
    EXPECT_EQ(plan.fbs[255], "0,255,2," + beam + "," + beam);
    // A default gain beam: disabled, both attenuations those of the range's top (5 dB).
    EXPECT_EQ(plan.tdbs[0], "0,1,0,1,0,10,10,0,10,10");
    // The gain markers run per mode, so the TX run closes at record 31 and the RX run opens again
    // with marker 1 at record 32. The index field also restarts at 0.
    EXPECT_EQ(plan.tdbs[31], "0,1,31,2,0,10,10,0,10,10");
    EXPECT_EQ(plan.tdbs[32], "0,2,0,1,0,10,10,0,10,10");
    EXPECT_EQ(plan.tdbs[63], "0,2,31,2,0,10,10,0,10,10");
    // The second argument only becomes the leading field of the records; the rest does not depend
    // on it.
    EXPECT_EQ(buildStorePlan(mgr, 3).fbs[0].substr(0, 6), "3,0,1,");
}

TEST(StorePlan, EntriesAreEncodedAsTheDeviceTakesThem) {
    WavixDuoBeamSetManager mgr;
    // Half a kHz must survive the change of unit: 27000000.5 kHz gives 27000000500 Hz. The angles
    // lose their fraction, 10.9 to 10 and 20.7 to 20.
    ASSERT_TRUE(mgr.setFBSBeamPattern(Value(0), {{"freq", Value(27000000.5)},
                                                 {"theta_phi_deg", thetaphi(10.9, 20.7)}})
                    .isOk());
    ASSERT_TRUE(
        mgr.setFBSBeamPattern(Value(1), {{"freq", Value(26000000)}, {"az_el_deg", azel(30, -10)}})
            .isOk());
    // The expected angles come from the driver's own conversion. Its phi is negative for this
    // direction, so the fraction is cut first, towards zero, and 360 is added after: -20.7 would
    // become -20 and then 340.
    auto [theta, phi] = devices::Device::azelToThetaPhi(30, -10);
    StorePlan plan = buildStorePlan(mgr, 0);
    // phi goes out in 0..359, as a theta/phi steer sends it.
    EXPECT_EQ(plan.fbs[0], "0,0,1,27000000500,10,20,26000000000," +
                               std::to_string(static_cast<int64_t>(theta)) + "," +
                               std::to_string(static_cast<int64_t>(phi) + 360));

    // The last member is the expected text: the enable flag, the common steps and the element
    // steps. An element gain of 2 leaves 3 dB, which is 6 steps.
    struct Gain {
        bool enable;
        double com;
        int64_t ele;
        const char* fields;
    };
    // Attenuation = max(5 - gain, 0) dB in 0.5 dB steps, ties to even.
    const std::vector<Gain> gains = {
        {true, 3.75, 5, "1,2,0"},    // 1.25 dB -> 2.5 -> 2
        {false, 3.25, 0, "0,4,10"},  // 1.75 dB -> 3.5 -> 4
        {true, 5.0, 2, "1,0,6"},
        {true, 0.0, 4, "1,10,2"},
    };
    // The position in the list is the RX beam id. Ids 0 and 1 share record 32, ids 2 and 3 share
    // record 33, which is why the expected records join two rows each.
    for (std::size_t i = 0; i < gains.size(); ++i) {
        ASSERT_TRUE(mgr.setTDBSBeamPattern(Value(RFMode::RX), Value(static_cast<int64_t>(i)),
                                           {{"enable", Value(gains[i].enable)},
                                            {"com_gain_db", Value(gains[i].com)},
                                            {"ele_gain_db", Value(gains[i].ele)}})
                        .isOk());
    }
    plan = buildStorePlan(mgr, 0);
    EXPECT_EQ(plan.tdbs[32], std::string("0,2,0,1,") + gains[0].fields + "," + gains[1].fields);
    EXPECT_EQ(plan.tdbs[33], std::string("0,2,1,0,") + gains[2].fields + "," + gains[3].fields);
}

TEST(StorePlan, AnEntryWithoutItsAngleRaisesBeforeAnythingIsBuilt) {
    WavixDuoBeamSetManager mgr;
    // Beam 300 sits in record 150, in the middle of the table. Building the plan takes no device,
    // so a bad entry raises before an erase can be sent.
    mgr.fbsEntry(300)->setThetaPhi(nullptr);
    EXPECT_THROW(buildStorePlan(mgr, 0), Error);
}

TEST_F(SyncTest, AFullSyncIs324CommandsInOrder) {
    WavixDuoBeamSetManager mgr;
    StorePlan plan = buildStorePlan(mgr, 0);
    RetType r = sendStorePlan(*dev_, plan);
    EXPECT_EQ(r.code, RetCode::OK);
    auto sent = box_.commands();
    // With two opening commands, beam record i is at index 2 + i and gain record i at 258 + i,
    // which puts the closing pair at 322 and 323.
    ASSERT_EQ(sent.size(), 324u);
    EXPECT_EQ(sent[0], "BEAM_PATTERN_STORE_EN 1\r\n");
    EXPECT_EQ(sent[1], "BEAM_PATTERN_ERASE\r\n");
    EXPECT_EQ(sent[2], "BEAM_PATTERN_STORE_FBS_BEAM " + plan.fbs[0] + "\r\n");
    EXPECT_EQ(sent[257], "BEAM_PATTERN_STORE_FBS_BEAM " + plan.fbs[255] + "\r\n");
    EXPECT_EQ(sent[258], "BEAM_PATTERN_STORE_TDBS_BEAM " + plan.tdbs[0] + "\r\n");
    EXPECT_EQ(sent[321], "BEAM_PATTERN_STORE_TDBS_BEAM " + plan.tdbs[63] + "\r\n");
    EXPECT_EQ(sent[322], "BEAM_PATTERN_STORE_EN 0\r\n");
    EXPECT_EQ(sent[323], "BEAM_PATTERN_APPLY_BFIC\r\n");
}

TEST_F(SyncTest, AFailingStoreEndsTheRunButStillClosesAndApplies) {
    WavixDuoBeamSetManager mgr;
    StorePlan plan = buildStorePlan(mgr, 0);
    struct Case {
        std::string refused;
        std::size_t stores;  // store commands sent, the refused one included
    };
    // Refusing the third beam record leaves 3 stores and no gain record at all. Refusing the sixth
    // gain record comes after all 256 beam records, so 262 stores were sent.
    const std::vector<Case> cases = {
        {"BEAM_PATTERN_STORE_FBS_BEAM " + plan.fbs[2], 3},
        {"BEAM_PATTERN_STORE_TDBS_BEAM " + plan.tdbs[5], 256 + 6},  // no RX after a TX failure
    };
    for (const Case& c : cases) {
        box_.clearCommands();
        box_.setReply(c.refused, sim::TcpReply::refusal());
        RetType r = sendStorePlan(*dev_, plan);
        // The refusal is taken back before the next case, which has to get past this same record
        // to reach its own.
        box_.setReply(c.refused, sim::TcpReply::text("OK"));
        EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
        auto sent = box_.commands();
        // Two opening commands, the stores and two closing ones: 7 commands in the first case and
        // 266 in the second. The refused store is the last one, at index 1 + stores, so it is not
        // sent again.
        ASSERT_EQ(sent.size(), 2 + c.stores + 2);
        EXPECT_EQ(sent[1 + c.stores], c.refused + "\r\n");
        EXPECT_EQ(sent[2 + c.stores], "BEAM_PATTERN_STORE_EN 0\r\n");
        EXPECT_EQ(sent[3 + c.stores], "BEAM_PATTERN_APPLY_BFIC\r\n");
    }
}

}  // namespace
}  // namespace qrn
