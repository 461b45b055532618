// The converter module driver against the stand-in USB bridge through the real loader and
// connection: frames, construction, identity, frequency, reference and state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "comm/usb_bridge.h"
#include "comm/usb_conn.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/updown/lxm.h"
#include "fixtures/errors.h"
#include "fixtures/usb_standin.h"

namespace qrn {
namespace {

using devices::DevType;
using devices::LXM;
using namespace std::string_literals;

constexpr const char* kSerial = "A1B2";
const int64_t kLxmType = static_cast<int64_t>(DevType::DEV_LXM_USB);

// Takes ints so that values above 0x7F need no cast at the call. Zero bytes are kept, where a
// plain string literal would end at the first one: bytes({0x00, 0x10}) has length 2.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// Runs the driver on a fake clock: now and sleeps change through the wait hooks set in make(), so
// a test can count the waits without spending the time. The hooks capture the fixture, so a module
// must not outlive its test.
class LxmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bridge.open());
        bridge.reset();
        ASSERT_EQ(bridge.add(kSerial, "LXM-0952", 4113), 0);
        ASSERT_EQ(bridge.loadModule(kSerial), 0);
        comm::setUsbBridgeLibraryPath(QRN_USB_BRIDGE_STANDIN);
        sink = std::make_shared<CaptureSink>();
        prev = setLogSink(sink);
    }
    void TearDown() override {
        setLogSink(prev);
        comm::setUsbBridgeLibraryPath(std::nullopt);
        bridge.close();
    }

    // A module on a ready connection; `setUp` runs the constructor's exchanges.
    std::shared_ptr<LXM> make(bool setUp = true) {
        conn = std::make_shared<comm::USBConn>("A1B2-0952");
        conn->setPauseHook([](double) {});
        EXPECT_TRUE(conn->initConnection());
        auto m = std::make_shared<LXM>("A1B2-0952", "4113", kLxmType, conn);
        // Both hooks are replaced together. Sleeping moves the same clock that the wait reads, so
        // a time-out is reached after the right number of sleeps; replacing one alone would mix
        // real and fake time.
        m->waitHooks.sleep = [this](double s) {
            now += s;
            ++sleeps;
        };
        m->waitHooks.now = [this] { return now; };
        // Without this step the module stays as its constructor left it, for tests that look at
        // that state or run setUp() themselves.
        if (setUp) m->setUp();
        // Drops the traffic and log lines of construction, so written() starts empty and each test
        // sees its own frames alone.
        bridge.clearTransfers(kSerial);
        sink->lines.clear();
        return m;
    }
    // Frames written (not the read requests), in order.
    std::vector<std::string> written() {
        std::vector<std::string> out;
        // A query leaves two transfers, its own frame and a read request that starts with 00 2F;
        // the second kind is skipped. The size is tested first because a shorter frame has no
        // second byte to look at.
        for (const auto& [tx, rx] : bridge.transfers(kSerial))
            if (!(tx.size() >= 2 && tx[0] == 0x00 && tx[1] == 0x2F)) out.push_back(tx);
        return out;
    }
    // Goes through the call by name, which also reaches underscore entries such as _qSN and
    // _sendUDFreqCmd.
    RetType call(LXM& m, const std::string& name, devices::Args args = {},
                 devices::Kwargs kw = {}) {
        return m.invokeRet(name, args, kw);
    }

    testing::UsbStandin bridge;
    std::shared_ptr<comm::USBConn> conn;
    std::shared_ptr<CaptureSink> sink;
    std::shared_ptr<LogSink> prev;
    double now = 100;
    int sleeps = 0;
};

// ---- frames ----------------------------------------------------------------------------------

