// The update object against the simulated device: the whole procedure and its failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "dfu/crypto.h"
#include "dfu/image.h"
#include "dfu/settings.h"
#include "dfu/updater.h"
#include "sim/services/dfu_device.h"

using namespace qrn;
using namespace qrn::dfu;
using qrn::sim::DfuDevice;

namespace {

// The fixture installs this prefix as the override and tbin() builds its key from it. If the two
// differed, every container would be refused for its header digest.
const std::string kPrefix = "24681357";

// Runs an Updater against a simulated device with the surroundings replaced: log, key prefix,
// sleeping, console, firewall probe and TFTP port. These replacements are global and some capture
// the fixture, so whatever SetUp or a test installs has to be undone in TearDown, or later tests
// would call into a destroyed object.
class DfuUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        old_ = setLogSink(sink_);
        setKeyPrefixOverride(kPrefix);
        // Time runs ten times faster: the simulated device restarts and flashes for real.
        setSleeper([this](double s) {
            // The requested time is recorded unscaled, so tests can compare it with the seconds in
            // the header. The real pause is a tenth of it and at most 0.3 s: a request for 3 s
            // sleeps 0.3 s, one for 2 s sleeps 0.2 s.
            slept_.push_back(s);
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(s * 0.1, 0.3)));
        });
        setConsoleWriter([this](const std::string& t) { console_ += t; });
        FirewallSeams fw;
        fw.osName = [] { return std::string("Plan9"); };
        setFirewallSeams(fw);
        // Process id and test name together keep parallel runs out of each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("qrn-dfu-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        setLogSink(old_);
        setKeyPrefixOverride(std::nullopt);
        setSleeper(nullptr);
        setConsoleWriter(nullptr);
        setFirewallSeams(std::nullopt);
        // Tests point the client at the simulator's random port; 69 is the standard TFTP port.
        setTftpPort(69);
        std::filesystem::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller gets the path.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // extra is pasted in before the closing brace and therefore has to start with a comma. It may
    // repeat a key such as reboot_time; the test of the header times relies on the repeated value
    // being judged. The file name is fixed, so a second call in one test overwrites the first
    // file.
    std::string tbin(const std::string& version, const std::string& extra = "") {
        std::string json = R"({"ver": "1.0", "dev_type": 5, "fw_ver": ")" + version +
                           R"(", "dfu_type": "STM_TFTP", "reboot_time": 3, "update_time": 4)" +
                           extra + "}";
        return write("fw.tbin",
                     buildContainer(json, DfuDevice::image(version, 3000), kPrefix + "005", 8));
    }
    static DfuDevice::Options opts() {
        DfuDevice::Options o;
        // A free port is chosen by the system, so a test has to pass dev.tftpPort() to setTftpPort
        // before it transmits.
        o.tftpPort = 0;
        o.rebootDelay = 0.05;
        o.flashDelay = 0.05;
        return o;
    }
    DeviceInfo info(const DfuDevice& d, bool inDfu = false) {
        return DeviceInfo{"DFUSIM-0001", d.address(), 5, inDfu, std::nullopt, std::nullopt};
    }
    // The device splits its input after the newline, so the carriage return is not part of the
    // command it records. That is why the tests look for texts ending in a newline only.
    const std::vector<std::string> cmds_{"QUERY_FW_VERSION \n\r", "IAPEnable 1 \n\r",
                                         "SystemReboot \n\r"};
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> old_;
    std::vector<double> slept_;
    std::string console_;
    std::filesystem::path dir_;
};

}  // namespace

