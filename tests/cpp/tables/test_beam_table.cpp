// Beam pattern table manager: file names, loading and upgrades, defaults, exact file
// bytes, reading, setting and batch setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "fixtures/files.h"
#include "tables/beam_table.h"

namespace fs = std::filesystem;
using namespace qrn;
using tables::BeamPatternTableManager;

namespace {

// Whole numbers and floats parse as different kinds, which the dump comparisons below depend on:
// 28 and 28.0 give different text. It takes NaN as well, so non-finite settings can be written as
// JSON.
Value J(const std::string& text) {
    return py::jsonLoads(text);
}

using qrn::testing::readFile;

// Makes the folder first, because several tests put a table file in place before any manager has
// run a load that would create BeamTable.
void writeAll(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    qrn::testing::writeFile(p, s);
}

// Throws for an absent key, so a wrong table shape fails the test instead of dereferencing null.
// The result points into v: it may be used within one expression on a temporary, but must be
// copied to outlive it.
const Value& at(const Value& v, const std::string& key) {
    const Value* p = v.asDict().find(Value(key));
    if (!p) throw std::runtime_error("missing " + key);
    return *p;
}

// Passes the enum itself rather than its number, so a recorded mode prints as <RFMode.TX: 0>. Some
// tests pass a plain 0 or 1 instead to cover the lookup by value.
Value mode(RFMode m) {
    return Value(m);
}

// The driver's checks: a steering check that limits theta and brings phi into
// [0, 360), and a gain check that refuses chosen boards or gains above a limit.
class FakeChecks : public tables::BeamChecks {
  public:
    // One record for each board checked. The board number counts from 0, while table keys count
    // from 1, so board 2 here is "board_3" in configurations and messages.
    struct IcCall {
        Value mode;
        int64_t board;
        List gains;
        Value com;
    };
    std::vector<List> beamCalls;
    std::vector<IcCall> icCalls;
    // Zero-based like IcCall::board: {2} refuses board_3. The manager shares this object, so a
    // test can change the set between two calls on the same manager.
    std::set<int64_t> refuseBoards;
    // Compared with the channel gains only. The common gain is recorded but not judged, so a large
    // common_db is refused only when its board is also in refuseBoards.
    double maxGain = 20.0;

    // The call is recorded before it is judged, so refused beams count in beamCalls too. The
    // answer is a (gain, theta, phi) tuple in which gain and theta keep their number kind and phi
    // is a float.
    RetType checkBeam(const Value& m, const Value& g, const Value& t, const Value& p,
                      const Value& polar) override {
        beamCalls.push_back({m, g, t, p, polar});
        if (std::abs(t.asFloat()) > 60)
            return RetType::fail(RetCode::ERROR_BF_BEAM,
                                 "Set BeamAngle: Invalid theta: " + std::to_string(t.asInt()));
        // fmod keeps the sign of its first argument, so negative angles need the extra turn: 400
        // gives 40.0, while -90 stays -90 and then becomes 270.0.
        double phi = std::fmod(p.asFloat(), 360.0);
        if (phi < 0) phi += 360.0;
        return RetType::ok(Value::tuple({g, t, Value(phi)}));
    }
    RetType checkIcChannelGain(const Value& m, int64_t board, const List& gains,
                               const Value& com) override {
        icCalls.push_back({m, board, gains, com});
        // A chosen board is refused whatever its gains are, which lets a test fail one exact board
        // without preparing gains above the limit.
        if (refuseBoards.count(board)) return RetType::fail(RetCode::ERROR_BF_GAIN, "refused");
        for (const auto& g : gains)
            if (g.asFloat() > maxGain) return RetType::fail(RetCode::ERROR_BF_GAIN, "high");
        return RetType::ok();
    }
};

// Stands in for a host that takes over loading and saving. It keeps the arguments of each call and
// returns the answer the test has set beforehand.
class FakeCallback : public tables::BeamTableCallback {
  public:
    std::vector<Dict> calls;
    // The second member is the host's own result. Left empty, the manager hands the host object
    // back to the caller; filled with a success, the manager goes on with that result, as the
    // batch tests show.
    tables::HostResult answer{Value("host-object"), std::nullopt};
    tables::HostResult call(const Dict& kwargs) override {
        calls.push_back(kwargs);
        return answer;
    }
};

// Points the files directory at a temporary folder for one test and captures the log. Managers
// come from make() or loaded() and share the fixture's checks object, so the calls of two managers
// in one test land in the same lists.
class BeamTableTest : public ::testing::Test {
  protected:
    // The files directory is not made: the manager makes its folders itself.
    void SetUp() override {
        // The files directory is a setting outside this fixture, so the old value is kept for
        // TearDown. The new one must be set before make(), because a manager derives its table
        // directory from it.
        oldFiles_ = utils::filesDir();
        utils::setFilesDir(root / "files");
        checks = std::make_shared<FakeChecks>();
    }
    void TearDown() override { utils::setFilesDir(oldFiles_); }

    // Four boards of one IC with four channels, gain ranges as a calibration table gives.
    std::unique_ptr<BeamPatternTableManager> make(bool web = false, int64_t boards = 4) {
        // The layout comes to 4 x 1 x 4 = 16 channels. Handing over the shared checks pointer, not
        // a copy, is what lets tests adjust limits after construction.
        auto m = std::make_unique<BeamPatternTableManager>(
            "SN123", Value(7), 64, tables::RfLayout{boards, 1, 4}, checks, web);
        // Both range lists are ordered TX then RX, then by board. A default beam takes the upper
        // common gain and the board's channel gain: TX board_2 has [-5.0, 11.0] and 1.0, so its
        // defaults are common_db 11.0 and db 1.0.
        m->updateFreq(Value(28.0), J(R"({"TX": [-10, -5], "RX": [-12, -6]})"),
                      J("[[[-6.5, 10.0], [-5.0, 11.0], [-6.0, 10.0], [-5.0, 10.5]],"
                        " [[-5.0, 10.0], [-5.0, 10.0], [-5.0, 10.0], [-5.0, 10.0]]]"),
                      J("[[3.5, 1.0, 3.5, 2.5], [3.5, 3.5, 3.5, 3.5]]"));
        return m;
    }
    fs::path dir() const { return root / "files" / "BeamTable"; }
    fs::path file28() const { return dir() / "Beam_Configuration_SN123_28GHz.json"; }
    // Starts from an empty table that is already saved as kNewFile28. It uses EXPECT because the
    // fatal ASSERT macros return without a value and cannot be used in a function that returns
    // one.
    std::unique_ptr<BeamPatternTableManager> loaded() {
        auto m = make();
        EXPECT_TRUE(m->load(Value(28.0)).ret.isOk());
        return m;
    }
    // Compares the whole message, not a part of it, and searches everything captured since the
    // test began or since sink->lines was last cleared.
    bool logged(const std::string& text) const {
        for (const auto& l : sink->lines)
            if (l.message == text) return true;
        return false;
    }

    // Members are initialised in declaration order, so tmp_ must stay before root and sink before
    // logScope_, as each later one is built from the earlier. Destruction runs the other way,
    // ending the log scope before the fixture lets go of the sink.
    qrn::testing::TempDir tmp_{"qrn-beam"};
    fs::path root = tmp_.path();
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    qrn::testing::LogSinkScope logScope_{sink};
    std::shared_ptr<FakeChecks> checks;
    fs::path oldFiles_;
};

// The bytes expected after loading 28.0 without a kit: two-space indentation, this key order,
// empty modes as {} and no newline at the end. FREQ reads 28.0 because the load is given a float.
const char* kNewFile28 =
    "{\n"
    "  \"VERSION\": \"v2.0.0\",\n"
    "  \"SN\": \"SN123\",\n"
    "  \"DEV_TYPE\": 7,\n"
    "  \"FREQ\": 28.0,\n"
    "  \"AAKIT_NAME\": \"\",\n"
    "  \"TX\": {},\n"
    "  \"RX\": {}\n"
    "}";

}  // namespace