TEST_F(LxmTest, TableHoldsTheModuleFramesOnly) {
    auto m = make(false);
    struct Row {
        const char* entry;
        std::string frame;
    };
    const std::string z16(16, '\0');
    // A query entry is its code, low byte first, followed by zero bytes that stand for the reply's
    // data: _qSN is 0x1001, stored as 01 10, plus 16 zeros for a 16-byte serial number.
    const std::vector<Row> rows = {
        {"_reboot", bytes({0x50, 0x00})},
        {"_queryDevType", bytes({0x00, 0x10, 0})},
        {"_qSN", bytes({0x01, 0x10}) + z16},
        {"_qHWVer", bytes({0x10, 0x10, 0, 0})},
        {"_qFWVer", bytes({0x20, 0x10, 0, 0, 0, 0})},
        {"_getLOCapability", bytes({0x30, 0x10}) + std::string(8, '\0')},
        {"_getLORange", bytes({0x31, 0x10}) + std::string(8, '\0')},
        {"_getAllStatus", bytes({0x40, 0x10, 0, 0, 0, 0})},
        {"_getSysStatus", bytes({0x41, 0x10, 0})},
        {"_getLOStatus", bytes({0x42, 0x10, 0})},
        {"_getRefStatus", bytes({0x43, 0x10, 0})},
        {"_queryFreq", bytes({0x00, 0x11, 0, 0, 0, 0})},
        {"_getRefConfig", bytes({0x00, 0x12, 0, 0})},
    };
    const devices::CmdList& list = m->cmdList();
    // Equal sizes together with a look-up of 13 distinct names rule out extra entries, which the
    // look-ups alone would let pass.
    ASSERT_EQ(list.size(), rows.size());
    for (const Row& r : rows) {
        auto it = list.find(r.entry);
        ASSERT_NE(it, list.end()) << r.entry;
        EXPECT_EQ(it->second.command, Value(Bytes{r.frame})) << r.entry;
        EXPECT_EQ(it->second.rsp, RspType::RSP_LIST) << r.entry;
    }
    EXPECT_TRUE(written().empty());  // the constructor itself sends nothing
}

TEST_F(LxmTest, FrameBuilderOrdersAndRefuses) {
    auto m = make(false);
    // Only the code is reordered: 0x0100 becomes 00 01, while the payload bytes go out in the
    // order given. Callers therefore split a number themselves, here 1000000 = 0x000F4240 as 40 42
    // 0F 00.
    EXPECT_EQ(m->genCMD(0x0100, {0x40, 0x42, 0x0F, 0x00}),
              bytes({0x00, 0x01, 0x40, 0x42, 0x0F, 0}));
    EXPECT_EQ(m->genCMD(0x0050), bytes({0x50, 0x00}));
    // Off the USB interface the byte order is big-endian: the query code would read 0x0110.
    m->setDevInterface(DevInterface::LAN);
    EXPECT_EQ(m->genCMD(0x1001), bytes({0x10, 0x01}));
    m->setDevInterface(DevInterface::USB);

    struct Bad {
        Value header, payload;
        const char* error;
    };
    // The rows sit just outside what is accepted: 0x10000 is one more than two bytes hold, 256 one
    // more than a byte holds. A float header is refused even when it is whole, and so is a tuple
    // where a list is expected.
    const std::vector<Bad> bad = {
        {Value(0x10000), Value(List{}), "OverflowError: int too big to convert"},
        {Value(-1), Value(List{}), "OverflowError: can't convert negative int to unsigned"},
        {Value(1.0), Value(List{}), "TypeError"},
        {Value(1), Value(Tuple{{Value(1)}}), "TypeError"},
        {Value(1), Value(List{Value(256)}), "ValueError: bytes must be in range(0, 256)"},
        {Value(1), Value(List{Value(-1)}), "ValueError: bytes must be in range(0, 256)"},
        {Value(1), Value(List{Value("a")}), "TypeError: 'str' object cannot be interpreted"},
    };
    for (const Bad& b : bad) {
        std::string err = testing::errorOf([&] { m->genCMDChecked(b.header, b.payload); });
        // Tests for a prefix, so the rows that give just TypeError fix the kind of the error and
        // leave its wording open.
        EXPECT_EQ(err.rfind(b.error, 0), 0u) << err;
    }
    EXPECT_TRUE(written().empty());
}

