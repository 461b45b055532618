// Antenna-kit files and the kit manager: byte-exact files, the reader's refusals, loading
// with custom-kit renaming, listing and selection, deletion, editing and saving.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "fixtures/files.h"
#include "fixtures/host_stop.h"
#include "sim/data/kit_gen.h"
#include "tables/aakit_file.h"
#include "tables/aakit_table.h"

namespace qrn::tables {
namespace {

namespace fs = std::filesystem;

// The exact bytes expected for exampleRecord(0): CR LF after every row including the last, real
// numbers with ".0" and offsets as plain integers.
const char kExample[] =
    "AAKIT_NAME,ARRAY4_28\r\n"
    "DEV_TYPE,12\r\n"
    "TYPE,0\r\n"
    "SPACING,5.0,5.0\r\n"
    "STEERING_H,-45.0,45.0\r\n"
    "STEERING_V,0.0,0.0\r\n"
    "OFFSET_TX,0,5,15,10\r\n"
    "OFFSET_RX,0,5,15,10\r\n";

// Builds a list of integers. Offsets have to stay integers, since the reader refuses a real number
// such as 180.0 in those rows.
Value ints(std::initializer_list<int64_t> v) {
    List l;
    for (auto e : v) l.emplace_back(e);
    return Value(std::move(l));
}

// The record behind kExample, with its fields in the order of the rows. The kit name is not part
// of a record; the table holds it as the key. Type 0 is an official kit and 1 a custom one, which
// decides on deletion and renaming.
Dict exampleRecord(int64_t type = 0) {
    Dict d;
    d.set(Value("DEV_TYPE"), Value(12));
    d.set(Value("TYPE"), Value(type));
    d.set(Value("SPACING"), Value::list({5.0, 5.0}));
    d.set(Value("STEERING_H"), Value::list({-45.0, 45.0}));
    d.set(Value("STEERING_V"), Value::list({0.0, 0.0}));
    d.set(Value("OFFSET_TX"), ints({0, 5, 15, 10}));
    d.set(Value("OFFSET_RX"), ints({0, 5, 15, 10}));
    return d;
}

// A kit file text from rows (each row gets CR LF).
std::string kitText(std::initializer_list<std::string> rows) {
    std::string out;
    for (const auto& r : rows) out += r + "\r\n";
    return out;
}

// Stands in for a web back end that answers OK unless `answer` is changed. Saving and deleting
// arrive as keyword calls and listing as a positional call, so the two are recorded apart.
class Recorder : public HostCallable {
  public:
    std::vector<Dict> kwCalls;
    std::vector<List> posCalls;
    RetType answer;
    Value listData;
    Reply callKw(const Dict& kwargs) override {
        kwCalls.push_back(kwargs);
        return Reply{answer, Value()};
    }
    Reply callPos(const List& args) override {
        posCalls.push_back(args);
        RetType r = answer;
        // The list is attached only to a good answer, so a scripted failure reaches the manager
        // unchanged.
        if (r.isOk()) r.data = listData;
        return Reply{r, Value()};
    }
};

class KitTest : public testing::FilesDirTest {
  protected:
    // The path is built from the name in the file name. The AAKIT_NAME row inside may differ, and
    // several cases below rely on that.
    fs::path file(const std::string& kit) const { return dir_ / ("AAKIT_" + kit + ".csv"); }
    // Uses device type 12 and accepts only that type, to match exampleRecord(). With the defaults
    // an offset field needs four values.
    AAKitTableManager manager(int64_t totalCh = 4, int64_t numPolar = 1) const {
        return AAKitTableManager(12, totalCh, numPolar, {12});
    }
    // The text must match in full and at the same level; a line that merely contains the text does
    // not count.
    bool logged(const std::string& text, LogLevel level) const {
        for (const auto& l : sink_->lines)
            if (l.message == text && l.level == static_cast<int>(level)) return true;
        return false;
    }
    // Keeps the order of the table, so callers can check whether a kit kept its place or moved to
    // the end.
    std::vector<std::string> names(AAKitTableManager& m) {
        std::vector<std::string> out;
        for (const auto& [k, v] : m.table()) out.push_back(k.asStr());
        return out;
    }
    // A complete edit that passes on a device with four channels and one polarisation; each case
    // then spoils or changes single fields. `custom` and `devType` stay unset, which stores a
    // custom kit (TYPE 1) with the manager's own device type.
    KitEdit edit(const std::string& name, Value tx = ints({0, 0, 0, 0}),
                 Value rx = ints({0, 0, 0, 0})) {
        KitEdit e;
        e.kitName = Value(name);
        e.spacing = Value::list({5, 5});
        e.steeringH = Value::list({-60, 60});
        e.steeringV = Value::list({-60, 60});
        e.offsetTx = std::move(tx);
        e.offsetRx = std::move(rx);
        return e;
    }
    // Number of entries in the directory (temporary files included).
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }
};

// ---- File format ------------------------------------------------------------------------

TEST(KitFile, WritesTheExampleByteForByte) {
    EXPECT_EQ(writeKitText("ARRAY4_28", exampleRecord()), kExample);
}

TEST(KitFile, NumberTextAndQuoting) {
    Dict d = exampleRecord();
    // Numbers follow Python's repr: an exponent appears from 1e16 upwards and below 0.0001. So
    // 1e16 is written "1e+16" and 0.00001 as "1e-05", while -0.0001 stays in plain form.
    d.set(Value("SPACING"), Value::list({1e16, 1e-05}));
    d.set(Value("STEERING_H"), Value::list({2.5, -0.0001}));
    d.set(Value("OFFSET_TX"), ints({-180, 0, 359, -1}));
    // A name with a comma and a quote needs CSV quoting: the cell is wrapped in quotes and the
    // inner quote is doubled.
    std::string text = writeKitText("a,b\"c", d);
    EXPECT_EQ(text.substr(0, text.find("DEV_TYPE")), "AAKIT_NAME,\"a,b\"\"c\"\r\n");
    EXPECT_NE(text.find("\r\nSPACING,1e+16,1e-05\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nSTEERING_H,2.5,-0.0001\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nOFFSET_TX,-180,0,359,-1\r\n"), std::string::npos);
    // Reading the text back must give the same name and record, so neither the quoting nor the
    // number format loses anything.
    KitReadResult back = readKitText(text, "f", nullptr, 4);
    ASSERT_TRUE(back.accepted);
    EXPECT_EQ(back.name, "a,b\"c");
    EXPECT_TRUE(Value(back.record) == Value(d));
}

TEST(KitFile, MapOffsetIsOneQuotedCell) {
    Dict d = exampleRecord();
    Dict m;
    m.set(Value("HORIZON"), ints({180, 0, 0, 180}));
    m.set(Value("VERTICAL"), ints({0, 0, 180, 180}));
    // The commas inside the printed map would split it into several cells, so the writer has to
    // quote the whole map as one.
    d.set(Value("OFFSET_TX"), Value(m));
    EXPECT_NE(writeKitText("K", d).find("\r\nOFFSET_TX,\"{'HORIZON': [180, 0, 0, 180], "
                                        "'VERTICAL': [0, 0, 180, 180]}\"\r\n"),
              std::string::npos);
}

TEST(KitFile, MissingFieldIsRefusedBeforeWriting) {
    Dict d = exampleRecord();
    d.erase(Value("OFFSET_RX"));
    // A record that lacks a field throws instead of giving a shorter text that would look
    // complete.
    EXPECT_THROW(writeKitText("K", d), Error);
}

TEST(KitFile, AnyLineEnd) {
    for (std::string eol : {"\n", "\r", "\r\n"}) {
        // The last row has no line end at all and must still be read. Two channels are passed to
        // match the two offsets.
        std::string t = "AAKIT_NAME,K" + eol + "SPACING,1,2" + eol + "OFFSET_TX,1,2";
        KitReadResult r = readKitText(t, "f", nullptr, 2);
        ASSERT_TRUE(r.accepted) << py::repr(Value(eol));
        EXPECT_EQ(r.name, "K");
        EXPECT_TRUE(*r.record.find(Value("OFFSET_TX")) == ints({1, 2}));
    }
}

struct ReadCase {
    const char* what;
    std::string text;
    bool accepted;
    std::string message;  // the last log line ("" when none)
};

TEST(KitFile, ReaderVerdicts) {
    const std::vector<int64_t> devs{12};
    // The refusals fall into groups. A wrong device type or a missing or empty name ends in
    // "unknown file"; a wrong number of offsets names the row and both counts, as 3 against 4; a
    // cell that is absent or does not convert, such as "180.0" for an offset or a single SPACING
    // value, ends in "exception". TYPE 2 is refused by its own message, but -1 is accepted.
    std::vector<ReadCase> cases = {
        {"example", kExample, true, ""},
        {"only a name", kitText({"AAKIT_NAME,K"}), true, ""},
        {"unknown row and empty line", "COMMENT,x\r\n\r\nAAKIT_NAME,K\r\n", true, ""},
        {"dev type not supported", kitText({"DEV_TYPE,9", "AAKIT_NAME,K"}), false,
         "Skip f due to unknown file"},
        {"custom type 2", kitText({"AAKIT_NAME,K", "TYPE,2"}), false, "Unknown custom type: 2"},
        {"custom type -1", kitText({"AAKIT_NAME,K", "TYPE,-1"}), true, ""},
        {"one offset short", kitText({"AAKIT_NAME,K", "OFFSET_TX,1,2,3"}), false,
         "OFFSET_TX: number of channel:3 not equal to 4"},
        {"one offset more", kitText({"AAKIT_NAME,K", "OFFSET_RX,1,2,3,4,5"}), false,
         "OFFSET_RX: number of channel:5 not equal to 4"},
        {"real offset", kitText({"AAKIT_NAME,K", "OFFSET_TX,180.0,0,0,0"}), false, "exception"},
        {"real dev type", kitText({"AAKIT_NAME,K", "DEV_TYPE,9.0"}), false, "exception"},
        {"commas only", kitText({"AAKIT_NAME,K", ",,"}), false, "exception"},
        {"one spacing value", kitText({"AAKIT_NAME,K", "SPACING,5"}), false, "exception"},
        {"no name row", kitText({"DEV_TYPE,12"}), false, "Skip f due to unknown file"},
        {"empty name", kitText({"AAKIT_NAME,"}), false, "Skip f due to unknown file"},
        {"name row without cell", kitText({"AAKIT_NAME"}), false, "exception"},
        {"name with a separator", kitText({"AAKIT_NAME,../x"}), false,
         "Skip f due to invalid AAKit name '../x'"},
        {"name with a control character", kitText({"AAKIT_NAME,a\tb"}), false,
         "Skip f due to invalid AAKit name 'a\\tb'"},
    };
    for (const auto& c : cases) {
        KitReadResult r = readKitText(c.text, "f", &devs, 4);
        EXPECT_EQ(r.accepted, c.accepted) << c.what;
        // Only the last line is compared; an accepted file is expected to log nothing.
        EXPECT_EQ(r.log.empty() ? "" : r.log.back().message, c.message) << c.what;
        // A refused file must hand back an empty record, so that rows read before the refusal
        // cannot get into the table.
        if (!r.accepted) {
            EXPECT_TRUE(r.record.empty()) << c.what;
        }
    }
    // The dev-type refusal is a warning naming the file and the number, before the name.
    KitReadResult r = readKitText(kitText({"DEV_TYPE,9", "AAKIT_NAME,K"}), "f", &devs, 4);
    // The refusal logs twice: first the reason, then the general "unknown file" line that the loop
    // above sees as the last one.
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_EQ(r.log[0].level, LogLevel::Warning);
    EXPECT_EQ(r.log[0].message, "Skip f, due to dev type(9) not match");
}

TEST(KitFile, ReaderKeysAndValues) {
    // Blanks around a number are ignored and values after the second are dropped, so " 5 ,2.5e0,9"
    // gives [5.0, 2.5]. Rows named just STEERING and OFFSET are still converted, to reals and
    // integers.
    KitReadResult r =
        readKitText(kitText({"AAKIT_NAME,first", "SPACING, 5 ,2.5e0,9", "STEERING,1,2",
                             "OFFSET,1,2,3,4", "TYPE,-1", "AAKIT_NAME,second"}),
                    "f", nullptr, 4);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.name, "second");  // the later row wins
    EXPECT_EQ(py::repr(Value(r.record)),
              "{'SPACING': [5.0, 2.5], 'STEERING': [1.0, 2.0], 'OFFSET': [1, 2, 3, 4], "
              "'TYPE': -1}");
}