// A whole frequency loses its fraction, so 28 and 28.0 share one file, and a large one is written
// out in digits, not as an exponent. The kit part and its underscore appear only for a non-empty
// kit.
TEST(BeamTableFileName, FrequencyTextAndKitPart) {
    struct Case {
        Value freq;
        std::string kit, expected;
    } cases[] = {
        {Value(28), "", "Beam_Configuration_SN123_28GHz.json"},
        {Value(28.0), "", "Beam_Configuration_SN123_28GHz.json"},
        {Value(27.5), "KIT_A", "Beam_Configuration_SN123_27.5GHz_KIT_A.json"},
        {Value(26.25), "", "Beam_Configuration_SN123_26.25GHz.json"},
        {Value(1e16), "", "Beam_Configuration_SN123_10000000000000000GHz.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tables::beamTableFileName("SN123", c.freq, c.kit), c.expected);
}

TEST_F(BeamTableTest, ConstructionKeepsLayoutAndLocalDirectory) {
    auto m = make();
    // 4 boards x 1 IC x 4 channels.
    EXPECT_EQ(m->totalChannels(), 16);
    EXPECT_EQ(m->defaultDir(), dir());
    // Path and table stay empty until a load, so a manager that has only been constructed has
    // nothing to read or save.
    EXPECT_TRUE(m->path().empty());
    EXPECT_TRUE(m->table().isNone());
    RetType r = m->getBeamIdStorage();
    EXPECT_TRUE(r.isOk());
    EXPECT_EQ(r.data, Value(64));
    EXPECT_FALSE(fs::exists(dir()));  // nothing is created before a load

    auto web = make(true);
    // Web mode works without a local directory, which is why its loads and saves below succeed
    // only through a callback or not at all.
    EXPECT_TRUE(web->defaultDir().empty());
    // The layout comes to 4 x 1 x 0 = 0 channels. A constructor has no RetType to return, so the
    // refusal arrives as an exception.
    EXPECT_THROW(BeamPatternTableManager("S", Value(1), 64, {4, 1, 0}, nullptr), qrn::Error);
}

TEST_F(BeamTableTest, NewTableFileHasExactBytes) {
    auto m = make();
    auto r = m->load(Value(28.0));
    ASSERT_TRUE(r.ret.isOk());
    // No callback was given, so there is no host object and the outcome is in ret alone.
    EXPECT_FALSE(r.host);
    EXPECT_EQ(readFile(file28()), kNewFile28);
    // Comparing dumped text checks key order and number kinds as well as values.
    EXPECT_EQ(py::jsonDumps(r.ret.data), py::jsonDumps(J(kNewFile28)));
    EXPECT_TRUE(logged("Generate Beam Table: " + file28().string()));
    // The message shows the frequency as it was given, 28.0, although the file name shortens it to
    // 28.
    EXPECT_TRUE(logged("Loading Beam Table by: 28.0GHz, AAKIT_NAME: ''"));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

// Non-ASCII text in the kit name and the description must reach the file as plain UTF-8 and not as
// escape sequences, and the kit name must survive in the file name too.
TEST_F(BeamTableTest, SavedTableMatchesPythonIndentedLayout) {
    auto m = make();
    ASSERT_TRUE(m->load(Value(27.5), Value("Kät_1")).ret.isOk());
    // The stored values are the ones the beam check returns: phi -90 comes back as 270.0, while
    // theta 0 is still written as a whole number.
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::TX), Value(1), Value(BeamType::BEAM),
                                  J(R"({"db": 3.5, "theta": 0, "phi": -90})"), Value("Bore ✓"))
                    .isOk());
    std::string expected =
        "{\n"
        "  \"VERSION\": \"v2.0.0\",\n"
        "  \"SN\": \"SN123\",\n"
        "  \"DEV_TYPE\": 7,\n"
        "  \"FREQ\": 27.5,\n"
        "  \"AAKIT_NAME\": \"Kät_1\",\n"
        "  \"TX\": {\n"
        "    \"1\": {\n"
        "      \"beam_description\": \"Bore ✓\",\n"
        "      \"beam_type\": 0,\n"
        "      \"beam_config\": {\n"
        "        \"db\": 3.5,\n"
        "        \"theta\": 0,\n"
        "        \"phi\": 270.0\n"
        "      }\n"
        "    }\n"
        "  },\n"
        "  \"RX\": {}\n"
        "}";
    EXPECT_EQ(readFile(dir() / "Beam_Configuration_SN123_27.5GHz_Kät_1.json"), expected);
}

TEST_F(BeamTableTest, CurrentFileIsReadAndRewrittenOnlyWhenLayoutDiffers) {
    writeAll(file28(), kNewFile28);
    // The inode number tells whether the file was replaced. A rewrite goes through a temporary
    // file that takes over the name, so it brings a new inode even when the contents are equal.
    struct stat before {};
    ::stat(file28().c_str(), &before);
    auto m = make();
    auto r = m->load(Value(28.0));
    ASSERT_TRUE(r.ret.isOk());
    struct stat after {};
    ::stat(file28().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // same bytes: not rewritten
    EXPECT_FALSE(logged("Upgrade Beam Table version to 2.0.0"));
    EXPECT_TRUE(logged("Beam Table version: v2.0.0"));
    EXPECT_TRUE(logged("Loaded Beam Table from: " + file28().string()));

    // A compact file with extra keys and another VERSION is taken as it is, in the
    // writer's layout afterwards.
    writeAll(file28(), R"({"TX": {"3": {"x": 1}}, "RX": {}, "VERSION": "v1.9.0", "version": 5})");
    r = m->load(Value(28.0));
    ASSERT_TRUE(r.ret.isOk());
    // The same message was asserted absent after the first load, so this entry can only come from
    // the second one. VERSION differing from v2.0.0 is enough to log it.
    EXPECT_TRUE(logged("Upgrade Beam Table version to 2.0.0"));
    // Only the layout changes: v1.9.0, the extra "version" key and the key order all stay. The
    // dump options given here reproduce the writer's two-space form.
    EXPECT_EQ(readFile(file28()),
              py::jsonDumps(J(R"({"TX": {"3": {"x": 1}}, "RX": {}, "VERSION": "v1.9.0",
                                  "version": 5})"),
                            {2, false}));
}

TEST_F(BeamTableTest, SavingTheSameTableAgainLeavesTheFileAlone) {
    auto m = loaded();
    // Asks the file system afresh on each call, so numbers taken before and after a save can be
    // compared.
    auto inode = [&] {
        struct stat st {};
        ::stat(file28().c_str(), &st);
        return st.st_ino;
    };
    const auto first = inode();
    // With neither a callback nor a new table, the call saves the table the manager holds. Its
    // text equals the file's bytes, so nothing is replaced.
    ASSERT_TRUE(m->saveToBeamTableFile(nullptr, std::nullopt).record().isOk());
    EXPECT_EQ(inode(), first);
    // Other bytes in the file (or a changed table) are written over.
    writeAll(file28(), std::string(kNewFile28) + " ");
    // One trailing blank is enough to cause a rewrite: the comparison is made on bytes, not on the
    // parsed JSON.
    ASSERT_TRUE(m->saveToBeamTableFile(nullptr, std::nullopt).record().isOk());
    EXPECT_EQ(readFile(file28()), kNewFile28);
    const auto rewritten = inode();
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::TX), Value(5), Value(0),
                                  J(R"({"db": 1, "theta": 0, "phi": 0})"))
                    .isOk());
    // The temporary file exists beside the old one until it takes its place, so the two cannot
    // share an inode number and a rewrite is sure to show.
    EXPECT_NE(inode(), rewritten);
    EXPECT_NE(readFile(file28()), kNewFile28);
}