TEST_F(LxmTest, QueryWritesItsHeaderAloneAndReadsItsLength) {
    auto m = make();
    RetType sn = call(*m, "_qSN");
    ASSERT_TRUE(sn.isOk());
    EXPECT_EQ(sn.data.items().size(), 16u);
    auto t = bridge.transfers(kSerial);
    // One exchange is a write and a read request. The _qSN entry is 18 bytes long, 2 of code and
    // 16 of zeros, so the read request carries 18 + 2 = 20 bytes after its code.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].first, bytes({0x01, 0x10}));
    // The read request asks for the frame's length plus 2 after its own code.
    EXPECT_EQ(t[1].first, bytes({0x00, 0x2F}) + std::string(20, '\0'));
}

// ---- construction ----------------------------------------------------------------------------

TEST_F(LxmTest, ConstructionQueriesAndWidensTheIfBounds) {
    auto m = make(false);
    // The captured level is lowered before setUp() so that the range line checked at the end is
    // not filtered out.
    sink->minLevel = 0;
    m->setUp();
    // The order is part of the check: firmware, hardware, capability, range, then the overall
    // status.
    EXPECT_EQ(written(), (std::vector<std::string>{bytes({0x20, 0x10}), bytes({0x10, 0x10}),
                                                   bytes({0x30, 0x10}), bytes({0x31, 0x10}),
                                                   bytes({0x40, 0x10})}));
    EXPECT_EQ(m->fwVer().str(), "v3.1.0");
    EXPECT_EQ(py::repr(m->limitDict),
              "{'IFFreq': {'min': 1000000, 'max': 10000000}, 'UDFreq': {'min': 5000000, 'max': "
              "20000000}, 'RFFreq': {'min': 5000000, 'max': 20000000}}");
    EXPECT_EQ(py::repr(m->rangeDict),
              "{'IFFreq': {'min': 1000000, 'max': 10000000}, 'UDFreq': {'min': 6000000, 'max': "
              "18000000}, 'RFFreq': {'min': 6000000, 'max': 18000000}}");
    // The logged IF maximum is 8000000 while both dictionaries end with 10000000, so this line
    // shows the bounds as they were before the widening.
    EXPECT_TRUE(
        sink->contains("LXM available freq range : {'IFFreq': {'min': 1000000, 'max': "
                       "8000000}"));
}

TEST_F(LxmTest, FailedRangeQueryAtConstructionRefusesEverySetUntilReread) {
    // The fault hits the range query 0x1031 while make() constructs the module and is used up
    // there, so the later getUDFreqRange succeeds.
    ASSERT_EQ(bridge.injectCode(kSerial, 0x1031, QRNBRIDGE_SIM_FAULT_RET_CODE, 3, 1), 0);
    auto m = make();
    // Construction survives the failed query, but just the IF bounds are present. With no UDFreq
    // entry to compare against, a set is refused before a frame is written, and forceSend does not
    // get round that.
    EXPECT_EQ(py::repr(m->rangeDict), "{'IFFreq': {'min': 1000000, 'max': 10000000}}");
    RetType r = call(*m, "setUDFreq", {Value(7000000)}, {{"forceSend", Value(true)}});
    EXPECT_EQ(r.code, RetCode::ERROR);
    EXPECT_EQ(r.msg, Value("CAN NOT get UDFreq in LXM available range"));
    EXPECT_TRUE(written().empty());
    // Reading the range again fills in the missing bounds, so the same set passes without building
    // a new module.
    ASSERT_TRUE(call(*m, "getUDFreqRange").isOk());
    EXPECT_TRUE(call(*m, "setUDFreq", {Value(7000000)}, {{"forceSend", Value(true)}}).isOk());
}

// ---- identity --------------------------------------------------------------------------------

