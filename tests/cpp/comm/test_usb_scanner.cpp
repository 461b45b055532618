// _USBScanner against the stand-in bridge library, loaded through the real loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "comm/usb_bridge.h"
#include "comm/usb_scanner.h"
#include "core/log.h"
#include "qrnbridge_sim.h"

#ifndef QRN_USB_BRIDGE_STANDIN
#error "QRN_USB_BRIDGE_STANDIN must name the built stand-in library"
#endif

namespace qrn::comm {
namespace {

// Only the start and the end of the missing-library message are pinned down, here and in
// kMissingEnd. The text between them is left open.
const std::string kMissing =
    "[Import_Exception] USB scan failed due to FT4222 module not found!\r\n";
const std::string kMissingEnd =
    "for USB scanning then re-plugin again,or DO NOT scan USB interface.";

std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.asList()) out.push_back(v.asStr());
    return out;
}

// One simulated device for the bridge library. The location is unsigned 32-bit so that a case can
// use the widest value, 4294967295.
struct Bridge {
    std::string serial;
    std::string description;
    uint32_t location;
};

class UsbScannerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // RTLD_NOW resolves all undefined functions here, so a broken library shows at the next
        // check and not in the middle of a test. RTLD_LOCAL keeps its symbols out of the global
        // scope, so they are looked up through the handle.
        dl_ = dlopen(QRN_USB_BRIDGE_STANDIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(dl_, nullptr) << dlerror();
        resolve("qrnbridge_sim_reset", reset_);
        resolve("qrnbridge_sim_add_device", add_);
        resolve("qrnbridge_sim_remove_device", remove_);
        resolve("qrnbridge_sim_inject", inject_);
        reset_();
        setUsbBridgeLibraryPath(QRN_USB_BRIDGE_STANDIN);
        // log_ is shared with the logger: the scanner's lines go in on one side and the tests read
        // them on the other. The sink that was active before is kept for TearDown.
        previousSink_ = setLogSink(log_);
    }
    void TearDown() override {
        setLogSink(previousSink_);
        setUsbBridgeLibraryPath(std::nullopt);
        // gtest runs TearDown even when SetUp stopped at the dlopen check, so the handle can be
        // null here. reset_ points into the library and has to be called before dlclose.
        if (dl_) {
            reset_();
            dlclose(dl_);
        }
    }
    template <class F>
    void resolve(const char* name, F& slot) {
        // The pointer type comes from the slot, and the slots take theirs by decltype from the
        // simulator's header, so a changed signature there carries over without edits here.
        slot = reinterpret_cast<F>(dlsym(dl_, name));
        ASSERT_NE(slot, nullptr) << name;
    }
    void attach(const std::vector<Bridge>& bridges) {
        for (const auto& b : bridges)
            ASSERT_EQ(add_(b.serial.c_str(), b.description.c_str(), b.location), 0) << b.serial;
    }
    std::vector<std::string> messages(LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& l : log_->lines)
            if (l.level == static_cast<int>(level)) out.push_back(l.message);
        return out;
    }
    std::vector<std::string> deviceInfoTargets() const {
        std::vector<std::string> out;
        // rfind with position 0 is a starts-with test. The cut is made at the last arrow, so an
        // arrow inside the device record would not shorten the result; 4 is the length of " -> ".
        // A line ending in "} -> A1B2-0952" gives "A1B2-0952".
        for (const auto& m : messages(LogLevel::Info))
            if (m.rfind("Device Info: ", 0) == 0) out.push_back(m.substr(m.rfind(" -> ") + 4));
        return out;
    }

    USBScanner scanner_;
    void* dl_ = nullptr;
    decltype(&qrnbridge_sim_reset) reset_ = nullptr;
    decltype(&qrnbridge_sim_add_device) add_ = nullptr;
    decltype(&qrnbridge_sim_remove_device) remove_ = nullptr;
    decltype(&qrnbridge_sim_inject) inject_ = nullptr;
    std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
    std::shared_ptr<LogSink> previousSink_;
};