// Covers the step from beam lists to maps keyed by beam id: records are moved under their id, old
// list keys and "version" disappear, and an unrelated key such as "note" is carried over.
TEST_F(BeamTableTest, UpgradesVersion110Layout) {
    // The input holds the special cases: a TX record with only a beamId, which is left out of the
    // result, and an RX channel list in the order 4, 3, 2, 1, which must be matched by channel
    // number and not by position.
    writeAll(dir() / "Beam_Configuration_SN123_28GHz_KIT_A.json",
             R"({"version": "v1.1.0", "note": "kept",
      "TX_beam_list": [{"beamId": 1, "beam_type": 0,
                        "beam_config": {"db": 3.5, "theta": 10, "phi": 0}},
                       {"beamId": 2}],
      "RX_beam_list": [{"beamId": 4, "beam_type": 1, "channel_config": [
          {"channel": 4, "sw": 1, "db": 20, "deg": 40},
          {"channel": 3, "sw": 0, "db": 20, "deg": 30},
          {"channel": 2, "sw": 0, "db": 2, "deg": 20},
          {"channel": 1, "sw": 0, "db": 13.5, "deg": 10}]}]})");
    // One board with four channels, so the short channel list in the file fills the whole layout.
    // With the fixture's 16 channels it would be refused for its length.
    auto m = std::make_unique<BeamPatternTableManager>("SN123", Value(7), 64,
                                                       tables::RfLayout{1, 1, 4}, checks);
    // These ranges decide the limit on old channel gains: 10.0 common plus 3.5 channel gives 13.5.
    // The old gain of 20 is therefore stored as 13.5, while 2 and 13.5 stay as they are.
    m->updateFreq(Value(28), J(R"({"TX": [-10, -5], "RX": [-12, -6]})"),
                  J("[[[-6.5, 10.0]], [[-5.0, 10.0]]]"), J("[[3.5], [3.5]]"));
    auto r = m->load(Value(28), Value("KIT_A"));
    ASSERT_TRUE(r.ret.isOk()) << r.ret.msgText();
    // The old layout has no common gain, so common_db becomes null. Key order counts: kept keys
    // come first, then the new header, then TX and RX. FREQ is 28 without a fraction because this
    // load is given a whole number.
    Value expected = J(R"({"note": "kept", "VERSION": "v2.0.0", "DEV_TYPE": 7, "FREQ": 28,
      "AAKIT_NAME": "KIT_A",
      "TX": {"1": {"beam_description": "", "beam_type": 0,
                   "beam_config": {"db": 3.5, "theta": 10, "phi": 0}}},
      "RX": {"4": {"beam_description": "", "beam_type": 1, "channel_config": {"board_1": {
          "common_db": null,
          "channel_1": {"sw": 0, "db": 13.5, "deg": 10},
          "channel_2": {"sw": 0, "db": 2, "deg": 20},
          "channel_3": {"sw": 0, "db": 13.5, "deg": 30},
          "channel_4": {"sw": 1, "db": 13.5, "deg": 40}}}}}})");
    EXPECT_EQ(py::jsonDumps(m->table()), py::jsonDumps(expected));
    EXPECT_EQ(readFile(dir() / "Beam_Configuration_SN123_28GHz_KIT_A.json"),
              py::jsonDumps(expected, {2, false}));
    EXPECT_TRUE(logged("Upgrade Beam Table version to 2.0.0"));
}

// Covers two ways a list can miss the 16 channels: 15 entries fail on the count, while 16 entries
// with 5 twice pass the count and fail when channel 6 is looked for.
TEST_F(BeamTableTest, OldChannelListsThatDoNotFitFailAndLeaveFileAlone) {
    struct Case {
        std::string channels, message;
    } cases[] = {
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]",
         "TX BeamID:3: count of channel_config(15) not match with channel count(16)"},
        {"[1,2,3,4,5,5,7,8,9,10,11,12,13,14,15,16]", "Can not find channel seq: 6"},
    };
    for (const auto& c : cases) {
        std::string entries;
        // Held in a named variable because the loop walks a list inside it; iterating over a
        // member of a temporary would leave the loop reading a destroyed object.
        const Value channels = J(c.channels);
        for (const auto& ch : channels.asList())
            entries += (entries.empty() ? "" : ",") + std::string("{\"channel\": ") + py::str(ch) +
                       ", \"sw\": 0, \"db\": 1.0, \"deg\": 0}";
        std::string text = R"({"version": "v1.1.0", "RX_beam_list": [], "TX_beam_list": [
            {"beamId": 3, "beam_type": 1, "channel_config": [)" +
                           entries + "]}]}";
        writeAll(file28(), text);
        auto m = make();
        auto r = m->load(Value(28.0));
        // This code is specific to the file's contents not fitting the layout. Files that cannot
        // be interpreted at all give ERROR_BF_BEAM and a general message instead.
        EXPECT_EQ(r.ret.code, RetCode::ERROR_BF_BEAM_FILE);
        EXPECT_EQ(r.ret.msgText(), c.message);
        EXPECT_TRUE(m->table().isNone());
        EXPECT_EQ(readFile(file28()), text);
        // The failed upgrade leaves no half-built table, so reads are refused as they are before a
        // first load.
        EXPECT_EQ(m->getBeamPattern(Value(0), Value(1)).msgText(), "BeamTable is not ready");
    }
}

// Beam 2 carries both flat values (1.0, 0, 0) and a beam_config (2.0, 5, 5), so the result shows
// which of the two was taken. The answer depends on whether a kit was named in the load.
TEST_F(BeamTableTest, OldestLayoutKeepsEveryBeam) {
    const std::string text = R"({"version": "v1.0.0",
      "TX_beam_list": [{"beamId": 1, "db": 4.0, "theta": 15, "phi": 90, "channel_switch": 0},
                       {"beamId": 2, "db": 1.0, "theta": 0, "phi": 0, "channel_switch": 1,
                        "beam_type": 0, "beam_config": {"db": 2.0, "theta": 5, "phi": 5}}],
      "RX_beam_list": [{"beamId": 7, "db": -1.0, "theta": -20, "phi": 180,
                        "channel_switch": 0}]})";
    // Without a kit: a record without its own kind becomes a steering beam of its own
    // values, a record with a kind keeps it.
    writeAll(file28(), text);
    auto m = make();
    ASSERT_TRUE(m->load(Value(28.0)).ret.isOk());
    // Only the mode maps are compared here. channel_switch has no place in the new layout and must
    // not show up in them.
    EXPECT_EQ(py::jsonDumps(at(m->table(), "TX")),
              py::jsonDumps(J(R"({"1": {"beam_description": "", "beam_type": 0,
                                        "beam_config": {"db": 4.0, "theta": 15, "phi": 90}},
                                  "2": {"beam_description": "", "beam_type": 0,
                                        "beam_config": {"db": 2.0, "theta": 5, "phi": 5}}})")));
    EXPECT_EQ(py::jsonDumps(at(m->table(), "RX")),
              py::jsonDumps(J(R"({"7": {"beam_description": "", "beam_type": 0,
                                        "beam_config": {"db": -1.0, "theta": -20,
                                                        "phi": 180}}})")));
    // With a kit every record becomes a steering beam of its old values.
    writeAll(dir() / "Beam_Configuration_SN123_28GHz_K.json", text);
    // The same manager loads a second file, and its table replaces the first one. Beam 2 now has
    // its flat values, not those of its beam_config.
    ASSERT_TRUE(m->load(Value(28.0), Value("K")).ret.isOk());
    EXPECT_EQ(py::jsonDumps(at(at(at(m->table(), "TX"), "2"), "beam_config")),
              py::jsonDumps(J(R"({"db": 1.0, "theta": 0, "phi": 0})")));
}

TEST_F(BeamTableTest, BrokenFilesFailWithoutTouchingTheFile) {
    // Ranges from text that is not JSON, through a list at the top level and absent or wrongly
    // typed version, list and record keys, to a v1.0.0 record without channel_switch and a byte
    // that is not valid UTF-8. All of them must end in the same result.
    const std::string cases[] = {
        "",
        "not json",
        "[1, 2]",
        R"({"TX": {}, "RX": {}})",
        R"({"version": "v1.1.0", "TX_beam_list": []})",
        R"({"version": "v1.1.0", "TX_beam_list": [{"beam_type": 0}], "RX_beam_list": []})",
        R"({"version": "v1.1.0", "TX_beam_list": [{"beamId": 1, "beam_type": 0}],
            "RX_beam_list": []})",
        R"({"version": 5, "TX_beam_list": [], "RX_beam_list": []})",
        R"({"VERSION": null, "TX": {}, "RX": {}})",
        R"({"version": "v1.0.0", "TX_beam_list": [{"beamId": 1, "db": 1, "theta": 0, "phi": 0}],
            "RX_beam_list": []})",
        std::string("{\"VERSION\": \"v2.0.0\", \"SN\": \"\xff\"}"),
    };
    for (const auto& text : cases) {
        writeAll(file28(), text);
        // Cleared for each case; otherwise the message from an earlier case would satisfy the log
        // check at the end of the loop.
        sink->lines.clear();
        auto m = make();
        auto r = m->load(Value(28.0));
        EXPECT_EQ(r.ret.code, RetCode::ERROR_BF_BEAM) << text;
        EXPECT_EQ(r.ret.msgText(), "BeamTable loading exception");
        EXPECT_TRUE(m->table().isNone());
        // A file that could not be understood must keep its exact bytes, so its contents can still
        // be recovered by hand.
        EXPECT_EQ(readFile(file28()), text);
        EXPECT_TRUE(logged("BeamTable loading exception"));
    }
}

