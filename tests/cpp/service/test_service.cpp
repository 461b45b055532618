// The facade core: path texts, directory creation, scan records and the scan table, the
// directory operations, and the device base and registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "comm/web_conn.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/device.h"
#include "fixtures/files.h"
#include "devices/updown/register.h"
#include "service/paths.h"
#include "service/service_core.h"

namespace qrn::service {
namespace {

namespace fs = std::filesystem;

// A fresh directory whose paths the service takes as text.
class TempDir {
  public:
    // An empty name returns the directory itself. Joining an empty path would append a slash, and
    // the exact text comparisons below would then fail.
    std::string path(const std::string& rel = "") const {
        return rel.empty() ? dir_.path().string() : (dir_.path() / rel).string();
    }
    // The unnamed stream closes at the end of the statement, so the one-byte file is on disk on
    // return. The parent directory must already exist, because opening a stream creates none.
    void touch(const std::string& rel) const { std::ofstream(dir_.path() / rel) << "x"; }

  private:
    // The qualified name is needed: inside this class a plain TempDir would mean the class itself.
    qrn::testing::TempDir dir_{"qrn-service"};
};

// A host that records what the core reports and creates directories for real.
struct FakeHost : ServiceHost {
    // The vectors keep call order, so a check can tell both what was asked for and where the core
    // stopped.
    std::vector<std::string> created, printed, lines;
    std::vector<Directories> registered;
    // Makes initRoot throw, which lets a case fail after both directories have been made.
    bool refuseRoot = false;

