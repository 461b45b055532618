// _USBConn against the stand-in bridge library, loaded through the real loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comm/usb_bridge.h"
#include "comm/usb_conn.h"
#include "core/log.h"
#include "fixtures/host_stop.h"
#include "fixtures/usb_standin.h"

namespace qrn::comm {
namespace {

using namespace std::string_literals;

// The bridge lists the device under the short serial, while a connection is given the full one.
// The "-0952" suffix is dropped on the way, so "A1B2-0952" opens "A1B2". Fault injection, replies
// and counters all take the short form.
constexpr const char* kSerial = "A1B2";
constexpr const char* kDeviceSn = "A1B2-0952";

// The stand-in's entry points, with this file's device as the default.
struct Standin : testing::UsbStandin {
    // Hides the base function to add the default serial. The qualified call is needed, because an
    // unqualified one would find this override again and recurse.
    qrnbridge_sim_counters counters(const char* serial = kSerial) {
        return UsbStandin::counters(serial);
    }
    std::vector<std::pair<std::string, std::string>> transfers(const char* serial = kSerial) {
        return UsbStandin::transfers(serial);
    }
};

class UsbConnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bridge.open());
        bridge.reset();
        ASSERT_EQ(bridge.add(kSerial, "LXM-0952", 4113), 0);
        setUsbBridgeLibraryPath(QRN_USB_BRIDGE_STANDIN);
        // Lets the debug lines through as well; the set-up test looks for a message at level 10.
        log->minLevel = 0;
        previousSink = setLogSink(log);
    }
    void TearDown() override {
        // Sink and library path are global settings that outlive the fixture, so both go back to
        // their former state before the next test.
        setLogSink(previousSink);
        setUsbBridgeLibraryPath(std::nullopt);
        bridge.close();
    }

    // A connection whose pauses are recorded instead of slept.
    std::unique_ptr<USBConn> makeConn(const std::string& sn = kDeviceSn) {
        // The hook captures the fixture, so a connection must not outlive the test that made it.
        // Recording the seconds lets tests check even very long delays without waiting.
        auto c = std::make_unique<USBConn>(sn);
        c->setPauseHook([this](double s) { pauses.push_back(s); });
        return c;
    }
    std::unique_ptr<USBConn> readyConn() {
        auto c = makeConn();
        EXPECT_TRUE(c->initConnection());
        // Set-up noise is dropped from the pauses and the log, so a test sees just what its own
        // calls cause. The bridge's transfer record is not cleared, which is why sentAfterInit()
        // has to skip the probe.
        pauses.clear();
        log->lines.clear();
        return c;
    }
    // Transfers after the first one (the probe of initConnection).
    std::vector<std::string> sentAfterInit() {
        std::vector<std::string> out;
        auto all = bridge.transfers();
        // Starts at 1 because index 0 is the probe. This holds for one initConnection() since the
        // last bridge reset; a second one would add its own probe to the result. With no transfers
        // recorded the loop does not run and the list is empty.
        for (std::size_t i = 1; i < all.size(); ++i) out.push_back(all[i].first);
        return out;
    }
    std::vector<std::string> messages(LogLevel level) {
        std::vector<std::string> out;
        for (const auto& l : log->lines)
            if (l.level == static_cast<int>(level)) out.push_back(l.message);
        return out;
    }
    // Matches the whole message and returns the first hit, or null. The pointer goes into
    // log->lines, so it is good until that vector is cleared or grows; look at the line before
    // calling the connection again.
    const CaptureSink::Line* findLine(const std::string& message) {
        for (const auto& l : log->lines)
            if (l.message == message) return &l;
        return nullptr;
    }

    Standin bridge;
    std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
    std::shared_ptr<LogSink> previousSink;
    std::vector<double> pauses;
};

// Builds a bytes value. A plain Value("...") holds text instead, and sendCmd() treats the two
// differently when they are not empty.
Value bytes(const std::string& b) {
    return Value(Bytes{b});
}

List byteList(std::initializer_list<int> v) {
    List l;
    for (int b : v) l.emplace_back(b);
    return l;
}

