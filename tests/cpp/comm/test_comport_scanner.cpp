// _ComPortScanner against simulated detectors on real pseudo-terminals, reached through the
// serial-port list seam; and the sysfs enumeration on a fabricated tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/comport_scanner.h"
#include "comm/serial_ports.h"
#include "core/log.h"
#include "sim/transports/serial_device.h"

namespace qrn::comm {
namespace {

namespace fs = std::filesystem;
using sim::SerialDevice;

// In these tests a port is probed when its hardware text carries the id pair 1A86:7523 or
// 2341:0043. The third text has neither pair, so its port must be listed but left unopened.
const std::string kHwidCh340 = "USB VID:PID=1A86:7523 SER=5A3C LOCATION=1-1.2:1.0";
const std::string kHwidUno = "USB VID:PID=2341:0043 SER=7 LOCATION=1-3:1.0";
const std::string kHwidOther = "USB VID:PID=0403:6001 SER=A LOCATION=1-4:1.0";
// Seconds, below the scanner's own default of 0.5. A device that never answers uses up the
// time-out three times, so such a test waits about 0.6 s instead of 1.5 s.
constexpr double kFastRead = 0.2;

std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.asList()) out.push_back(v.asStr());
    return out;
}

class ComPortScannerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The previous sink and port list are kept because both are process-wide settings.
        // TearDown puts them back so that later tests do not inherit the fake list or the capture
        // sink.
        previousSink_ = setLogSink(log_);
        // Never the machine's own ports.
        previousPorts_ = setSerialPortList(std::vector<SerialPortInfo>{});
        scanner_.setReadTimeout(kFastRead);
        // Each requested pause is recorded in seconds, which lets a test compare the whole
        // sequence with, for example, {1.0}.
        scanner_.setPauseHook([this](double s) { pauses_.push_back(s); });
    }
    void TearDown() override {
        for (auto& d : devices_) d->stop();
        setSerialPortList(previousPorts_);
        setLogSink(previousSink_);
    }

    // The reference stays valid until the fixture is destroyed: the vector holds owning pointers,
    // so adding further devices moves the pointers and not the devices. Tests rely on this when
    // they hold several at once.
    SerialDevice& device(const std::string& identity = "PD-12345678,1.2,7") {
        devices_.push_back(std::make_unique<SerialDevice>());
        devices_.back()->setIdentity(identity);
        devices_.back()->start();
        return *devices_.back();
    }
    // Two devices, the first one's path sorting first.
    std::pair<SerialDevice*, SerialDevice*> twoDevices() {
        SerialDevice* a = &device();
        SerialDevice* b = &device();
        // Creation order says nothing about name order, as paths compare as text: "/dev/pts/10"
        // sorts before "/dev/pts/9". Swapping the pointers lets a test know which of the two the
        // scanner will reach first.
        if (b->path() < a->path()) std::swap(a, b);
        return {a, b};
    }
    // Replaces the whole fake list, so a second call within a test drops the ports given earlier.
    static void ports(std::vector<SerialPortInfo> list) { setSerialPortList(std::move(list)); }

    // Keeps the order of logging, so comparing the result with a vector checks the sequence as
    // well as the texts.
    std::vector<std::string> messages(LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& l : log_->lines)
            if (l.level == static_cast<int>(level)) out.push_back(l.message);
        return out;
    }
    int count(std::string_view message) const {
        return static_cast<int>(std::count_if(log_->lines.begin(), log_->lines.end(),
                                              [&](const auto& l) { return l.message == message; }));
    }
    // Gives the first line with exactly this text, or null. The pointer refers into the sink's own
    // vector, so it must not be used after the lines are cleared or another line is logged.
    const CaptureSink::Line* line(std::string_view message) const {
        for (const auto& l : log_->lines)
            if (l.message == message) return &l;
        return nullptr;
    }
    static std::size_t queries(const SerialDevice& d) {
        // The local variable makes begin and end belong to the same container, which two separate
        // calls to commands() would not guarantee.
        auto cmds = d.commands();
        return static_cast<std::size_t>(std::count(cmds.begin(), cmds.end(), "IDN?\n"));
    }

    ComPortScanner scanner_;
    std::vector<double> pauses_;
    std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
    std::shared_ptr<LogSink> previousSink_;
    // Holds no value when the system's own list was in force; handing that back to
    // setSerialPortList clears the fake one.
    std::optional<std::vector<SerialPortInfo>> previousPorts_;
    std::vector<std::unique_ptr<SerialDevice>> devices_;
};