// ---- Loading ----------------------------------------------------------------------------

TEST_F(KitTest, LoadAndSaveRoundTripByteExact) {
    put(file("ARRAY4_28"), kExample);
    auto m = manager();
    ASSERT_TRUE(m.parse().isOk());
    EXPECT_TRUE(*m.table().find(Value("ARRAY4_28")) == Value(exampleRecord()));
    EXPECT_TRUE(
        logged("Parsing (ARRAY4_28)" + file("ARRAY4_28").string() + " done", LogLevel::Info));
    // With the original gone, the bytes compared below can only come from the record in the table.
    fs::remove(file("ARRAY4_28"));
    ASSERT_TRUE(m.saveAAKitFile(Value("ARRAY4_28")).ret.isOk());
    EXPECT_EQ(slurp(file("ARRAY4_28")), kExample);
    EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(KitTest, ParseResults) {
    auto m = manager();
    // An empty directory and a directory whose only file is refused give the same code; the
    // message alone tells them apart.
    RetType none = m.parse();
    EXPECT_EQ(none.code, RetCode::ERROR_BF_NO_AAKIT);
    EXPECT_EQ(none.msgText(), "'" + dir_.string() + "' does not exist any AAKit table");

    put(file("B"), kitText({"AAKIT_NAME,B", "TYPE,2"}));
    RetType refused = m.parse();
    EXPECT_EQ(refused.code, RetCode::ERROR_BF_NO_AAKIT);
    EXPECT_EQ(refused.msgText(), "No available AAKit table here");

    // Both files carry the name X. They are read in path order, so C comes after A and its spacing
    // of 2.0 wins. AAKIT.csv has no underscore after the prefix, so it is no candidate and Y does
    // not appear.
    put(file("A"), kitText({"AAKIT_NAME,X", "SPACING,1,1"}));
    put(file("C"), kitText({"AAKIT_NAME,X", "SPACING,2,2"}));
    put(dir_ / "AAKIT.csv", kitText({"AAKIT_NAME,Y"}));
    EXPECT_TRUE(m.parse().isOk());
    EXPECT_EQ(names(m), std::vector<std::string>{"X"});
    EXPECT_EQ(py::repr(*m.table().find(Value("X"))), "{'SPACING': [2.0, 2.0]}");

    // No candidate file left: the table keeps what it had.
    for (auto f : {"A", "B", "C"}) fs::remove(file(f));
    EXPECT_EQ(m.parse().code, RetCode::ERROR_BF_NO_AAKIT);
    EXPECT_EQ(names(m), std::vector<std::string>{"X"});
}

TEST_F(KitTest, PathListIsSortedAndFiltered) {
    for (auto n :
         {"AAKIT_a.csv", "AAKIT_Z.csv", "AAKIT_B.csv", "AAKIT.csv", "KIT_A.csv", "AAKIT_A.txt"})
        put(dir_ / n, "x");
    auto m = manager();
    // Sorting goes by character code, so capitals come before small letters: B, Z, a. The other
    // three names fail on the missing underscore, the prefix or the extension.
    std::vector<std::string> want{(dir_ / "AAKIT_B.csv").string(), (dir_ / "AAKIT_Z.csv").string(),
                                  (dir_ / "AAKIT_a.csv").string()};
    EXPECT_EQ(m.getAAKitTablePath(), want);
}

TEST_F(KitTest, WebModeParseTouchesNothing) {
    put(file("A"), kExample);
    // The last argument turns on web mode. parse() then reports success without reading the valid
    // file put there, since in this mode the kits come from the back end.
    AAKitTableManager m(12, 4, 1, {12}, true);
    EXPECT_TRUE(m.parse().isOk());
    EXPECT_TRUE(m.table().empty());
    EXPECT_TRUE(sink_->lines.empty());
}

TEST_F(KitTest, OldCustomNameIsRenamedFromTheFileItWasReadFrom) {
    Dict rec = exampleRecord(1);
    // The file is called foo but its kit is called bar. The rename must start from the path the
    // kit was read from, because no file AAKIT_bar.csv exists.
    put(file("foo"), writeKitText("bar", rec));
    put(file("Kit1_2024052114302567+0800"), writeKitText("Kit1_2024052114302567+0800", rec));
    auto m = manager();
    ASSERT_TRUE(m.parse().isOk());
    EXPECT_TRUE(logged("Valid custom AAKit name", LogLevel::Debug));
    EXPECT_TRUE(logged("Invalid custom AAKit name(old format): bar", LogLevel::Info));
    auto n = names(m);
    // The kit with a full name is left as it is. "bar" becomes "bar_" plus a time suffix, and
    // substr(4) below skips those four characters to check the suffix alone.
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0], "Kit1_2024052114302567+0800");
    ASSERT_EQ(n[1].rfind("bar_", 0), 0u);
    EXPECT_TRUE(AAKitTableManager::checkAAKitTimeFormat(n[1].substr(4)));
    EXPECT_FALSE(fs::exists(file("foo")));
    // The name inside the new file must match the new file name, or the next load would bring back
    // the old one.
    EXPECT_EQ(slurp(file(n[1])), writeKitText(n[1], rec));
    // Loading again finds only valid names.
    ASSERT_TRUE(m.parse().isOk());
    // A second load must not add another suffix to a name that already has one.
    EXPECT_EQ(names(m), n);
}