const std::string kWrongAck =
    "Wrong ACK, please check USB connection and your device is powered on.";

// ---- Loader ------------------------------------------------------------------------------

TEST(UsbBridgeLoaderTest, PathSettingEnvironmentAndDefault) {
    // Starts from a known state, as either source could be set already. The steps then climb the
    // precedence: built-in default, environment variable, explicit setting.
    setUsbBridgeLibraryPath(std::nullopt);
    unsetenv(kUsbBridgeLibraryEnv);
    EXPECT_EQ(usbBridgeLibraryPath(), "libqrnbridge.so");
    setenv(kUsbBridgeLibraryEnv, "/opt/bridge/libfrom_env.so", 1);
    EXPECT_EQ(usbBridgeLibraryPath(), "/opt/bridge/libfrom_env.so");
    setUsbBridgeLibraryPath("/tmp/explicit.so");
    EXPECT_EQ(usbBridgeLibraryPath(), "/tmp/explicit.so");
    // An empty explicit path counts as no setting, so the lookup falls back to the environment
    // variable, which is still set at this point.
    setUsbBridgeLibraryPath("");
    EXPECT_EQ(usbBridgeLibraryPath(), "/opt/bridge/libfrom_env.so");
    unsetenv(kUsbBridgeLibraryEnv);
}

TEST(UsbBridgeLoaderTest, LibraryWithoutOurEntryPointsIsAnErrorNotAbsence) {
    // libm opens fine but has none of the bridge's symbols, which is a different failure from a
    // file that cannot be opened. The first must surface as an error, the second as USB being
    // unavailable.
    EXPECT_THROW(UsbBridgeLibrary::load("libm.so.6"), UsbBridgeError);
    EXPECT_THROW(UsbBridgeLibrary::load("/nonexistent/libqrnbridge.so"), UsbBridgeUnavailable);
    setUsbBridgeLibraryPath("libm.so.6");
    // Here the constructor itself throws. With a missing library it logs and yields an object that
    // refuses to connect, as WithoutLibraryUsbIsUnavailable shows.
    EXPECT_THROW(USBConn("A1B2-0952"), UsbBridgeError);
    // This test has no fixture to restore the path, so it does so itself.
    setUsbBridgeLibraryPath(std::nullopt);
}

TEST_F(UsbConnTest, EnumeratesTheStandinDevices) {
    // SetUp() has already added one device, so this one gets index 1 and index 2 is the first past
    // the end. The trailing blank in the serial must come back untrimmed.
    ASSERT_EQ(bridge.add("C3D4 ", "Other", 7), 0);
    auto lib = UsbBridgeLibrary::load();
    ASSERT_EQ(lib->createDeviceInfoList(), 2u);
    auto second = lib->deviceInfoDetail(1);
    EXPECT_EQ(second.serial, "C3D4 ");
    EXPECT_EQ(second.description, "Other");
    EXPECT_EQ(second.location, 7u);
    EXPECT_THROW(lib->deviceInfoDetail(2), UsbBridgeError);
}

// ---- Set-up ------------------------------------------------------------------------------

TEST_F(UsbConnTest, BridgeSerialDropsEverySuffix) {
    // The suffix goes wherever it stands, not just at the end: "-0952A-0952" leaves "A". Removal
    // is a single pass: in "-09-095252" the inner "-0952" is cut out, and the remaining "-09" and
    // "52" join to "-0952", which stays.
    const std::pair<const char*, const char*> cases[] = {
        {"A1B2-0952", "A1B2"},   {"A1B2", "A1B2"}, {"-0952A-0952", "A"}, {"", ""},
        {"-09-095252", "-0952"},  // no rescan of what joins up
    };
    for (const auto& [sn, serial] : cases) EXPECT_EQ(USBConn(sn).usbSerial(), serial) << sn;
}