TEST_F(ComPortScannerTest, NoPortIsOkWithAnEmptyList) {
    RetType r = scanner_.scan();
    EXPECT_EQ(r.code, RetCode::OK);
    // A successful scan leaves the message none even when nothing was found, so an empty list is
    // not reported as a failure.
    EXPECT_TRUE(r.msg.isNone());
    EXPECT_TRUE(texts(r.data).empty());
    EXPECT_EQ(messages(LogLevel::Info), std::vector<std::string>{"Scan ComPort"});
}

// The second port has the same id numbers as an accepted one but in lower case, which pins the
// match as case-sensitive.
TEST_F(ComPortScannerTest, PortsWithoutAnAcceptedIdAreListedButNeverOpened) {
    SerialDevice& other = device();
    SerialDevice& lower = device();
    ports({{other.path(), "FT232R USB UART", kHwidOther},
           {lower.path(), "USB Serial", "USB vid:pid=1a86:7523"},
           {"/dev/ttyS0", "n/a", "n/a"}});
    RetType r = scanner_.scan();
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_TRUE(texts(r.data).empty());
    for (SerialDevice* d : {&other, &lower}) {
        // Opening a port leaves an entry in the DTR log, as the identity test shows with its
        // single false, so an empty log is the evidence that the port was not touched.
        EXPECT_TRUE(d->dtrLog().empty()) << "opened " << d->path();
        EXPECT_TRUE(d->commands().empty());
    }
    EXPECT_EQ(count(other.path() + ": FT232R USB UART [" + kHwidOther + "]"), 1);
    EXPECT_EQ(count("/dev/ttyS0: n/a [n/a]"), 1);
    EXPECT_EQ(count("Close ComPort"), 0);
}