TEST_F(UsbScannerTest, DeviceListsGiveRecordsOfConverterModulesOnly) {
    struct Case {
        const char* name;
        std::vector<Bridge> bridges;
        std::vector<std::string> records;
        std::vector<std::string> logged;  // serial numbers of the "Device Info" lines
    };
    // The serial number "A1B2 " with location 4113 becomes the record "A1B2-0952,4113,23", so
    // blanks around the serial number are gone. The description has to match exactly once trimmed:
    // another digit, lower case or one extra character gives no record, and the log then shows
    // "Unknown".
    const Case cases[] = {
        {"none", {}, {}, {}},
        {"one, serial with a trailing blank",
         {{"A1B2 ", "LXM-0952", 4113}},
         {"A1B2-0952,4113,23"},
         {"A1B2-0952"}},
        {"near misses",
         {{"C3", "LXM-0953", 1}, {"C4", "lxm-0952", 2}, {"C5", "LXM-0952X", 3}, {"C6", "Other", 4}},
         {},
         {"Unknown", "Unknown", "Unknown", "Unknown"}},
        {"description with blanks around",
         {{" D7\t", " LXM-0952\r\n", 5}},
         {"D7-0952,5,23"},
         {"D7-0952"}},
        {"two, in library order, widest location",
         {{"E2", "LXM-0952", 4294967295u}, {"E1", "LXM-0952", 0}},
         {"E2-0952,4294967295,23", "E1-0952,0,23"},
         {"E2-0952", "E1-0952"}},
        // A serial number that would escape a file name is dropped, the others stay.
        {"unusable serial number",
         {{"F/1", "LXM-0952", 6}, {"F2", "LXM-0952", 7}},
         {"F2-0952,7,23"},
         {"F/1-0952", "F2-0952"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulated devices and the log would otherwise add up from case to case. The scanner
        // itself is kept, so a case also shows that a scan replaces the records of the one before.
        reset_();
        attach(c.bridges);
        log_->lines.clear();
        RetType r = scanner_.scan();
        EXPECT_EQ(r.code, RetCode::OK);
        EXPECT_TRUE(r.msg.isNone());
        EXPECT_EQ(texts(r.data), c.records);
        EXPECT_EQ(scanner_.recvQueue(), c.records);
        EXPECT_EQ(deviceInfoTargets(), c.logged);
        auto info = messages(LogLevel::Info);
        ASSERT_GE(info.size(), 2u);
        EXPECT_EQ(info[0], "Scan USB");
        // The count covers the devices the library lists, not the records: the near misses log 4
        // devices and give no record.
        EXPECT_EQ(info[1], "Scanned " + std::to_string(c.bridges.size()) + " USB devices");
        // Dropping a record for its serial number logs one error but leaves the return code at OK.
        const bool dropped = std::string(c.name) == "unusable serial number";
        EXPECT_EQ(messages(LogLevel::Error).size(), dropped ? 1u : 0u);
    }
}

TEST_F(UsbScannerTest, LogLinesShowTheLibraryAndTheDetailRecord) {
    attach({{"A1B2 ", "LXM-0952", 4113}});
    scanner_.scan();
    auto debug = messages(LogLevel::Debug);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("Importing: ", 0), 0u);
    EXPECT_NE(debug[0].find(QRN_USB_BRIDGE_STANDIN), std::string::npos);
    // The detail record shows the serial number as the library gave it, with its trailing blank,
    // while the name after the arrow is trimmed.
    EXPECT_EQ(messages(LogLevel::Info).back(),
              "Device Info: {'flags': 0, 'location': 4113, 'serial': b'A1B2 ', 'description': "
              "b'LXM-0952'} -> A1B2-0952");
}

TEST_F(UsbScannerTest, WithoutTheLibraryUsbIsUnavailable) {
    attach({{"A1B2", "LXM-0952", 4113}});
    // This scan must succeed first. It fills the queue that the failing scan has to empty, and it
    // shows that a library loaded once does not hide a path changed later.
    ASSERT_EQ(texts(scanner_.scan().data).size(), 1u);
    setUsbBridgeLibraryPath(std::string(QRN_USB_BRIDGE_STANDIN) + ".missing");
    log_->lines.clear();
    RetType r = scanner_.scan();
    EXPECT_EQ(r.code, RetCode::ERROR_METHOD_NOT_FOUND);
    std::string msg = r.msgText();
    EXPECT_EQ(msg.rfind(kMissing, 0), 0u);
    EXPECT_EQ(msg.substr(msg.size() - kMissingEnd.size()), kMissingEnd);
    EXPECT_TRUE(texts(r.data).empty());
    EXPECT_TRUE(scanner_.recvQueue().empty());
    auto errors = messages(LogLevel::Error);
    // The caller and the log get the same text, and it is logged once.
    ASSERT_EQ(errors, std::vector<std::string>{msg});
    EXPECT_FALSE(log_->lines.back().trace.empty());
}

// A failure stops the scan; the records found before it stay in the data.
TEST_F(UsbScannerTest, FailuresKeepTheRecordsFoundBefore) {
    struct Case {
        const char* name;
        std::vector<Bridge> bridges;
        // Null means that no fault is injected. The UTF-8 cases need none, because the bytes of
        // the device itself make the scan fail.
        const char* faultSerial;
        int fault;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"device list fails", {{"A1", "LXM-0952", 1}}, "", QRNBRIDGE_SIM_FAULT_LIST_ERROR, {}},
        {"detail of the second fails",
         {{"A1", "LXM-0952", 1}, {"B2", "LXM-0952", 2}, {"C3", "LXM-0952", 3}},
         "B2",
         QRNBRIDGE_SIM_FAULT_INFO_ERROR,
         {"A1-0952,1,23"}},
        {"description no UTF-8",
         {{"A1", "LXM-0952", 1}, {"B2", "LXM-\xff", 2}, {"C3", "LXM-0952", 3}},
         nullptr,
         0,
         {"A1-0952,1,23"}},
        {"serial number no UTF-8",
         {{"A1", "LXM-0952", 1}, {"B\xc3", "LXM-0952", 2}, {"C3", "LXM-0952", 3}},
         nullptr,
         0,
         {"A1-0952,1,23"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_();
        attach(c.bridges);
        if (c.faultSerial) {
            ASSERT_EQ(inject_(c.faultSerial, c.fault, 0, 1), 0);
        }
        log_->lines.clear();
        RetType r = scanner_.scan();
        EXPECT_EQ(r.code, RetCode::ERROR_USB);
        EXPECT_EQ(r.msgText(), "USB scan exception");
        // Devices are handled in library order: A1 is recorded, B2 fails, and C3 is not reached
        // although it is valid.
        EXPECT_EQ(texts(r.data), c.records);
        EXPECT_EQ(scanner_.recvQueue(), c.records);
        auto errors = messages(LogLevel::Error);
        // The message is the same for all these causes; what went wrong in detail is left to the
        // trace.
        ASSERT_EQ(errors, std::vector<std::string>{"USB scan exception"});
        EXPECT_FALSE(log_->lines.back().trace.empty());
    }
}

TEST_F(UsbScannerTest, UnpluggedDeviceIsGoneAfterTheNextScan) {
    attach({{"A1B2", "LXM-0952", 4113}});
    // The device has to be seen once, or the empty result below would prove nothing about its
    // removal.
    ASSERT_EQ(texts(scanner_.scan().data), std::vector<std::string>{"A1B2-0952,4113,23"});
    ASSERT_EQ(remove_("A1B2"), 0);
    RetType r = scanner_.scan();
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_TRUE(texts(r.data).empty());
    EXPECT_TRUE(scanner_.recvQueue().empty());
}

}  // namespace
}  // namespace qrn::comm