TEST_F(LxmTest, IdentityDecoding) {
    auto m = make();
    RetType sn = call(*m, "querySN");
    // The reply is 16 bytes and the text is 9 characters, so 7 zero bytes follow. querySN keeps
    // them, and a comparison with the bare serial would fail.
    EXPECT_EQ(sn.data, Value("A1B2-0952"s + std::string(7, '\0')));
    EXPECT_EQ(call(*m, "queryFWVer").data, Value("v3.1.0"));
    EXPECT_EQ(call(*m, "queryHWVer").data, Value("1.2"));
    EXPECT_EQ(call(*m, "queryDevType").data, Value(23));

    struct Fw {
        std::vector<uint8_t> reply;
        const char* text;
    };
    for (const Fw& f : std::vector<Fw>{{{1, 2, 0, 4}, "v1.2.0.4"}, {{10, 0, 0, 0}, "v10.0.0"}}) {
        ASSERT_EQ(bridge.setReply(kSerial, 0x1020, f.reply.data(), f.reply.size()), 0);
        EXPECT_EQ(call(*m, "queryFWVer").data, Value(f.text));
    }
    // Unlike the firmware's fourth number, a zero in second place is kept: 10, 0 reads as 10.0.
    const uint8_t hw[] = {10, 0};
    ASSERT_EQ(bridge.setReply(kSerial, 0x1010, hw, 2), 0);
    EXPECT_EQ(call(*m, "queryHWVer").data, Value("10.0"));
}

TEST_F(LxmTest, TransportFailureComesBackUnchanged) {
    auto m = make();
    ASSERT_EQ(bridge.injectCode(kSerial, 0x1001, QRNBRIDGE_SIM_FAULT_BAD_ECHO, 0x1234, 3), 0);
    RetType r = call(*m, "querySN");
    // The answer to 0x1001 comes back under the code 0x1234. querySN must hand on the connection's
    // own code and message instead of trying to decode data that is not there.
    EXPECT_EQ(r.code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msg.asStr().rfind("cmd_id(0x1234", 0), 0u);
    // Aimed at one code: the others still answer.
    EXPECT_TRUE(call(*m, "queryFWVer").isOk());
}

// ---- frequency -------------------------------------------------------------------------------

TEST_F(LxmTest, SetFrequencyFrameAndRangeChecks) {
    auto m = make();
    // The fraction is cut off, not rounded: 6000000.9 is sent as 6000000 = 0x005B8D80, low byte
    // first as 80 8D 5B 00.
    RetType ok = call(*m, "setUDFreq", {Value(6000000.9)}, {{"forceSend", Value(true)}});
    EXPECT_TRUE(ok.isOk());
    EXPECT_EQ(written(), std::vector<std::string>{bytes({0x00, 0x01, 0x80, 0x8D, 0x5B, 0x00})});
    EXPECT_EQ(py::repr(call(*m, "getUDFreq").data),
              "{'UDFreq': 6000000, 'RFFreq': 0, 'IFFreq': 0}");

    struct Case {
        Value ud, rf, fi;
        bool force;
        RetCode code;
        const char* msg;
    };
    // Bounds are compared after the fraction is cut: 5999999.9 becomes 5999999 and falls below
    // 6000000, where rounding would have let it in. 10000001 is one above the widened IF maximum.
    // In the row with RF 28000000.7 the IF value is bad too, yet the message names RF.
    const std::vector<Case> cases = {
        // The bounds themselves are inside.
        {Value(18000000), Value(0), Value(0), true, RetCode::OK, ""},
        {Value(5999999.9), Value(0), Value(0), true, RetCode::ERROR_FREQ_RANGE,
         "Set freq failed due to UDFreq(5999999) not in available range"},
        // A forced set checks the UD frequency only.
        {Value(7000000), Value(99), Value(-5), true, RetCode::OK, ""},
        // RF is checked before IF and ends the checks.
        {Value(7000000), Value(28000000.7), Value(-1), false, RetCode::ERROR_FREQ_RANGE,
         "Set freq failed due to RFFreq(28000000) not in available range"},
        {Value(7000000), Value(8000000), Value(10000001), false, RetCode::ERROR_FREQ_RANGE,
         "Set freq failed due to IFFreq(10000001) not in available range"},
    };
    for (const Case& c : cases) {
        bridge.clearTransfers(kSerial);
        RetType r = call(*m, "_sendUDFreqCmd", {c.ud, c.rf, c.fi, Value(c.force)});
        EXPECT_EQ(r.code, c.code) << py::repr(c.ud);
        if (c.code != RetCode::OK) {
            EXPECT_EQ(r.msg, Value(c.msg));
            EXPECT_TRUE(written().empty());
        } else {
            EXPECT_EQ(written().size(), 1u);
        }
    }
}

