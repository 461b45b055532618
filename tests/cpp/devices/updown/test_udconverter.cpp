// The converter base driver against the simulated converter over loopback: set-up,
// frequency, reference, state, the converter-box refusals and the extension points.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "comm/tcp_conn.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "devices/updown/udconverter.h"
#include "sim/devices/updown/converter.h"

namespace qrn {
namespace {

using devices::DevType;
using devices::UDConverter;
using sim::TcpReply;
using sim::UpDownConverter;

using Cmds = std::vector<std::string>;

// Looks up a string key and throws with the key's name when it is absent, so a missing entry fails
// the test with a readable cause instead of dereferencing a null pointer. Nested maps are read by
// chaining calls, as in item(item(u->limitDict, "IFFreq"), "max").
Value item(const Value& d, const char* key) {
    const Value* v = d.asDict().find(Value(key));
    if (!v) throw std::runtime_error(std::string("no key ") + key);
    return *v;
}

// Fixture that joins a driver to one simulated converter per test, over a real loopback connection
// but with a fake clock. The tests steer the simulator through sim_, then judge the driver by its
// return values, its cached maps, the exact commands received and the captured log.
class ConverterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // setLogSink hands back the sink it replaces. That sink is kept in prev_, so the
        // process-wide log can be restored and one test's capture does not leak into the next.
        sink_ = std::make_shared<CaptureSink>();
        prev_ = setLogSink(sink_);
    }
    void TearDown() override {
        setLogSink(prev_);
        // The simulator is created on first need, so it can still be null here if a test body
        // never got that far.
        if (sim_) sim_->stop();
    }
    // Builds a driver of type T on the fixture's simulator. With setUp true the driver comes back
    // initialised. With setUp false the test calls initDevStruct itself, which is needed whenever
    // the set-up traffic or set-up log is what gets checked, because both records are emptied
    // before returning.
    template <class T = UDConverter>
    std::shared_ptr<T> make(int64_t devtype = static_cast<int64_t>(DevType::DEV_LXM_USB),
                            bool setUp = true, std::optional<DevInterface> iface = std::nullopt) {
        // A simulator that the test has already started is reused, which lets a test install
        // faults before the set-up runs. Creating a fresh one here would lose them.
        if (!sim_) {
            sim_ = std::make_unique<UpDownConverter>();
            sim_->start();
        }
        auto conn = std::make_shared<comm::TcpConn>(sim_->address());
        conn->setConnTimeout(0.5);
        // Pauses the connection takes through this hook return at once, so retry paths cost no
        // real time.
        conn->setSleepHook([](double) {});
        EXPECT_TRUE(conn->initConnection());
        auto u = std::make_shared<T>("UDC-0001", sim_->address(), devtype, conn, iface);
        // The driver's waits run on the fixture's clock: a sleep only adds its length to now_.
        // Time-outs therefore end after a repeatable number of polls and without delay. Both hooks
        // capture the fixture by pointer, so the driver must not outlive it; the tests hold it in
        // a local variable.
        u->waitHooks.sleep = [this](double s) {
            now_ += s;
            ++sleeps_;
        };
        u->waitHooks.now = [this] { return now_; };
        if (setUp) u->initDevStruct();
        // Drops the traffic and log lines of the set-up, so that later exact comparisons see only
        // what the test itself caused.
        sim_->clearCommands();
        sink_->lines.clear();
        return u;
    }
    // Runs an operation through the driver's by-name dispatch. This also reaches command table
    // entries and underscore names such as _UDConverter__checkSupportedRef, which the tests do not
    // call as C++ members.
    RetType call(UDConverter& u, const std::string& name, devices::Args args = {}) {
        return u.invokeRet(name, args);
    }
    bool logged(std::string_view text) const { return sink_->contains(text); }

    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> prev_;
    std::unique_ptr<UpDownConverter> sim_;
    // Fake time in seconds. Only the driver's sleep hook moves it, so a wait loop that polled
    // without sleeping would never reach its time-out here.
    double now_ = 1000;
    // Counts sleeps over the whole test. A test with more than one wait has to reset it before
    // each wait it measures.
    int sleeps_ = 0;
};

// ---- construction ------------------------------------------------------------------------

TEST_F(ConverterTest, SetUpQueriesInOrderAndBuildsTheStructure) {
    sim_ = std::make_unique<UpDownConverter>();
    sim_->start();
    auto u = make(static_cast<int64_t>(DevType::DEV_LXM_USB), false);
    EXPECT_TRUE(sim_->commands().empty());  // the constructor sends nothing
    u->initDevStruct();
    // The comparison fixes order as well as content: versions first, then the capability that
    // fills limitDict, the range that fills rangeDict, and last the state.
    EXPECT_EQ(sim_->commands(),
              (Cmds{"FW_VER?", "HW_VER?", "GET_LO_CAPABILITY", "GET_LO_RANGE", "GET_ALL_STATUS"}));
    EXPECT_EQ(u->fwVer().str(), "v2.1.0");
    // Map values are in kHz. The limit is the wider span, 6 to 30 GHz, and the range below is the
    // narrower 10 to 26 GHz. The IF bounds are integers that do not depend on a reply, while the
    // UD and RF bounds print as floats because they are derived from the device's answers.
    EXPECT_EQ(py::repr(u->limitDict),
              "{'IFFreq': {'min': 1000000, 'max': 8000000}, 'UDFreq': {'min': 6000000.0, 'max': "
              "30000000.0}, 'RFFreq': {'min': 6000000.0, 'max': 30000000.0}}");
    EXPECT_EQ(py::repr(u->rangeDict),
              "{'IFFreq': {'min': 1000000, 'max': 8000000}, 'UDFreq': {'min': 10000000.0, 'max': "
              "26000000.0}, 'RFFreq': {'min': 10000000.0, 'max': 26000000.0}}");
    // These frequency lists also define the configuration indices used by the reference tests: two
    // internal entries and one external entry, with the output off at the start.
    EXPECT_EQ(py::repr(u->refView()),
              "{'source': <UD_REF.INTERNAL: 0>, 'INTERNAL': {'output': False, 'supported_freq': "
              "[10000, 100000], 'freq': 10000}, 'EXTERNAL': {'supported_freq': [10000], 'freq': "
              "10000}}");
    EXPECT_TRUE(logged("DEV_LXM_USB: HW-2.0, FW: v2.1.0"));
    EXPECT_TRUE(logged("Current state: {'SYSTEM': <LXM_SYS.NORMAL: 0>"));

    // The two IF maps are separate objects: a change to one leaves the other.
    u->rangeDict.asDict().find(Value("IFFreq"))->asDict().set(Value("max"), Value(10000000));
    EXPECT_EQ(item(item(u->limitDict, "IFFreq"), "max"), Value(8000000));
    // So are the UD and RF entries of one map.
    u->limitDict.asDict().find(Value("UDFreq"))->asDict().set(Value("max"), Value(1.0));
    EXPECT_EQ(item(item(u->limitDict, "RFFreq"), "max"), Value(30000000.0));
}