// ---- Listing, selection, information ----------------------------------------------------

TEST_F(KitTest, ListSelectInfo) {
    auto m = manager();
    EXPECT_TRUE(m.getAAKitList().ret.data == Value(List{}));
    // An empty name is accepted even with no kits loaded, but it selects nothing, so the
    // information call after it still asks for a selection.
    EXPECT_TRUE(m.selectAAKit(Value("")).isOk());
    RetType info = m.getAAKitInfo();
    EXPECT_EQ(info.code, RetCode::ERROR_BF_AAKIT);
    EXPECT_EQ(info.msgText(), "Fail to getAAKitInfo, please call selectAAKit() first");

    put(file("A"), kExample);
    RetType sel = m.selectAAKit(Value("ARRAY4_28"));
    EXPECT_EQ(sel.code, RetCode::ERROR_BF_NO_AAKIT);  // selection does not load
    EXPECT_EQ(sel.msgText(), "There is NOT matched AAKit name: ARRAY4_28");

    // Listing reads the files when the table is empty, which is why the same selection succeeds
    // right after it.
    EXPECT_EQ(py::repr(m.getAAKitList().ret.data), "['ARRAY4_28']");
    ASSERT_TRUE(m.selectAAKit(Value("ARRAY4_28")).isOk());
    // A failed selection keeps the earlier one, as the next line shows.
    EXPECT_FALSE(m.selectAAKit(Value("nope")).isOk());
    EXPECT_TRUE(m.selectedName() == Value("ARRAY4_28"));
    EXPECT_TRUE(m.getAAKitInfo().data == Value(exampleRecord()));
    // An empty name with the flag set returns the whole table keyed by kit name, here with one
    // entry. With a name, the flag makes no difference to the record returned.
    EXPECT_TRUE(m.getAAKitInfo(Value(""), true).data.isDict());
    EXPECT_EQ(m.getAAKitInfo(Value(""), true).data.asDict().size(), 1u);
    EXPECT_TRUE(m.getAAKitInfo(Value("ARRAY4_28"), true).data == Value(exampleRecord()));
    RetType missing = m.getAAKitInfo(Value("nope"));
    EXPECT_EQ(missing.code, RetCode::ERROR_BF_AAKIT);
    EXPECT_EQ(missing.msgText(), "getAAKitInfo exception");
    EXPECT_TRUE(missing.data.isNone());

    // A kit made in memory is dropped by a forced refresh.
    ASSERT_TRUE(m.setAAKitInfo(edit("Mem")).ret.isOk());
    EXPECT_EQ(py::repr(m.getAAKitList().ret.data), "['ARRAY4_28', 'Mem']");
    EXPECT_EQ(py::repr(m.getAAKitList(true).ret.data), "['ARRAY4_28']");
}