// Each phase waits for the simulated device to change state before the next begins, because it
// restarts and flashes on its own time. Transmitting before it reached update mode, or verifying
// before it came back, would make the result depend on timing.
TEST_F(DfuUpdate, NormalDeviceFromStartToVerifiedVersion) {
    DfuDevice dev(opts());
    dev.start();
    Updater u(info(dev), nullptr);
    ASSERT_TRUE(u.checkDFUHeader(tbin("2.0.0")).isOk());
    ModeResult before = u.setToDFUMode(cmds_);
    ASSERT_TRUE(before && std::holds_alternative<Ver>(*before));
    EXPECT_EQ(std::get<Ver>(*before).str(), "v1.0.0");
    // The header's reboot time replaced the default 8 s.
    ASSERT_FALSE(slept_.empty());
    EXPECT_EQ(slept_.back(), 3.0);
    ASSERT_TRUE(dev.waitForState(DfuDevice::State::Dfu));
    setTftpPort(dev.tftpPort());
    ASSERT_TRUE(u.transmit().isOk());
    ASSERT_TRUE(dev.waitForState(DfuDevice::State::Normal));
    RetType r = u.waitAndVerify("v1.0.0");
    ASSERT_TRUE(r.isOk()) << r.msgText();
    // The result carries the version as plain text, whereas a Ver prints with a leading v, as the
    // version before the update shows.
    EXPECT_EQ(r.data.asStr(), "2.0.0");
    // 4 s of progress: 8 steps, the last 100%.
    EXPECT_EQ(console_.substr(console_.size() - 5), "100%\r");
    auto sent = dev.commands();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "QUERY_FW_VERSION \n");
    // Each command's "\r" arrives as a rest of its own; "SystemReboot" was sent once.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("SystemReboot \n")), 1);
    auto up = dev.tftp().uploads().at(0);
    EXPECT_EQ(up.filename, "hello.txt");
    EXPECT_EQ(up.data, DfuDevice::image("2.0.0", 3000));
}

// The reboot is the step that takes a device out of service, so it must not be sent once an
// earlier step has failed. The device has to stay in its normal state, and an empty sleep record
// shows that no reboot wait was begun.
TEST_F(DfuUpdate, EnteringUpdateModeStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        DfuDevice::Fault fault;
        bool refuse;  // nothing listens
    };
    for (const Case& c : {Case{"refused connection", DfuDevice::Fault::None, true},
                          Case{"bad version reply", DfuDevice::Fault::BadVersionReply, false},
                          Case{"iap refused", DfuDevice::Fault::IapRefused, false}}) {
        DfuDevice dev(opts());
        dev.start();
        dev.setFault(c.fault);
        if (c.refuse) dev.tcp().setAccepting(false);
        Updater u(info(dev), nullptr);
        slept_.clear();
        EXPECT_FALSE(u.setToDFUMode(cmds_, 8).has_value()) << c.name;
        EXPECT_TRUE(slept_.empty()) << c.name;  // no reboot wait
        auto sent = dev.commands();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("SystemReboot \n")), 0)
            << c.name;
        EXPECT_EQ(dev.state(), DfuDevice::State::Normal) << c.name;
    }
}

// A restarting device may give no reply to the reboot command, so silence there still counts as
// success. Sending the command again would risk a second restart, hence the count of exactly one.
TEST_F(DfuUpdate, SilentRebootIsNoFailure) {
    DfuDevice dev(opts());
    dev.setFault(DfuDevice::Fault::SilentReboot);
    dev.start();
    Updater u(info(dev), nullptr);
    ModeResult r = u.setToDFUMode(cmds_, 0);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(dev.waitForState(DfuDevice::State::Dfu));
    auto sent = dev.commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("SystemReboot \n")), 1);
}

TEST_F(DfuUpdate, TransmitNeedsAFullySuccessfulCheck) {
    DfuDevice::Options o = opts();
    o.startInDfu = true;
    DfuDevice dev(o);
    dev.start();
    setTftpPort(dev.tftpPort());
    DeviceInfo di = info(dev, true);
    // The device's hardware version is set below the minimum of 4.0 in the container used further
    // down, so that check has something to refuse.
    di.hwVer = Ver("3.0");
    Updater u(di, nullptr);
    // Never checked.
    EXPECT_EQ(u.transmit().code, RetCode::ERROR_DFU_TRANSMIT);
    // A plain image without a container passes the check and leaves the updater ready to transmit,
    // which the failed check that follows has to revoke.
    ASSERT_TRUE(u.checkDFUHeader(write("a.bin", DfuDevice::image("2.0.0", 100))).isOk());
    // A failed check clears it, even though the earlier image is still held.
    std::string json =
        R"({"ver": "1", "dev_type": 5, "fw_ver": "2", "hw_ver_min": "4.0", "hw_ver_max": null})";
    // Key and digests are right here, so the hardware range is the one thing that can fail.
    RetType c = u.checkDFUHeader(write("b.tbin", buildContainer(json, "X", kPrefix + "005")));
    EXPECT_EQ(c.msgText(), "DFU header HW version mismatch: v3.0 < 4.0");
    EXPECT_EQ(u.transmit(false).code, RetCode::ERROR_DFU_TRANSMIT);
    EXPECT_TRUE(dev.tftp().uploads().empty());
}