TEST_F(ConverterTest, CommandTableHoldsTheElevenEntries) {
    // The table is already complete without initDevStruct, so commands can be called by name
    // before the set-up.
    auto u = make(static_cast<int64_t>(DevType::DEV_LXM_USB), false);
    struct Row {
        const char* entry;
        const char* text;
        RspType rsp;
    };
    for (const Row& r :
         std::vector<Row>{{"_queryDevType", "GET_DEVICE_TYPE", RspType::RSP_INT},
                          {"_getLOCapability", "GET_LO_CAPABILITY", RspType::RSP_STRING},
                          {"_getLORange", "GET_LO_RANGE", RspType::RSP_STRING},
                          {"_setLOFreq", "SET_LO_FREQ", RspType::RSP_STRING},
                          {"_setLOFreqNS", "SET_LO_FREQ_NOSAVE", RspType::RSP_STRING},
                          {"_queryFreq", "GET_LO_FREQ", RspType::RSP_STRING},
                          {"_getAllStatus", "GET_ALL_STATUS", RspType::RSP_STRING},
                          {"_getSysStatus", "GET_SYS_STATUS", RspType::RSP_STRING},
                          {"_getLOStatus", "GET_LO_STATUS", RspType::RSP_STRING},
                          {"_getRefStatus", "GET_REF_STATUS", RspType::RSP_STRING},
                          {"_getRefConfig", "GET_REF_CONFIG", RspType::RSP_STRING}}) {
        auto it = u->cmdList().find(r.entry);
        // An assertion that stops the test is needed here, since the lines below dereference the
        // iterator.
        ASSERT_NE(it, u->cmdList().end()) << r.entry;
        EXPECT_EQ(it->second.command, Value(r.text));
        EXPECT_EQ(it->second.rsp, r.rsp);
    }
    // Callable by name: the device type as an integer.
    EXPECT_EQ(call(*u, "_queryDevType").data, Value(23));
}

TEST_F(ConverterTest, ASilentDeviceStillCompletesTheSetUp) {
    sim_ = std::make_unique<UpDownConverter>();
    sim_->start();
    // The faults go in before make() runs the set-up, and cover all five of its commands. The
    // set-up must then finish on defaults instead of throwing or stopping at the first refusal.
    for (const char* name :
         {"FW_VER?", "HW_VER?", "GET_LO_CAPABILITY", "GET_LO_RANGE", "GET_ALL_STATUS"})
        sim_->setFault(name, TcpReply::refusal());
    auto u = make();
    EXPECT_EQ(u->fwVer().str(), "v0.0.0");
    // With no capability reply the UDFreq and RFFreq keys are absent, not zero. Code that reads
    // the maps after a failed set-up must allow for the missing keys.
    EXPECT_EQ(py::repr(u->limitDict), "{'IFFreq': {'min': 1000000, 'max': 8000000}}");
    EXPECT_EQ(py::repr(u->rangeDict), "{'IFFreq': {'min': 1000000, 'max': 8000000}}");
    EXPECT_EQ(u->refSource, UDRef::INTERNAL);
}

TEST_F(ConverterTest, AConnectionClosedDuringTheSetUpIsResent) {
    sim_ = std::make_unique<UpDownConverter>();
    sim_->start();
    auto u = make(static_cast<int64_t>(DevType::DEV_LXM_USB), false);
    // Set-up sends FW_VER? and HW_VER? first, so the third command is GET_LO_CAPABILITY. It
    // appears twice below because the simulator records it before closing the connection and the
    // driver then sends it again. A command whose reply is lost can thus reach the device more
    // than once.
    sim_->setFaultOnCommand(3, TcpReply::close());  // the capability query
    u->initDevStruct();
    EXPECT_EQ(sim_->commands(), (Cmds{"FW_VER?", "HW_VER?", "GET_LO_CAPABILITY",
                                      "GET_LO_CAPABILITY", "GET_LO_RANGE", "GET_ALL_STATUS"}));
    EXPECT_EQ(item(item(u->limitDict, "UDFreq"), "max"), Value(30000000.0));
}

