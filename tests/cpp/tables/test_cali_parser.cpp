// The calibration file: rows, header check, file search, JSON export and import.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "fixtures/files.h"
#include "sim/data/cali_gen.h"
#include "tables/calibration_manager.h"
#include "tables/calibration_parser.h"

namespace fs = std::filesystem;
using namespace qrn;
using qrn::tables::CalibrationTableManager;
using Defect = qrn::sim::CaliGenOptions::Defect;

namespace {

// These tests pin how a calibration CSV becomes a nested table and how failures are reported. Most
// write a file into the test directory, named from the serial number and a frequency, then build a
// manager, which lists the matching names at once, and let parse find, read and check the file.
// Results are compared as the table's printed text, as result codes and messages, and as captured
// log lines. Later tests cover the name search, the state kept after a failure, JSON export and
// import, and the offset cache. A few call the line splitter, version compare, JSON reader and
// threaded parser directly.
const char* kSn = "D2230E013-28";

class CaliFiles : public qrn::testing::FilesDirTest {
  protected:
    // The callback supplies the shape {boards, 1, 4}, and smallFile fits it with four offsets per
    // board row. It captures boards by value, so it stays valid after this helper returns.
    std::unique_ptr<CalibrationTableManager> manager(int boards = 1, double freq = 28,
                                                     const std::string& sn = kSn) {
        return std::make_unique<CalibrationTableManager>(sn, Value(freq), [boards] {
            return Value::list({boards, 1, 4});
        });
    }
    // Loops call this again with the same name and rely on the new text replacing the old file.
    fs::path write(const std::string& name, const std::string& text) {
        put(dir_ / name, text);
        return dir_ / name;
    }
    // The board count here has to agree with the one given to manager(): the two-board tests pass
    // 2 to both.
    fs::path generate(Defect d = Defect::None, int boards = 1, const std::string& freq = "28") {
        sim::CaliGenOptions o;
        o.sn = kSn;
        o.freq = freq;
        o.boards = boards;
        o.size = sim::CaliGenOptions::Size::Compact;
        o.defect = d;
        return sim::writeCaliFile(dir_, o);
    }
};

// A small file of the exact row formats, built by hand.
std::string smallFile(const std::string& ver = "3.0.0", const std::string& sn = kSn,
                      const std::string& fc = "28") {
    // One board, one chip, four channels. Other tests cut or replace rows by searching for their
    // exact text. If a row changes here and the search finds nothing, std::string::erase or
    // replace throws std::out_of_range, so change those tests together with the row.
    return "VER," + ver + "\nREALVER,3.0.0.7\nSN," + sn + "\nFCENTER," + fc +
           "\n"
           "DR,-12,-6,-10,-5\n"
           "OFFSET_TX,0,10,-5,3\n"
           "OFFSET_RX,1,2,3,4\n"
           "COMDR,TX,BRD,1,DR,-10,-2\n"
           "ELEDR,TX,BRD,1,DR,7\n"
           "COMDR,RX,BRD,1,DR,-8,0\n"
           "ELEDR,RX,BRD,1,DR,6.5\n"
           "TEMPADC,BRD,1,ADC,37\n"
           "TC,BRD,1,TC,8,6,2,11\n"
           "COMSTEPDR,TX,BRD,1,COM,STEP,1,MAX,5,MIN,-3\n"
           "COMSTEPDR,TX,BRD,1,COM,STEP,2,MAX,2,MIN,-8\n"
           "DATA,TX,BRD,1,CHIP,1,CH,2,GAIN,dB,-2.5,PHASE,90,COM,1,STEP,3,16,DIFF,0.1,1.5\n"
           "END\n";
}

}  // namespace