TEST_F(LxmTest, FrequencyBeyondFourBytesIsRefusedWhateverTheBounds) {
    auto m = make();
    // Bounds wider than the frame can carry, as a caller may set them.
    Dict wide;
    wide.set(Value("min"), Value(-1000));
    wide.set(Value("max"), Value(int64_t{1} << 40));
    // Changes the module's own bounds in place. With -1000 to 2^40 the range check would pass 2^32
    // and -1, so a refusal below must come from the separate four-byte limit.
    m->rangeDict.asDict().set(Value("UDFreq"), Value(wide));
    const double inf = std::numeric_limits<double>::infinity();
    // The limit is applied before the fraction is cut: 4294967295.5 and -0.5 would fit as
    // 4294967295 and 0, yet both are refused. NaN and the infinities have no integer form at all.
    for (const Value& v : {Value(int64_t{4294967296}), Value(4294967295.5), Value(-1), Value(-0.5),
                           Value(std::nan("")), Value(inf), Value(-inf)}) {
        RetType r = call(*m, "setUDFreq", {v}, {{"forceSend", Value(true)}});
        EXPECT_EQ(r.code, RetCode::ERROR_FREQ_RANGE) << py::repr(v);
    }
    EXPECT_TRUE(written().empty());
    // 2^32 - 1 is the largest value the four bytes hold and must still go out, as FF FF FF FF.
    EXPECT_TRUE(
        call(*m, "setUDFreq", {Value(int64_t{4294967295})}, {{"forceSend", Value(true)}}).isOk());
    EXPECT_EQ(written(), std::vector<std::string>{bytes({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})});
}

// ---- reference and state ---------------------------------------------------------------------

TEST_F(LxmTest, ReferenceFramesThroughTheBaseOperations) {
    auto m = make();
    ASSERT_TRUE(call(*m, "setOutputReference", {Value(true), Value(100000)}).isOk());
    EXPECT_TRUE(call(*m, "setOutputReference", {Value(true), Value(10000)}).isOk());
    EXPECT_TRUE(call(*m, "setOutputReference", {Value(false)}).isOk());
    // After the code 0x0200 come a source byte and an option byte. The source stays 0 for
    // internal; the option is 2 for a 100 MHz output, 1 for 10 MHz and 0 for none.
    EXPECT_EQ(written(), (std::vector<std::string>{bytes({0x00, 0x02, 0x00, 0x02}),
                                                   bytes({0x00, 0x02, 0x00, 0x01}),
                                                   bytes({0x00, 0x02, 0x00, 0x00})}));
    bridge.clearTransfers(kSerial);
    // The module reads back what was set: internal with a 10 MHz output.
    ASSERT_TRUE(call(*m, "setOutputReference", {Value(true), Value(10000)}).isOk());
    // The option byte is turned back into a frequency: 1 reads as 10000.
    RetType cfg = call(*m, "getRefConfig");
    EXPECT_EQ(py::repr(cfg.data), "{'source': <UD_REF.INTERNAL: 0>, 'freq': 10000}");
}