TEST_F(ConverterTest, ConverterBoxTypesRefuseWhatNeedsTheStructure) {
    sim_ = std::make_unique<UpDownConverter>();
    sim_->start();
    auto u = make(static_cast<int64_t>(DevType::DEV_UD_52K), false);
    u->initDevStruct();
    // No maps, no tables, no state read through the base.
    EXPECT_EQ(sim_->commands(), (Cmds{"FW_VER?", "HW_VER?"}));
    EXPECT_FALSE(u->hasStructure());
    EXPECT_TRUE(logged("Current state: [RetType] ERROR_METHOD_NOT_SUPPORT"));
    EXPECT_FALSE(logged("init done"));
    sim_->clearCommands();
    struct Row {
        const char* op;
        devices::Args args;
    };
    // The arguments are ones a supported type could accept, such as INTERNAL at 10000 kHz, so the
    // refusal comes from the device type and not from an argument check.
    for (const Row& r :
         std::vector<Row>{{"getUDFreqLimit", {}},
                          {"getUDFreqRange", {}},
                          {"_UDConverter__checkSupportedRef", {Value("INTERNAL"), Value(10000)}},
                          {"getRefFrequencyList", {Value(0)}},
                          {"getRefConfig", {}},
                          {"setRefSource", {Value(1), Value(10000)}},
                          {"getOutputReference", {}},
                          {"setOutputReference", {Value(true), Value(10000)}},
                          {"getFullRefSourceStatus", {}},
                          {"getUDState", {}}}) {
        RetType r2 = call(*u, r.op, r.args);
        EXPECT_EQ(r2.code, RetCode::ERROR_METHOD_NOT_SUPPORT) << r.op;
        // The refusal has to name the device type, so a log reader can tell which model rejected
        // the call.
        EXPECT_NE(r2.msgText().find("DEV_UD_52K"), std::string::npos) << r.op;
    }
    EXPECT_TRUE(sim_->commands().empty());
    // What needs no structure still works.
    EXPECT_TRUE(call(*u, "setUDFreq", {Value(25000000), Value(28000000), Value(3000000)}).isOk());
}

// ---- frequency ----------------------------------------------------------------------------

TEST_F(ConverterTest, FrequencySettingChecksSendsAndMapsTheStatus) {
    auto u = make();
    // UD/8 is 24000000 / 8 = 3000000 kHz. With the bandwidth of 100000 passed below, the window
    // reaches 120000 to each side, giving 2880000 to 3120000, and the IF of 3000000 falls inside.
    const std::string harm =
        "Harmonic warning <LO:24000000,IF:3000000> by IF range: (2880000.0, 3120000.0)";
    struct Row {
        Value ud, rf, ifq;
        bool force;
        int status;
        RetCode code;
        std::string msg;
        const char* sent;  // nullptr: nothing sent
    };
    // RF must equal UD plus IF or UD minus IF: 25000000 + 3000000 = 28000000 and 25000000 -
    // 3000000 = 22000000 both pass. UD goes out in Hz, so 25000000 kHz is sent as 25000000000. A
    // harmonic hit does not stop the send. Its warning survives status 0, 1 and 255, while an
    // error status such as 254 takes its place.
    for (const Row& r : std::vector<Row>{
             {Value(25000000), Value(28000000), Value(3000000), false, 0, RetCode::OK, "",
              "SET_LO_FREQ 25000000000"},
             {Value(25000000), Value(22000000), Value(3000000), false, 0, RetCode::OK, "",
              "SET_LO_FREQ 25000000000"},  // low side
             {Value(24000000), Value(27000000), Value(3000000), false, 0, RetCode::WARNING_HARMONIC,
              harm, "SET_LO_FREQ 24000000000"},
             {Value(24000000), Value(27000000), Value(3000000), false, 255,
              RetCode::WARNING_HARMONIC, harm, "SET_LO_FREQ 24000000000"},
             {Value(24000000), Value(27000000), Value(3000000), false, 1, RetCode::WARNING_HARMONIC,
              harm, "SET_LO_FREQ 24000000000"},
             {Value(24000000), Value(27000000), Value(3000000), false, 254, RetCode::ERROR_PLO_CRC,
              "PLO response CRC error", "SET_LO_FREQ 24000000000"},
             {Value(25000000), Value(28000000), Value(3000000), false, 62, RetCode::ERROR_UD_FREQ,
              "", "SET_LO_FREQ 25000000000"},
             {Value(25000000), Value(28000000), Value(3000000), false, 77, RetCode::ERROR_CMD,
              "exception", "SET_LO_FREQ 25000000000"},
             // Whole Hz: the sum a user means holds although the binary sum differs.
             {Value(24000000.1), Value(27000000.2), Value(3000000.1), false, 0,
              RetCode::WARNING_HARMONIC,
              "Harmonic warning <LO:24000000,IF:3000000> by IF range: (2880000.0125, "
              "3120000.0125)",
              "SET_LO_FREQ 24000000100"},
             {Value(26000000), Value(0), Value(0), false, 0, RetCode::ERROR_FREQ_EQUATION,
              "Frequency equation error !", nullptr},
             {Value(25000000), Value(28000000.5), Value(3000000), false, 0,
              RetCode::ERROR_FREQ_EQUATION, "Frequency equation error !", nullptr},
             // Forced: no checks, so no harmonic warning either.
             {Value(24000000), Value(0), Value(0), true, 255, RetCode::OK, "",
              "SET_LO_FREQ 24000000000"},
             {Value(0.0004), Value(0), Value(0), true, 0, RetCode::OK, "", "SET_LO_FREQ 0"},
         }) {
        // The simulated status is set for every row, including those that send nothing, so no row
        // inherits the status of the one before.
        sim_->setFreqStatus(r.status);
        sim_->clearCommands();
        RetType ret = u->setUDFreq(r.ud, r.rf, r.ifq, Value(100000), r.force);
        EXPECT_EQ(ret.code, r.code) << py::repr(r.ud) << " status " << r.status;
        EXPECT_EQ(ret.msgText(), r.msg) << py::repr(r.ud) << " status " << r.status;
        // For rows without a command this proves that the equation check runs before the send: a
        // refused frequency never reaches the device. Half a kHz is enough to refuse, because
        // 28000000.5 kHz is 500 Hz away from the sum.
        EXPECT_EQ(sim_->commands(), r.sent ? Cmds{r.sent} : Cmds{});
    }
    EXPECT_TRUE(logged("[UDC-0001] Set freq to FW: 24000000000,254"));
}