TEST_F(UsbConnTest, WithoutLibraryUsbIsUnavailable) {
    setUsbBridgeLibraryPath("/nonexistent/libqrnbridge.so");
    USBConn c(kDeviceSn);
    const std::string first = "[Import_Exception] USB scan failed due to FT4222 module not found!";
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0].level, 40);
    // rfind() with position 0 can match at the start alone, so a result of 0 means the message
    // begins with this text. What follows the line break is left open here.
    EXPECT_EQ(log->lines[0].message.rfind(first + "\r\n", 0), 0u);
    EXPECT_NE(log->lines[0].trace.find("/nonexistent/libqrnbridge.so"), std::string::npos);

    log->lines.clear();
    EXPECT_FALSE(c.initConnection());
    ASSERT_EQ(messages(LogLevel::Error).size(), 1u);
    EXPECT_EQ(messages(LogLevel::Error)[0].rfind(first + "\r\n", 0), 0u);
    EXPECT_NE(messages(LogLevel::Error)[0].find("1.8.1"), std::string::npos);
    // Availability has three states: empty when no set-up has succeeded, true while open, false
    // once closed. A failed set-up must leave it empty instead of turning it false.
    EXPECT_EQ(c.getConnAvailable(), std::nullopt);

    RetType r = c.sendCmd(bytes("\x20\x10\x00\x00"s));
    EXPECT_EQ(r.code, RetCode::ERROR_COMM_NOT_INIT);
    EXPECT_EQ(r.msgText(), "USB connection not ready, please check USB status");

    log->lines.clear();
    // Closing a connection that was never opened counts as success, and it does not move the state
    // to false.
    EXPECT_TRUE(c.closeConnection());
    EXPECT_TRUE(findLine("USB connection not init, skip closing"));
    EXPECT_EQ(c.getConnAvailable(), std::nullopt);
    EXPECT_EQ(bridge.transferCount(kSerial), 0);
}

TEST_F(UsbConnTest, InitOpensConfiguresAndProbesOnce) {
    auto c = makeConn();
    EXPECT_EQ(c->getConnAvailable(), std::nullopt);
    EXPECT_EQ(c->sendCmd(bytes("\x20\x10\x00\x00"s)).code, RetCode::ERROR_COMM_NOT_INIT);
    ASSERT_TRUE(c->initConnection());
    EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(true));

    auto k = bridge.counters();
    EXPECT_EQ(k.opens, 1u);
    EXPECT_EQ(k.open_handles, 1u);
    ASSERT_EQ(k.spi_configured, 1u);
    EXPECT_EQ(k.spi_mode, static_cast<uint32_t>(QRNBRIDGE_SPI_MODE_SINGLE));
    EXPECT_EQ(k.spi_clock_divider, 4u);
    EXPECT_EQ(k.spi_cpha, static_cast<uint32_t>(QRNBRIDGE_SPI_CPHA_LEADING));
    EXPECT_EQ(k.spi_cpol, static_cast<uint32_t>(QRNBRIDGE_SPI_CPOL_IDLE_LOW));
    EXPECT_EQ(k.spi_slave_select, static_cast<uint32_t>(QRNBRIDGE_SPI_SS0));

    auto t = bridge.transfers();
    ASSERT_EQ(t.size(), 1u);
    // Ids travel low byte first, so these two bytes are the id 0x2F00, the same one that opens a
    // read request. The probe is sent without a pause and its two-byte answer is logged as it
    // arrives.
    EXPECT_EQ(t[0].first, "\x00\x2F"s);
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(findLine("initUSBConnection"));
    EXPECT_TRUE(findLine("[SEQ_ORIGINAL  ](02): 0xF0 0xF0 "));
    const auto* ok = findLine("initUSBConnection for USB/SPI OK");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->level, 10);
}

TEST_F(UsbConnTest, InitSucceedsWhateverTheProbeAnswers) {
    // The probe checks that a transfer works, not what comes back: a wrong acknowledgement is
    // accepted here, whereas a failed or short transfer makes set-up fail in the next test.
    bridge.inject(kSerial, QRNBRIDGE_SIM_FAULT_BAD_READ_ACK, 0x1234, 1);
    auto c = makeConn();
    EXPECT_TRUE(c->initConnection());
}