TEST_F(CaliFiles, SmallFileGivesTheDocumentedLayout) {
    write(std::string(kSn) + "_28GHz.csv", smallFile());
    auto m = manager();
    RetType r = m->parse(Value(28));
    ASSERT_TRUE(r.isOk()) << r.str();
    Value t = tables::toValue(*m->table());
    // The DR row holds the RX pair first, then the TX pair. TC is split the same way for the two
    // modes but TX first: 8,6 go to TX and 2,11 to RX. The single TEMPADC value is stored under
    // both modes. Offsets become integers and ranges floats, while TEMPADC, TC and COMSTEPDR stay
    // strings. The DATA row for channel 2, gain -2.5, phase 90 gets the key 2_-25_90.
    EXPECT_EQ(py::repr(t),
              "{'VER': '3.0.0', 'REALVER': '3.0.0.7', 'SN': 'D2230E013-28', 'FCENTER': '28', "
              "'DR': {'RX': [-12.0, -6.0], 'TX': [-10.0, -5.0]}, "
              "'BOARD_1': {'TX': {'OFFSET_CHIP_1': {'CHANNEL_1': 0, 'CHANNEL_2': 10, "
              "'CHANNEL_3': -5, 'CHANNEL_4': 3}, 'COMDR': [-10.0, -2.0], 'ELEDR': [7.0], "
              "'TEMPADC': '37', 'TC': ['8', '6'], 'COMSTEPDR': {'COM_1': ['5', '-3'], "
              "'COM_2': ['2', '-8']}, 'DATA_CHIP_1': {'COM_1': {'2_-25_90': [3, 16, 0.1, 1.5]}}}, "
              "'RX': {'OFFSET_CHIP_1': {'CHANNEL_1': 1, 'CHANNEL_2': 2, 'CHANNEL_3': 3, "
              "'CHANNEL_4': 4}, 'COMDR': [-8.0, 0.0], 'ELEDR': [6.5], 'TEMPADC': '37', "
              "'TC': ['2', '11']}}}");
    EXPECT_TRUE(logged(20, m->pathCali().value() + " parsing done"));
    EXPECT_EQ(*m->pathCali(), (dir_ / (std::string(kSn) + "_28GHz.csv")).string());
}