// With VERSION null the old "version" key decides, so the v1.1.0 upgrade runs. The new version is
// written into the existing VERSION key, which therefore stays first, and "version" is dropped.
TEST_F(BeamTableTest, NullVersionCountsAsNoneAndKeepsItsPlace) {
    writeAll(file28(), R"({"VERSION": null, "version": "v1.1.0", "TX_beam_list": [],
                          "RX_beam_list": []})");
    auto m = make();
    ASSERT_TRUE(m->load(Value(28.0)).ret.isOk());
    EXPECT_EQ(py::jsonDumps(m->table()),
              R"({"VERSION": "v2.0.0", "DEV_TYPE": 7, "FREQ": 28.0, "AAKIT_NAME": "", )"
              R"("TX": {}, "RX": {}})");
}

TEST_F(BeamTableTest, FileSystemObstaclesFailTheLoad) {
    // A directory where the table file should be.
    fs::create_directories(file28());
    auto m = make();
    // The path exists, so this is not treated as a missing table to generate; reading it fails and
    // ends as a loading exception.
    EXPECT_EQ(m->load(Value(28.0)).ret.msgText(), "BeamTable loading exception");
    EXPECT_TRUE(m->table().isNone());
    // A file where the table directory should be.
    fs::remove_all(dir());
    writeAll(dir(), "x");
    // BeamTable cannot be created while a plain file has its name. The load reports this as a
    // result, and the obstacle is left untouched.
    EXPECT_EQ(m->load(Value(28.0)).ret.msgText(), "BeamTable loading exception");
    EXPECT_EQ(readFile(dir()), "x");
}

TEST_F(BeamTableTest, LoadRefusesNamesThatLeaveTheTableDirectory) {
    auto m = make();
    // The name becomes "Beam_Configuration_SN123_28GHz_../../../escape.json". Its first part is an
    // ordinary folder name, and the two ".." after it climb through BeamTable into files, which
    // would give files/escape.json.
    auto r = m->load(Value(28.0), Value("../../../escape"));
    EXPECT_EQ(r.ret.msgText(), "BeamTable loading exception");
    EXPECT_FALSE(fs::exists(root / "files" / "escape.json"));
    EXPECT_FALSE(fs::exists(dir()));
    // The path the failed load recorded is never written to either.
    fs::create_directories(dir() / "Beam_Configuration_SN123_28GHz_..");
    // With that odd folder now present, the file system could resolve the path, so the refusal has
    // to come from the save itself and cannot rest on a missing folder.
    EXPECT_EQ(m->saveToBeamTableFile(nullptr, J("{}")).ret.code, RetCode::ERROR_BF_BEAM_FILE);
    EXPECT_FALSE(fs::exists(root / "files" / "escape.json"));
}

// With a callback the manager passes the request on instead of touching the disk. It still records
// the path it would have used.
TEST_F(BeamTableTest, LoadHandsTheRequestToTheCallback) {
    auto m = make();
    FakeCallback cb;
    auto r = m->load(Value(27.5), Value("KIT_A"), &cb);
    ASSERT_TRUE(r.host);
    EXPECT_EQ(*r.host, Value("host-object"));
    ASSERT_EQ(cb.calls.size(), 1u);
    // The printed dictionary fixes names, order and kinds of the arguments a host receives,
    // including the layout as a tuple.
    EXPECT_EQ(py::repr(Value(cb.calls[0])),
              "{'func_name': '_load', 'freq': 27.5, 'aakit': 'KIT_A', 'devtype': 7, "
              "'num_beam': 64, 'rf_layout': (4, 1, 4), 'check_funcs': None}");
    // The callback's answer has no result of its own, so there is nothing to take as a table, and
    // the manager is still not ready.
    EXPECT_TRUE(m->table().isNone());
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_EQ(m->path(), dir() / "Beam_Configuration_SN123_27.5GHz_KIT_A.json");

    auto web = make(true);
    // Web mode has no directory to read from, so a load without a callback fails.
    EXPECT_EQ(web->load(Value(28.0)).ret.msgText(), "BeamTable loading exception");
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(BeamTableTest, ReadsStoredAndDefaultBeams) {
    auto m = make();
    // Mode 9 and beam 99 are both invalid, yet the answer is about the table: readiness is checked
    // before the arguments.
    EXPECT_EQ(m->getBeamPattern(Value(9), Value(99)).msgText(), "BeamTable is not ready");
    ASSERT_TRUE(m->load(Value(28.0)).ret.isOk());
    // Valid ids run from 1 to the 64 given at construction, so 0 and 65 are the nearest values
    // outside. They give a failed result, while an unknown mode below throws.
    for (int id : {0, 65}) {
        RetType r = m->getBeamPattern(mode(RFMode::TX), Value(id));
        EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
        EXPECT_EQ(r.msgText(), "Invaid beam id: " + std::to_string(id));
    }
    EXPECT_THROW(m->getBeamPattern(Value(5), Value(1)), qrn::Error);
    RetType d = m->getBeamPattern(Value(1), Value(64));  // RX by value
    ASSERT_TRUE(d.isOk());
    // A reference into d, which must therefore stay a named variable for as long as cc is used.
    const Value& cc = at(d.data, "channel_config");
    ASSERT_EQ(cc.asDict().size(), 4u);
    // A default beam is a channel beam built from the ranges in make(): common_db is the upper
    // limit 10.0 of RX board_1, and each channel has its gain 3.5, sw 0 and deg 0.
    EXPECT_EQ(py::repr(at(cc, "board_1")),
              "{'common_db': 10.0, 'channel_1': {'sw': 0, 'db': 3.5, 'deg': 0}, "
              "'channel_2': {'sw': 0, 'db': 3.5, 'deg': 0}, 'channel_3': {'sw': 0, 'db': 3.5, "
              "'deg': 0}, 'channel_4': {'sw': 0, 'db': 3.5, 'deg': 0}}");
    RetType tx = m->getBeamPattern(mode(RFMode::TX), Value(1));
    EXPECT_EQ(at(at(at(tx.data, "channel_config"), "board_2"), "common_db"), Value(11.0));
    EXPECT_EQ(py::jsonDumps(at(m->table(), "RX")), "{}");  // defaults are not stored
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::TX), Value(5), Value(0),
                                  J(R"({"db": 1, "theta": 0, "phi": 0})"))
                    .isOk());
    // TX and RX are separate maps. Beam 5 was stored as a steering beam for TX only, so RX 5 still
    // reads as the default of type 1.
    EXPECT_EQ(at(m->getBeamPattern(mode(RFMode::RX), Value(5)).data, "beam_type"), Value(1));
}