TEST_F(UsbConnTest, FailedInitLeavesStateAndReleasesTheHandle) {
    struct Case {
        const char* name;
        int fault;  // 0: unknown serial number
    };
    // The cases fail at successive stages. In the set-up and probe cases the handle is already
    // open when the fault strikes, so initConnection() has to release it itself.
    const Case cases[] = {{"open", QRNBRIDGE_SIM_FAULT_OPEN_ERROR},
                          {"spi set-up", QRNBRIDGE_SIM_FAULT_INIT_ERROR},
                          {"probe transfer", QRNBRIDGE_SIM_FAULT_TRANSFER_ERROR},
                          {"short probe", QRNBRIDGE_SIM_FAULT_SHORT_TRANSFER},
                          {"unknown serial", 0}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = makeConn(tc.fault ? kDeviceSn : "ZZZZ-0952");
        // Each fault is armed for one use, so it is spent by this case's attempt and does not leak
        // into the next one, although the bridge is not reset in between.
        if (tc.fault) bridge.inject(kSerial, tc.fault, 0, 1);
        log->lines.clear();
        EXPECT_FALSE(c->initConnection());
        EXPECT_EQ(c->getConnAvailable(), std::nullopt);
        const std::string serial = tc.fault ? kSerial : "ZZZZ";
        const auto* line = findLine("USB exception while connecting to " + serial);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, 40);
        EXPECT_FALSE(line->trace.empty());
        EXPECT_EQ(bridge.counters().open_handles, 0u);
    }
}

TEST_F(UsbConnTest, ReinitReplacesTheHandleAndAFailedOneKeepsTheOld) {
    auto c = readyConn();
    ASSERT_TRUE(c->initConnection());
    auto k = bridge.counters();
    // Two opens and one close leave one handle: the second set-up closed the handle of the first.
    EXPECT_EQ(k.opens, 2u);
    EXPECT_EQ(k.closes, 1u);
    EXPECT_EQ(k.open_handles, 1u);

    // When the new open fails, the old handle must still be in place. The exchange below proves it
    // is usable, which the availability flag alone would not show.
    bridge.inject(kSerial, QRNBRIDGE_SIM_FAULT_OPEN_ERROR, 0, 1);
    EXPECT_FALSE(c->initConnection());
    EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(true));
    // Replies are keyed by command id, so 0x1020 belongs to the command that starts with the bytes
    // 20 10.
    bridge.setReply(kSerial, 0x1020, reinterpret_cast<const uint8_t*>("\x05\x06"), 2);
    RetType r = c->sendCmd(bytes("\x20\x10\x00\x00"s), RspType::RSP_LIST, 0.0);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value(byteList({5, 6})));
}

TEST_F(UsbConnTest, CloseReleasesThroughTheLibraryAndMayRepeat) {
    auto c = readyConn();
    EXPECT_TRUE(c->closeConnection());
    EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(false));
    EXPECT_TRUE(findLine("closeUSBConn"));
    auto k = bridge.counters();
    EXPECT_EQ(k.closes, 1u);
    EXPECT_EQ(k.open_handles, 0u);

    log->lines.clear();
    EXPECT_TRUE(c->closeConnection());
    EXPECT_TRUE(findLine("closeUSBConn"));
    // The second close reports success and logs again, but does not reach the library, so the
    // handle is not released twice.
    EXPECT_EQ(bridge.counters().closes, 1u);

    // Closed, not refused: the exchange goes on and fails at its first transfer.
    const std::string cmd = "\x20\x10\x00\x00"s;
    RetType r = c->sendCmd(bytes(cmd), RspType::RSP_LIST, 0.0);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    // The message shows the frame in flight as a bytes literal. 0x20 is printable and appears as a
    // blank, 0x10 as an escape; the two zero bytes are absent because a query sends its id alone.
    EXPECT_EQ(r.msgText(), "USB/SPI cmd exception: b' \\x10'");
    EXPECT_TRUE(findLine("[SEQ_ORIGINAL  ](04): 0x20 0x10 0x00 0x00 "));
    EXPECT_TRUE(findLine("[SEQ_WRITE_SEND](02): 0x1020 []"));
    // The one recorded transfer is the probe from set-up; the failed write did not reach the
    // device.
    EXPECT_EQ(bridge.transfers().size(), 1u);

    // And it opens again.
    EXPECT_TRUE(c->initConnection());
    EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(true));
}