// What the detector answers to "IDN?" (with CR LF) decides the record and the retries.
TEST_F(ComPortScannerTest, IdentityRepliesDecideTheRecord) {
    struct Case {
        std::string reply;
        std::string record;   // "" for none; "%p" stands for the port
        std::size_t queries;  // 1 when accepted at once, 3 when always refused
        std::string logLine;  // expected once per query
        LogLevel level;
        std::size_t errors;  // error lines
    };
    // An accepted reply has three comma-separated parts and an 11-character serial containing
    // "PD-". Blanks around the whole reply are dropped, but the one inside "1.2, 7" survives into
    // the record. "PD-123456789" has 12 characters and is refused. The JSON reply also splits into
    // three parts at its commas, yet must be reported as an abnormal device and not as an invalid
    // serial.
    const Case cases[] = {
        {"PD-12345678,1.2,7", "PD-12345678,%p,7", 1, "1)Found PD: PD-12345678 with HW ver: v1.2",
         LogLevel::Info, 0},
        {"PD-12345678,1.2, 7", "PD-12345678,%p, 7", 1, "", LogLevel::Info, 0},
        {" \tPD-12345678,1.2,7 ", "PD-12345678,%p,7", 1, "", LogLevel::Info, 0},
        {"X-PD-123456,2.0,3", "X-PD-123456,%p,3", 1, "", LogLevel::Info, 0},
        {"PD-123456789,1.0,3", "", 3, "Invalid SN: PD-123456789, retry again", LogLevel::Warning,
         0},
        {"AB-12345678,1.0,3", "", 3, "Invalid SN: AB-12345678, retry again", LogLevel::Warning, 0},
        // Ten characters, eleven bytes.
        {"PD-123456\xc3\xa9,1.0,3", "", 3, "Invalid SN: PD-123456\xc3\xa9, retry again",
         LogLevel::Warning, 0},
        {"PD-12345678,1,2,3", "", 3, "Abnormal device: PD-12345678,1,2,3, retry again",
         LogLevel::Warning, 0},
        {R"({"RetCode": 0, "RetMsg": "PD-1234567", "RetData": 1})", "", 3,
         R"(Abnormal device: {"RetCode": 0, "RetMsg": "PD-1234567", "RetData": 1}, retry again)",
         LogLevel::Warning, 0},
        {"PD-12345678", "", 3, "Abnormal device: PD-12345678, retry again", LogLevel::Warning, 0},
        {"\xff\xfePD-12345678,1,2", "", 3, "Exception while decode()", LogLevel::Error, 3},
        // A serial number that would escape a file name: answered once, never recorded.
        {"PD-1234/678,1.0,3", "", 1, "1)Found PD: PD-1234/678 with HW ver: v1.0", LogLevel::Info,
         1},
    };
    // One device serves all the cases, so its identity, its records and the captured log are reset
    // at the start of each pass; otherwise the counts below would add up across cases.
    SerialDevice& dev = device();
    ports({{dev.path(), "USB Serial", kHwidCh340}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        dev.setIdentity(c.reply);
        dev.clearRecords();
        log_->lines.clear();
        RetType r = scanner_.scan();
        EXPECT_EQ(r.code, RetCode::OK);
        EXPECT_TRUE(r.msg.isNone());
        std::vector<std::string> want;
        if (!c.record.empty()) {
            std::string rec = c.record;
            // A non-empty record must contain "%p": without it find gives npos and replace throws
            // std::out_of_range.
            rec.replace(rec.find("%p"), 2, dev.path());
            want.push_back(rec);
        }
        EXPECT_EQ(texts(r.data), want);
        // The queue must hold the same records as the returned data once the scan has ended.
        EXPECT_EQ(scanner_.recvQueue(), want);
        EXPECT_EQ(queries(dev), c.queries);
        if (!c.logLine.empty()) {
            // A refused reply is logged on each attempt, so the line count equals the query count:
            // three for "AB-12345678", one for a reply accepted at once.
            EXPECT_EQ(count(c.logLine), static_cast<int>(c.queries));
            ASSERT_NE(line(c.logLine), nullptr);
            EXPECT_EQ(line(c.logLine)->level, static_cast<int>(c.level));
        }
        EXPECT_EQ(messages(LogLevel::Error).size(), c.errors);
        // A single entry even where three queries were sent: the retries go through the port
        // already open, with DTR set to false once.
        EXPECT_EQ(dev.dtrLog(), std::vector<bool>{false});
        EXPECT_EQ(count("Close ComPort"), 1);
    }
}

TEST_F(ComPortScannerTest, DecodeErrorIsLoggedWithTheHostsText) {
    SerialDevice& dev = device(
        "\xff"
        "PD-12345678,1,2");
    ports({{dev.path(), "USB Serial", kHwidCh340}});
    scanner_.scan();
    const auto* l = line("Exception while decode()");
    ASSERT_NE(l, nullptr);
    // The log message itself is fixed; the offending byte and its position appear only in the
    // trace. Position 0 is the 0xff placed before the serial number.
    EXPECT_EQ(l->trace,
              "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid "
              "start byte");
}

TEST_F(ComPortScannerTest, SilentFirstQueryIsRetried) {
    SerialDevice& dev = device();
    dev.queueReply(SerialDevice::Reply{});  // the first query goes unanswered
    ports({{dev.path(), "USB Serial", kHwidUno}});
    RetType r = scanner_.scan();
    EXPECT_EQ(texts(r.data), std::vector<std::string>{"PD-12345678," + dev.path() + ",7"});
    EXPECT_EQ(messages(LogLevel::Warning), std::vector<std::string>{"retry:1"});
    // The number before the bracket is the query that succeeded, here the second, because the
    // first ran into the read time-out.
    EXPECT_EQ(count("2)Found PD: PD-12345678 with HW ver: v1.2"), 1);
    EXPECT_EQ(queries(dev), 2u);
}

TEST_F(ComPortScannerTest, SilentDeviceIsAskedThreeTimesThenClosed) {
    SerialDevice& dev = device();
    dev.setSilent(true);
    ports({{dev.path(), "USB Serial", kHwidCh340}});
    RetType r = scanner_.scan();
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_TRUE(texts(r.data).empty());
    // One line per unanswered query, so "retry:3" is logged although no fourth query follows.
    EXPECT_EQ(messages(LogLevel::Warning),
              (std::vector<std::string>{"retry:1", "retry:2", "retry:3"}));
    EXPECT_EQ(log_->lines.back().message, "Close ComPort");
    EXPECT_EQ(queries(dev), 3u);
}

TEST_F(ComPortScannerTest, AcceptedPortsAreProbedInNameOrder) {
    auto [first, second] = twoDevices();
    first->setIdentity("PD-00000001,1.0,7");
    second->setIdentity("PD-00000002,1.0,7");
    // This device would answer with a valid identity, so its absence from the result can only come
    // from its hardware text.
    SerialDevice& other = device("PD-00000003,1.0,7");
    // Listed in reverse order.
    ports({{second->path(), "USB Serial", kHwidUno},
           {other.path(), "other", kHwidOther},
           {first->path(), "USB Serial", kHwidCh340}});
    RetType r = scanner_.scan();
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(texts(r.data), (std::vector<std::string>{"PD-00000001," + first->path() + ",7",
                                                       "PD-00000002," + second->path() + ",7"}));
    EXPECT_TRUE(other.dtrLog().empty());
    EXPECT_EQ(count("Close ComPort"), 2);
}

// A failing port sets the code and a message that is never none; the other ports' records
// are still the data.
TEST_F(ComPortScannerTest, PortFailuresKeepTheOtherRecords) {
    struct Case {
        int err;  // 0: a path that does not exist
        std::string msgStart;
        std::string msgEnd;
        std::string traceStart;
        bool pause;
    };
    // Expected only after EACCES. The EPERM message has to end at the quote that closes the path.
    const std::string hint =
        ", please check whether occupied by other application, or trying to re-plug the device.";
    // Permission errors put the system's text in the message and ask for a pause. Other open
    // failures return the generic "ComPort exception", leave the errno text to the trace and do
    // not pause.
    const Case cases[] = {
        {EACCES, "PermissionError: [Errno 13] Permission denied: '", "'" + hint,
         "PermissionError: [Errno 13] Permission denied: '", true},
        {EPERM, "PermissionError: [Errno 1] Operation not permitted: '", "'",
         "PermissionError: [Errno 1]", true},
        {EBUSY, "ComPort exception", "", "OSError: [Errno 16] Device or resource busy", false},
        {0, "ComPort exception", "", "FileNotFoundError: [Errno 2] No such file or directory",
         false},
    };
    auto [bad, good] = twoDevices();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        log_->lines.clear();
        pauses_.clear();
        bad->setOpenError(c.err);
        // "/dev/nonexistent..." sorts before "/dev/pts/...": the failure comes first.
        std::string badPath = c.err ? bad->path() : "/dev/nonexistent-qrn-ttyUSB7";
        ports({{good->path(), "USB Serial", kHwidUno}, {badPath, "USB Serial", kHwidCh340}});
        RetType r = scanner_.scan();
        EXPECT_EQ(r.code, RetCode::ERROR_COMPORT);
        std::string msg = r.msgText();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(msg.rfind(c.msgStart, 0), 0u) << msg;
        // The size is compared first because the subtraction is unsigned: a message shorter than
        // the expected ending would wrap to a huge offset and make compare throw.
        EXPECT_EQ(msg.size() >= c.msgEnd.size() &&
                      msg.compare(msg.size() - c.msgEnd.size(), c.msgEnd.size(), c.msgEnd) == 0,
                  true)
            << msg;
        if (c.err == EACCES) {
            EXPECT_EQ(msg, c.msgStart + badPath + c.msgEnd);
        }
        // The failing port sorts first, so this record shows that the scan carried on after the
        // failure.
        EXPECT_EQ(texts(r.data), std::vector<std::string>{"PD-12345678," + good->path() + ",7"});
        // The text returned to the caller must also be the text of the logged error line, which is
        // why it serves as the search key.
        const auto* l = line(msg);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->level, static_cast<int>(LogLevel::Error));
        EXPECT_EQ(l->trace.rfind(c.traceStart, 0), 0u) << l->trace;
        EXPECT_EQ(pauses_, c.pause ? std::vector<double>{1.0} : std::vector<double>{});
        // The closing line is expected for both ports, including the one that could not be opened.
        EXPECT_EQ(count("Close ComPort"), 2);
        EXPECT_TRUE(bad->commands().empty());
    }
}