// A beam never set reads as the default of the current gain ranges: new ranges (a new
// frequency, a restored state) give new defaults, and what a reader does to its copy stays
// with it.
TEST_F(BeamTableTest, DefaultBeamsFollowTheRangesAndStayTheirOwn) {
    auto m = loaded();
    // Returns a copy, which matters here: at() points into the result of getBeamPattern, and that
    // temporary is gone when the lambda returns.
    auto commonDb = [&](RFMode md, int64_t id) {
        return at(at(at(m->getBeamPattern(mode(md), Value(id)).data, "channel_config"), "board_1"),
                  "common_db");
    };
    EXPECT_EQ(commonDb(RFMode::TX, 1), Value(10.0));
    EXPECT_EQ(commonDb(RFMode::RX, 2), Value(10.0));
    RetType read = m->getBeamPattern(mode(RFMode::TX), Value(3));
    // Changes only what the reader holds. If the manager handed out a default it keeps, the next
    // read of beam 3 would show type 0.
    read.data.asDict().set(Value("beam_type"), Value(0));
    EXPECT_EQ(at(m->getBeamPattern(mode(RFMode::TX), Value(3)).data, "beam_type"), Value(1));

    // Only the ranges change, with no new load. The upper TX limit of board_1 goes from 10.0 to
    // 8.0 and the RX one to 7.0, and beams that were never set must follow.
    m->updateFreq(Value(29.0), J(R"({"TX": [-9, -4], "RX": [-11, -5]})"),
                  J("[[[-6.5, 8.0], [-5.0, 9.0], [-6.0, 8.0], [-5.0, 8.5]],"
                    " [[-5.0, 7.0], [-5.0, 7.0], [-5.0, 7.0], [-5.0, 7.0]]]"),
                  J("[[2.5, 1.0, 2.5, 1.5], [2.0, 2.0, 2.0, 2.0]]"));
    EXPECT_EQ(commonDb(RFMode::TX, 1), Value(8.0));
    EXPECT_EQ(commonDb(RFMode::RX, 2), Value(7.0));
    EXPECT_EQ(at(at(at(at(m->getBeamPattern(mode(RFMode::RX), Value(4)).data, "channel_config"),
                       "board_2"),
                    "channel_1"),
                 "db"),
              Value(2.0));

    // A state restored over a manager that read the defaults of other ranges.
    auto other = loaded();
    // Reading here first is the point of the check: a default remembered from the old ranges would
    // still say 10.0 after the restore.
    EXPECT_EQ(at(at(at(other->getBeamPattern(mode(RFMode::TX), Value(1)).data, "channel_config"),
                    "board_1"),
                 "common_db"),
              Value(10.0));
    // The state carries the gain ranges along with the table, so afterwards both managers must
    // give equal defaults, 8.0 for TX board_1.
    other->restoreState(m->state());
    for (RFMode md : {RFMode::TX, RFMode::RX})
        EXPECT_EQ(py::repr(other->getBeamPattern(mode(md), Value(1)).data),
                  py::repr(m->getBeamPattern(mode(md), Value(1)).data));
}

TEST_F(BeamTableTest, SetsSteeringBeamsThroughTheBeamCheck) {
    auto m = loaded();
    RetType r =
        m->setBeamPattern(mode(RFMode::TX), Value(1), Value(0),
                          J(R"({"db": 3.5, "theta": 0, "phi": 400})"), Value("BoresightBeam"));
    ASSERT_TRUE(r.isOk());
    ASSERT_EQ(checks->beamCalls.size(), 1u);
    // The check receives the raw phi of 400 and None for the polarisation argument, which the
    // configuration did not give. The table then holds the 40.0 that the check returned.
    EXPECT_EQ(py::repr(Value(checks->beamCalls[0])), "[<RFMode.TX: 0>, 3.5, 0, 400, None]");
    EXPECT_EQ(py::repr(m->getBeamPattern(mode(RFMode::TX), Value(1)).data),
              "{'beam_description': 'BoresightBeam', 'beam_type': 0, 'beam_config': "
              "{'db': 3.5, 'theta': 0, 'phi': 40.0}}");

    // Without a configuration the stored values are checked again and stored as the check
    // gives them; an absent description keeps the stored one, an empty one replaces it.
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::TX), Value(1), Value(BeamType::BEAM)).isOk());
    // The second check starts from the stored 40.0, not from the 400 first given.
    EXPECT_EQ(py::repr(Value(checks->beamCalls.back())), "[<RFMode.TX: 0>, 3.5, 0, 40.0, None]");
    EXPECT_EQ(at(at(at(m->table(), "TX"), "1"), "beam_description"), Value("BoresightBeam"));
    ASSERT_TRUE(
        m->setBeamPattern(mode(RFMode::TX), Value(1), Value(0), Value(), Value(""), false).isOk());
    EXPECT_EQ(at(at(at(m->table(), "TX"), "1"), "beam_description"), Value(""));
    // Stores the description once more, this time with saving, so the file compared below is up to
    // date after the previous call left it alone.
    ASSERT_TRUE(
        m->setBeamPattern(mode(RFMode::TX), Value(1), Value(0), Value(), Value("Bore")).isOk());
    // Cleared so that the count at the end covers only the refused beam and the malformed ones
    // after it.
    checks->beamCalls.clear();

    // A refused beam comes back unchanged and the stored beam stays.
    const std::string before = readFile(file28());
    r = m->setBeamPattern(mode(RFMode::TX), Value(1), Value(0),
                          J(R"({"db": 1.0, "theta": 70, "phi": 0})"), Value("new"));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM);
    EXPECT_EQ(r.msgText(), "Set BeamAngle: Invalid theta: 70");
    EXPECT_EQ(at(at(at(m->table(), "TX"), "1"), "beam_description"), Value("Bore"));
    EXPECT_EQ(readFile(file28()), before);

    // Missing or non-finite steering values are refused before the check.
    for (const char* cfg : {R"({"db": 1.0, "theta": 0})", R"({"db": NaN, "theta": 0, "phi": 0})",
                            R"({"db": true, "theta": 0, "phi": 0})"}) {
        r = m->setBeamPattern(mode(RFMode::TX), Value(1), Value(0), J(cfg));
        EXPECT_EQ(r.msgText(), "SetBeamPattern exception") << cfg;
    }
    // The one call is the beam with theta 70. None of the malformed configurations reached the
    // check.
    EXPECT_EQ(checks->beamCalls.size(), 1u);
    EXPECT_EQ(readFile(file28()), before);
}

TEST_F(BeamTableTest, ChannelBeamsMergeBoardsAndAreValidatedBoardByBoard) {
    auto m = loaded();
    // Only one value of one board is given. For a beam not stored before, the rest is filled in
    // from the defaults.
    RetType r = m->setBeamPattern(mode(RFMode::TX), Value(2), Value(BeamType::CHANNEL),
                                  J(R"({"board_2": {"common_db": 9.0}})"));
    ASSERT_TRUE(r.isOk()) << r.msgText();
    // All four boards are checked in order, including the three the caller did not name, since the
    // merged beam is what gets stored.
    ASSERT_EQ(checks->icCalls.size(), 4u);
    EXPECT_EQ(checks->icCalls[0].board, 0);
    // Index 1 is board_2, whose TX channel gain in make() is 1.0, so the four defaults are 1.0
    // next to the given common gain of 9.0.
    EXPECT_EQ(py::repr(Value(checks->icCalls[1].gains)), "[1.0, 1.0, 1.0, 1.0]");
    EXPECT_EQ(checks->icCalls[1].com, Value(9.0));
    // A copy, so it stays valid whatever later calls do to the manager's table.
    Value stored = at(at(m->table(), "TX"), "2");
    EXPECT_EQ(at(at(at(stored, "channel_config"), "board_2"), "common_db"), Value(9.0));
    EXPECT_EQ(at(at(at(stored, "channel_config"), "board_1"), "common_db"), Value(10.0));

    // A channel must come with exactly sw, db and deg: missing or extra keys, a boolean or
    // out-of-range switch, a string or NaN phase and an unknown channel are all refused. A board
    // beyond the layout fails earlier, with the general message.
    struct Case {
        std::string config, message;
    } cases[] = {
        {R"({"board_1": {"channel_2": {"deg": 5}}})", "Invalid channel config"},
        {R"({"board_1": {"channel_2": {"sw": 2, "db": 1.0, "deg": 0}}})", "Invalid channel config"},
        {R"({"board_1": {"channel_2": {"sw": 0, "db": 1.0, "deg": NaN}}})",
         "Invalid channel config"},
        {R"({"board_1": {"channel_2": {"sw": 0, "db": 1.0, "deg": "90"}}})",
         "Invalid channel config"},
        {R"({"board_1": {"channel_2": {"sw": true, "db": 1.0, "deg": 0}}})",
         "Invalid channel config"},
        {R"({"board_1": {"note": 1}})", "Invalid channel config"},
        {R"({"board_1": {"channel_2": {"sw": 0, "db": 1.0, "deg": 0, "amp": 3}}})",
         "Invalid channel config"},
        {R"({"board_1": {"channel_9": {"sw": 0, "db": 1.0, "deg": 0}}})", "Invalid channel config"},
        {R"({"board_5": {"common_db": 1.0}})", "SetBeamPattern exception"},
        {R"({"board_3": {"common_db": 30.0}})",
         "BeamID_2: Checking channel config failed: Checking board_3 gain list failed"},
    };
    checks->refuseBoards = {};
    const std::string file = readFile(file28());
    const std::string table = py::jsonDumps(m->table());
    for (const auto& c : cases) {
        // The fake check does not judge the common gain, so the 30.0 case needs its board refused
        // explicitly. Index 2 gives board_3 in the message.
        if (c.config.find("30.0") != std::string::npos) checks->refuseBoards = {2};
        r = m->setBeamPattern(mode(RFMode::TX), Value(2), Value(1), J(c.config));
        EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM) << c.config;
        EXPECT_EQ(r.msgText(), c.message) << c.config;
        // Table and file are compared after each case, so a merge that was applied before its
        // check failed would be noticed.
        EXPECT_EQ(py::jsonDumps(m->table()), table);
        EXPECT_EQ(readFile(file28()), file);
    }

    // A channel given whole replaces that channel's map; a phase of any finite size is kept
    // as given (the device wraps it).
    checks->refuseBoards = {};
    r = m->setBeamPattern(mode(RFMode::TX), Value(2), Value(1),
                          J(R"({"board_1": {"channel_2": {"sw": 1, "db": 0.5, "deg": 450}}})"));
    ASSERT_TRUE(r.isOk()) << r.msgText();
    const char* board1 =
        "{'common_db': 10.0, 'channel_1': {'sw': 0, 'db': 3.5, 'deg': 0}, "
        "'channel_2': {'sw': 1, 'db': 0.5, 'deg': 450}, 'channel_3': {'sw': 0, 'db': 3.5, "
        "'deg': 0}, 'channel_4': {'sw': 0, 'db': 3.5, 'deg': 0}}";
    EXPECT_EQ(py::repr(at(at(at(at(m->table(), "TX"), "2"), "channel_config"), "board_1")), board1);
    // Parsed back from the file to show that the saved beam equals the one in memory, with 450
    // degrees not reduced to 90.
    const Value saved = J(readFile(file28()));
    EXPECT_EQ(py::repr(at(at(at(at(saved, "TX"), "2"), "channel_config"), "board_1")), board1);
}