TEST_F(UsbConnTest, CloseFailureIsReportedAndTheHandleIsGone) {
    auto c = readyConn();
    bridge.inject(kSerial, QRNBRIDGE_SIM_FAULT_CLOSE_ERROR, 0, 1);
    EXPECT_FALSE(c->closeConnection());
    const auto* line = findLine("exception");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 40);
    EXPECT_NE(line->trace.find("close"), std::string::npos);
    // Even a failed close ends the connection: the state becomes false and the handle is given up,
    // so there is nothing left to close again.
    EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(false));
    EXPECT_EQ(bridge.counters().open_handles, 0u);
}

TEST_F(UsbConnTest, DestructionClosesQuietly) {
    { auto c = readyConn(); }
    EXPECT_TRUE(log->lines.empty());
    EXPECT_EQ(bridge.counters().open_handles, 0u);
    EXPECT_EQ(bridge.counters().closes, 1u);
    {
        auto closed = readyConn();
        closed->closeConnection();
        auto never = makeConn();
        log->lines.clear();
    }
    EXPECT_TRUE(log->lines.empty());
    // One close comes from the first block's destructor and one from the explicit call. Destroying
    // a closed or never opened connection adds none and logs nothing.
    EXPECT_EQ(bridge.counters().closes, 2u);
}

// ---- Exchange ----------------------------------------------------------------------------

TEST_F(UsbConnTest, ExchangesFramesAsTheModuleExpects) {
    struct Case {
        const char* name;
        std::string cmd;
        RspType rsp;
        std::vector<std::string> sent;
        Value data;
    };
    // A read request is as long as the answer it clocks in: six bytes of header plus the command's
    // length less its two id bytes. A six-byte command thus reads 6 + 4 = 10 bytes, sent as 00 2F
    // and eight zeros. The data comes back as a list of byte values for RSP_INT and RSP_STRING
    // too.
    const Case cases[] = {
        {"query sends its code alone",
         "\x20\x10\x00\x00\x00\x00"s,
         RspType::RSP_INT,
         {"\x20\x10"s, "\x00\x2F"s + std::string(8, '\0')},
         Value(byteList({1, 2, 3, 4}))},
        {"setting sends the whole command",
         "\x00\x01\x0A\x0B\x0C\x0D"s,
         RspType::RSP_STRING,
         {"\x00\x01\x0A\x0B\x0C\x0D"s, "\x00\x2F"s + std::string(8, '\0')},
         Value(byteList({0x0A, 0x0B, 0x0C, 0x0D}))},
        {"reboot has no read phase",
         "\x50\x00\x01\x00"s,
         RspType::RSP_LIST,
         {"\x50\x00\x01\x00"s},
         Value()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh bridge per case keeps the probe at index 0 of the transfer record, as
        // sentAfterInit() needs. It also means the reboot count after the loop covers the last
        // case alone.
        bridge.reset();
        bridge.add(kSerial, "LXM-0952", 4113);
        bridge.setReply(kSerial, 0x1020, reinterpret_cast<const uint8_t*>("\x01\x02\x03\x04"), 4);
        auto c = readyConn();
        RetType r = c->sendCmd(bytes(tc.cmd), tc.rsp, 0.0);
        EXPECT_EQ(r.code, RetCode::OK);
        EXPECT_TRUE(r.msg.isNone());
        EXPECT_EQ(r.data, tc.data);
        EXPECT_EQ(sentAfterInit(), tc.sent);
    }
    EXPECT_EQ(bridge.counters().reboots, 1u);
}

TEST_F(UsbConnTest, LogsEveryFrameInItsPhaseLayout) {
    bridge.setReply(kSerial, 0x1020, reinterpret_cast<const uint8_t*>("\x12\x34"), 2);
    auto c = readyConn();
    RetType r = c->sendCmd(bytes("\x20\x10\x00\x00"s), RspType::RSP_LIST, 0.0);
    ASSERT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value(byteList({0x12, 0x34})));
    // Ids are logged as 16-bit words, low byte first on the wire, and payload goes in the
    // brackets. The eight bytes of the read answer split into acknowledgement (2), echoed command
    // id (2), two single bytes and the payload (2).
    const std::vector<std::string> expected = {
        "[SEQ_ORIGINAL  ](04): 0x20 0x10 0x00 0x00 ",
        "[SEQ_WRITE_SEND](02): 0x1020 []",
        "[SEQ_WRITE_ACK ](02): 0xF0F0 []",
        "[SEQ_READ_SEND ](08): 0x2F00 [00 00 00 00 00 00]",
        "[SEQ_READ_ACK  ](08): 0xF0F0 0x1020 0x00 0x00 [12 34]",
    };
    EXPECT_EQ(messages(LogLevel::Info), expected);
}