TEST_F(KitTest, ListCallback) {
    AAKitTableManager m(12, 4, 1, {12, 13}, true);
    auto cb = std::make_shared<Recorder>();
    Dict table;
    table.set(Value("K1"), Value(exampleRecord()));
    table.set(Value("K2"), Value(exampleRecord(1)));
    cb->listData = Value(table);
    // The dictionary that the back end returns becomes the table, and the caller gets only its
    // keys.
    EXPECT_EQ(py::repr(m.getAAKitList(false, cb).ret.data), "['K1', 'K2']");
    ASSERT_EQ(cb->posCalls.size(), 1u);
    // The positional arguments are the device type, the number of channels and the accepted device
    // types, in this order.
    EXPECT_EQ(py::repr(Value(cb->posCalls[0])), "[12, 4, [12, 13]]");
    cb->answer = RetType::fail(RetCode::ERROR_DB_SERVER, "down");
    Reply r = m.getAAKitList(false, cb);
    EXPECT_EQ(r.ret.code, RetCode::ERROR_DB_SERVER);
    // A failed list call passes on the back end's code and keeps the two kits from the call
    // before.
    EXPECT_EQ(m.table().size(), 2u);
}

// ---- Deletion ---------------------------------------------------------------------------

TEST_F(KitTest, DeletionRefusals) {
    put(file("Off"), writeKitText("Off", exampleRecord(0)));
    auto m = manager();
    Reply off = m.deleteAAKitInfo(Value("Off"));  // reads the files first
    EXPECT_EQ(off.ret.code, RetCode::ERROR_BF_AAKIT);
    EXPECT_EQ(off.ret.msgText(), "Off must be customized AAKit for deletion");
    Reply missing = m.deleteAAKitInfo(Value("Nope"));
    EXPECT_EQ(missing.ret.msgText(), "Nope not exist in list");
    EXPECT_TRUE(fs::exists(file("Off")));
    EXPECT_EQ(names(m), std::vector<std::string>{"Off"});
    // Without the check a name that leaves the directory is still refused.
    Reply bad = m.deleteAAKitInfo(Value("../Off"), nullptr, false);
    EXPECT_EQ(bad.ret.code, RetCode::ERROR_BF_AAKIT);
    EXPECT_EQ(bad.ret.msgText(), "Invalid AAKit name for a file: '../Off'");
}

TEST_F(KitTest, DeletionRemovesTheEntryOnlyAfterTheFile) {
    // The name already carries a valid time suffix, so parse() leaves both the kit and its oddly
    // named file alone.
    put(file("other"), writeKitText("Cust_2024052114302567+0800", exampleRecord(1)));
    auto m = manager();
    ASSERT_TRUE(m.parse().isOk());
    ASSERT_TRUE(m.setAAKitInfo(edit("Mem")).ret.isOk());
    // Mem has no file, so removing it fails and the entry has to stay. The entry may go only once
    // the file is gone.
    Reply never = m.deleteAAKitInfo(Value("Mem"));
    EXPECT_EQ(never.ret.msgText(), "exception");
    EXPECT_TRUE(m.table().contains(Value("Mem")));

    ASSERT_TRUE(m.selectAAKit(Value("Cust_2024052114302567+0800")).isOk());
    Reply ok = m.deleteAAKitInfo(Value("Cust_2024052114302567+0800"));
    ASSERT_TRUE(ok.ret.isOk());
    EXPECT_FALSE(fs::exists(file("other")));  // the file it was read from
    EXPECT_FALSE(m.table().contains(Value("Cust_2024052114302567+0800")));
    // The selection still holds the deleted name. The call therefore fails on looking the kit up,
    // not with the request to select one first.
    EXPECT_EQ(m.getAAKitInfo().msgText(), "getAAKitInfo exception");
}

TEST_F(KitTest, DeletionWithoutCheckKeepsTheEntry) {
    put(file("C"), writeKitText("C", exampleRecord(0)));
    auto m = manager();
    ASSERT_TRUE(m.parse().isOk());
    // With the check off even an official kit loses its file, and its entry stays in the table;
    // with the check on, the entry goes together with the file.
    ASSERT_TRUE(m.deleteAAKitInfo(Value("C"), nullptr, false).ret.isOk());
    EXPECT_FALSE(fs::exists(file("C")));
    EXPECT_TRUE(m.getAAKitInfo(Value("C")).isOk());
}

TEST_F(KitTest, DeletionThroughCallback) {
    AAKitTableManager m(12, 4, 1, {12}, true);
    // No callback is given here, so the kit exists only in this manager's table and keeps its
    // plain name.
    ASSERT_TRUE(m.setAAKitInfo(edit("Mem")).ret.isOk());
    auto cb = std::make_shared<Recorder>();
    cb->answer = RetType::fail(RetCode::ERROR_DB_FEEDBACK, "no");
    Reply failed = m.deleteAAKitInfo(Value("Mem"), cb);
    EXPECT_EQ(failed.ret.code, RetCode::ERROR_DB_FEEDBACK);
    // The back end refused, so the local entry stays and the same deletion can be tried again.
    EXPECT_TRUE(m.table().contains(Value("Mem")));
    cb->answer = RetType();
    ASSERT_TRUE(m.deleteAAKitInfo(Value("Mem"), cb).ret.isOk());
    EXPECT_FALSE(m.table().contains(Value("Mem")));
    ASSERT_EQ(cb->kwCalls.size(), 2u);
    // The back end is told not to check, although this call ran with the check on: the manager has
    // looked at its own table before forwarding.
    EXPECT_EQ(py::repr(Value(cb->kwCalls[1])),
              "{'func_name': 'deleteAAKitInfo', 'kitName': 'Mem', 'check': False}");
    EXPECT_TRUE(logged("Forward to deleting AAKit", LogLevel::Info));
}

// ---- Editing ----------------------------------------------------------------------------