// Changing a stored steering beam to the channel kind works only as a reset. A partial channel
// configuration has no stored boards to merge with and is refused.
TEST_F(BeamTableTest, ChannelWithoutConfigResetsAStoredSteeringBeam) {
    auto m = loaded();
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::RX), Value(5), Value(0),
                                  J(R"({"db": 1, "theta": 0, "phi": 0})"))
                    .isOk());
    EXPECT_NE(readFile(file28()).find("\"5\""), std::string::npos);
    EXPECT_EQ(m->setBeamPattern(mode(RFMode::RX), Value(5), Value(1),
                                J(R"({"board_1": {"common_db": 1.0}})"))
                  .msgText(),
              "SetBeamPattern exception");
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::RX), Value(5), Value(1)).isOk());
    // The reset removes the entry instead of storing a default beam, so the file is again the one
    // of an empty table.
    EXPECT_EQ(readFile(file28()), kNewFile28);
    // Beam 5 can still be read: with no entry left, the default channel beam comes back.
    EXPECT_TRUE(at(m->getBeamPattern(mode(RFMode::RX), Value(5)).data, "channel_config").isDict());
}

TEST_F(BeamTableTest, SaveFailuresAreReportedAndWebModeWritesNoFile) {
    auto m = loaded();
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::TX), Value(3), Value(0),
                                  J(R"({"db": 1, "theta": 0, "phi": 0})"), Value(), false)
                    .isOk());
    EXPECT_EQ(readFile(file28()), kNewFile28);  // save=false leaves the file
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::RX), Value(3), Value(0),
                                  J(R"({"db": 2, "theta": 0, "phi": 0})"))
                    .isOk());
    const Value saved = J(readFile(file28()));  // the next save writes both
    EXPECT_TRUE(at(saved, "TX").asDict().contains(Value("3")));
    EXPECT_TRUE(at(saved, "RX").asDict().contains(Value("3")));
    // Putting a directory under the file's name makes the final replacement fail, and unlike a
    // permission change it works for a privileged user too.
    fs::remove(file28());
    fs::create_directory(file28());  // the file cannot be replaced now
    RetType r = m->setBeamPattern(mode(RFMode::TX), Value(4), Value(0),
                                  J(R"({"db": 1, "theta": 0, "phi": 0})"));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_BEAM_FILE);
    EXPECT_EQ(r.msgText(), "BeamFile saving exception");
    // The table is changed before the file is written, and a failed save does not undo it. Callers
    // must take this code as "set but not saved".
    EXPECT_TRUE(at(m->table(), "TX").asDict().contains(Value("4")));

    auto fresh = make();
    // Nothing was loaded, so there is no table to save.
    EXPECT_EQ(fresh->saveToBeamTableFile().ret.code, RetCode::ERROR_BF_BEAM_FILE);

    auto web = make(true);
    // Web mode cannot load without a callback, so the table is put in directly to make the manager
    // ready.
    web->setTable(J(kNewFile28));
    // Asks for saving by default and still succeeds: in web mode a set does not try to write a
    // file. An explicit save without a callback does fail, as checked next.
    EXPECT_TRUE(web->setBeamPattern(mode(RFMode::TX), Value(1), Value(0),
                                    J(R"({"db": 1, "theta": 0, "phi": 0})"))
                    .isOk());
    EXPECT_EQ(web->saveToBeamTableFile().ret.code, RetCode::ERROR_BF_BEAM_FILE);
    FakeCallback cb;
    // A table handed to the save is passed on to the callback as it is, here even a plain string.
    auto s = web->saveToBeamTableFile(&cb, Value("given"));
    EXPECT_EQ(py::repr(Value(cb.calls.at(0))),
              "{'func_name': '_saveToBeamTableFile', 'new_table': 'given'}");
    EXPECT_TRUE(s.host);
}

namespace {
// A steering beam well inside the limits of the fake check, so it fails only if something else in
// its batch does.
const char* kSteer = R"({"beam_description": "s", "beam_type": 0,
                         "beam_config": {"db": 2.0, "theta": 10, "phi": 20}})";
// Gives a complete channel beam for the fixture's layout, four boards of four channels. Only
// board_3's common gain varies, and floatRepr keeps its decimal point, so 2.0 does not turn into 2
// in the text.
std::string channelBeam(double common3) {
    std::string boards;
    for (int b = 1; b <= 4; ++b) {
        boards += std::string(b > 1 ? "," : "") + "\"board_" + std::to_string(b) +
                  "\": {\"common_db\": " + (b == 3 ? py::floatRepr(common3) : "1.0");
        for (int c = 1; c <= 4; ++c)
            boards +=
                ", \"channel_" + std::to_string(c) + "\": {\"sw\": 0, \"db\": 1.0, \"deg\": 0}";
        boards += "}";
    }
    return R"({"beam_description": "c", "beam_type": 1, "channel_config": {)" + boards + "}}";
}
}  // namespace

