// The beam-set manager and its records in the core: what stays in a table after refused
// edits and restores, and the round trip of an entry through its map form.
#include <gtest/gtest.h>

#include <memory>

#include "core/errors.h"
#include "core/log.h"
#include "devices/fastbeam/beam_set_manager.h"

namespace qrn {
namespace {

using namespace devices::fastbeam;

// Exercises the beam-set manager purely in memory, with no device or connection. A test takes a
// shared record from a table, edits or restores through the manager, and then looks at the record
// again to see what was stored. Edits take a map of named fields, and this helper wraps an angle
// record as the value such a map needs. The common rule is that a refused edit or restore leaves
// the tables exactly as they were.
Value angle(std::shared_ptr<AngleRecord> a) {
    return Value(ObjectPtr(std::move(a)));
}

TEST(BeamSetManager, TheDualBoxManagerIsFullAndLogsItsTwoLines) {
    auto sink = std::make_shared<CaptureSink>();
    auto prev = setLogSink(sink);
    // The two lines are logged by the constructor, so the capturing sink surrounds this line
    // alone. It is taken out before the first assertion, as a failing ASSERT leaves the test
    // early.
    WavixDuoBeamSetManager mgr;
    setLogSink(prev);
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0].logger, "BeamMgr.WavixDuo");
    EXPECT_EQ(sink->lines[0].message, "Initialized FBS beam table with WavixDuoFBSPattern");
    EXPECT_EQ(sink->lines[1].message, "Initialized TDBS beam table with WavixDuoTDBSPattern");
    EXPECT_EQ(mgr.fbsTable().size(), 512u);
    for (const auto& [mode, table] : mgr.tdbsTables()) EXPECT_EQ(table.size(), 64u);
    // Ids start at 0, so 511 is the last of 512 fast-beam entries and 63 the last of 64 gain
    // entries. Each entry carries its own index as its id.
    EXPECT_EQ(mgr.fbsEntry(511)->configId(), Value(511));
    EXPECT_EQ(mgr.tdbsEntry(RFMode::RX, 63)->configId(), Value(63));
}

TEST(BeamSetManager, ARefusedAngleEditLeavesTheEntryAsItWas) {
    WavixDuoBeamSetManager mgr;
    // Taken before the edit, so the checks below look at the very record the refused edit was
    // aimed at.
    auto rec = mgr.fbsEntry(4);
    // The frequency is valid and just the elevation of 45 is over the limit of 30. Had the fields
    // been stored one by one, the frequency would now read 27000000 instead of its initial
    // 28000000.
    RetType r = mgr.setFBSBeamPattern(
        Value(4), {{"freq", Value(27000000)},
                   {"az_el_deg", angle(std::make_shared<AzElAngle>(Value(10), Value(45)))}});
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(r.msgText(), "Elevation must be -30 to 30, got 45");
    EXPECT_EQ(rec->freq(), Value(28000000.0));
    EXPECT_EQ(rec->mode(), BeamMode::THETA_PHI);
    ASSERT_TRUE(rec->thetaPhi());
    EXPECT_TRUE(mgr.serializeFBS(Value(4)).isOk());

    // A frequency alone keeps the direction, so the entry stays encodable.
    EXPECT_TRUE(mgr.setFBSBeamPattern(Value(4), {{"freq", Value(26500000)}}).isOk());
    EXPECT_EQ(rec->freq(), Value(26500000.0));
    EXPECT_TRUE(rec->thetaPhi());
}

TEST(BeamSetManager, ARefusedGainEditChangesNoField) {
    WavixDuoBeamSetManager mgr;
    auto rec = mgr.tdbsEntry(RFMode::TX, 0);
    // The enable flag and the common gain of 2 are acceptable; the element gain of 9 is past 5.
    // All fields have to pass before the first is written, so the entry is still disabled with
    // gain 0.
    RetType r = mgr.setTDBSBeamPattern(
        Value(RFMode::TX), Value(0),
        {{"enable", Value(true)}, {"com_gain_db", Value(2)}, {"ele_gain_db", Value(9)}});
    EXPECT_EQ(r.code, RetCode::ERROR_BF_GAIN);
    EXPECT_EQ(r.msgText(), "Element gain must be 0-5, got 9");
    EXPECT_EQ(rec->enable(), Value(false));
    EXPECT_EQ(rec->comGainDb(), Value(0.0));
}

TEST(BeamSetManager, SerialisedEntriesRestoreToTheSameEntry) {
    WavixDuoBeamSetManager mgr;
    // Fractions in the frequency and the azimuth show that the map form does not round, and an
    // azimuth and elevation pair checks that the angle form is kept too.
    ASSERT_TRUE(mgr.setFBSBeamPattern(
                       Value(3),
                       {{"freq", Value(27000500.5)},
                        {"az_el_deg", angle(std::make_shared<AzElAngle>(Value(-12.5), Value(7)))}})
                    .isOk());
    RetType saved = mgr.serializeFBS(Value(3));
    ASSERT_TRUE(saved.isOk());
    // Restores over the entry it came from. Serialising again at the end must give an equal map,
    // so nothing is lost or added on the way.
    ASSERT_TRUE(mgr.deserializeFBS(Value(3), saved.data).isOk());
    auto back = mgr.fbsEntry(3);
    EXPECT_EQ(back->mode(), BeamMode::AZ_EL);
    EXPECT_EQ(back->freq(), Value(27000500.5));
    EXPECT_EQ(back->azEl()->azimuth(), Value(-12.5));
    EXPECT_EQ(back->azEl()->elevation(), Value(7));
    EXPECT_EQ(mgr.serializeFBS(Value(3)).data, saved.data);
}

TEST(BeamSetManager, RestoresOutsideTheTablesOrWithoutAnAngleStoreNothing) {
    WavixDuoBeamSetManager mgr;
    auto before = mgr.fbsEntry(5);
    Dict flat;
    flat.set(Value("config_id"), Value(5));
    flat.set(Value("freq"), Value(28000000.0));
    flat.set(Value("theta"), Value(1));
    flat.set(Value("phi"), Value(2));
    // The map itself is complete and has the id of a real entry, so the refusal comes from the
    // target id 600, past 511. The table must not grow by a new key, hence the size check.
    RetType r = mgr.deserializeFBS(Value(600), Value(flat));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_PHASE);
    EXPECT_EQ(r.msgText(), "Invalid FBS beam id: 600");
    EXPECT_EQ(mgr.fbsTable().size(), 512u);

    Dict noAngle;
    noAngle.set(Value("config_id"), Value(5));
    noAngle.set(Value("freq"), Value(28000000.0));
    r = mgr.deserializeFBS(Value(5), Value(noAngle));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_PHASE);
    // Compares the pointers, not the contents: the failed restore has not even put a new record in
    // the place of the old one.
    EXPECT_EQ(mgr.fbsEntry(5), before);

    // 64 is one past the last gain id and comes back as a result. An unknown mode such as 7, tried
    // below, throws instead, so callers have two kinds of failure to handle.
    r = mgr.deserializeTDBS(Value(1), Value(64), Value(Dict()));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_GAIN);
    EXPECT_EQ(r.msgText(), "Invalid TDBS beam id: 64");
    EXPECT_THROW(mgr.deserializeTDBS(Value(7), Value(0), Value(Dict())), Error);
}

}  // namespace
}  // namespace qrn