// Each row of the table is one file; the outcome is the result code and message.
TEST_F(CaliFiles, BrokenFilesGiveTheirResults) {
    struct Case {
        std::string name;
        std::string text;
        RetCode code;
        std::string msg;
    };
    const std::string good = smallFile();
    // Works on a copy, so good stays whole for the other cases. Only the first match is removed.
    auto without = [&](const std::string& row) {
        std::string t = good;
        t.erase(t.find(row), row.size());
        return t;
    };
    // Several cases append a row after END and still expect a parse exception, so END does not
    // stop the reading. The two wrong serial numbers differ only in where END stands: a check that
    // fails before END was seen is reported as a broken file, and one that fails after END keeps
    // its own message.
    std::vector<Case> cases = {
        {"no END", without("END\n"), RetCode::ERROR_BF_CALI_PARSE, "cali file is broken"},
        {"short offset row",
         [&] {
             std::string t = good;
             // The searched text is 19 characters long, so exactly the row without its line end is
             // swapped, leaving three offsets for four channels.
             t.replace(t.find("OFFSET_TX,0,10,-5,3"), 19, "OFFSET_TX,0,10,-5");
             return t;
         }(),
         RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
        {"second DR row", good + "DR,-1,1,-1,1\n", RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
        {"TC for an unknown board", good + "TC,BRD,2,TC,1,2,3,4\n", RetCode::ERROR_BF_CALI_PARSE,
         "parse exception"},
        {"DATA gain not a number",
         good + "DATA,TX,BRD,1,CHIP,1,CH,1,GAIN,dB,x,PHASE,0,COM,1,STEP,0,0,DIFF,0,0\n",
         RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
        {"header after COMDR", "COMDR,TX,BRD,1,DR,-10,-2\n" + good, RetCode::ERROR_BF_CALI_PARSE,
         "parse exception"},
        {"not UTF-8", good + "X,\xff\xfe\n", RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
        {"wrong SN", smallFile("3.0.0", "OTHER"), RetCode::ERROR_BF_CALI_PARSE,
         "cali file is broken"},
        {"END before the checked row", "END\n" + smallFile("3.0.0", "OTHER"),
         RetCode::ERROR_BF_CALI_INCOMPLTE, "Wrong SN!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(std::string(kSn) + "_28GHz.csv", c.text);
        // Each case needs a fresh manager: a failed parse keeps the table of an earlier good one,
        // so a reused manager could not show an empty table.
        auto m = manager();
        RetType r = m->parse(Value(28));
        EXPECT_EQ(r.code, c.code) << r.str();
        EXPECT_EQ(r.msgText(), c.msg);
        // A failed parse leaves the table as it was: empty.
        EXPECT_TRUE(m->table()->empty());
    }
}

TEST_F(CaliFiles, VersionsCompareAsVersions) {
    struct Case {
        std::string ver;
        bool ok;
    };
    // Parts are compared as numbers, so 10.0.0 passes although it sorts before 2.0.0 as text. The
    // limit itself, 2.0.0, passes, the shorter 2.0 counts as lower, and 2.x is refused.
    for (const auto& c : std::vector<Case>{{"1.9.9", false},
                                           {"2.0.0", true},
                                           {"2.0", false},
                                           {"3.0.0", true},
                                           {"10.0.0", true},
                                           {"2.x", false}}) {
        SCOPED_TRACE(c.ver);
        write(std::string(kSn) + "_28GHz.csv", smallFile(c.ver));
        auto m = manager();
        // Without this, the message logged for an earlier low version would still be found when a
        // good version is checked.
        sink_->lines.clear();
        RetType r = m->parse(Value(28));
        EXPECT_EQ(r.isOk(), c.ok) << r.str();
        // The reason is looked up in the log, not in the result: END comes last in this file, so a
        // failed header check comes back only as a broken file.
        EXPECT_EQ(logged(40,
                         "[RetType] ERROR_BF_CALI_INCOMPLTE, Version of Cali table is too "
                         "low, please upgrade it."),
                  !c.ok);
    }
}

TEST_F(CaliFiles, HeaderCheckOrderAndFrequency) {
    struct Case {
        std::string ver, sn, fc, msg;
    };
    // The first case is wrong in all three values and must report the version; the second shows
    // the serial number is checked next. A header of 28.0 is accepted for a requested 28, so the
    // frequency is compared as a number, not as text.
    for (const auto& c : std::vector<Case>{
             {"1.0.0", "OTHER", "27", "Version of Cali table is too low, please upgrade it."},
             {"3.0.0", "OTHER", "28", "Wrong SN!"},
             {"3.0.0", kSn, "27.5", "Wrong Freq"},
             {"3.0.0", kSn, "28.0", ""}}) {
        SCOPED_TRACE(c.msg);
        // END is put first so that the failing check returns its own message instead of the
        // general one for a broken file.
        write(std::string(kSn) + "_28GHz.csv", "END\n" + smallFile(c.ver, c.sn, c.fc));
        auto m = manager();
        RetType r = m->parse(Value(28));
        if (c.msg.empty()) {
            EXPECT_TRUE(r.isOk()) << r.str();
        } else {
            EXPECT_EQ(r.code, RetCode::ERROR_BF_CALI_INCOMPLTE);
            EXPECT_EQ(r.msgText(), c.msg);
        }
    }
}

TEST_F(CaliFiles, FileWithoutRangeRowsIsStillChecked) {
    // Leaving out the range rows must not let a file slip past the header check. The parse has to
    // fail with the check's own code, not return OK.
    generate(Defect::NoRangeRows);
    auto m = manager();
    RetType r = m->parse(Value(28));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_CALI_INCOMPLTE);
    EXPECT_EQ(r.msgText(), "Wrong SN!");
}

TEST_F(CaliFiles, GeneratedBrokenVariants) {
    struct Case {
        Defect d;
        RetCode code;
        std::string msg;
    };
    // The wrong serial number and wrong frequency cases expect a parse error, not
    // ERROR_BF_CALI_PATH. The file is therefore still found by its name, and the defect lies in
    // its rows.
    for (const auto& c : std::vector<Case>{
             {Defect::None, RetCode::OK, ""},
             {Defect::NoEnd, RetCode::ERROR_BF_CALI_PARSE, "cali file is broken"},
             {Defect::WrongSn, RetCode::ERROR_BF_CALI_PARSE, "cali file is broken"},
             {Defect::WrongFreq, RetCode::ERROR_BF_CALI_PARSE, "cali file is broken"},
             {Defect::OldVersion, RetCode::ERROR_BF_CALI_PARSE, "cali file is broken"},
             {Defect::ShortOffsetRow, RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
             {Defect::DuplicateComdr, RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
             {Defect::DataBeforeLevels, RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
             {Defect::BadNumber, RetCode::ERROR_BF_CALI_PARSE, "parse exception"},
             {Defect::EndBeforeRanges, RetCode::ERROR_BF_CALI_INCOMPLTE, "Wrong SN!"},
         }) {
        // The trace shows the defect as its enum number, so a failure message has to be matched
        // against the order in CaliGenOptions::Defect.
        SCOPED_TRACE(static_cast<int>(c.d));
        generate(c.d, 2);
        auto m = manager(2);
        RetType r = m->parse(Value(28));
        EXPECT_EQ(r.code, c.code) << r.str();
        EXPECT_EQ(r.msgText(), c.msg);
    }
}

TEST_F(CaliFiles, DuplicateLeafLogsTheMergeLine) {
    // Board 1 already has a TX COMDR list, and a second one is refused rather than overwriting it.
    // The value in the log line is [-1.0, 1.0], so the row's numbers were already converted when
    // the merge failed.
    write(std::string(kSn) + "_28GHz.csv", smallFile() + "COMDR,TX,BRD,1,DR,-1,1\n");
    auto m = manager();
    EXPECT_EQ(m->parse(Value(28)).msgText(), "parse exception");
    EXPECT_TRUE(logged(40, "__updateDict exception with key:COMDR, value:[-1.0, 1.0]"));
    EXPECT_TRUE(logged(40, "parse exception"));
}

TEST_F(CaliFiles, BlanksQuotesEmptyFieldsAndLineEnds) {
    std::string text = smallFile();
    // Blanks everywhere, a quoted board field, CR and CR LF line ends, an empty line.
    text.replace(text.find("COMDR,TX,BRD,1,DR,-10,-2\n"), 25,
                 " COMDR , TX,BRD,\" 1 \",DR,-10,,,-2\r\n\r\n");
    // A bare CR has to end the row. If it did not, the COMDR row for RX that follows would run
    // into this one and ELEDR would not come out as the single value 7.0.
    text.replace(text.find("ELEDR,TX,BRD,1,DR,7\n"), 20, "ELEDR,TX,BRD,1,DR,7\r");
    write(std::string(kSn) + "_28GHz.csv", text);
    auto m = manager();
    ASSERT_TRUE(m->parse(Value(28)).isOk());
    const auto& tx = m->table()->mapAt("BOARD_1").mapAt("TX");
    EXPECT_EQ(py::repr(tables::toValue(tx.at("COMDR"))), "[-10.0, -2.0]");
    EXPECT_EQ(py::repr(tables::toValue(tx.at("ELEDR"))), "[7.0]");
}

TEST(CaliLine, SplitsLikeTheHostReader) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    };
    // Blanks are removed even inside a field, so "a b" gives ab. A quote is special only at the
    // start of a field: there it protects commas, and a doubled quote stands for one, while in the
    // middle of a field it stays as text. Text after a closing quote is joined on. A lone comma
    // gives two empty fields, but a line of blanks gives no field at all.
    for (const auto& c : std::vector<Case>{{"a,b", {"a", "b"}},
                                           {"a b, c", {"ab", "c"}},
                                           {"\"x,y\",z", {"x,y", "z"}},
                                           {"\"a\"\"b\",c", {"a\"b", "c"}},
                                           {"a\"b\"c,d", {"a\"b\"c", "d"}},
                                           {"\"a\"b,c", {"ab", "c"}},
                                           {",", {"", ""}},
                                           {"   ", {}}}) {
        // The splitter gets a copy, not the table entry itself. The views own no text, so the
        // fields are copied into strings while this line is still alive.
        std::string line = c.in;
        std::vector<std::string_view> f;
        tables::splitCaliLine(line, f);
        std::vector<std::string> got(f.begin(), f.end());
        EXPECT_EQ(got, c.out) << c.in;
    }
}

TEST(CaliData, EntryKeys) {
    using M = CalibrationTableManager;
    // The key is channel, ten times the gain with its fraction dropped, and phase: -3.5 gives -35
    // and 2.25 gives 22.
    EXPECT_EQ(M::comDataKey(Value(1), Value(-3.5), Value(45)), "1_-35_45");
    EXPECT_EQ(M::comDataKey(Value(1), Value(0.04), Value(0)), "1_0_0");
    EXPECT_EQ(M::comDataKey(Value(1), Value(2.25), Value(90)), "1_22_90");
    // A gain of -0.04 becomes -0.4 and then 0, without a minus sign, so small gains on either side
    // of zero share a key. The phase keeps its own form: 45.0 is not shortened to 45.
    EXPECT_EQ(M::comDataKey(Value(2), Value(-0.04), Value(45.0)), "2_0_45.0");
    // A gain given as text is refused even when it reads like a number.
    EXPECT_THROW(M::comDataKey(Value(1), Value("1.5"), Value(0)), qrn::Error);
}

TEST_F(CaliFiles, DataKeyFromFileTruncatesGain) {
    // The added row stands after END and is still read. Its gain of 0.05 becomes 0.5 and ends at
    // 0, so its key is 1_0_0.
    write(std::string(kSn) + "_28GHz.csv",
          smallFile() + "DATA,TX,BRD,1,CHIP,1,CH,1,GAIN,dB,0.05,PHASE,0,COM,1,STEP,0,0,DIFF,0,0\n");
    auto m = manager();
    ASSERT_TRUE(m->parse(Value(28)).isOk());
    const auto& step = m->table()->mapAt("BOARD_1").mapAt("TX").mapAt("DATA_CHIP_1").mapAt("COM_1");
    EXPECT_NE(step.find("1_0_0"), nullptr);
    // The added row shares board, mode, chip and step with the one in smallFile. It must join that
    // step's entries, not replace them.
    EXPECT_NE(step.find("2_-25_90"), nullptr);
}

// ---- file search --------------------------------------------------------------------------

TEST_F(CaliFiles, SearchMatchesOnlyThisDevicesNames) {
    // Empty files are enough here, because the search looks only at names.
    write(std::string(kSn) + "_27.5GHz.csv", "");
    write(std::string(kSn) + "_28GHz.csv", "");
    write(std::string(kSn) + "0_28GHz.csv", "");   // another device
    write(std::string(kSn) + "_X_29GHz.csv", "");  // no number after the serial number
    write(std::string(kSn) + "_abcGHz.csv", "");   // no number at all
    write(std::string(kSn) + "_2_8GHz.csv", "");   // digits the number reader would join
    write(std::string(kSn) + "_inf.csv", "");      // not a frequency file
    write(std::string(kSn) + "_28.0GHz.csv", "");  // the same frequency again
    write(std::string(kSn) + "_30GHz.json", "");   // other extension
    auto m = manager();
    // Both files of 28 GHz are listed; the one that sorts last is the one found.
    EXPECT_EQ(py::repr(m->freqList()), "[27.5, 28.0, 28.0]");
    // The two names differ first after "28", where '.' sorts before 'G', so the plain 28GHz name
    // comes last and wins.
    EXPECT_EQ(m->searchCaliFile().value(), (dir_ / (std::string(kSn) + "_28GHz.csv")).string());
    EXPECT_TRUE(logged(30, "Skip calibration file without a frequency in its name: " +
                               std::string(kSn) + "_abcGHz.csv"));
    auto other = manager(1, 29);
    EXPECT_FALSE(other->searchCaliFile().has_value());
    // The location check asks only whether this device has calibration files at all. It succeeds
    // for a manager at 29, although the parse that follows finds no file for that frequency.
    EXPECT_TRUE(other->checkCaliTableLocation().data.asBool());
    RetType r = other->parse(Value(29));
    EXPECT_EQ(r.code, RetCode::ERROR_BF_CALI_PATH);
    EXPECT_EQ(r.msgText(), "Can not find file for Cali table");
    EXPECT_TRUE(logged(20, "Cali file path: False"));
}

TEST_F(CaliFiles, NoFilesMeansNoLocation) {
    auto m = manager();
    EXPECT_EQ(py::repr(m->freqList()), "[]");
    EXPECT_FALSE(m->checkCaliTableLocation().data.asBool());
    EXPECT_EQ(py::repr(m->getFrequencyList().data), "[]");
}

TEST_F(CaliFiles, FrequencyListRefreshesOnlyOnRequest) {
    // The manager is built before the file exists, so its list starts empty. It stays empty until
    // a call passes true and the directory is read again.
    auto m = manager();
    write(std::string(kSn) + "_26GHz.csv", "");
    EXPECT_EQ(py::repr(m->getFrequencyList(false).data), "[]");
    EXPECT_EQ(py::repr(m->getFrequencyList(true).data), "[26.0]");
}

TEST_F(CaliFiles, UnusableSerialNumberNeverNamesAFile) {
    // These would leave the directory, act as a wildcard or otherwise not make a plain file name.
    // Building the manager must still succeed; the calls that return a result report the path
    // error, while searchCaliFile has no result code to return and throws.
    for (std::string sn : {"../x", "a/b", "a*", "", "a b"}) {
        SCOPED_TRACE(sn);
        auto m = manager(1, 28, sn);
        EXPECT_EQ(m->parse(Value(28)).code, RetCode::ERROR_BF_CALI_PATH);
        EXPECT_EQ(m->checkCaliTableLocation().code, RetCode::ERROR_BF_CALI_PATH);
        EXPECT_EQ(m->getFrequencyList(true).code, RetCode::ERROR_BF_CALI_PATH);
        EXPECT_EQ(m->parseRawJson().code, RetCode::ERROR_BF_CALI_PATH);
        EXPECT_THROW(m->searchCaliFile(), qrn::Error);
    }
}

// ---- failed parses keep the previous state -------------------------------------------------

// A failed parse keeps the table that parsed last and its path; the frequency is the one
// asked for, as given, and the caches start again.
TEST_F(CaliFiles, FailedParseKeepsTableAndPath) {
    generate(Defect::None, 1, "28");
    generate(Defect::NoEnd, 1, "29");
    auto m = manager();
    ASSERT_TRUE(m->parse(Value(28)).isOk());
    // The table and path are kept to compare after the failures. The table comparison is between
    // pointers, so it demands the very same table object, not an equal copy.
    auto table = m->table();
    auto path = m->pathCali();
    // Fills the range cache, so that the failed parse below has something to clear.
    m->getCOMDR();
    ASSERT_TRUE(m->allXXXDR().has_value());
    EXPECT_EQ(m->parse(Value(29)).msgText(), "cali file is broken");
    EXPECT_EQ(py::repr(m->freq()), "29");
    EXPECT_FALSE(m->allXXXDR().has_value());
    // There is no file for 30, so this fails in the search, before any row is read. The frequency
    // is still taken over in the form given, 30.0.
    EXPECT_EQ(m->parse(Value(30.0)).code, RetCode::ERROR_BF_CALI_PATH);
    EXPECT_EQ(py::repr(m->freq()), "30.0");
    EXPECT_EQ(m->table(), table);
    EXPECT_EQ(m->pathCali(), path);
    // The list comes from file names, so 29 appears although its file has no END.
    EXPECT_EQ(py::repr(m->freqList()), "[28.0, 29.0]");
    // The ranges come from the table still in use.
    EXPECT_TRUE(m->getCOMDR().isOk());
}

TEST_F(CaliFiles, StreamParseChecksTheCurrentFrequency) {
    // With these flags there is no default directory, so the text handed to parse is the only
    // source of rows.
    auto m = std::make_unique<CalibrationTableManager>(
        kSn, Value(28),
        [] {
            return Value::list({1, 1, 4});
        },
        false, false, false);
    EXPECT_FALSE(m->defaultDir().has_value());
    std::string text = smallFile();
    // With text passed in, the frequency argument is not taken over: the header's 28 is checked
    // against the manager's own 28, and 99 would have failed.
    RetType r = m->parse(Value(99), &text);
    EXPECT_TRUE(r.isOk()) << r.str();
    EXPECT_EQ(py::repr(m->freq()), "28");
    EXPECT_FALSE(m->pathCali().has_value());
    // The six entries are VER, REALVER, SN, FCENTER, DR and BOARD_1.
    EXPECT_EQ(m->table()->size(), 6u);
}

// ---- JSON export and import ----------------------------------------------------------------

TEST_F(CaliFiles, JsonExportLayoutIsExact) {
    // The last value is a quoted field whose doubled quote stands for one, so its text is -3
    // followed by a quote, which the JSON has to escape. Without any RX row the board gets no RX
    // part.
    write(std::string(kSn) + "_28GHz.csv",
          "VER,3.0.0\nSN," + std::string(kSn) +
              "\nFCENTER,28\nDR,-12,-6,-10,-5\nOFFSET_TX,0,10,-5,3\nCOMDR,TX,BRD,1,DR,7\n"
              "COMSTEPDR,TX,BRD,1,COM,STEP,1,MAX,5,MIN,\"-3\"\"\"\nEND\n");
    // A directory named with "csv" keeps its name: only the extension changes.
    auto m = manager();
    ASSERT_TRUE(m->parse(Value(28), nullptr, true).isOk());
    std::string json = slurp(dir_ / (std::string(kSn) + "_28GHz.json"));
    // Compared byte for byte: four blanks per level, entries in file order, 7.0 with its decimal
    // point, step limits as strings, and no line end after the last brace.
    EXPECT_EQ(
        json,
        "{\n    \"VER\": \"3.0.0\",\n    \"SN\": \"D2230E013-28\",\n    \"FCENTER\": \"28\",\n"
        "    \"DR\": {\n        \"RX\": [\n            -12.0,\n            -6.0\n        ],\n"
        "        \"TX\": [\n            -10.0,\n            -5.0\n        ]\n    },\n"
        "    \"BOARD_1\": {\n        \"TX\": {\n            \"OFFSET_CHIP_1\": {\n"
        "                \"CHANNEL_1\": 0,\n                \"CHANNEL_2\": 10,\n"
        "                \"CHANNEL_3\": -5,\n                \"CHANNEL_4\": 3\n"
        "            },\n            \"COMDR\": [\n                7.0\n            ],\n"
        "            \"COMSTEPDR\": {\n                \"COM_1\": [\n"
        "                    \"5\",\n                    \"-3\\\"\"\n                ]\n"
        "            }\n        }\n    }\n}");
}

TEST_F(CaliFiles, ExportOnlyOnSuccessAndOnlyTheExtension) {
    fs::path sub = dir_ / "csvdir";
    fs::create_directories(sub);
    // The directory is switched before the manager is built, so the manager works in the
    // subdirectory.
    utils::setFilesDir(sub);
    sim::CaliGenOptions o;
    o.sn = kSn;
    o.size = sim::CaliGenOptions::Size::Compact;
    sim::writeCaliFile(sub, o);
    o.freq = "29";
    o.defect = Defect::NoEnd;
    sim::writeCaliFile(sub, o);
    auto m = manager();
    ASSERT_TRUE(m->parse(Value(28), nullptr, true).isOk());
    // If "csv" were replaced anywhere in the path instead of only in the extension, the file would
    // not be in csvdir.
    EXPECT_TRUE(fs::exists(sub / (std::string(kSn) + "_28GHz.json")));
    EXPECT_FALSE(m->parse(Value(29), nullptr, true).isOk());
    EXPECT_FALSE(fs::exists(sub / (std::string(kSn) + "_29GHz.json")));
}

TEST_F(CaliFiles, JsonImportReplacesTableAndResetsCaches) {
    generate();
    auto m = manager();
    // Only the CSV exists at this point, so the import has nothing to read. It also leaves the
    // frequency list empty, although the CSV for 28 had been listed when the manager was built.
    EXPECT_EQ(m->parseRawJson().msgText(), "cali file error");
    EXPECT_EQ(py::repr(m->freqList()), "[]");
    // The export makes the JSON file that the second import reads.
    ASSERT_TRUE(m->parse(Value(28), nullptr, true).isOk());
    std::string before = tables::toJson(*m->table(), 4);
    m->getCOMDR();
    std::vector<int64_t> boards{1};
    // Together with getCOMDR this fills both caches. The check that follows proves they were set,
    // so that finding them empty after the import means something.
    m->getBoardsOffset(boards);
    ASSERT_TRUE(m->allXXXDR() && m->allOffset());
    RetType r = m->parseRawJson();
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(tables::toJson(*m->table(), 4), before);
    EXPECT_FALSE(m->allXXXDR().has_value());
    EXPECT_FALSE(m->allOffset().has_value());
    EXPECT_EQ(py::repr(m->freqList()), "[28.0]");
}

TEST_F(CaliFiles, JsonImportOfBrokenJsonRaisesAndKeepsTable) {
    // The text stops after a key. A missing file gives an error result, but a file that is not
    // valid JSON raises qrn::Error, and the table pointer must stay the same.
    write(std::string(kSn) + "_28GHz.json", "{\"VER\": ");
    auto m = manager();
    auto table = m->table();
    EXPECT_THROW(m->parseRawJson(), qrn::Error);
    EXPECT_EQ(m->table(), table);
}

TEST(CaliJson, ReaderKeepsOrderDuplicatesAndKinds) {
    auto t = tables::tableFromJson(
        "{\"b\": 1, \"a\": {\"x\": [1, 2.0, \"s\", null, true]}, \"b\": 3, \"u\": \"\\u00e9\"}");
    // A repeated key keeps its first place but takes the last value, so b stays ahead of a with 3.
    // The integer 1 and the float 2.0 keep their kinds, and the escaped é is written back as the
    // character itself.
    EXPECT_EQ(tables::reprOf(*t), "{'b': 3, 'a': {'x': [1, 2.0, 's', None, True]}, 'u': 'é'}");
    EXPECT_EQ(tables::toJson(*t, -1),
              "{\"b\": 3, \"a\": {\"x\": [1, 2.0, \"s\", null, true]}, \"u\": \"é\"}");
    // The top level has to be an object, nothing may follow it, and a list with a dangling comma
    // is refused.
    EXPECT_THROW(tables::tableFromJson("[1]"), qrn::Error);
    EXPECT_THROW(tables::tableFromJson("{\"a\": 1} x"), qrn::Error);
    EXPECT_THROW(tables::tableFromJson("{\"a\": [1,}"), qrn::Error);
}

TEST(CaliVersion, Compare) {
    EXPECT_LT(tables::compareVersions("1.9.9", "2.0.0"), 0);
    EXPECT_GT(tables::compareVersions("10.0.0", "2.0.0"), 0);
    // A missing part is not read as zero, so 2.0 is lower than 2.0.0. One line below, a leading v
    // makes no difference.
    EXPECT_LT(tables::compareVersions("2.0", "2.0.0"), 0);
    EXPECT_EQ(tables::compareVersions("v2.0.0", "2.0.0"), 0);
    EXPECT_LT(tables::compareVersions("abc", "2.0.0"), 0);
}

// The fast row reader and the full one (taken for lines with blanks or quotes) agree on a
// whole generated file, whatever the line ends.
TEST_F(CaliFiles, FastAndFullRowReadersAgree) {
    sim::CaliGenOptions o;
    o.sn = kSn;
    o.boards = 2;
    o.size = sim::CaliGenOptions::Size::Compact;
    const std::string plain = sim::generateCaliCsv(o);
    std::string blanks, crlf;
    // Builds both variants in one pass: a blank after each comma sends those lines to the full
    // reader, and each LF becomes CR LF.
    for (char c : plain) {
        blanks += c;
        if (c == ',') blanks += ' ';
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    std::string last;
    for (const std::string* text : std::vector<const std::string*>{&plain, &blanks, &crlf}) {
        auto m = manager(2);
        ASSERT_TRUE(m->parse(Value(28), text).isOk());
        std::string json = tables::toJson(*m->table(), -1);
        // The first text sets the reference, and each later one is compared with the one before
        // it.
        if (!last.empty()) {
            EXPECT_EQ(json, last);
        }
        last = json;
    }
}

// Rows read ahead on other threads give the same table, result and log as one thread,
// also with line ends, blanks and a broken row near where the parts are cut.
TEST(CaliParallel, ThreadsReadTheSameTable) {
    sim::CaliGenOptions o;
    o.sn = kSn;
    o.size = sim::CaliGenOptions::Size::Full;
    const std::string plain = sim::generateCaliCsv(o);
    // Gives the start of the first DATA line after a position; the + 1 steps over the line end
    // that the search matched.
    auto atLine = [&](std::size_t at) { return plain.find("\nDATA", at) + 1; };
    std::string crlf, blanks = plain, broken = plain, badBoard = plain, again = plain;
    for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Puts blanks at eleven spots spread evenly over the file, so that lines needing the full
    // reader turn up in different threads' parts.
    for (std::size_t k = 1; k < 12; ++k) blanks.insert(atLine(plain.size() * k / 12) + 4, " ");
    // The offset 5 skips "DATA,", so the two letters of the mode become ?X. The length stays the
    // same and the other rows do not move.
    broken.replace(atLine(plain.size() / 2) + 5, 2, "?X");
    badBoard.insert(atLine(plain.size() * 3 / 4),
                    "DATA,TX,BRD,9,CHIP,1,CH,1,GAIN,dB,0,PHASE,0,COM,1,STEP,0,0,DIFF,0,0\n");
    // The first rows of the first step again, with other values, in the last part: they
    // replace values of a step the table already holds.
    std::size_t from = atLine(0), to = from;
    for (int k = 0; k < 300; ++k) to = plain.find('\n', to) + 1;
    std::string block = plain.substr(from, to - from);
    // p + 6 is the first character after ",DIFF,". Setting it to 1 where it was 0 and to 0
    // otherwise changes the values but not the keys, so 0.1 becomes 1.1.
    for (std::size_t p = 0; (p = block.find(",DIFF,", p)) != std::string::npos; p += 6)
        block[p + 6] = block[p + 6] == '0' ? '1' : '0';
    again.insert(atLine(plain.size() * 5 / 6), block);
    for (const std::string* text :
         std::vector<const std::string*>{&plain, &crlf, &blanks, &broken, &badBoard, &again}) {
        std::string first;
        for (std::size_t threads : {1, 2, 3, 7}) {
            tables::CaliMap table;
            tables::CaliParseContext ctx;
            ctx.sn = kSn;
            ctx.freq = Value(28);
            ctx.threads = threads;
            RetType r = tables::parseCaliCsv(*text, table, ctx);
            // The result text and the whole table are joined, so a failed run must also leave the
            // same table contents for every thread count. The added line end means the text is not
            // empty even if both parts were.
            std::string got = r.str() + "\n" + tables::toJson(table, -1);
            if (first.empty()) {
                first = got;
                // Only the single-thread run is checked against the expected outcome; the others
                // are held to it by the comparison below. The repeated block has to pass: unlike a
                // second COMDR row, a repeated DATA entry replaces the old values.
                EXPECT_EQ(r.isOk(), text != &broken && text != &badBoard) << r.str();
            } else {
                EXPECT_TRUE(got == first) << threads << " threads: " << r.str();
            }
        }
    }
}

TEST_F(CaliFiles, OffsetsAreGatheredOnceForBothModes) {
    write(std::string(kSn) + "_28GHz.csv", smallFile());
    auto m = manager();
    ASSERT_TRUE(m->parse(Value(28)).isOk());
    std::vector<int64_t> one{1}, none;
    // Only TX is asked for, yet the log lines show both modes were gathered. That is why the RX
    // call below can be answered from the cache.
    EXPECT_EQ(py::repr(std::get<Value>(m->getBoardsOffset(one, "TX"))), "[[0, 10, -5, 3]]");
    EXPECT_TRUE(logged(10, "OFFSET_TX: brd:1, offsets:[0, 10, -5, 3]"));
    EXPECT_TRUE(logged(10, "OFFSET_RX: brd:1, offsets:[1, 2, 3, 4]"));
    // Later calls are answered from the cache, whatever boards they name.
    EXPECT_EQ(py::repr(std::get<Value>(m->getBoardsOffset(none, "RX", 2))), "[[1, 2, 3, 4]]");
    EXPECT_TRUE(logged(10, "Fetch RX Offset from cache"));
    EXPECT_THROW(m->getBoardsOffset(one, "STANDBY"), qrn::Error);
    // After a parse the offsets are gathered again: an empty board list gives empty lists.
    ASSERT_TRUE(m->parse(Value(28)).isOk());
    EXPECT_EQ(py::repr(std::get<Value>(m->getBoardsOffset(none, "TX"))), "[]");
    EXPECT_EQ(py::repr(*m->allOffset()), "{'TX': [], 'RX': []}");
}
