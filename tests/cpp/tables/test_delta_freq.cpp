// The converter box's delta-frequency table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "core/utils.h"
#include "fixtures/files.h"
#include "tables/delta_freq.h"

namespace qrn::tables {
namespace {

namespace fs = std::filesystem;

// These tests pin how one whole number is read from a device's small CSV file and kept. Each
// writes the file, builds a manager for the serial number, calls parse and then asks for the
// value, which is 0 until a parse succeeds. The fixture's put hides the base class's version and
// fixes the file name, so tests pass only the text.
class DeltaTest : public testing::FilesDirTest {
  protected:
    void put(const std::string& text) { FilesDirTest::put(dir_ / "SN1.csv", text); }
};

TEST_F(DeltaTest, Files) {
    struct Case {
        const char* text;
        RetCode code;
        const char* msg;
        int64_t value;
    } cases[] = {
        {"\n#c\nSN1,1\n\n", RetCode::WARNING, "No delta freq info, skip it", 0},
        {"#c\r\nSN1\r\n1500\r\n", RetCode::OK, "", 1500},
        {"250,x,y\n", RetCode::OK, "", 250},
        {"100\n200\n", RetCode::OK, "", 100},
        {"100\nabc\n", RetCode::OK, "", 100},
        {"#5\n 42 \n", RetCode::OK, "", 42},
        {"-7\n", RetCode::OK, "", -7},
        {"12.5\n", RetCode::ERROR, "Exception while delta csv parsing", 0},
        {",3\n", RetCode::ERROR, "Exception while delta csv parsing", 0},
        {"sn1\n", RetCode::ERROR, "Exception while delta csv parsing", 0},
        {" SN1\n", RetCode::ERROR, "Exception while delta csv parsing", 0},
    };
    // Empty lines and lines starting with # or the serial number are skipped, and the first field
    // of the first remaining line is the value. So "250,x,y" gives 250, and "abc" after 100 is not
    // reached. The serial number must match in case and start the line, or it is read as a value
    // and fails; blanks around a number are accepted.
    for (const auto& c : cases) {
        put(c.text);
        UDDeltaFreqTableManager m("SN1");
        RetType r = m.parse();
        EXPECT_EQ(r.code, c.code) << c.text;
        EXPECT_EQ(r.msgText(), c.msg) << c.text;
        EXPECT_TRUE(m.getUDDeltaFreq().data == Value(c.value)) << c.text;
    }
}

TEST_F(DeltaTest, ValueSurvivesLaterFailures) {
    UDDeltaFreqTableManager m("SN1");
    RetType none = m.parse();
    EXPECT_EQ(none.code, RetCode::WARNING);
    EXPECT_EQ(none.msgText(), "Delta csv not exist, skip it");
    put("1500\n");
    ASSERT_TRUE(m.parse().isOk());
    EXPECT_TRUE(sink_->contains("Update delta freq to 1500"));
    put("abc\n");
    EXPECT_EQ(m.parse().code, RetCode::ERROR);
    fs::remove(dir_ / "SN1.csv");
    EXPECT_EQ(m.parse().code, RetCode::WARNING);
    // A directory under the file's name exists but cannot be read as a table, so this is an error
    // and not the warning for a missing file.
    fs::create_directory(dir_ / "SN1.csv");
    EXPECT_EQ(m.parse().code, RetCode::ERROR);
    EXPECT_TRUE(m.getUDDeltaFreq().data == Value(1500));
}

TEST_F(DeltaTest, UnsafeSerialNumbersNeverReachTheFileSystem) {
    fs::create_directory(dir_ / "sub");
    // This is the file that "sub/../x" would resolve to, so a manager that used the path would
    // find a valid value.
    std::ofstream(dir_ / "x.csv") << "99\n";
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after a.
    for (const std::string& sn : {std::string("../x"), std::string("sub/../x"), std::string("a\\b"),
                                  std::string("a\nb"), std::string("a\0b", 3)}) {
        UDDeltaFreqTableManager m(sn);
        RetType r = m.parse();
        EXPECT_EQ(r.code, RetCode::ERROR) << sn;
        EXPECT_EQ(r.msgText().rfind("Invalid serial number for a delta csv: ", 0), 0u) << sn;
    }
    // The directory is taken at construction.
    UDDeltaFreqTableManager m("x");
    utils::setFilesDir(dir_ / "sub");
    ASSERT_TRUE(m.parse().isOk());
    EXPECT_TRUE(m.getUDDeltaFreq().data == Value(99));
}

}  // namespace
}  // namespace qrn::tables