TEST_F(KitTest, FieldValidation) {
    struct Case {
        const char* what;
        KitEdit e;
        std::string msg;
    };
    auto m = manager();
    // Spacing and steering are both wrong, but only SPACING is reported: a wrong spacing ends the
    // check.
    auto e1 = edit("K");
    e1.spacing = Value::list({1, 2, 3});
    e1.steeringH = Value::list({1});
    // Both steering fields are wrong, yet only STEERING_H is named, because the second is not
    // looked at after the first has failed. The offsets are checked on their own, so OFFSET_TX
    // with seven values appears as well.
    auto e2 = edit("K", ints({1, 2, 3, 4, 5, 6, 7}));
    e2.steeringH = Value::list({1});
    e2.steeringV = Value::list({1, 2, 3});
    auto e3 = edit("K", ints({1, 2, 3}), ints({1, 2, 3}));
    e3.devType = Value(12);  // offsets are checked all the same
    std::vector<Case> cases = {
        {"spacing first", e1, "AAKit field checking failed: ['SPACING']"},
        {"steering and offset", e2, "AAKit field checking failed: ['STEERING_H', 'OFFSET_TX']"},
        {"offsets with dev_type", e3, "AAKit field checking failed: ['OFFSET_TX', 'OFFSET_RX']"},
    };
    for (const auto& c : cases) {
        Reply r = m.setAAKitInfo(c.e);
        EXPECT_EQ(r.ret.code, RetCode::ERROR_BF_AAKIT) << c.what;
        EXPECT_EQ(r.ret.msgText(), c.msg) << c.what;
    }
    // No refused edit may leave an entry behind.
    EXPECT_TRUE(m.table().empty());
    EXPECT_TRUE(
        logged("setAAKitInfo: Wrong counts:3 of value for field: SPACING", LogLevel::Error));
    // With dev_type the other fields are not checked.
    auto e4 = edit("K");
    e4.spacing = Value::list({1, 2, 3});
    e4.devType = Value(99);
    ASSERT_TRUE(m.setAAKitInfo(e4).ret.isOk());
    EXPECT_TRUE(*m.table().find(Value("K"))->asDict().find(Value("DEV_TYPE")) == Value(99));
}

TEST_F(KitTest, DualPolarisationOffsetShapes) {
    // Four channels and two polarisations make eight values for each offset field, four under each
    // key.
    auto m = manager(4, 2);
    // A None argument leaves its key out, which builds the map with a missing polarisation.
    auto pol = [](Value h, Value v) {
        Dict d;
        if (!h.isNone()) d.set(Value("HORIZON"), h);
        if (!v.isNone()) d.set(Value("VERTICAL"), v);
        return Value(d);
    };
    Value good = pol(ints({180, 0, 0, 180}), ints({0, 0, 180, 180}));
    struct Case {
        const char* what;
        Value tx;
        std::string log;
    };
    // The checks run in order: the keys, then the total, then each half. Lists of 3 and 5 reach
    // the right total of 8 and fail on the 3, while 4 and 5 already fail on the total of 9. A flat
    // list of eight is refused because nothing says which values belong to which polarisation.
    std::vector<Case> bad = {
        {"all under one key", pol(ints({1, 2, 3, 4, 5, 6, 7, 8}), Value()),
         "setAAKitInfo: Wrong keys:['HORIZON'] for dict field: OFFSET_TX, expected "
         "['HORIZON', 'VERTICAL']"},
        {"uneven split", pol(ints({1, 2, 3}), ints({1, 2, 3, 4, 5})),
         "setAAKitInfo: Wrong counts:3 of value for dict field: OFFSET_TX['HORIZON']"},
        {"sum off", pol(ints({1, 2, 3, 4}), ints({1, 2, 3, 4, 5})),
         "setAAKitInfo: Wrong counts:9 of value for dict field: OFFSET_TX"},
        {"flat list", ints({1, 2, 3, 4, 5, 6, 7, 8}),
         "setAAKitInfo: list field: OFFSET_TX needs one list per polarisation "
         "['HORIZON', 'VERTICAL']"},
    };
    for (const auto& c : bad) {
        // Old lines are removed so that the message found below must come from this case.
        sink_->lines.clear();
        Reply r = m.setAAKitInfo(edit("K", c.tx, good));
        EXPECT_EQ(r.ret.msgText(), "AAKit field checking failed: ['OFFSET_TX']") << c.what;
        EXPECT_TRUE(logged(c.log, LogLevel::Error)) << c.what;
    }
    auto e = edit("Orbweave2x2", good, good);
    e.custom = Value(0);
    Reply r = m.setAAKitInfo(e);
    ASSERT_TRUE(r.ret.isOk());
    EXPECT_TRUE(r.ret.data == Value("Orbweave2x2"));
    EXPECT_EQ(py::repr(*m.table().find(Value("Orbweave2x2"))),
              "{'DEV_TYPE': 12, 'TYPE': 0, 'SPACING': [5.0, 5.0], 'STEERING_H': [-60.0, 60.0], "
              "'STEERING_V': [-60.0, 60.0], 'OFFSET_TX': {'HORIZON': [180, 0, 0, 180], "
              "'VERTICAL': [0, 0, 180, 180]}, 'OFFSET_RX': {'HORIZON': [180, 0, 0, 180], "
              "'VERTICAL': [0, 0, 180, 180]}}");
    // The same official kit a second time is no error: the call succeeds and only a warning tells
    // that nothing was done.
    ASSERT_TRUE(m.setAAKitInfo(e).ret.isOk());
    EXPECT_TRUE(logged("Duplicated official AAKit case -> skip it", LogLevel::Warning));
    // A map for a one-polarisation device is refused.
    auto single = manager();
    EXPECT_FALSE(single.setAAKitInfo(edit("K", pol(ints({1, 2, 3, 4}), Value()))).ret.isOk());
}

TEST_F(KitTest, CustomTypeAndOfficialKits) {
    auto m = manager();
    // Only the integers 0 and 1 are accepted; 1.0 and "1" fail on their kind although they look
    // equal. -1 is refused here even though the file reader takes it.
    for (Value bad : {Value(2), Value(-1), Value(1.0), Value("1")}) {
        auto e = edit("K");
        e.custom = bad;
        Reply r = m.setAAKitInfo(e);
        EXPECT_EQ(r.ret.code, RetCode::ERROR_BF_AAKIT) << py::repr(bad);
        EXPECT_EQ(r.ret.msgText(), "Invalid custom type: " + py::repr(bad) + ", 0 or 1 expected");
    }
    EXPECT_TRUE(m.table().empty());
    auto off = edit("Off");
    off.custom = Value(0);
    ASSERT_TRUE(m.setAAKitInfo(off).ret.isOk());
    // edit() leaves `custom` unset, which means a custom kit, so this would turn the official kit
    // into a custom one. A new name does not get round the refusal either.
    auto turn = edit("Off", ints({9, 9, 9, 9}));
    Reply r = m.setAAKitInfo(turn);
    EXPECT_EQ(r.ret.msgText(), "Off is an official AAKit and cannot become a custom one");
    turn.newKitName = Value("New");
    EXPECT_EQ(m.setAAKitInfo(turn).ret.msgText(),
              "Off is an official AAKit and cannot become a custom one");
    EXPECT_EQ(names(m), std::vector<std::string>{"Off"});
    // The stored offsets are still zeros, so the check comes before any value is replaced.
    EXPECT_EQ(py::repr(*m.table().find(Value("Off"))->asDict().find(Value("OFFSET_TX"))),
              "[0, 0, 0, 0]");
}