    // The request is recorded before the attempt, so a directory that could not be made is still
    // listed. makeDirectories returns an error that tests true on failure and an empty result on
    // success.
    bool createDirectory(const std::string& dir) override {
        created.push_back(dir);
        if (auto e = makeDirectories(dir)) {
            printed.push_back("Wrong permission to create " + absolutePath(dir));
            return false;
        }
        return true;
    }
    // Throws before recording, so `registered` holds only the directories that were accepted.
    void initRoot(const Directories& d) override {
        if (refuseRoot) raise(Error::Kind::ValueError, "refused");
        registered.push_back(d);
    }
    void print(const std::string& line) override { printed.push_back(line); }
    // Every level is enabled, so that debug lines reach log() and can be checked.
    bool logEnabled(LogLevel) override { return true; }
    void log(LogLevel level, std::string_view fmt, const std::vector<Value>& args,
             const std::string& trace) override {
        // Each line becomes the numeric level, a blank and the message, as in "40 CAN NOT find
        // key...". Formatting runs only when there are arguments, so a percent sign in a plain
        // message stays as it is.
        std::string line = std::to_string(static_cast<int>(level)) + " " +
                           (args.empty() ? std::string(fmt) : py::percentFormat(fmt, args));
        if (!trace.empty()) line += " | " + trace;
        lines.push_back(line);
    }
};

std::string cwd() {
    return fs::current_path().string();
}

// Only the text is worked on: "." parts and doubled slashes go, but ".." stays. Thus "x/./y/../z"
// becomes "x/y/../z" below the current directory; folding ".." could name another place when y is
// a symbolic link.
TEST(ServicePaths, AbsoluteFormIsLexical) {
    const std::string c = cwd();
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", c},
        {".", c},
        {"x/./y/../z", c + "/x/y/../z"},
        {"data/", c + "/data"},
        {"/a//b/./c/", "/a/b/c"},
        {"/", "/"},
        {"//a/b", "//a/b"},  // POSIX keeps exactly two leading slashes
        {"///a", "/a"},
        {"/a/../b", "/a/../b"},
    };
    for (const auto& k : cases) EXPECT_EQ(absolutePath(k.in), k.out) << k.in;
}

// An absolute second part replaces the base, and a base that already ends in a slash gets no
// second one.
TEST(ServicePaths, JoinFollowsPathRules) {
    EXPECT_EQ(joinPath("/r", "files"), "/r/files");
    EXPECT_EQ(joinPath("/r/", "files"), "/r/files");
    EXPECT_EQ(joinPath("/r", "/abs/x"), "/abs/x");
    EXPECT_EQ(joinPath("/r", "a/b"), "/r/a/b");
}

TEST(ServicePaths, MakeDirectoriesCreatesParentsAndReportsWhatIsInTheWay) {
    TempDir t;
    // False means no error here, so this line expects success although a and a/b did not exist
    // yet.
    EXPECT_FALSE(makeDirectories(t.path("a/b/c")));
    EXPECT_TRUE(fs::is_directory(t.path("a/b/c")));
    EXPECT_FALSE(makeDirectories(t.path("a/b/c")));  // already there

    t.touch("file");
    // A plain file in the middle of the path gives ENOTDIR, while a plain file at the end of it
    // gives "File exists" below. Both texts name the full path that was asked for, not the part
    // that is in the way.
    auto under = makeDirectories(t.path("file/files"));
    ASSERT_TRUE(under);
    EXPECT_EQ(under->err, ENOTDIR);
    EXPECT_EQ(under->text(), "[Errno 20] Not a directory: '" + t.path("file/files") + "'");
    auto in = makeDirectories(t.path("file"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->text(), "[Errno 17] File exists: '" + t.path("file") + "'");
}

TEST(ScanRecords, NormalisedFormAndEntry) {
    struct Case {
        const char* record;
        const char* sn;
        ScanEntry entry;
        const char* normalised;
    };
    // The number of fields decides how much is read. Two fields, or five, leave the type at 0;
    // three or four give the type, and only an exact upper-case DFU in the fourth sets the flag.
    // "B , P2 , 9 , DFU " is stripped field by field into "B,P2,9,DFU", and "09" is read as 9.
    const Case cases[] = {
        {"A,P1,9", "A", {"P1", 9, false}, "A,P1,9"},
        {"B , P2 , 9 , DFU ", "B", {"P2", 9, true}, "B,P2,9,DFU"},
        {"A,P1,9,dfu", "A", {"P1", 9, false}, "A,P1,9"},
        {"A,P1,9,DFUX", "A", {"P1", 9, false}, "A,P1,9"},
        {"A,P1", "A", {"P1", 0, false}, "A,P1,0"},
        {"A,P1,9,DFU,x", "A", {"P1", 0, false}, "A,P1,0"},
        {"A,P1,09", "A", {"P1", 9, false}, "A,P1,9"},
        {"\tA\r\n,\xc2\xa0P1,9", "A", {"P1", 9, false}, "A,P1,9"},  // str.strip() blanks
        {"A,,23", "A", {"", 23, false}, "A,,23"},
    };
    for (const auto& k : cases) {
        auto r = parseScanRecord(k.record);
        // Stops here on a refusal, since the lines below dereference the result.
        ASSERT_TRUE(r) << k.record;
        EXPECT_EQ(r->sn, k.sn) << k.record;
        EXPECT_EQ(r->entry, k.entry) << k.record;
        EXPECT_EQ(r->normalised, k.normalised) << k.record;
    }
    // A lone serial number is refused, and so is a type that is not a whole number. The
    // twenty-digit type is refused because it does not fit a signed 64-bit integer.
    for (const char* bad : {"A", "", "A,P1,x", "A,P1,9.0,DFU", "A,P1,99999999999999999999"})
        EXPECT_FALSE(parseScanRecord(bad)) << bad;
}

TEST(ScanTable, TakeScanRewritesRecordsAndBuildsTheTable) {
    ServiceCore core;
    core.scanInfo.emplace();
    FakeHost host;
    std::vector<std::string> records{"A,P1,9", "B , P2 , 9 , DFU ", "A,P3,5", "junk"};
    // takeScan rewrites the caller's vector: "junk" is dropped and the B record is normalised.
    // Both A records stay in the vector, while the table holds one entry for each serial number,
    // so three records give two entries.
    ASSERT_TRUE(core.takeScan(true, records, host));
    EXPECT_EQ(records, (std::vector<std::string>{"A,P1,9", "B,P2,9,DFU", "A,P3,5"}));
    ASSERT_EQ(core.scanInfo->size(), 2u);
    EXPECT_EQ(core.scanInfo->items()[0].first, "A");  // replaced in place, first position kept
    EXPECT_EQ(*core.scanInfo->find("A"), (ScanEntry{"P3", 5, false}));
    EXPECT_EQ(*core.scanInfo->find("B"), (ScanEntry{"P2", 9, true}));
    // The whole list is searched because the place of this line among the other log lines does not
    // matter; the leading 10 is the level that FakeHost puts in front.
    EXPECT_NE(std::find(host.lines.begin(), host.lines.end(),
                        "10 [_parseScanedResult] DFU_STATUS  : True"),
              host.lines.end());
}

TEST(ScanTable, FailedScanWithoutRecordsKeepsTheTable) {
    ServiceCore core;
    core.scanInfo.emplace();
    FakeHost host;
    std::vector<std::string> first{"A,P1,9"};
    ASSERT_TRUE(core.takeScan(true, first, host));
    std::vector<std::string> none;
    // A failed scan without records returns false and leaves the table alone, so A can still be
    // found.
    EXPECT_FALSE(core.takeScan(false, none, host));
    EXPECT_TRUE(core.scanInfo->find("A"));

    // A failed scan that still brought records counts as a result. It replaces the whole table, so
    // A is gone afterwards, and a warning is logged.
    std::vector<std::string> partial{"B,P2,9"};
    ASSERT_TRUE(core.takeScan(false, partial, host));
    EXPECT_FALSE(core.scanInfo->find("A"));
    EXPECT_NE(std::find(host.lines.begin(), host.lines.end(),
                        "30 There is some errors while scanning but still found devices in "
                        "another interface"),
              host.lines.end());
}

TEST(ScanTable, PowerDetectorEntriesNeverShowTheUpdateState) {
    const auto pd = static_cast<int64_t>(devices::DevType::DEV_PD_COMPORT);
    // The type number is taken from the enum, so the records below follow it if its value changes.
    const std::string p = std::to_string(pd);
    ServiceCore core;
    core.scanInfo.emplace();
    FakeHost host;
    // Only the parsed type decides: an address or a type that begins with the power
    // detector's digits keeps its update state.
    std::vector<std::string> records{"PD1,/dev/ttyX," + p + ",DFU", "L1," + p + ".0.0.1,5,DFU",
                                     "L2,10.0.0.1," + p + "1,DFU"};
    ASSERT_TRUE(core.takeScan(true, records, host));
    // The rewritten record keeps its DFU field although the table entry says false; the two are
    // allowed to differ for this type.
    EXPECT_EQ(records[0], "PD1,/dev/ttyX," + p + ",DFU");
    EXPECT_EQ(*core.scanInfo->find("PD1"), (ScanEntry{"/dev/ttyX", pd, false}));
    EXPECT_TRUE(core.scanInfo->find("L1")->inDfu);
    EXPECT_TRUE(core.scanInfo->find("L2")->inDfu);
}

TEST(ScanTable, GetScanInfoFiltersACopy) {
    ServiceCore core;
    core.scanInfo.emplace();
    FakeHost host;
    std::vector<std::string> records{"A,P1,9", "B,P2,9,DFU"};
    ASSERT_TRUE(core.takeScan(true, records, host));
    // Collects the keys in dictionary order, so the comparisons below also check that scan order
    // is kept.
    auto keys = [](const RetType& r) {
        std::vector<std::string> out;
        for (const auto& [k, v] : r.data.asDict()) out.push_back(k.asStr());
        return out;
    };
    using V = std::vector<std::string>;
    // No filter gives the same as ALL. The later calls still find B after NONE has returned
    // nothing, which shows that filtering does not touch the table.
    EXPECT_EQ(keys(core.getScanInfo(std::nullopt, std::nullopt, host)), (V{"A", "B"}));
    EXPECT_EQ(keys(core.getScanInfo(std::nullopt, ScanFilter::ALL, host)), (V{"A", "B"}));
    EXPECT_EQ(keys(core.getScanInfo(std::nullopt, ScanFilter::NORMAL, host)), (V{"A"}));
    EXPECT_EQ(keys(core.getScanInfo(std::nullopt, ScanFilter::DFU, host)), (V{"B"}));
    EXPECT_EQ(keys(core.getScanInfo(std::nullopt, ScanFilter::NONE, host)), (V{}));
    // The key and the filter both apply: B exists but is in DFU, so the answer is an empty
    // dictionary and not an error.
    EXPECT_EQ(keys(core.getScanInfo(std::string("B"), ScanFilter::NORMAL, host)), (V{}));
    EXPECT_EQ(py::repr(core.getScanInfo(std::string("B"), std::nullopt, host).data),
              "{'B': ('P2', 9, True)}");

    // An unknown key is an error even under NONE, which would let no entry through anyway, so an
    // absent device can be told from one that was filtered out.
    RetType missing = core.getScanInfo(std::string("Z"), ScanFilter::NONE, host);
    EXPECT_EQ(missing.code, RetCode::ERROR_SCAN);
    EXPECT_EQ(missing.msgText(), "CAN NOT find key:'Z' from scan result");
    EXPECT_EQ(host.lines.back(), "40 CAN NOT find key:'Z' from scan result");
}

TEST(ServiceDirectories, ConstructionStopsAtTheFirstFailure) {
    TempDir t;
    {
        ServiceCore core;
        FakeHost host;
        ASSERT_TRUE(core.prepareDirectories(t.path("root"), host));
        EXPECT_EQ(core.dirs->files, t.path("root/files"));
        EXPECT_EQ(core.dirs->log, t.path("root/qrn_core_log"));
        ASSERT_EQ(host.registered.size(), 1u);
        EXPECT_TRUE(fs::is_directory(t.path("root/qrn_core_log")));
    }
    {
        t.touch("plain");
        ServiceCore core;
        FakeHost host;
        // The files directory would lie below a plain file, so it cannot be made. The log
        // directory is then not tried and nothing is registered, yet `dirs` already holds the
        // requested root.
        EXPECT_FALSE(core.prepareDirectories(t.path("plain"), host));
        EXPECT_EQ(host.created, std::vector<std::string>{t.path("plain/files")});
        EXPECT_TRUE(host.registered.empty());
        EXPECT_EQ(core.dirs->root, t.path("plain"));
    }
    {
        ServiceCore core;
        FakeHost host;
        // Both directories can be made here, so the refusal is the only line printed.
        host.refuseRoot = true;
        EXPECT_FALSE(core.prepareDirectories(t.path("r2"), host));
        EXPECT_EQ(host.printed,
                  std::vector<std::string>{"Error setting root directories: refused"});
    }
}

TEST(ServiceDirectories, SetRootDirectoryReportsAndLogs) {
    TempDir t;
    ServiceCore core;
    FakeHost host;
    ASSERT_TRUE(core.prepareDirectories(t.path("old"), host));
    // The trailing slash of the base is dropped, so the root is reported as "new" and the joined
    // paths hold no double slash.
    RetType r = core.setRootDirectory(t.path("new/"), "my_files", "my_logs", host);
    ASSERT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(py::repr(r.data), "{'root_directory': '" + t.path("new") + "', 'files_dir': '" +
                                    t.path("new/my_files") + "', 'log_dir': '" +
                                    t.path("new/my_logs") + "'}");
    EXPECT_EQ(host.registered.back().files, t.path("new/my_files"));
    // The line about the root is third from the end, so this index moves if the core logs more or
    // fewer lines after it.
    EXPECT_EQ(host.lines[host.lines.size() - 3],
              "20   Root directory: " + t.path("old") + " -> " + t.path("new"));
    // Index 2 is the log directory, the third pair after root and files.
    EXPECT_EQ(core.getRootDirectory().data.asDict().items()[2].second,
              Value(t.path("new/my_logs")));

    // Two ways to fail: "blocked" is a plain file, so the files directory fails first, while "b2"
    // has a plain file only where the log directory should go.
    t.touch("blocked");
    fs::create_directories(t.path("b2"));
    t.touch("b2/qrn_core_log");
    struct Case {
        std::string base, msg;
    };
    const Case cases[] = {
        {t.path("blocked"), "Failed to create files directory: " + t.path("blocked/files")},
        {t.path("b2"), "Failed to create log directory: " + t.path("b2/qrn_core_log")},
    };
    for (const auto& k : cases) {
        RetType f = core.setRootDirectory(k.base, "files", "qrn_core_log", host);
        EXPECT_EQ(f.code, RetCode::ERROR);
        EXPECT_EQ(f.msgText(), k.msg);
        EXPECT_EQ(core.dirs->root, t.path("new"));  // unchanged
    }
    // A failure at the log directory does not undo the files directory made just before it.
    EXPECT_TRUE(fs::is_directory(t.path("b2/files")));

    host.refuseRoot = true;
    RetType refused = core.setRootDirectory(t.path("third"), "files", "qrn_core_log", host);
    EXPECT_EQ(refused.msgText(), "Error updating root directories: refused");
    EXPECT_EQ(core.dirs->root, t.path("third"));  // the fields already hold the new values
}

TEST(ServiceDirectories, NoCurrentDirectoryIsAnErrorNotARelativeRoot) {
    TempDir t;
    ServiceCore core;
    FakeHost host;
    ASSERT_TRUE(core.prepareDirectories(t.path("old"), host));
    // Must be read before the directory change, because the current directory cannot be asked for
    // once it has been removed.
    const std::string back = cwd();
    fs::create_directories(t.path("gone"));
    ASSERT_EQ(::chdir(t.path("gone").c_str()), 0);
    // The process now stands in a directory that no longer exists, so the relative base "data"
    // cannot be made absolute and the old root has to stay.
    fs::remove(t.path("gone"));

    RetType r = core.setRootDirectory("data", "files", "qrn_core_log", host);
    EXPECT_EQ(r.code, RetCode::ERROR);
    EXPECT_EQ(r.msgText(),
              "Error setting working directories: [Errno 2] No such file or directory");
    EXPECT_EQ(core.dirs->root, t.path("old"));
    // An absolute base needs no current directory.
    EXPECT_EQ(core.setRootDirectory(t.path("abs"), "files", "qrn_core_log", host).code,
              RetCode::OK);
    // The current directory belongs to the whole process, so later tests need it back. The checks
    // since the change are EXPECT and not ASSERT, so a failed one does not skip this line.
    ASSERT_EQ(::chdir(back.c_str()), 0);
}

TEST(DeviceTypes, InterfaceByType) {
    using devices::DevType;
    // Fixes the number that is written as a plain 23 here and in the registry checks below.
    EXPECT_EQ(static_cast<int64_t>(DevType::DEV_LXM_USB), 23);
    EXPECT_EQ(interfaceForDevType(static_cast<int64_t>(DevType::DEV_PD_COMPORT)),
              DevInterface::COMPORT);
    EXPECT_EQ(interfaceForDevType(23), DevInterface::USB);
    EXPECT_EQ(interfaceForDevType(static_cast<int64_t>(DevType::DEV_UD_52K)), DevInterface::LAN);
    // Numbers without a device type give no interface instead of a default one.
    EXPECT_EQ(interfaceForDevType(0), std::nullopt);
    EXPECT_EQ(interfaceForDevType(-1), std::nullopt);
}

TEST(DeviceBase, StateConnectionAndRegistry) {
    using namespace devices;
    // Without a connection object the device is local; passing one is what makes `remote` below a
    // web device.
    Device local("S1", "127.0.0.1", 5, nullptr);
    EXPECT_EQ(local.devState(), DevInitState::ST_NONE);
    EXPECT_FALSE(local.isWebMode());
    auto web = std::make_shared<comm::WebConn>("S2", nullptr, "u");
    Device remote("S2", "", 5, web);
    EXPECT_TRUE(remote.isWebMode());
    EXPECT_TRUE(remote.checkState(DevInitState::ST_COMM));
    EXPECT_FALSE(remote.checkState(DevInitState::ST_DEV_INIT));
    EXPECT_EQ(remote.instanceInit(false).code, RetCode::OK);
    // checkState is not a test for equality: this check passes although the state copied into
    // `restored` below is ST_INIT_OK.
    EXPECT_TRUE(remote.checkState(DevInitState::ST_AAKIT_TABLE));
    EXPECT_EQ(remote.logger().name(), "Device.S2");

    // Building from fields() carries over the reached state and shares the same connection object,
    // so no second instanceInit is needed.
    Device restored(remote.fields());
    EXPECT_EQ(restored.devState(), DevInitState::ST_INIT_OK);
    EXPECT_EQ(restored.connection(), web);

    // Registered here so that the lookup of 23 does not depend on another test having run first.
    registerUpDownFamily();
    EXPECT_EQ(devClassInfo(23), (DevClassInfo{"qrncore.vkldev.DevLXM", "LXM"}));
    // Registering returns the entry it replaces: none at first, then {"m", "C"}. Unregistering
    // returns the one it removes and so leaves 999 free again in the registry.
    EXPECT_EQ(registerDevClass(999, {"m", "C"}), std::nullopt);
    EXPECT_EQ(registerDevClass(999, {"m2", "D"}), (DevClassInfo{"m", "C"}));
    EXPECT_EQ(unregisterDevClass(999), (DevClassInfo{"m2", "D"}));
    EXPECT_EQ(devClassInfo(999), std::nullopt);
    // An empty module name is refused by an exception, not by a return value.
    EXPECT_THROW(registerDevClass(999, {"", "C"}), Error);
}

}  // namespace
}  // namespace qrn::service