TEST_F(UsbConnTest, EmptyCommandSendsAndLogsNothing) {
    auto c = readyConn();
    // Empty bytes and empty text both succeed before anything is logged, paused for or sent,
    // although non-empty text is refused as a command.
    for (const Value& empty : {bytes(""), Value("")}) {
        RetType r = c->sendCmd(empty);
        EXPECT_EQ(r.code, RetCode::OK);
        EXPECT_TRUE(r.data.isNone());
    }
    EXPECT_TRUE(log->lines.empty());
    EXPECT_TRUE(sentAfterInit().empty());
    EXPECT_TRUE(pauses.empty());
}

TEST_F(UsbConnTest, PausesBeforeEveryTransferWithTheConnectionsDefault) {
    auto c = readyConn();
    // Calling through the base class matters: default arguments are taken from the static type, so
    // this checks the defaults that DevConnection declares.
    DevConnection& base = *c;
    base.setConnTimeout(5.0);
    EXPECT_EQ(base.sendCmd(bytes("\x20\x10\x00\x00"s)).code, RetCode::OK);
    // One pause precedes the write and one the read. The connection timeout of 5.0 has no
    // influence on them.
    EXPECT_EQ(pauses, (std::vector<double>{0.01, 0.01}));
    pauses.clear();
    EXPECT_EQ(base.sendCmd(bytes("\x50\x00"s), RspType::RSP_NONE, 0.25).code, RetCode::OK);
    EXPECT_EQ(pauses, (std::vector<double>{0.25}));
    pauses.clear();
    EXPECT_EQ(base.sendCmd(bytes("\x20\x10\x00\x00"s), RspType::RSP_NONE, -1.0).code,
              RetCode::ERROR_SEND_CMD);
    // Three transfers are the write and read of the query plus the lone write of the reboot
    // command.
    EXPECT_TRUE(sentAfterInit().size() == 3u);  // the negative pause sent nothing
}