TEST_F(KitTest, ConversionsAndFailures) {
    auto m = manager();
    // Values are converted as by Python's int(): 1.9 and -1.9 are cut towards zero to 1 and -1,
    // the text "7" becomes 7 and true becomes 1.
    ASSERT_TRUE(m.setAAKitInfo(edit("K", Value::list({1.9, -1.9, Value("7"), true}))).ret.isOk());
    EXPECT_EQ(py::repr(*m.table().find(Value("K"))->asDict().find(Value("OFFSET_TX"))),
              "[1, -1, 7, 1]");
    // The list has the right length, so it passes the count check and fails only in conversion.
    // The kit must not be half stored after that.
    Reply text = m.setAAKitInfo(edit("T", Value::list({Value("abc"), 1, 2, 3})));
    EXPECT_EQ(text.ret.msgText(), "exception");
    Reply tuple = m.setAAKitInfo(edit("T", Value::tuple({1, 2, 3, 4})));
    EXPECT_EQ(tuple.ret.msgText(), "exception");
    EXPECT_FALSE(m.table().contains(Value("T")));
    KitEdit wrong = edit("K");
    wrong.spacing = Value::tuple({5, 5});
    // A tuple as spacing throws to the caller, while a tuple as offset above comes back as a
    // failed reply. Callers have to expect both.
    EXPECT_THROW(m.setAAKitInfo(wrong), Error);
}

TEST_F(KitTest, UpdateAndRename) {
    // File A holds a kit with a longer name, so the rename below has to remove A by the path it
    // was read from.
    put(file("A"), writeKitText("A_2024052114302567+0800", exampleRecord(1)));
    auto m = manager();
    ASSERT_TRUE(m.parse().isOk());
    ASSERT_TRUE(m.setAAKitInfo(edit("Z")).ret.isOk());
    const std::string a = "A_2024052114302567+0800";
    ASSERT_TRUE(m.selectAAKit(Value(a)).isOk());
    // Update in place.
    ASSERT_TRUE(m.setAAKitInfo(edit(a, ints({1, 2, 3, 4}))).ret.isOk());
    // Updating under the same name keeps the kit in its place ahead of Z.
    EXPECT_EQ(names(m), (std::vector<std::string>{a, "Z"}));
    // Rename: the new file is written, then the file it was read from goes.
    auto e = edit(a, ints({4, 3, 2, 1}));
    e.newKitName = Value("B");
    Reply r = m.setAAKitInfo(e);
    ASSERT_TRUE(r.ret.isOk()) << r.ret.msgText();
    std::string b = r.ret.data.asStr();
    EXPECT_EQ(b.rfind("B_", 0), 0u);
    // A rename adds the new kit and then removes the old one, so it ends up behind Z.
    EXPECT_EQ(names(m), (std::vector<std::string>{"Z", b}));
    EXPECT_FALSE(fs::exists(file("A")));
    EXPECT_NE(slurp(file(b)).find("OFFSET_TX,4,3,2,1\r\n"), std::string::npos);
    // The selection is not moved along: it still names the old kit, which is no longer in the
    // table.
    EXPECT_TRUE(m.selectedName() == Value(a));
}

TEST_F(KitTest, FailedRenameKeepsTheOldKit) {
    const std::string a = "A_2024052114302567+0800";
    put(file(a), writeKitText(a, exampleRecord(1)));
    auto m = manager();
    ASSERT_TRUE(m.parse().isOk());
    // One spacing value cannot be read back, so the new file is not written.
    auto e = edit(a);
    e.spacing = Value::list({5});
    // The device type is set to get round the count check; otherwise the single spacing value
    // would be refused before any save was tried.
    e.devType = Value(12);
    e.newKitName = Value("B");
    Reply r = m.setAAKitInfo(e);
    EXPECT_EQ(r.ret.code, RetCode::ERROR_BF_AAKIT);
    EXPECT_NE(r.ret.msgText().find("cannot be saved in a loadable form"), std::string::npos);
    EXPECT_TRUE(logged("Rename file failed", LogLevel::Error));
    EXPECT_EQ(slurp(file(a)), writeKitText(a, exampleRecord(1)));
    EXPECT_TRUE(m.table().contains(Value(a)));
    // One entry means that neither the new file nor a temporary one was left behind.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(KitTest, RenameThroughCallbackSavesBeforeDeleting) {
    AAKitTableManager m(12, 4, 1, {12}, true);
    auto cb = std::make_shared<Recorder>();
    // Without a callback the name stays exactly "Old", so the lookups below can use it.
    ASSERT_TRUE(m.setAAKitInfo(edit("Old")).ret.isOk());
    cb->answer = RetType::fail(RetCode::ERROR_DB_FEEDBACK, "full");
    auto e = edit("Old");
    e.newKitName = Value("New");
    e.callback = cb;
    Reply r = m.setAAKitInfo(e);
    EXPECT_EQ(r.ret.code, RetCode::ERROR_DB_FEEDBACK);
    ASSERT_EQ(cb->kwCalls.size(), 1u);  // the save only: the old kit was not deleted
    EXPECT_TRUE(*cb->kwCalls[0].find(Value("func_name")) == Value("saveAAKitFile"));
    EXPECT_TRUE(m.table().contains(Value("Old")));
    cb->answer = RetType();
    r = m.setAAKitInfo(e);
    ASSERT_TRUE(r.ret.isOk());
    // The count goes over both attempts: the failed save, then the second save and the deletion
    // after it. The old kit leaves the table only once that deletion has succeeded.
    ASSERT_EQ(cb->kwCalls.size(), 3u);
    EXPECT_TRUE(*cb->kwCalls[2].find(Value("func_name")) == Value("deleteAAKitInfo"));
    EXPECT_FALSE(m.table().contains(Value("Old")));
}

// ---- A web back end's callback that gives up ---------------------------------------------

// Answers OK (with `listData` to a list call), or gives up as scripted, call by call.
class GivingUp : public HostCallable {
  public:
    // Steps are used from the front, one for each call of either kind. Once it is empty, each call
    // succeeds.
    std::deque<testing::Raise> script;
    Value listData;
    Reply callKw(const Dict&) override { return answer(Value()); }
    Reply callPos(const List&) override { return answer(listData); }

  private:
    Reply answer(const Value& data) {
        if (!script.empty()) {
            const testing::Raise r = script.front();
            // The step is removed before it is raised, so the same callback works again on the
            // next call. A step of Nothing raises nothing and falls through to the OK reply.
            script.pop_front();
            testing::raiseAs(r);
        }
        return Reply{RetType::ok(data), Value()};
    }
};

struct KitStopCase {
    const char* name;
    std::vector<testing::Raise> before;  // the callback's calls before the one that gives up
    bool failureRaises;                  // the failure goes on to the caller, as no result
    bool keepsKits;                      // nothing was changed before the callback gave up
    std::function<Reply(AAKitTableManager&, const HostCallablePtr&)> op;
};

// GoogleTest finds this function by its name and prints the case name with a failure instead of
// the raw bytes of the struct.
void PrintTo(const KitStopCase& c, std::ostream* os) {
    *os << c.name;
}