// The option is a sum of flags: 1 validates, 2 returns data, 4 saves, and 8 makes a save replace
// the table instead of merging into it. So 3 validates and returns, and 13 is 1 + 4 + 8.
TEST_F(BeamTableTest, BatchOptions) {
    auto m = loaded();
    // One steering beam and one channel beam, so a validating run makes exactly one beam check.
    // The extra VERSION key must not disturb it.
    Value batch = J(std::string(R"({"VERSION": "x", "TX": {"1": )") + kSteer +
                    R"(}, "RX": {"2": )" + channelBeam(1.0) + "}}");
    struct Case {
        int64_t option;
        bool data;
        size_t beamChecks;
    } cases[] = {{1, false, 1}, {3, true, 1}, {2, true, 0}, {8, false, 0}, {0, false, 0}};
    for (const auto& c : cases) {
        checks->beamCalls.clear();
        auto r = m->setBatchBeamPattern(batch, Value(c.option), nullptr);
        ASSERT_TRUE(r.ret.isOk()) << c.option;
        EXPECT_EQ(!r.ret.data.isNone(), c.data) << c.option;
        EXPECT_EQ(checks->beamCalls.size(), c.beamChecks) << c.option;
        // None of these options contains 4, so the file keeps its first contents, even with 8
        // alone.
        EXPECT_EQ(readFile(file28()), kNewFile28);
    }
    // 16 lies above the highest sum of flags, 15. A bad option or a batch that is not a dictionary
    // throws instead of giving a failed result.
    EXPECT_THROW(m->setBatchBeamPattern(batch, Value(16), nullptr), qrn::Error);
    EXPECT_THROW(m->setBatchBeamPattern(Value::list({}), Value(1), nullptr), qrn::Error);

    // Validation stops at the first refused board.
    checks->icCalls.clear();
    checks->refuseBoards = {2};
    auto r = m->setBatchBeamPattern(batch, Value(1), nullptr);
    EXPECT_EQ(r.ret.msgText(), "Checking board_3 gain list failed");
    // Boards 0, 1 and 2 were asked; board 3 was not, because board 2 refused.
    EXPECT_EQ(checks->icCalls.size(), 3u);
    checks->refuseBoards = {};

    // Beam ids are not looked at by validation; a kind of neither value is a channel beam.
    auto odd = J(std::string(R"({"TX": {"x": )") + channelBeam(1.0) + "}}");
    // Changes the parsed batch in place, so the beam keeps its channel_config but has type 7.
    odd.asDict().find(Value("TX"))->asDict().find(Value("x"))->asDict().set("beam_type", 7);
    EXPECT_TRUE(m->setBatchBeamPattern(odd, Value(1), nullptr).ret.isOk());
    // The batch that just passed validation alone is refused once saving is added, as a stored
    // beam has to meet stricter rules.
    EXPECT_EQ(m->setBatchBeamPattern(odd, Value(5), nullptr).ret.msgText(), "Invalid batch config");
}

TEST_F(BeamTableTest, BatchSaveUpsertIsAllOrNothing) {
    auto m = loaded();
    Value good = J(std::string(R"({"TX": {"1": )") + kSteer + R"(, "2": )" + channelBeam(1.0) +
                   R"(}, "RX": {"3": )" + kSteer + "}}");
    // With GET as well the table comes back, not the batch.
    auto r = m->setBatchBeamPattern(good, Value(6), nullptr);
    ASSERT_TRUE(r.ret.isOk()) << r.ret.msgText();
    EXPECT_EQ(py::jsonDumps(r.ret.data), py::jsonDumps(m->table()));
    EXPECT_EQ(at(r.ret.data, "SN"), Value("SN123"));
    EXPECT_EQ(readFile(file28()), py::jsonDumps(m->table(), {2, false}));
    const std::string file = readFile(file28());
    const std::string table = py::jsonDumps(m->table());

    // The second TX beam is refused: the first one is not applied either.
    Value bad = J(std::string(R"({"TX": {"5": )") + kSteer + R"(, "6": )" + channelBeam(99.0) +
                  R"(}, "RX": {"7": )" + kSteer + "}}");
    checks->maxGain = 50;
    // The refusal comes from this set. The 99.0 in the batch is a common gain, which the fake
    // check does not compare, and the channel gains are all 1.0.
    checks->refuseBoards = {2};
    checks->beamCalls.clear();
    r = m->setBatchBeamPattern(bad, Value(5), nullptr);
    // Merging names the beam in its message, while validation alone gives only the board part.
    EXPECT_EQ(r.ret.msgText(),
              "BeamID_6: Checking channel config failed: Checking board_3 gain list failed");
    // The one call is TX beam 5. RX beam 7 would have been a second, but beam 6 had already ended
    // the run.
    EXPECT_EQ(checks->beamCalls.size(), 1u);  // RX is not looked at
    // Beam 5 passed its check and is still absent: changes become visible only when the whole
    // batch has gone through.
    EXPECT_EQ(py::jsonDumps(m->table()), table);
    EXPECT_EQ(readFile(file28()), file);

    // Malformed batches give a result, not an error, and change nothing.
    for (const char* text : {R"({"TX": {"1": {"beam_type": 0, "beam_config": {}}}})",
                             R"({"TX": {"one": {"beam_type": 0, "beam_description": "",
                                                "beam_config": {}}}})",
                             R"({"TX": [1]})"}) {
        // A list in place of the TX map gives a failed result here, unlike a list in place of the
        // whole batch, which throws.
        r = m->setBatchBeamPattern(J(text), Value(5), nullptr);
        EXPECT_EQ(r.ret.code, RetCode::ERROR_BF_BEAM) << text;
        EXPECT_EQ(py::jsonDumps(m->table()), table);
    }
}

// Replacing needs a complete table: both modes present, ids in plain form ("01" is refused) and
// channel beams with their boards filled in.
TEST_F(BeamTableTest, BatchSaveReplaceValidatesTheWholeBatchFirst) {
    auto m = loaded();
    const std::string table = py::jsonDumps(m->table());
    struct Case {
        std::string batch, message;
    } cases[] = {
        {std::string(R"({"TX": {"1": )") + kSteer + "}}", "Invalid batch config"},
        {std::string(R"({"TX": {"1": )") + channelBeam(99.0) + R"(}, "RX": {}})",
         "Checking board_1 gain list failed"},
        {std::string(R"({"TX": {"01": )") + kSteer + R"(}, "RX": {}})", "Invalid batch config"},
        {std::string(R"({"TX": {}, "RX": {"2": )") +
             R"({"beam_description": "", "beam_type": 1, "channel_config": {}}}})",
         "Invalid batch config"},
    };
    checks->maxGain = 50;
    for (const auto& c : cases) {
        // Only the gain case needs a refusing board. The others must fail on their shape, so the
        // check accepts everything for them.
        if (c.message.find("gain") != std::string::npos)
            checks->refuseBoards = {0};
        else
            checks->refuseBoards = {};
        auto r = m->setBatchBeamPattern(J(c.batch), Value(13), nullptr);
        // The messages carry no beam id, as these batches are turned away before any beam is put
        // into the table.
        EXPECT_EQ(r.ret.msgText(), c.message) << c.batch;
        EXPECT_EQ(py::jsonDumps(m->table()), table);
        EXPECT_EQ(readFile(file28()), kNewFile28);
    }
    checks->refuseBoards = {};
    Value batch = J(std::string(R"({"TX": {"1": )") + kSteer + R"(}, "RX": {"64": )" +
                    channelBeam(2.0) + "}}");
    FakeCallback cb;
    // A successful result beside the host object tells the manager that the save worked, so it
    // goes on and returns its own data, not the host's.
    cb.answer = {Value("saved"), RetType::ok()};
    auto r = m->setBatchBeamPattern(batch, Value(15), &cb);
    ASSERT_TRUE(r.ret.isOk());
    EXPECT_FALSE(r.host);
    EXPECT_EQ(py::jsonDumps(r.ret.data), py::jsonDumps(m->table()));
    // Exactly the batch's RX map, with beam 64 at the top of the valid range.
    EXPECT_EQ(py::jsonDumps(at(m->table(), "RX")), py::jsonDumps(at(batch, "RX")));
    ASSERT_EQ(cb.calls.size(), 1u);
    // The callback is given the complete new table, header included, not just the batch.
    EXPECT_EQ(py::jsonDumps(*cb.calls[0].find(Value("new_table"))), py::jsonDumps(m->table()));
    EXPECT_EQ(readFile(file28()), kNewFile28);  // the callback saves, not the file

    // With a failed result the host object goes back to the caller, so the host's own error
    // reaches it.
    cb.answer = {Value("refused"), RetType::fail(RetCode::ERROR, "no")};
    r = m->setBatchBeamPattern(batch, Value(13), &cb);
    ASSERT_TRUE(r.host);
    EXPECT_EQ(*r.host, Value("refused"));
}