TEST_F(UsbConnTest, FailuresOfTheExchange) {
    const std::string query = "\x20\x10\x00\x00"s;
    const std::string readReq = "\x00\x2F"s + std::string(6, '\0');
    const std::string cmdIdMsg =
        "cmd_id(0x1234) of READ ACK is NOT equal to previous WRITE SEND(0x1020)";
    struct Case {
        const char* name;
        int fault;
        int value;
        uint32_t count;
        RetCode code;
        std::string msg;
        std::size_t transfers;  // after the probe
        std::size_t errorLines;
    };
    // Transfer counts tell how far an exchange got: 1 is the write alone, 2 a write and one read,
    // 4 a write and three reads. Wrong read acknowledgements and wrong echoes are retried; an
    // error code from the device is not, which is why "operation error" stays at 2 though its
    // fault is armed three times.
    const Case cases[] = {
        {"payload error", QRNBRIDGE_SIM_FAULT_RET_CODE, 1, 1, RetCode::ERROR,
         "FW return error: 1:_SPIRet.SPI_RET_ERROR_PAYLOAD", 2, 1},
        {"operation error", QRNBRIDGE_SIM_FAULT_RET_CODE, 2, 3, RetCode::ERROR,
         "FW return error: 2:_SPIRet.SPI_RET_ERROR_OPERATION", 2, 1},
        {"device error", QRNBRIDGE_SIM_FAULT_RET_CODE, 3, 1, RetCode::ERROR,
         "FW return error: 3:_SPIRet.SPI_RET_ERROR", 2, 1},
        {"return code no member", QRNBRIDGE_SIM_FAULT_RET_CODE, 7, 1, RetCode::ERROR_SEND_CMD,
         "USB/SPI cmd exception: b'\\x00/\\x00\\x00\\x00\\x00\\x00\\x00'", 2, 1},
        {"wrong echo three times", QRNBRIDGE_SIM_FAULT_BAD_ECHO, 0x1234, 3, RetCode::ERROR_SEND_CMD,
         cmdIdMsg, 4, 3},
        {"wrong read ack three times", QRNBRIDGE_SIM_FAULT_BAD_READ_ACK, 0, 3,
         RetCode::ERROR_SEND_CMD, kWrongAck, 4, 3},
        {"wrong write ack ends it", QRNBRIDGE_SIM_FAULT_BAD_WRITE_ACK, 0x0F0F, 1,
         RetCode::ERROR_SEND_CMD, kWrongAck, 1, 1},
        {"short write transfer", QRNBRIDGE_SIM_FAULT_SHORT_TRANSFER, 1, 1, RetCode::ERROR_SEND_CMD,
         "USB/SPI cmd exception: b' \\x10'", 1, 1},
        {"failed write transfer", QRNBRIDGE_SIM_FAULT_TRANSFER_ERROR, 0, 1, RetCode::ERROR_SEND_CMD,
         "USB/SPI cmd exception: b' \\x10'", 1, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        bridge.reset();
        bridge.add(kSerial, "LXM-0952", 4113);
        auto c = readyConn();
        // Armed after set-up, otherwise the probe would use up the fault.
        bridge.inject(kSerial, tc.fault, tc.value, tc.count);
        RetType r = c->sendCmd(bytes(query), RspType::RSP_LIST, 0.0);
        EXPECT_EQ(r.code, tc.code);
        EXPECT_EQ(r.msgText(), tc.msg);
        EXPECT_TRUE(r.data.isNone());
        auto sent = sentAfterInit();
        EXPECT_EQ(sent.size(), tc.transfers);
        // Retries repeat the read request alone. Everything after the first frame must be that
        // request, so the command itself is not sent twice.
        for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], readReq);
        EXPECT_EQ(messages(LogLevel::Error).size(), tc.errorLines);
        EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(true));
    }
}

// The pause hook is host code run inside the exchange. Giving up there, before the write or
// before the read, is the exchange's failure, or a request to stop that reaches the caller
// as itself; either way the exchange lock and the handle are as they were and the next
// exchange goes through.
TEST_F(UsbConnTest, PauseHookGivingUpLeavesTheLinkAsAFailureDoes) {
    const std::string query = "\x20\x10\x00\x00"s;
    // The value is the index of the pause that gives up: 0 is before the write, 1 before the read.
    for (std::size_t at : {0u, 1u}) {
        std::vector<std::string> sent[2];
        for (testing::Raise how : {testing::Raise::Failure, testing::Raise::Stop}) {
            SCOPED_TRACE(std::string(testing::raiseName(how)) + " at pause " + std::to_string(at));
            const bool stop = how == testing::Raise::Stop;
            bridge.reset();
            bridge.add(kSerial, "LXM-0952", 4113);
            auto c = readyConn();
            std::size_t calls = 0;
            c->setPauseHook([&calls, at, how](double) {
                // The counter keeps running across exchanges, so the hook raises once and the
                // follow-up exchange passes. With at = 1 the first exchange uses counts 0 and 1,
                // and the next starts at 2.
                if (calls++ == at) testing::raiseAs(how);
            });
            if (stop) {
                EXPECT_THROW(c->sendCmd(bytes(query), RspType::RSP_LIST, 0.0), testing::HostStop);
                EXPECT_TRUE(messages(LogLevel::Error).empty());
            } else {
                EXPECT_EQ(c->sendCmd(bytes(query), RspType::RSP_LIST, 0.0).code,
                          RetCode::ERROR_SEND_CMD);
            }
            sent[stop] = sentAfterInit();
            EXPECT_FALSE(c->exchangeHeldHere());
            EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(true));
            EXPECT_EQ(bridge.counters().open_handles, 1u);
            EXPECT_EQ(bridge.counters().closes, 0u);
            RetType next = c->sendCmd(bytes(query), RspType::RSP_LIST, 0.0);
            EXPECT_EQ(next.code, RetCode::OK) << next.str();
        }
        // Index 0 holds the frames of the failure run, index 1 those of the stop run. A stop must
        // cut the exchange at the same point as a failure, with nothing extra sent.
        EXPECT_EQ(sent[1], sent[0]);
    }
}