class KitStops : public KitTest, public ::testing::WithParamInterface<KitStopCase> {
  protected:
    // The kits (a renamed kit's time suffix left out) and the selection.
    static std::string kitState(const AAKitTableManager& m) {
        std::string out;
        for (const auto& [k, v] : m.table()) {
            const std::string name = k.asStr();
            // The time suffix depends on the moment of the rename, so two runs would never compare
            // equal. "New_" with any suffix becomes "New_*", and the record after it is still
            // compared in full.
            out += (name.starts_with("New_") ? "New_*" : name) + "=" + py::repr(v) + " ";
        }
        return out + "selected " + py::repr(m.selectedName());
    }
};

// A stop reaches the caller as itself and leaves the kits, the selection and the files as
// the callback's failure leaves them; the next call with a working callback goes through.
TEST_P(KitStops, StopLeavesWhatAFailureLeaves) {
    const KitStopCase& c = GetParam();
    // Indexed by `stop`: slot 0 holds the state after a failure and slot 1 the state after a stop.
    std::string kept[2];
    for (testing::Raise how : {testing::Raise::Failure, testing::Raise::Stop}) {
        SCOPED_TRACE(testing::raiseName(how));
        const bool stop = how == testing::Raise::Stop;
        // Each round starts from a new manager with one selected kit, so the second round sees
        // nothing of the first.
        AAKitTableManager m(12, 4, 1, {12}, true);
        ASSERT_TRUE(m.setAAKitInfo(edit("Mem")).ret.isOk());
        ASSERT_TRUE(m.selectAAKit(Value("Mem")).isOk());
        auto cb = std::make_shared<GivingUp>();
        Dict listed;
        listed.set(Value("K1"), Value(exampleRecord()));
        cb->listData = Value(listed);
        // The steps before the chosen one run first, so a case can give up at a later call;
        // RenameDeletion has one good call and then the failing one.
        cb->script.assign(c.before.begin(), c.before.end());
        cb->script.push_back(how);
        const std::string before = kitState(m);
        sink_->lines.clear();
        if (stop) {
            // A stop must come out as its own type. If the manager turned it into a failed reply
            // or logged it as "exception", the host could no longer end the operation.
            EXPECT_THROW(c.op(m, cb), testing::HostStop);
            EXPECT_FALSE(sink_->contains("exception"));
        } else if (c.failureRaises) {
            EXPECT_THROW(c.op(m, cb), std::runtime_error);
        } else {
            EXPECT_EQ(c.op(m, cb).ret.code, RetCode::ERROR_BF_AAKIT);
        }
        // An empty script shows that the operation reached the call that gives up and did not end
        // earlier for another reason.
        EXPECT_TRUE(cb->script.empty());
        kept[stop] = kitState(m);
        if (c.keepsKits) {
            EXPECT_EQ(kept[stop], before);
        }
        EXPECT_EQ(entries(), 0u);
        // The script is used up, so the callback answers OK now, and the same operation must
        // succeed on what the aborted one left.
        EXPECT_TRUE(c.op(m, cb).ret.isOk());
    }
    EXPECT_EQ(kept[1], kept[0]);
}

const std::vector<KitStopCase> kKitStops = {
    {"Save",
     {},
     false,
     true,
     [](AAKitTableManager& m, const HostCallablePtr& cb) {
         return m.saveAAKitFile(Value("Mem"), cb);
     }},
    {"Delete",
     {},
     false,
     true,
     [](AAKitTableManager& m, const HostCallablePtr& cb) {
         return m.deleteAAKitInfo(Value("Mem"), cb);
     }},
    // The list call gives up before the back end's table replaces ours.
    {"List",
     {},
     true,
     true,
     [](AAKitTableManager& m, const HostCallablePtr& cb) { return m.getAAKitList(false, cb); }},
    // A rename through the back end: saved under the new name, then the old one's deletion
    // gives up.
    {"RenameDeletion",
     {testing::Raise::Nothing},
     false,
     false,
     [](AAKitTableManager& m, const HostCallablePtr& cb) {
         // The edit is filled in by hand because the fixture's edit() is a protected member, out
         // of reach for a lambda outside the class.
         KitEdit e;
         e.kitName = Value("Mem");
         e.spacing = Value::list({5, 5});
         e.steeringH = Value::list({-60, 60});
         e.steeringV = Value::list({-60, 60});
         e.offsetTx = ints({0, 0, 0, 0});
         e.offsetRx = ints({0, 0, 0, 0});
         e.newKitName = Value("New");
         e.callback = cb;
         return m.setAAKitInfo(e);
     }},
};

INSTANTIATE_TEST_SUITE_P(WebCallbacks, KitStops, ::testing::ValuesIn(kKitStops),
                         [](const ::testing::TestParamInfo<KitStopCase>& info) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters, digits and underscores, and each case needs its own.
                             return std::string(info.param.name);
                         });

TEST_F(KitTest, NewCustomKitNames) {
    AAKitTableManager m(12, 4, 1, {12}, true);
    // Without a callback a new web-mode kit keeps its name as given. With one, as for Kit2 below,
    // the manager adds the time suffix and stores the kit under the full name.
    EXPECT_TRUE(m.setAAKitInfo(edit("Kit1")).ret.data == Value("Kit1"));
    auto e = edit("Kit2");
    e.callback = std::make_shared<Recorder>();
    std::string full = m.setAAKitInfo(e).ret.data.asStr();
    ASSERT_EQ(full.rfind("Kit2_", 0), 0u);
    // substr(5) skips "Kit2_" and leaves the suffix alone.
    EXPECT_TRUE(AAKitTableManager::checkAAKitTimeFormat(full.substr(5)));
    EXPECT_TRUE(m.table().contains(Value(full)));
    // A new name counts only for a kit that is already there.
    auto fresh = edit("Kit3");
    fresh.newKitName = Value("Other");
    EXPECT_TRUE(m.setAAKitInfo(fresh).ret.data == Value("Kit3"));
    // An update replaces every value and keeps the kit's place.
    auto upd = edit("Kit1", ints({1, 2, 3, 4}), ints({5, 6, 7, 8}));
    upd.spacing = Value::list({1.5, 2});
    upd.steeringH = Value::list({-10, 10});
    upd.steeringV = Value::list({-5, 5});
    upd.devType = Value(13);
    ASSERT_TRUE(m.setAAKitInfo(upd).ret.isOk());
    EXPECT_EQ(py::repr(*m.table().find(Value("Kit1"))),
              "{'DEV_TYPE': 13, 'TYPE': 1, 'SPACING': [1.5, 2.0], 'STEERING_H': [-10.0, 10.0], "
              "'STEERING_V': [-5.0, 5.0], 'OFFSET_TX': [1, 2, 3, 4], 'OFFSET_RX': [5, 6, 7, 8]}");
    // Kit1 stays first after its update, and the other two follow in the order in which they were
    // added.
    EXPECT_EQ(names(m), (std::vector<std::string>{"Kit1", full, "Kit3"}));
}

// ---- Saving -----------------------------------------------------------------------------