TEST_F(LxmTest, ExternalSwitchWaitsForTwoConfirmingReads) {
    auto m = make();
    // Reference lock reads: internal, external, then external again.
    for (uint8_t v : {0, 1, 1}) ASSERT_EQ(bridge.queueReply(kSerial, 0x1043, &v, 1), 0);
    RetType r = call(*m, "setRefSource", {Value(UDRef::EXTERNAL), Value(10000), Value(3)});
    EXPECT_TRUE(r.isOk()) << r.str();
    std::vector<std::string> w = written();
    // One set frame and three status reads: 0 does not confirm, then 1 and 1 confirm in a row.
    // Sleeps fall between reads, so three reads cost two.
    ASSERT_EQ(w.size(), 4u);
    // The option byte is 0 for the external source even though 10000 was passed.
    EXPECT_EQ(w[0], bytes({0x00, 0x02, 0x01, 0x00}));
    EXPECT_EQ(w[1], bytes({0x43, 0x10}));
    EXPECT_EQ(sleeps, 2);
    // Internal always goes without an output.
    bridge.clearTransfers(kSerial);
    ASSERT_TRUE(call(*m, "setRefSource", {Value(UDRef::INTERNAL)}).isOk());
    // A single frame shows that a switch to internal does not poll the lock status.
    EXPECT_EQ(written(), std::vector<std::string>{bytes({0x00, 0x02, 0x00, 0x00})});
}

TEST_F(LxmTest, StateDecodesTheFirmwareEncoding) {
    auto m = make();
    ASSERT_EQ(bridge.moduleStatus(kSerial, -1, 1, 1), 0);
    RetType all = call(*m, "getUDState");
    EXPECT_EQ(py::repr(all.data),
              "{'SYSTEM': <LXM_SYS.ERROR: -1>, 'PLO_LOCK': <UD_PLO.UNLOCK: 1>, 'REF_LOCK': "
              "<UD_REF.EXTERNAL: 1>}");
    // Asking for one item sends that item's query, 0x1041, instead of the overall 0x1040. The
    // second argument asks for plain numbers in place of enum members.
    RetType one = call(*m, "getUDState", {Value(LXMState::SYSTEM), Value(true)});
    EXPECT_EQ(py::repr(one.data), "{'SYSTEM': -1}");
    EXPECT_EQ(written().back(), bytes({0x41, 0x10}));

    struct Case {
        Value in;
        const char* out;
    };
    // The firmware's 17 stands for -1 and 16 for 0, as if 16 were a minus sign before the low four
    // bits; 3 stays 3. A list of one item comes back as a bare number, longer ones and the empty
    // list as lists.
    const std::vector<Case> cases = {
        {Value(List{Value(17)}), "-1"}, {Value(List{Value(16)}), "0"},
        {Value(List{Value(3)}), "3"},   {Value(List{Value(1), Value(0), Value(17)}), "[1, 0, -1]"},
        {Value(List{}), "[]"},
    };
    for (const Case& c : cases) EXPECT_EQ(py::repr(m->convertUDState(c.in)), c.out);
}

TEST_F(LxmTest, ReferenceOptionByFrequency) {
    auto m = make(false);
    struct Case {
        UDRef source;
        Value freq;
        const char* member;
    };
    // The frequency picks the internal option, and a whole float matches like an int. 50000 has no
    // option and gives None, which callers must expect. The external source has the same option
    // even for 100000.
    const std::vector<Case> cases = {
        {UDRef::INTERNAL, Value(0), "<_IntRef_Type.INTERNAL: 0>"},
        {UDRef::INTERNAL, Value(10000.0), "<_IntRef_Type.INTERNAL_OUT_10M: 1>"},
        {UDRef::INTERNAL, Value(100000), "<_IntRef_Type.INTERNAL_OUT_100M: 2>"},
        {UDRef::INTERNAL, Value(50000), "None"},
        {UDRef::EXTERNAL, Value(100000), "<_ExtRef_Type.EXTERNAL: 0>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(py::repr(m->convertToRefEnum(c.source, c.freq)), c.member);
}

}  // namespace
}  // namespace qrn