TEST_F(ComPortScannerTest, DeviceUnpluggedDuringTheProbeEndsThatPort) {
    SerialDevice& dev = device();
    dev.setSilent(true);
    scanner_.setReadTimeout(1.0);  // the unplug, not the time-out, must end the read
    ports({{dev.path(), "USB Serial", kHwidCh340}});
    // The unplug has to happen while scan() is waiting for a reply, so it runs on its own thread
    // and starts once the first query has arrived. If none arrives within 5 s the device stays
    // connected and the checks below fail.
    std::thread unplugger([&] {
        if (dev.waitForCommands(1, 5.0)) dev.unplug();
    });
    RetType r = scanner_.scan();
    // The join comes before the checks: leaving the test with the thread still joinable would
    // terminate the whole program.
    unplugger.join();
    EXPECT_EQ(r.code, RetCode::ERROR_COMPORT);
    EXPECT_EQ(r.msgText(), "ComPort exception");
    // A lost device ends the probe at once, without the second and third query that a mere
    // time-out would bring.
    EXPECT_EQ(dev.commands().size(), 1u);
    EXPECT_EQ(count("retry:1"), 0);
    EXPECT_EQ(count("Close ComPort"), 1);
}

TEST_F(ComPortScannerTest, NextScanStartsFromAnEmptyList) {
    SerialDevice& dev = device();
    ports({{dev.path(), "USB Serial", kHwidCh340}});
    // Without a record from the first scan, the empty results below would prove nothing about
    // clearing.
    ASSERT_EQ(texts(scanner_.scan().data).size(), 1u);
    dev.setSilent(true);
    RetType r = scanner_.scan();
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_TRUE(texts(r.data).empty());
    EXPECT_TRUE(scanner_.recvQueue().empty());
}