TEST_F(ConverterTest, FrequencyRepliesOfAnyShapeAreReadByTheirLastField) {
    auto u = make();
    // Only the text after the last comma counts, with blanks trimmed, so this reply yields 254. A
    // reply without a comma, as in the next case, is taken whole.
    sim_->setFreqReply("OK, anything ,  254 ");
    EXPECT_EQ(u->setUDFreq(Value(25000000), Value(28000000), Value(3000000)).code,
              RetCode::ERROR_PLO_CRC);
    sim_->setFreqReply("0");
    EXPECT_TRUE(u->setUDFreq(Value(25000000), Value(28000000), Value(3000000)).isOk());
    // A refused command is handed back unchanged, with no status line.
    sim_->setFault("SET_LO_FREQ", TcpReply::refusal());
    sink_->lines.clear();
    EXPECT_EQ(u->setUDFreq(Value(25000000), Value(28000000), Value(3000000)).code,
              RetCode::ERROR_SEND_CMD);
    EXPECT_FALSE(logged("Set freq to FW"));
    // A status that is no number raises, as a reply that does not parse.
    sim_->clearFaults();
    // This raises an Error instead of returning an ERROR_CMD result, so callers of setUDFreq need
    // to handle both ways of failing. An unknown but numeric status, such as 77 in the previous
    // test, gives the result code.
    sim_->setFreqReply("1,abc");
    EXPECT_THROW(u->setUDFreq(Value(25000000), Value(28000000), Value(3000000)), Error);
}

TEST_F(ConverterTest, FrequencyReadBack) {
    auto u = make();
    ASSERT_TRUE(u->setUDFreq(Value(25000000), Value(28000000), Value(3000000)).isOk());
    // Only the UD frequency is read from the device. RF and IF come back as 0 even right after a
    // set that named them, so the caller must remember those itself.
    RetType r = u->getUDFreq();
    EXPECT_EQ(py::repr(r.data), "{'UDFreq': 25000000.0, 'RFFreq': 0, 'IFFreq': 0}");
    // With no LO frequency held by the simulator the result is still a success, with a plain 0 for
    // UDFreq. Callers must not take that as a tuned frequency.
    sim_->setLoFreqHz(std::nullopt);
    EXPECT_EQ(py::repr(u->getUDFreq().data), "{'UDFreq': 0, 'RFFreq': 0, 'IFFreq': 0}");
    // Unlike the set path, the read turns an unparsable number into an ERROR_CMD result and does
    // not throw.
    sim_->setFault("GET_LO_FREQ", TcpReply::text("12k\r\n"));
    r = u->getUDFreq();
    EXPECT_EQ(r.code, RetCode::ERROR_CMD);
    EXPECT_EQ(r.msgText(), "Exception");
}

TEST_F(ConverterTest, FrequencyModel) {
    auto u = make();
    // Low side is RF minus IF and high side is RF plus IF: 28000000 - 2000000 = 26000000 and
    // 28000000 + 2000000 = 30000000. Neither is checked against the range, so the next case
    // returns a negative low side.
    EXPECT_EQ(py::repr(u->getInjectionLO(Value(28000000), Value(2000000)).data),
              "{'LSI': 26000000.0, 'HSI': 30000000.0}");
    EXPECT_EQ(py::repr(u->getInjectionLO(Value(2000000), Value(3000000)).data),
              "{'LSI': -1000000.0, 'HSI': 5000000.0}");
    struct Row {
        Value ud, ifq;
        bool hit;
        const char* window;
    };
    // The windows lie around UD/8 and UD/4. In the last row UD/8 = 125000 gives 5000 to 245000 and
    // UD/4 = 250000 gives 130000 to 370000. The IF of 150000 lies in both, so the reported window
    // shows which is tested first.
    for (const Row& r : std::vector<Row>{
             {Value(24000000), Value(2880000), true, "(2880000.0, 3120000.0)"},  // end inclusive
             {Value(24000000), Value(4000000), false, ""},
             {Value(24000000), Value(6000000), true, "(5880000.0, 6120000.0)"},  // UD/4
             {Value(1000000), Value(150000), true, "(5000.0, 245000.0)"},        // UD/8 before UD/4
         }) {
        RetType h = u->getHarmonic(r.ud, r.ifq, Value(100000));
        // A hit is still a successful query: the answer is the boolean in data, with the window in
        // the message. It is setUDFreq that turns a hit into WARNING_HARMONIC.
        EXPECT_TRUE(h.isOk());
        EXPECT_EQ(h.data, Value(r.hit));
        if (r.hit) {
            EXPECT_NE(h.msgText().find(std::string("by IF range: ") + r.window), std::string::npos)
                << h.msgText();
        }
    }
    RetType rec = u->getRecommendLO();
    EXPECT_EQ(rec.code, RetCode::ERROR_METHOD_NOT_SUPPORT);
    EXPECT_EQ(rec.msgText(), "getRecommendLO is deprecated");
    // A range reply that does not parse raises and keeps the map as it was.
    sim_->setFault("GET_LO_RANGE", TcpReply::text("1,x\r\n"));
    const std::string before = py::repr(u->rangeDict);
    EXPECT_THROW(u->getUDFreqRange(), Error);
    // A single field is too few, since both a minimum and a maximum are needed.
    sim_->setFault("GET_LO_CAPABILITY", TcpReply::text("7\r\n"));
    EXPECT_THROW(u->getUDFreqLimit(), Error);
    EXPECT_EQ(py::repr(u->rangeDict), before);
}

// ---- reference ----------------------------------------------------------------------------