TEST_F(BeamTableTest, BatchReadFiltersModesAndReloadsThroughTheCallback) {
    auto m = make();
    EXPECT_EQ(m->getBatchBeamPattern().ret.msgText(), "BeamTable is not ready");
    ASSERT_TRUE(m->load(Value(28.0)).ret.isOk());
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::TX), Value(1), Value(0),
                                  J(R"({"db": 1, "theta": 0, "phi": 0})"))
                    .isOk());
    // The filter is a sum as well: 1 for TX and 2 for RX. 0 is valid and gives an empty
    // dictionary, while 4 is out of range and throws.
    struct Case {
        int64_t filter;
        std::string keys;
    } cases[] = {{3, "['TX', 'RX']"}, {1, "['TX']"}, {2, "['RX']"}, {0, "[]"}};
    for (const auto& c : cases) {
        auto r = m->getBatchBeamPattern(Value(c.filter));
        // Dictionary order is kept, so the text also shows that TX comes before RX.
        List keys;
        for (const auto& [k, v] : r.ret.data.asDict()) keys.push_back(k);
        EXPECT_EQ(py::repr(Value(keys)), c.keys);
    }
    EXPECT_THROW(m->getBatchBeamPattern(Value(4)), qrn::Error);

    FakeCallback cb;
    // The reply becomes the table as it is. The 1 stored under beam 9 is no real beam, so its
    // return shows that reading does not examine entries.
    cb.answer = {Value("reply"), RetType::ok(J(R"({"TX": {"9": 1}, "RX": {}})"))};
    auto r = m->getBatchBeamPattern(Value(3), &cb);
    ASSERT_TRUE(r.ret.isOk());
    EXPECT_EQ(py::jsonDumps(r.ret.data), R"({"TX": {"9": 1}, "RX": {}})");
    // The frequency of the last load is sent along, still as the float it was given as.
    EXPECT_EQ(py::jsonDumps(*cb.calls[0].find(Value("freq"))), "28.0");

    cb.answer = {Value("failed"), RetType::fail(RetCode::ERROR_DB_SERVER, "down")};
    r = m->getBatchBeamPattern(Value(3), &cb);
    EXPECT_EQ(*r.host, Value("failed"));
    // A failed reload also drops the table held before, so stale beams are not read as if they
    // were current.
    EXPECT_EQ(m->getBeamPattern(Value(0), Value(1)).msgText(), "BeamTable is not ready");
}

namespace {
// A kit name that makes the table file name exactly as long as a file name may be, so the
// file can be read but no temporary file can be made beside it.
std::string longestKit() {
    // The fixed parts take 36 characters, which leaves 219 for the kit name under the usual limit
    // of 255 for one file name.
    return std::string(255 - std::string("Beam_Configuration_SN123_28GHz_.json").size(), 'k');
}
}  // namespace

TEST_F(BeamTableTest, FailedWriteOfANewTableIsReportedAndKeepsTheTable) {
    auto m = make();
    auto r = m->load(Value(28.0), Value(longestKit()));
    // The generated table could not be written, which is reported as a saving failure and not as a
    // loading one.
    EXPECT_EQ(r.ret.code, RetCode::ERROR_BF_BEAM_FILE);
    EXPECT_EQ(r.ret.msgText(), "BeamFile saving exception");
    // The table itself was built before the write and stays usable in memory.
    EXPECT_EQ(at(m->table(), "VERSION"), Value("v2.0.0"));
    EXPECT_TRUE(logged("BeamFile saving exception"));
    // The directory was made, but it holds neither a table file nor a leftover temporary one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 0);

    // A path that cannot even be examined is no missing file: nothing is generated.
    sink->lines.clear();
    // 300 characters exceed the name limit, so even asking whether the file exists is an error,
    // which must not be taken as "not there".
    r = m->load(Value(28.0), Value(std::string(300, 'k')));
    EXPECT_EQ(r.ret.msgText(), "BeamTable loading exception");
    EXPECT_TRUE(m->table().isNone());
    EXPECT_FALSE(logged("Generate Beam Table: " + m->path().string()));
}

TEST_F(BeamTableTest, FailedWriteBackKeepsTheTableReadAndTheFile) {
    const fs::path file = dir() / ("Beam_Configuration_SN123_28GHz_" + longestKit() + ".json");
    // A current version in compact form: it needs no upgrade, but its layout differs from the
    // writer's, so the load tries to write it back and cannot.
    const std::string text = R"({"VERSION": "v2.0.0", "TX": {"2": {"x": 1}}, "RX": {}})";
    writeAll(file, text);
    auto m = make();
    auto r = m->load(Value(28.0), Value(longestKit()));
    EXPECT_EQ(r.ret.code, RetCode::ERROR_BF_BEAM_FILE);
    EXPECT_EQ(r.ret.msgText(), "BeamFile saving exception");
    // The contents were read before the write-back failed, so they remain available although the
    // load reports an error.
    EXPECT_EQ(py::jsonDumps(m->table()), py::jsonDumps(J(text)));
    EXPECT_EQ(readFile(file), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(BeamTableTest, StateComesBackWithoutTheFile) {
    auto m = make();
    ASSERT_TRUE(m->load(Value(27.5), Value("KIT_A")).ret.isOk());
    const Value steer = J(R"({"db": 1, "theta": 10, "phi": -30})");
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::TX), Value(3), Value(0), steer).isOk());
    const Value state = m->state();
    const fs::path file = m->path();
    fs::remove(file);
    // A later process may work in another files directory; the table stays where it was.
    utils::setFilesDir(root / "elsewhere");
    // Built after the files directory changed, so its own default directory lies under "elsewhere"
    // until the state is restored.
    BeamPatternTableManager back("SN123", Value(7), 64, tables::RfLayout{4, 1, 4}, checks);
    back.restoreState(state);
    // Restoring sets memory only; the file appears again at the next save.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(py::repr(back.state()), py::repr(state));
    EXPECT_EQ(back.path(), file);
    for (RFMode md : {RFMode::TX, RFMode::RX})
        for (int64_t id : {3, 4})  // a stored beam and defaults from the gain ranges
            EXPECT_EQ(py::repr(back.getBeamPattern(mode(md), Value(id)).data),
                      py::repr(m->getBeamPattern(mode(md), Value(id)).data));
    // Both save the same table to the same file.
    ASSERT_TRUE(back.setBeamPattern(mode(RFMode::RX), Value(2), Value(0), steer).isOk());
    // Read between the two saves, since the second manager writes to the same path.
    const std::string fromBack = readFile(file);
    ASSERT_TRUE(m->setBeamPattern(mode(RFMode::RX), Value(2), Value(0), steer).isOk());
    EXPECT_EQ(readFile(file), fromBack);
    // The phi of -30 was stored as the check's 330.0, so the saved text holds the checked value.
    EXPECT_NE(fromBack.find("330"), std::string::npos);
}

TEST_F(BeamTableTest, BrokenStateLeavesTheManagerAsItWas) {
    auto m = loaded();
    const Value state = m->state();
    const std::string before = py::repr(state);
    // Returning normally is a failure here, and so is an Error of another kind: TypeError stands
    // for a value of the wrong type, ValueError for one that is missing or does not fit the rest.
    auto refused = [&](BeamPatternTableManager& target, const Value& broken, Error::Kind kind,
                       const std::string& what) {
        try {
            target.restoreState(broken);
            ADD_FAILURE() << what;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), kind) << what;
        }
    };
    struct Case {
        const char* key;
        Value value;
        Error::Kind kind;
    };
    for (const Case& c : std::vector<Case>{
             {"table", Value("{}"), Error::Kind::TypeError},
             {"freq", Value("28"), Error::Kind::TypeError},
             {"aakit", Value(), Error::Kind::TypeError},
             {"ele_dr", Value(1), Error::Kind::TypeError},
             {"path", Value(1), Error::Kind::TypeError},
             {"path", Value((root / "x.json").string()), Error::Kind::ValueError},
             {"default_dir", Value(""), Error::Kind::ValueError},
         }) {
        // Starts again from the good state, so exactly one key is wrong in each case and the error
        // can be tied to it.
        Value broken = state;
        broken.asDict().set(Value(c.key), c.value);
        refused(*m, broken, c.kind, c.key);
        // Checked after each case: a restore that assigned some fields before finding the bad one
        // would show here.
        EXPECT_EQ(py::repr(m->state()), before) << c.key;
    }
    Value missing = state;
    missing.asDict().erase(Value("dr"));
    refused(*m, missing, Error::Kind::ValueError, "missing dr");
    refused(*m, Value(List()), Error::Kind::TypeError, "a list");
    EXPECT_EQ(py::repr(m->state()), before);
    // Web mode keeps no file.
    auto web = make(true);
    // The state is valid for the manager it came from, but it names a file, which web mode cannot
    // have. Nothing of it may be taken over, not even the table.
    refused(*web, state, Error::Kind::ValueError, "web mode with a file");
    EXPECT_TRUE(web->path().empty() && web->table().isNone());
}