// The accepted forms differ by entry: update_time takes a whole number as text, so "12" passes and
// "1.5" does not, while transmit_timeout takes the fraction 20.5 but no text. Null is allowed for
// reboot_time. Negative, zero, huge, boolean and NaN values must be refused before they can turn
// into a wait.
TEST_F(DfuUpdate, HeaderTimesAreCheckedAndCapped) {
    struct Case {
        std::string extra;
        bool ok;
    };
    for (const Case& c :
         {Case{R"(, "transmit_timeout": 20.5)", true}, Case{R"(, "update_time": "12")", true},
          Case{R"(, "reboot_time": null)", true}, Case{R"(, "reboot_time": -1)", false},
          Case{R"(, "update_time": 1e9)", false}, Case{R"(, "transmit_timeout": "20")", false},
          Case{R"(, "transmit_timeout": 0)", false}, Case{R"(, "reboot_time": true)", false},
          Case{R"(, "update_time": NaN)", false}, Case{R"(, "update_time": "1.5")", false}}) {
        Updater u(DeviceInfo{"S", "127.0.0.1", 5, false, std::nullopt, std::nullopt}, nullptr);
        RetType r = u.checkDFUHeader(tbin("2.0.0", c.extra));
        EXPECT_EQ(r.isOk(), c.ok) << c.extra << " " << r.msgText();
        if (!c.ok) {
            EXPECT_NE(r.msgText().find("DFU header entry"), std::string::npos) << c.extra;
        }
    }
}

// The transfer itself succeeds, but the device comes back with its old version. Success therefore
// has to rest on the version it reports, not on a completed upload or a working connection.
TEST_F(DfuUpdate, VerificationNeedsTheImageVersion) {
    DfuDevice::Options o = opts();
    o.startInDfu = true;
    DfuDevice dev(o);
    dev.setFault(DfuDevice::Fault::OldVersionBack);
    dev.start();
    setTftpPort(dev.tftpPort());
    Updater u(info(dev, true), nullptr);
    RetType r = u.processDFUInDFUMode(tbin("2.0.0"), "1.0.0");
    EXPECT_EQ(r.code, RetCode::ERROR);
    EXPECT_EQ(
        r.msgText(),
        "[DFU] Post DFU verification failed: the device reports v1.0.0, the image carries v2.0.0");
}

TEST_F(DfuUpdate, NeverBackFailsAfterThreeCycles) {
    DfuDevice::Options o = opts();
    o.startInDfu = true;
    DfuDevice dev(o);
    dev.setFault(DfuDevice::Fault::NeverBack);
    dev.start();
    setTftpPort(dev.tftpPort());
    Updater u(info(dev, true), nullptr);
    ASSERT_TRUE(u.checkDFUHeader(write("a.bin", DfuDevice::image("2.0.0", 700))).isOk());
    ASSERT_TRUE(u.transmit(false).isOk());
    // Waiting until the device is gone keeps the verification from reaching it while it is still
    // shutting down.
    ASSERT_TRUE(dev.waitForState(DfuDevice::State::Gone));
    // Earlier steps may have slept as well; clearing the record leaves just the pauses of
    // waitAndVerify, one of 2 s for each of the three cycles.
    slept_.clear();
    RetType r = u.waitAndVerify("1.0.0", 0);
    EXPECT_EQ(r.msgText(), "[DFU] Post DFU verification failed, could not reconnect to device");
    EXPECT_EQ(slept_, (std::vector<double>{2.0, 2.0, 2.0}));
    EXPECT_FALSE(postDFUCheck(dev.address(), std::string("1.0.0"), 0, std::nullopt));
}