TEST_F(ConverterTest, ReferenceConfigurationIsDecodedForEveryReader) {
    auto u = make();
    struct Row {
        int index;
        const char* config;  // getRefConfig data, or the failure's message
        const char* full;
    };
    // Index 0 is internal with the output off. The next indices walk the internal list, so 1 is
    // 10000 and 2 is 100000. The external list follows, which puts its first entry, 10000, at 1 +
    // 2 = 3. The index thus depends on the lengths of both lists, and changing one shifts what
    // follows it.
    for (const Row& r : std::vector<Row>{
             {0, "{'source': <UD_REF.INTERNAL: 0>, 'freq': 0}",
              "{'source': <UD_REF.INTERNAL: 0>, 'output': False, 'freq': 0}"},
             {1, "{'source': <UD_REF.INTERNAL: 0>, 'freq': 10000}",
              "{'source': <UD_REF.INTERNAL: 0>, 'output': True, 'freq': 10000}"},
             {2, "{'source': <UD_REF.INTERNAL: 0>, 'freq': 100000}",
              "{'source': <UD_REF.INTERNAL: 0>, 'output': True, 'freq': 100000}"},
             {3, "{'source': <UD_REF.EXTERNAL: 1>, 'freq': 10000}",
              "{'source': <UD_REF.EXTERNAL: 1>, 'output': False, 'freq': 10000}"},
         }) {
        sim_->setRefConfig(r.index);
        EXPECT_EQ(py::repr(u->getRefConfig().data), r.config);
        EXPECT_EQ(py::repr(u->getFullRefSourceStatus().data), r.full);
    }
    // The simulator is still at index 3 from the last row. The flag changes only how the source is
    // returned, as the integer 1 instead of the enum member.
    EXPECT_EQ(py::repr(u->getRefConfig(true).data), "{'source': 1, 'freq': 10000}");
    EXPECT_TRUE(logged("Get reference source from config: UD_REF.EXTERNAL, and accept 10000kHz"));
    sim_->setRefConfig(2);
    u->getRefConfig();
    EXPECT_TRUE(logged("Get reference source from config: UD_REF.INTERNAL, and output 100000kHz"));
    // Reading the configuration also refreshes the cached internal frequency, so a getter has a
    // side effect on the state that later calls see.
    EXPECT_EQ(item(u->refInternal, "freq"), Value(100000));

    // Indices this driver cannot represent: a result naming them from every reader (no
    // external signal, so the output read goes on to the configuration).
    sim_->setExternalSignal(false);
    // With two internal entries and one external entry the highest valid index is 3. Anything
    // above must come back as an error naming the index, not as a read past the end of the
    // external list.
    for (int index : {4, 5, 9}) {
        sim_->setRefConfig(index);
        for (auto* op : {"_getRefConfigList", "getRefConfig", "getFullRefSourceStatus",
                         "getOutputReference"}) {
            RetType r = call(*u, op);
            EXPECT_EQ(r.code, RetCode::ERROR_UD_STATE) << op << " " << index;
            EXPECT_NE(r.msgText().find("configuration: " + std::to_string(index)),
                      std::string::npos)
                << r.msgText();
        }
    }
    // Once the external list holds 100 MHz, index 4 reads as that input.
    u->refExternal.asDict().set(Value("supported_freq"),
                                Value::list({Value(10000), Value(100000)}));
    // Index 4 less the off state and the two internal entries leaves position 1, the second
    // external entry, which is now 100000.
    sim_->setRefConfig(4);
    EXPECT_EQ(py::repr(u->getRefConfig().data), "{'source': <UD_REF.EXTERNAL: 1>, 'freq': 100000}");
}