TEST_F(KitTest, SaveRefusals) {
    auto m = manager();
    Reply none = m.saveAAKitFile();
    EXPECT_EQ(none.ret.msgText(),
              "Fail to save, please call selectAAKit() first or assign aakit name");
    Reply unlisted = m.saveAAKitFile(Value("X"));
    EXPECT_EQ(unlisted.ret.msgText(), "X not exist in list");
    // With the check off the manager does not look for the name first, so the missing record shows
    // up only later, as "exception".
    Reply missing = m.saveAAKitFile(Value("X"), nullptr, false);
    EXPECT_EQ(missing.ret.msgText(), "exception");
    ASSERT_TRUE(m.setAAKitInfo(edit("../x")).ret.isOk());  // names in memory are free
    Reply bad = m.saveAAKitFile(Value("../x"));
    EXPECT_EQ(bad.ret.msgText(), "Invalid AAKit name for a file: '../x'");
    EXPECT_EQ(entries(), 0u);
}

TEST_F(KitTest, SaveFromSelectionContextAndCallback) {
    auto m = manager();
    ASSERT_TRUE(m.setAAKitInfo(edit("Sel")).ret.isOk());
    ASSERT_TRUE(m.selectAAKit(Value("Sel")).isOk());
    // With no name given, the selected kit is the one saved.
    ASSERT_TRUE(m.saveAAKitFile().ret.isOk());
    EXPECT_TRUE(fs::exists(file("Sel")));
    // Ctx is not in the table. With the check off, the record passed as context is what gets
    // written.
    ASSERT_TRUE(m.saveAAKitFile(Value("Ctx"), nullptr, false, Value(exampleRecord())).ret.isOk());
    EXPECT_EQ(slurp(file("Ctx")), writeKitText("Ctx", exampleRecord()));

    auto cb = std::make_shared<Recorder>();
    // For a kit that is in the table, the passed context loses: exampleRecord() has TYPE 0, but
    // the back end receives TYPE 1 from the stored kit.
    ASSERT_TRUE(m.saveAAKitFile(Value("Sel"), cb, true, Value(exampleRecord())).ret.isOk());
    ASSERT_EQ(cb->kwCalls.size(), 1u);
    const Dict& kw = cb->kwCalls[0];
    EXPECT_EQ(py::repr(Value(kw)).rfind("{'func_name': 'saveAAKitFile', 'kitName': 'Sel', "
                                        "'check': False, 'context': {'DEV_TYPE': 12, 'TYPE': 1",
                                        0),
              0u);
    EXPECT_TRUE(*kw.find(Value("context")) == *m.table().find(Value("Sel")));
}

TEST_F(KitTest, SaveRefusesWhatCannotBeLoadedAndKeepsTheOldFile) {
    auto m = manager(4, 2);
    Dict pol;
    pol.set(Value("HORIZON"), ints({0, 0, 0, 0}));
    pol.set(Value("VERTICAL"), ints({0, 0, 0, 0}));
    ASSERT_TRUE(m.setAAKitInfo(edit("Dual", Value(pol), Value(pol))).ret.isOk());
    // Known content under the target name shows whether a refused save touched the file.
    put(file("Dual"), "previous");
    // The map is valid in memory but would be written as one quoted cell, which does not load as a
    // row of integers. The save refuses it before the old file is replaced.
    Reply r = m.saveAAKitFile(Value("Dual"));
    EXPECT_EQ(r.ret.code, RetCode::ERROR_BF_AAKIT);
    EXPECT_EQ(r.ret.msgText().rfind("Dual cannot be saved in a loadable form: ", 0), 0u);
    EXPECT_EQ(slurp(file("Dual")), "previous");
}

TEST_F(KitTest, AtomicWriteLeavesNoHalfFile) {
    // A directory that is not empty cannot be replaced by a file, so the write fails at its last
    // step. The count of one shows that the temporary file has been removed again.
    fs::create_directory(file("Busy"));
    put(file("Busy") / "inside", "x");
    EXPECT_THROW(writeFileAtomic(file("Busy"), "data"), Error);
    EXPECT_EQ(entries(), 1u);
    writeFileAtomic(file("New"), "one");
    writeFileAtomic(file("New"), "two");
    EXPECT_EQ(slurp(file("New")), "two");
    // A missing parent directory is an error; the writer does not create it.
    EXPECT_THROW(writeFileAtomic(dir_ / "missing" / "f", "x"), Error);
}

// ---- Custom names -----------------------------------------------------------------------

TEST(KitNames, TimeSuffixTest) {
    // The suffix has 21 characters: date and time to the second (14 digits), hundredths (2), then
    // a sign and a four-digit zone. 29 February passes for 2024, a leap year, and fails for 2023
    // below.
    for (const char* ok : {"2024052114302567+0800", "2024052114302567-0500",
                           "2024052114302599+0800", "2024022914302500+0000"})
        EXPECT_TRUE(AAKitTableManager::checkAAKitTimeFormat(ok)) << ok;
    // Among the refused are a missing zone, a month 13, a zone of two digits and a time without
    // the hundredths.
    for (const char* bad :
         {"2024052114302567", "2024133114302567+0800", "", "2023022914302500+0000",
          "2024052114302567+08", "20240521143025+0800", "abcd052114302567+0800"})
        EXPECT_FALSE(AAKitTableManager::checkAAKitTimeFormat(bad)) << bad;
}

TEST(KitNames, FullNameInEachZone) {
    const char* old = std::getenv("TZ");
    // The value is copied at once, because setenv may invalidate the pointer from getenv. The
    // pointer itself is used later only to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    // 2024-05-21 06:30:25.678 UTC
    const std::time_t t = 1716273025;
    struct Case {
        const char* tz;
        const char* name;
    } cases[] = {{"UTC0", "Kit1_2024052106302567+0000"},
                 {"CST-8", "Kit1_2024052114302567+0800"},
                 {"EST5", "Kit1_2024052101302567-0500"}};
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        // The last argument is in microseconds and is cut, not rounded: 678901 gives the
        // hundredths 67.
        std::string n = AAKitTableManager::fullNameAt("Kit1", t, 678901);
        EXPECT_EQ(n, c.name);
        EXPECT_TRUE(AAKitTableManager::checkAAKitTimeFormat(n.substr(5)));
    }
    // The zone holds for the whole process, so it is put back, or removed if it was not set
    // before, and read again for later tests.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// ---- Simulator kit files ----------------------------------------------------------------

TEST_F(KitTest, GeneratedKitsLoad) {
    // For device type 12 with four channels the generator writes a single file. It must equal
    // kExample byte for byte and also load through the manager like any other kit file.
    auto paths = sim::generateKitFiles(dir_, 12, 4);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(slurp(paths[0]), kExample);
    auto m = manager();
    ASSERT_TRUE(m.parse().isOk());
    EXPECT_EQ(names(m), std::vector<std::string>{"ARRAY4_28"});
}

}  // namespace
}  // namespace qrn::tables