// The real read time-out waits longer than the tests' and the real pause is one second.
TEST_F(ComPortScannerTest, DefaultTiming) {
    // A fresh scanner is needed because SetUp has already shortened the time-out of the shared
    // one.
    ComPortScanner plain;
    std::vector<double> pauses;
    plain.setPauseHook([&](double s) { pauses.push_back(s); });
    auto [denied, slow] = twoDevices();
    denied->setOpenError(EACCES);
    // Chosen between the two time-outs: 0.3 s would miss the tests' 0.2 s but fits within the
    // default 0.5 s, so the first query must succeed and the log must say "1)Found".
    slow->setReplyDelay(0.3);
    ports({{denied->path(), "USB Serial", kHwidCh340}, {slow->path(), "USB Serial", kHwidUno}});
    RetType r = plain.scan();
    EXPECT_EQ(r.code, RetCode::ERROR_COMPORT);
    EXPECT_EQ(texts(r.data), std::vector<std::string>{"PD-12345678," + slow->path() + ",7"});
    EXPECT_EQ(count("1)Found PD: PD-12345678 with HW ver: v1.2"), 1);
    EXPECT_EQ(pauses, std::vector<double>{1.0});
    EXPECT_EQ(ComPortScanner::kReadTimeout, 0.5);
}

// ---- enumeration ---------------------------------------------------------------------------

class SysfsTree {
  public:
    SysfsTree() {
        // A writable array and not a pointer to a literal, since mkdtemp replaces the X characters
        // in place.
        char tmpl[] = "/tmp/qrn-sysfs-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    ~SysfsTree() {
        // The overload taking an error code reports failures through it, so a failed removal does
        // not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    void file(const std::string& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        // The newline imitates real sysfs attributes; the expected results contain none, so the
        // enumeration has to strip it.
        std::ofstream(root_ / rel) << text << "\n";
    }
    void dir(const std::string& rel) { fs::create_directories(root_ / rel); }
    // The target is stored as given and resolved from the directory holding the link, not from the
    // tree's root.
    void link(const std::string& rel, const std::string& target) {
        fs::create_directories((root_ / rel).parent_path());
        fs::create_directory_symlink(target, root_ / rel);
    }
    // A tty registered under `devRel`, with its device link pointing `up` levels above.
    void tty(const std::string& name, const std::string& devRel, const std::string& deviceLink) {
        std::string ttyDir = devRel + "/tty/" + name;
        dir(ttyDir);
        // Three levels up from the tty's directory is the parent of devRel, so the link must name
        // devRel's last component again: "../../../00:04" leads back to devices/pnp0/00:04. An
        // empty argument creates no device link.
        if (!deviceLink.empty()) link(ttyDir + "/device", deviceLink);
        // Two levels up from class/tty is the root of the tree, where ttyDir starts.
        link("class/tty/" + name, "../../" + ttyDir);
    }

  private:
    fs::path root_;
};