TEST_F(ConverterTest, ReferenceSwitchSendsTheIndexAndKeepsTheCacheWithTheDevice) {
    auto u = make();
    struct Row {
        Value source, freq;
        RetCode code;
        const char* sent;
    };
    // The source may be an enum member or its integer, and 10000.0 matches the listed 10000.
    // Switching to internal sends index 0 even at 100000 kHz, because this call does not turn the
    // output on. Frequencies absent from the external list are refused before anything is sent.
    for (const Row& r : std::vector<Row>{
             {Value(UDRef::EXTERNAL), Value(10000), RetCode::OK, "SET_REF_CONFIG 3"},
             {Value(1), Value(10000.0), RetCode::OK, "SET_REF_CONFIG 3"},
             {Value(UDRef::INTERNAL), Value(100000), RetCode::OK, "SET_REF_CONFIG 0"},
             {Value(UDRef::EXTERNAL), Value(0), RetCode::ERROR_FREQ_RANGE, nullptr},
             {Value(UDRef::EXTERNAL), Value(100000), RetCode::ERROR_FREQ_RANGE, nullptr},
         }) {
        sim_->clearCommands();
        RetType ret = u->setRefSource(r.source, r.freq);
        EXPECT_EQ(ret.code, r.code) << py::repr(r.freq);
        EXPECT_EQ(sim_->commands(), r.sent ? Cmds{r.sent} : Cmds{});
        if (r.code == RetCode::ERROR_FREQ_RANGE) {
            EXPECT_EQ(ret.msgText(), "EXTERNAL reference source freq is not supported!");
        }
    }
    EXPECT_TRUE(logged("Setting reference source to UD_REF.INTERNAL: 100000kHz"));
    // This value comes from the second row. The two refused rows after it did not overwrite it.
    EXPECT_EQ(item(u->refExternal, "freq"), Value(10000.0));
    EXPECT_TRUE(item(u->refExternal, "freq").isFloat());  // recorded as passed

    // A refused set command changes no cache.
    sim_->setFault("SET_REF_CONFIG", TcpReply::refusal());
    // 12345 is on no list, so an unwanted write of the requested 10000 would show up in the check
    // below.
    u->refExternal.asDict().set(Value("freq"), Value(12345));
    EXPECT_EQ(u->setRefSource(Value(UDRef::EXTERNAL), Value(10000)).code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(item(u->refExternal, "freq"), Value(12345));
    EXPECT_EQ(u->setOutputReference(true, Value(100000)).code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(item(u->refInternal, "output"), Value(false));
    EXPECT_EQ(item(u->refInternal, "freq"), Value(10000));
    // A checked frequency is recorded by the check itself.
    sim_->clearFaults();
    EXPECT_EQ(call(*u, "_UDConverter__checkSupportedRef", {Value("INTERNAL"), Value(100000)}).data,
              Value(2));
    EXPECT_EQ(item(u->refInternal, "freq"), Value(100000));
    // 50000 is not in the internal list, so the check fails and the 100000 recorded by the
    // preceding successful check stays in place.
    EXPECT_EQ(call(*u, "_UDConverter__checkSupportedRef", {Value("INTERNAL"), Value(50000)}).code,
              RetCode::ERROR_FREQ_RANGE);
    EXPECT_EQ(item(u->refInternal, "freq"), Value(100000));
}

TEST_F(ConverterTest, ReferenceWaitFollowsTheLockModel) {
    auto u = make();
    // External signal present, lock after two reads: reads old, old, new, new.
    sim_->setLockDelay(2);
    // The third argument is the time-out in seconds. The wait ends only after two matching reads
    // in a row, so a lock delayed by two reads costs four in total.
    RetType ok = u->setRefSource(Value(UDRef::EXTERNAL), Value(10000), Value(3));
    EXPECT_TRUE(ok.isOk()) << ok.str();
    EXPECT_EQ(sim_->commands(), (Cmds{"SET_REF_CONFIG 3", "GET_REF_STATUS", "GET_REF_STATUS",
                                      "GET_REF_STATUS", "GET_REF_STATUS"}));
    // Sleeps fall between reads, not before the first one: four reads, three sleeps.
    EXPECT_EQ(sleeps_, 3);
    EXPECT_TRUE(logged("Reference source changed to UD_REF.EXTERNAL successfully"));

    // No external signal: the converter stays on the internal reference; the poll table.
    sim_->setExternalSignal(false);
    sim_->setLockDelay(0);
    sim_->setRefConfig(0);
    sim_->clearCommands();
    sleeps_ = 0;
    RetType late = u->setRefSource(Value(UDRef::EXTERNAL), Value(10000), Value(3));
    // A time-out is reported but not rolled back: the configuration stays in the device although
    // the lock was never confirmed.
    EXPECT_EQ(late.code, RetCode::ERROR_REF_CHANGE);
    EXPECT_EQ(late.msgText(), "Reference source changing timeout for 3.0s");
    // The last of the ten sleeps is followed by one more read, so a lock that arrives just at the
    // end of the time-out still has a chance to be seen.
    EXPECT_EQ(sim_->commands().size(), 12u);  // the set and 11 reads
    EXPECT_EQ(sleeps_, 10);
    // The device took the configuration: the cache follows it.
    EXPECT_EQ(sim_->refConfig(), 3);

    // A lock value naming no source confirms nothing.
    sim_->setExternalSignal(true);
    sim_->setStatusReply("GET_REF_STATUS", std::string("5"));
    EXPECT_EQ(u->setRefSource(Value(UDRef::EXTERNAL), Value(10000), Value(0.5)).code,
              RetCode::ERROR_REF_CHANGE);
    // Failed reads restart the count; two good ones in a row end the wait.
    sim_->setStatusReply("GET_REF_STATUS", std::nullopt);
    // The refusal hits the second status read only. The count of matching reads goes 1, back to 0,
    // then 1 and 2, which makes four reads after the set command.
    sim_->setFault("GET_REF_STATUS", TcpReply::refusal(), 2);
    sim_->clearCommands();
    EXPECT_TRUE(u->setRefSource(Value(UDRef::EXTERNAL), Value(10000), Value(2)).isOk());
    EXPECT_EQ(sim_->commands().size(), 5u);  // set, good, refused, good, good
}

TEST_F(ConverterTest, ReferenceWaitTimeOutIsCheckedBeforeAnythingIsSent) {
    auto u = make();
    // NaN compares false with every number and infinity is never reached, so either could keep a
    // wait loop from ending. A finite value of 3601 s is refused as too long. All three give a
    // result code, whereas the wrong types and values below raise.
    for (const Value& t : {Value(std::nan("")), Value(double(INFINITY)), Value(3601)}) {
        RetType r = u->setRefSource(Value(UDRef::EXTERNAL), Value(10000), t);
        EXPECT_EQ(r.code, RetCode::ERROR_INVALID_PARAMETER) << py::repr(t);
    }
    EXPECT_THROW(u->setRefSource(Value(UDRef::EXTERNAL), Value(10000), Value("3")), Error);
    EXPECT_THROW(u->setRefSource(Value(7), Value(10000)), Error);
    EXPECT_THROW(u->setRefSource(Value(UDRef::INTERNAL), Value(std::nan(""))), Error);
    EXPECT_TRUE(sim_->commands().empty());
    // The default time-out sends and returns at once, locked or not.
    sim_->setExternalSignal(false);
    EXPECT_TRUE(u->setRefSource(Value(UDRef::EXTERNAL), Value(10000)).isOk());
    EXPECT_EQ(sim_->commands(), Cmds{"SET_REF_CONFIG 3"});
}

TEST_F(ConverterTest, ReferenceOutput) {
    auto u = make();
    // On at 10 MHz: index 1, cache after the device took it.
    EXPECT_TRUE(u->setOutputReference(true, Value(10000)).isOk());
    EXPECT_EQ(sim_->commands(), Cmds{"SET_REF_CONFIG 1"});
    EXPECT_EQ(item(u->refInternal, "output"), Value(true));
    // Off: index 0, no frequency check, the frequency kept.
    sim_->clearCommands();
    u->refInternal.asDict().set(Value("freq"), Value(100000));
    // 12345 is on no list, yet switching off succeeds: the frequency argument plays no part when
    // the output is turned off.
    EXPECT_TRUE(u->setOutputReference(false, Value(12345)).isOk());
    EXPECT_EQ(sim_->commands(), Cmds{"SET_REF_CONFIG 0"});
    EXPECT_EQ(item(u->refInternal, "freq"), Value(100000));
    EXPECT_TRUE(logged("Turn OFF internal reference source output"));
    // On with the default frequency: refused, nothing sent.
    sim_->clearCommands();
    EXPECT_EQ(u->setOutputReference(true).code, RetCode::ERROR_FREQ_RANGE);
    EXPECT_TRUE(sim_->commands().empty());

    // The read refreshes the cached source, then reads the configuration.
    sim_->setRefConfig(2);
    sim_->clearCommands();
    // Configuration 2 means internal with the output on at 100000 kHz, so the answer comes from
    // the device and not from the cached output flag, which the earlier switch-off had cleared.
    EXPECT_EQ(u->getOutputReference().data, Value(true));
    EXPECT_EQ(sim_->commands(), (Cmds{"GET_REF_STATUS", "GET_REF_CONFIG"}));
    EXPECT_TRUE(logged("Internal reference source output: 100000kHz"));
    // An external configuration has no output, whatever the cached source says: the lock is
    // still internal (no signal), the configuration external.
    sim_->setExternalSignal(false);
    sim_->setRefConfig(3);
    // The cached flag is set opposite to the expected answer, to prove that the reader neither
    // uses it nor overwrites it.
    u->refInternal.asDict().set(Value("output"), Value(true));
    EXPECT_EQ(u->getOutputReference().data, Value(false));
    EXPECT_EQ(item(u->refInternal, "output"), Value(true));
    // Locked to the external reference: refused without asking the device.
    sim_->setExternalSignal(true);
    // Reading REF_LOCK updates the cached source. setOutputReference decides from that cache
    // without asking the device, so its refusal is only as current as the last state read.
    u->getUDState(Value(LXMState::REF_LOCK));
    EXPECT_EQ(u->refSource, UDRef::EXTERNAL);
    sim_->clearCommands();
    RetType r = u->setOutputReference(true, Value(10000));
    EXPECT_EQ(r.code, RetCode::ERROR_UD_STATE);
    EXPECT_EQ(r.msgText(), "Not allow output from external reference source.");
    EXPECT_TRUE(sim_->commands().empty());
    // The status read alone settles it: once the lock is external, the configuration is not
    // queried and the answer is false.
    EXPECT_EQ(u->getOutputReference().data, Value(false));
    EXPECT_EQ(sim_->commands(), Cmds{"GET_REF_STATUS"});
}

// ---- state --------------------------------------------------------------------------------

TEST_F(ConverterTest, StateItemsAndTheirCommands) {
    auto u = make();
    sim_->setSystem(-1);  // sent as 17
    sim_->setPloLock(1);
    struct Row {
        Value item;
        bool ints;
        Cmds sent;
        const char* data;
    };
    // State items are bit flags and can be combined. Each selected item costs its own command,
    // sent in the order system then reference, while ALL is served by one combined query.
    const Value sysRef(static_cast<int64_t>(LXMState::SYSTEM) |
                       static_cast<int64_t>(LXMState::REF_LOCK));
    for (const Row& r : std::vector<Row>{
             {Value(LXMState::ALL),
              false,
              {"GET_ALL_STATUS"},
              "{'SYSTEM': <LXM_SYS.ERROR: -1>, 'PLO_LOCK': <UD_PLO.UNLOCK: 1>, 'REF_LOCK': "
              "<UD_REF.INTERNAL: 0>}"},
             {Value(LXMState::ALL),
              true,
              {"GET_ALL_STATUS"},
              "{'SYSTEM': -1, 'PLO_LOCK': 1, 'REF_LOCK': 0}"},
             {sysRef,
              false,
              {"GET_SYS_STATUS", "GET_REF_STATUS"},
              "{'SYSTEM': <LXM_SYS.ERROR: -1>, 'REF_LOCK': <UD_REF.INTERNAL: 0>}"},
             {Value(LXMState::PLO_LOCK),
              false,
              {"GET_LO_STATUS"},
              "{'PLO_LOCK': <UD_PLO.UNLOCK: 1>}"},
             {Value(4), true, {"GET_REF_STATUS"}, "{'REF_LOCK': 0}"},
         }) {
        sim_->clearCommands();
        RetType ret = u->getUDState(r.item, r.ints);
        EXPECT_EQ(py::repr(ret.data), r.data);
        EXPECT_EQ(sim_->commands(), r.sent);
    }
    // A failure ends the query before the reference is read; the cached source stays.
    sim_->setRefConfig(3);
    // The device is already on the external reference at this point, but the system query comes
    // first and fails. The cached source therefore stays internal until the later REF_LOCK read
    // succeeds.
    sim_->setFault("GET_SYS_STATUS", TcpReply::refusal());
    sim_->clearCommands();
    EXPECT_EQ(u->getUDState(sysRef).code, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(sim_->commands(), Cmds{"GET_SYS_STATUS"});
    EXPECT_EQ(u->refSource, UDRef::INTERNAL);
    sim_->clearFaults();
    EXPECT_EQ(py::repr(u->getUDState(Value(LXMState::REF_LOCK), true).data), "{'REF_LOCK': 1}");
    EXPECT_EQ(u->refSource, UDRef::EXTERNAL);  // a member, also when integers are returned
    // Short and malformed replies raise.
    for (const char* bad : {"0,0", "0,x,0"}) {
        // One reply has two fields where three are needed, the other has a middle field that is
        // not a number. Both raise an Error instead of producing a partly filled state.
        sim_->setStatusReply("GET_ALL_STATUS", std::string(bad));
        EXPECT_THROW(u->getUDState(), Error) << bad;
    }
    sim_->setStatusReply("GET_ALL_STATUS", std::string("0,0,0,9"));
    EXPECT_TRUE(u->getUDState().isOk());  // values after the third are not used
}

TEST_F(ConverterTest, FirmwareValueEncoding) {
    struct Row {
        Value in;
        const char* out;
    };
    // The firmware marks a negative value by adding 16. If that bit is set, it is removed and the
    // rest negated: 17 becomes -1, 31 becomes -15 and 48 becomes -32. It is a test of one bit, not
    // of size, so 32 passes unchanged. Lists are converted item by item.
    for (const Row& r : std::vector<Row>{
             {Value::list({Value(1), Value(17), Value(16), Value(2)}), "[1, -1, 0, 2]"},
             {Value(18), "-2"},
             {Value(5), "5"},
             {Value(31), "-15"},
             {Value(32), "32"},
             {Value(48), "-32"}}) {
        EXPECT_EQ(py::repr(UDConverter::transformFWState(r.in)), r.out);
    }
    auto u = make(static_cast<int64_t>(DevType::DEV_LXM_USB), false);
    // Text is parsed before the sign decoding. A single number gives a single integer and text
    // with commas gives a list, with blanks around the items ignored. Overrides can tell a
    // combined reading from a single one by that difference.
    EXPECT_EQ(py::repr(u->convertUDState(Value("3"))), "3");
    EXPECT_EQ(py::repr(u->convertUDState(Value(" 1, 18 "))), "[1, -2]");
    EXPECT_EQ(py::repr(u->convertUDState(Value(17))), "-1");
}

// ---- extension points ---------------------------------------------------------------------

// A driver of another protocol: replaces the hooks; the base's own steps reach its versions.
class ModuleLike : public UDConverter {
  public:
    using UDConverter::UDConverter;
    // Counters and recorded indices show that the base's own steps call the overrides, with no
    // need to look at device traffic.
    int limitCalls = 0, rangeCalls = 0;
    std::vector<int64_t> sentConfigs;
    // Returns the map already held and sends nothing, which is why the frequency queries disappear
    // from the set-up traffic.
    RetType getUDFreqLimit() override {
        ++limitCalls;
        return RetType::ok(limitDict);
    }
    RetType getUDFreqRange() override {
        ++rangeCalls;
        return RetType::ok(rangeDict);
    }
    RetType sendUDFreqCmd(const Value&, const Value&, const Value&, bool) override {
        return RetType();  // the USB exchange's own code is the status
    }
    // Stands for source 0, internal, with configuration index 2, which the base decodes as output
    // on at 100000 kHz.
    RetType getRefConfigList() override { return RetType::ok(Value::list({Value(0), Value(2)})); }
    // Records the index in place of sending it, so the base's index arithmetic can be checked
    // apart from the command text.
    RetType setRefConfig(UDRef, int64_t typeIdx) override {
        sentConfigs.push_back(typeIdx);
        return RetType();
    }
    // Single readings always name the external reference.
    Value convertUDState(const Value& state) override {
        // Combined readings arrive as a list and keep the base's conversion, so the set-up state
        // is read normally. Single readings, which the reference wait uses, become 1 for external.
        Value v = UDConverter::convertUDState(state);
        return v.isList() ? v : Value(1);
    }
};

TEST_F(ConverterTest, DerivedDriversReplaceTheHooks) {
    sim_ = std::make_unique<UpDownConverter>();
    sim_->start();
    // The USB interface makes setUDFreq take its status from the send's return code, not from a
    // field in the reply text.
    auto m = make<ModuleLike>(static_cast<int64_t>(DevType::DEV_LXM_USB), false, DevInterface::USB);
    m->initDevStruct();
    EXPECT_EQ(m->limitCalls, 1);
    EXPECT_EQ(m->rangeCalls, 1);
    // Set-up sent only versions and the state (the frequency queries are the driver's own).
    EXPECT_EQ(sim_->commands(), (Cmds{"FW_VER?", "HW_VER?", "GET_ALL_STATUS"}));

    // USB: the send's code is the status, and its name the logged text.
    sim_->clearCommands();
    sink_->lines.clear();
    RetType r = m->setUDFreq(Value(25000000), Value(28000000), Value(3000000));
    EXPECT_TRUE(r.isOk());
    EXPECT_TRUE(logged("[UDC-0001] Set freq to FW: OK"));
    // The harmonic check belongs to the base and still applies when the send is replaced: a
    // successful send at 24000000 kHz with an IF of 3000000 returns the warning.
    EXPECT_EQ(m->setUDFreq(Value(24000000), Value(27000000), Value(3000000)).code,
              RetCode::WARNING_HARMONIC);
    EXPECT_TRUE(sim_->commands().empty());

    // The readers take the driver's configuration; the switch sends through its command.
    EXPECT_EQ(py::repr(m->getFullRefSourceStatus().data),
              "{'source': <UD_REF.INTERNAL: 0>, 'output': True, 'freq': 100000}");
    EXPECT_TRUE(m->setOutputReference(true, Value(10000)).isOk());
    // The wait reads the status through the driver's conversion (always external here).
    EXPECT_TRUE(m->setRefSource(Value(UDRef::EXTERNAL), Value(10000), Value(1)).isOk());
    // Index 1 is the internal output at 10000 and index 3 the external input at 10000. The output
    // goes first because setOutputReference refuses once the cached source is external.
    EXPECT_EQ(m->sentConfigs, (std::vector<int64_t>{1, 3}));
    // By name, the table reaches the replacements too.
    EXPECT_EQ(py::repr(m->invokeRet("getRefConfig").data),
              "{'source': <UD_REF.INTERNAL: 0>, 'freq': 100000}");
}

}  // namespace
}  // namespace qrn