TEST_F(UsbConnTest, ReadAttemptsEndAtTheFirstGoodAnswer) {
    bridge.setReply(kSerial, 0x1020, reinterpret_cast<const uint8_t*>("\x07\x08"), 2);
    auto c = readyConn();
    bridge.inject(kSerial, QRNBRIDGE_SIM_FAULT_BAD_ECHO, 0x1234, 2);
    RetType r = c->sendCmd(bytes("\x20\x10\x00\x00"s), RspType::RSP_LIST, 0.0);
    EXPECT_EQ(r.code, RetCode::OK);
    EXPECT_EQ(r.data, Value(byteList({7, 8})));
    // One write and three reads: two with a wrong echo, then the good one that ends the attempts.
    EXPECT_EQ(sentAfterInit().size(), 4u);
}

TEST_F(UsbConnTest, CommandsThatAreNoFramesFailBeforeSending) {
    auto c = readyConn();
    // One byte is too short for a two-byte id, and text or a list is not bytes at all. The message
    // renders each value in its own form, so the list shows 0x20 and 0x10 as 32 and 16.
    const std::pair<Value, std::string> cases[] = {
        {bytes("\x01"), "USB/SPI cmd exception: b'\\x01'"},
        {Value("ab"), "USB/SPI cmd exception: ab"},
        {Value::list({0x20, 0x10}), "USB/SPI cmd exception: [32, 16]"},
    };
    for (const auto& [cmd, msg] : cases) {
        RetType r = c->sendCmd(cmd, RspType::RSP_LIST, 0.0);
        EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
        EXPECT_EQ(r.msgText(), msg);
    }
    EXPECT_TRUE(sentAfterInit().empty());
}

TEST_F(UsbConnTest, UnpluggedDeviceFailsTheExchangeNotTheConnection) {
    auto c = readyConn();
    bridge.remove(kSerial);
    RetType r = c->sendCmd(bytes("\x20\x10\x00\x00"s), RspType::RSP_LIST, 0.0);
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    // Availability follows the handle, not the device: after unplugging it stays true until the
    // connection is closed, and that close still succeeds.
    EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(true));
    EXPECT_TRUE(c->closeConnection());
}

// A pause above the library's longest wait is refused before any transfer, as NaN is.
TEST_F(UsbConnTest, UserDelayAboveTheCapIsRefused) {
    struct Case {
        double delay;
        bool taken;
    };
    // The limit itself is allowed; half a second more is not.
    const Case cases[] = {{kMaxUserDelay, true}, {kMaxUserDelay + 0.5, false}, {1e9, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        auto conn = readyConn();
        // The bridge is not reset between cases, so its record keeps growing; a refused delay is
        // judged against the count taken just before the call.
        const std::size_t before = bridge.transfers().size();
        RetType r = conn->sendCmd(bytes("\x20\x10\x00\x00"s), RspType::RSP_LIST, c.delay);
        if (c.taken) {
            EXPECT_FALSE(pauses.empty());
            for (double p : pauses) EXPECT_EQ(p, c.delay);
        } else {
            EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
            EXPECT_TRUE(pauses.empty());
            EXPECT_EQ(bridge.transfers().size(), before);
        }
    }
}

}  // namespace
}  // namespace qrn::comm