TEST(SerialPortEnumerationTest, ReadsUsbPciAndLegacyPortsFromSysfs) {
    SysfsTree t;
    const std::string hub = "devices/pci0000:00/0000:00:14.0/usb1";
    // A USB serial converter: the tty hangs below its usb-serial port, below the interface.
    t.file(hub + "/1-1/1-1.2/idVendor", "1a86");
    t.file(hub + "/1-1/1-1.2/idProduct", "7523");
    t.file(hub + "/1-1/1-1.2/serial", "5A3C");
    t.file(hub + "/1-1/1-1.2/product", "USB Serial");
    // The location "1-1.2:1.0" is the interface directory, while the ids, serial and product come
    // from its parent "1-1.2". The ids are written in upper case, so 1a86 becomes 1A86.
    t.tty("ttyUSB0", hub + "/1-1/1-1.2/1-1.2:1.0/ttyUSB0", "../../../ttyUSB0");
    // A CDC ACM device: the tty's device is the interface; no serial number.
    t.file(hub + "/1-3/idVendor", "2341");
    t.file(hub + "/1-3/idProduct", "0043");
    // There is no product file here, so the interface text supplies the description, and the
    // missing serial drops the SER field altogether.
    t.file(hub + "/1-3/1-3:1.0/interface", "CDC ACM");
    t.tty("ttyACM0", hub + "/1-3/1-3:1.0", "../../../1-3:1.0");
    // A PCI serial card.
    t.dir("bus/pci");
    // Resolves to bus/pci at the root of the tree, the directory made just above.
    t.link("devices/pci0000:00/0000:03:00.0/subsystem", "../../../bus/pci");
    t.file("devices/pci0000:00/0000:03:00.0/vendor", "0x1415");
    t.file("devices/pci0000:00/0000:03:00.0/device", "0xc158");
    t.tty("ttyS4", "devices/pci0000:00/0000:03:00.0", "../../../0000:03:00.0");
    t.file("devices/pci0000:00/0000:03:00.0/tty/ttyS4/type", "4");
    // A legacy UART, a placeholder of the legacy driver, and a virtual console.
    t.tty("ttyS0", "devices/pnp0/00:04", "../../../00:04");
    t.file("devices/pnp0/00:04/tty/ttyS0/type", "4");
    t.tty("ttyS3", "devices/platform/serial8250", "../../../serial8250");
    // Unlike ttyS0 and ttyS4, this port has type 0 and sits under the serial8250 platform device;
    // it must not appear in the result.
    t.file("devices/platform/serial8250/tty/ttyS3/type", "0");
    // Having no device link, this console must be left out too.
    t.tty("tty1", "devices/virtual", "");

    auto ports = enumerateSerialPorts(t.root().string(), "/dev");
    // Sorted here so that the comparison does not depend on the order in which the enumeration
    // returns the ports.
    std::sort(ports.begin(), ports.end(),
              [](const auto& a, const auto& b) { return a.device < b.device; });
    const std::vector<SerialPortInfo> want = {
        {"/dev/ttyACM0", "CDC ACM", "USB VID:PID=2341:0043 LOCATION=1-3:1.0"},
        {"/dev/ttyS0", "n/a", "n/a"},
        {"/dev/ttyS4", "n/a", "PCI VID:PID=1415:C158"},
        {"/dev/ttyUSB0", "USB Serial", "USB VID:PID=1A86:7523 SER=5A3C LOCATION=1-1.2:1.0"},
    };
    // Stops the test on a mismatch, as the loop indexes ports up to the size of the expected list.
    ASSERT_EQ(ports.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(ports[i].device, want[i].device);
        EXPECT_EQ(ports[i].description, want[i].description) << want[i].device;
        EXPECT_EQ(ports[i].hwid, want[i].hwid) << want[i].device;
    }
    // A root that does not exist gives an empty list and no exception.
    EXPECT_TRUE(enumerateSerialPorts((t.root() / "missing").string()).empty());
}

TEST(SerialPortEnumerationTest, SeamReplacesTheSystemListUntilCleared) {
    std::vector<SerialPortInfo> fake = {{"/dev/fake0", "d", "USB VID:PID=1A86:7523"}};
    auto previous = setSerialPortList(fake);
    EXPECT_EQ(listSerialPorts(), fake);
    setSerialPortList(std::nullopt);
    // Both sides read the real machine, so the test compares them with each other and assumes
    // nothing about which ports are present.
    EXPECT_EQ(listSerialPorts(), enumerateSerialPorts());
    setSerialPortList(previous);
}

}  // namespace
}  // namespace qrn::comm
