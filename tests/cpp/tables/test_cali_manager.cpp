// The calibration manager's ranges, offsets, common steps and temperature compensation, on
// generated files and through the stand-in table database; the adapter and the client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "db/console.h"
#include "db/db_queryer.h"
#include "db/table_db.h"
#include "fixtures/files.h"
#include "fixtures/host_stop.h"
#include "sim/data/cali_gen.h"
#include "sim/services/table_db_server.h"
#include "tables/calibration_manager.h"
#include "tables/tile_cali_table.h"

namespace fs = std::filesystem;
using namespace qrn;
using qrn::tables::CalibrationTableManager;
using qrn::tables::ModeArg;
using Fault = qrn::sim::TableDbServer::Fault;

namespace {

const char* kSn = "D2230E013-28";

Value jsonOf(const std::string& text) {
    return py::jsonLoads(text);
}

class CaliDb : public qrn::testing::FilesDirTest {
  protected:
    void SetUp() override {
        FilesDirTest::SetUp();
        prevOut_ = db::setStdoutWriter([this](std::string_view s) { printed_ += s; });
        server_.start();
        ::setenv("MONGO_DB_API_URL", server_.baseUrl().c_str(), 1);
        db::setQueryTimeout(2.0);
    }
    void TearDown() override {
        server_.stop();
        ::unsetenv("MONGO_DB_API_URL");
        db::setQueryTimeout(10.0);
        db::setStdoutWriter(prevOut_);
        FilesDirTest::TearDown();
    }
    // A generated file written for local managers and served to web ones.
    void serve(int boards, const std::string& freq = "28") {
        sim::CaliGenOptions o;
        o.sn = kSn;
        o.freq = freq;
        o.boards = boards;
        o.size = sim::CaliGenOptions::Size::Compact;
        sim::writeCaliFile(dir_, o);
        server_.addCsv(kSn, Value(28), sim::generateCaliCsv(o), boards, 1, 4);
    }
    std::unique_ptr<CalibrationTableManager> manager(int boards, bool web, bool polar = false) {
        return std::make_unique<CalibrationTableManager>(
            kSn, Value(28),
            [boards] {
                return Value::list({boards, 1, 4});
            },
            polar, web);
    }
    std::vector<Value> bodies(const std::string& command = "") const {
        std::vector<Value> out;
        for (const auto& r : server_.requests())
            if (command.empty() || r.command == command) out.push_back(jsonOf(r.body));
        return out;
    }
    db::StdoutWriter prevOut_;
    std::string printed_;
    sim::TableDbServer server_;
};

Dict caliTemplate() {
    Dict temp;
    temp.set(Value("sn"), Value(kSn));
    temp.set(Value("frequency"), Value(28));
    return temp;
}

std::string reprOf(const std::variant<Value, RetType>& v) {
    if (auto* r = std::get_if<RetType>(&v)) return r->str();
    return py::repr(std::get<Value>(v));
}

}  // namespace

// The same calibration data read from the file and from the database give the same
// ranges, offsets, common steps, common data and temperature compensation.
TEST_F(CaliDb, WebAndLocalAgreeOnEveryQuery) {
    serve(4);
    auto local = manager(4, false);
    auto web = manager(4, true);
    ASSERT_TRUE(local->parse(Value(28)).isOk());
    ASSERT_TRUE(web->parse(Value(28)).isOk());
    EXPECT_TRUE(server_.requests().empty());  // a web parse only sets the frequency

    EXPECT_EQ(py::repr(web->getCOMDR().data), py::repr(local->getCOMDR().data));
    EXPECT_EQ(py::repr(web->getELEDR().data), py::repr(local->getELEDR().data));
    EXPECT_EQ(py::repr(web->getXXXDR("COMSTEPDR")), py::repr(local->getXXXDR("COMSTEPDR")));
    // One query per RF mode and board key, TX first; the cache answers afterwards.
    auto ranges = bodies("getData");
    ASSERT_EQ(ranges.size(), 8u);
    EXPECT_EQ(py::repr(ranges[0]),
              "{'sn': 'D2230E013-28', 'frequency': 28, 'category': 'BOARD_1', 'query': "
              "['TX.COMDR', 'TX.ELEDR', 'TX.COMSTEPDR']}");
    EXPECT_EQ(py::repr(ranges[7].asDict().find(Value("query"))->items()[0]), "'RX.COMDR'");

    std::vector<int64_t> boards{1, 2, 3, 4};
    server_.clearRequests();
    for (const char* mode : {"TX", "RX"})
        EXPECT_EQ(reprOf(web->getBoardsOffset(boards, mode)),
                  reprOf(local->getBoardsOffset(boards, mode)));
    // Per mode the boards travel as one combined request.
    auto multi = bodies("getMultiData");
    ASSERT_EQ(multi.size(), 2u);
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(py::repr(*multi[0].asDict().find(Value("query-3"))->asDict().find(Value("query"))),
              "['TX.OFFSET_CHIP_1']");

    EXPECT_EQ(py::repr(web->getTC()), py::repr(local->getTC()));
    for (int b = 1; b <= 4; ++b)
        for (const char* mode : {"TX", "RX"})
            EXPECT_EQ(py::repr(web->searchComStepDR(b, mode, -9.0, -8.0)),
                      py::repr(local->searchComStepDR(b, mode, -9.0, -8.0)));

    Value channels = Value::list({1, 2, 3, 4});
    Value gain =
        Value::list({Value::list({-9.0, -8.5, -9.0, -8.0}), Value::list({-8.5, -8.5, -8.5, -8.5})});
    Value phase = Value::list({Value::list({0, 45, 90, 315}), Value::list({0, 0, 180, 180})});
    Value coms = Value::list(
        {local->searchComStepDR(1, "TX", -9.0, -8.0), local->searchComStepDR(2, "TX", -8.5, -8.5)});
    Value fromFile = local->getComData("TX", 2, 1, channels, gain, phase, coms);
    server_.clearRequests();
    Value fromDb = web->getComData("TX", 2, 1, channels, gain, phase, coms);
    EXPECT_EQ(py::repr(fromDb), py::repr(fromFile));
    EXPECT_NE(py::repr(fromFile).find("COM_"), std::string::npos);
    EXPECT_EQ(bodies("getMultiData").size(), 1u);
    EXPECT_EQ(server_.requests().size(), 1u);
    // The same request again is answered from the cache.
    server_.clearRequests();
    EXPECT_EQ(py::repr(web->getComData("TX", 2, 1, channels, gain, phase, coms)),
              py::repr(fromFile));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(logged(10, "[ComData] Fetched from cache"));
    EXPECT_TRUE(web->db()->unsent().empty());
}

TEST_F(CaliDb, DynamicRangeQueries) {
    serve(1);
    auto local = manager(1, false);
    ASSERT_TRUE(local->parse(Value(28)).isOk());
    EXPECT_EQ(py::repr(local->getDR().data), "{'RX': [-8.0, 11.0], 'TX': [-12.0, 7.0]}");
    EXPECT_EQ(py::repr(local->getDR(ModeArg::of(tables::RFMode::TX)).data), "[-12.0, 7.0]");
    EXPECT_EQ(py::repr(local->getDR(ModeArg::integer(1)).data), "[-8.0, 11.0]");
    EXPECT_THROW(local->getDR(ModeArg::of(tables::CellRFMode::STANDBY)), qrn::Error);
    EXPECT_THROW(local->getDR(ModeArg::integer(2)), qrn::Error);
    // ELEDR is stored as a one-element list and handed out as its number.
    EXPECT_EQ(py::repr(local->getBoardELEDR(ModeArg::member("RX", 1), 0)), "7.0");
    EXPECT_EQ(py::repr(local->getBoardCOMDR(ModeArg::integer(0), 0)), "[-12.0, 0.0]");
    EXPECT_TRUE(logged(10, "Fetch COMDR from cache"));
    EXPECT_THROW(local->getBoardCOMDR(ModeArg::integer(0), 1), qrn::Error);

    auto web = manager(1, true);
    EXPECT_EQ(py::repr(web->getDR().data), "{'RX': [-8.0, 11.0], 'TX': [-12.0, 7.0]}");
    EXPECT_EQ(py::repr(web->getDR(ModeArg::of(tables::RFMode::TX)).data), "[-12.0, 7.0]");
    auto b = bodies();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(py::repr(b[0]),
              "{'sn': 'D2230E013-28', 'frequency': 28, 'category': 'GENERAL', "
              "'query': ['DR']}");
    EXPECT_EQ(py::repr(*b[1].asDict().find(Value("query"))), "['DR.TX']");
}

TEST_F(CaliDb, BuiltInTileTable) {
    auto m = manager(1, true, true);
    EXPECT_EQ(m->table(), tables::tileCaliTable());
    EXPECT_EQ(py::repr(m->getFrequencyList(true).data),
              "[26.5, 27.0, 27.5, 28.0, 28.5, 29.0, 29.5]");
    EXPECT_EQ(py::repr(m->queryCaliTableVer().data), "'3.0.0'");
    EXPECT_TRUE(m->checkCaliTableLocation().data.asBool());
    RetType standby = m->getDR(ModeArg::of(tables::CellRFMode::STANDBY));
    EXPECT_TRUE(standby.isOk());
    EXPECT_EQ(standby.msgText(), "DR not support for STANDBY mode");
    EXPECT_TRUE(standby.data.isNone());
    EXPECT_TRUE(logged(30, "DR not support for STANDBY mode"));
    // An integer goes through the tile modes: -1 is standby there too.
    EXPECT_EQ(m->getDR(ModeArg::integer(-1)).msgText(), "DR not support for STANDBY mode");
    EXPECT_EQ(py::repr(m->getDR(ModeArg::of(tables::RFMode::RX)).data),
              "{'HORIZON': [-5.0, 10.0], 'VERTICAL': [-6.0, 9.0]}");
    EXPECT_EQ(py::repr(m->getBoardCOMDR(ModeArg::of(tables::CellRFMode::RX), 0)),
              "{'HORIZON': [-5.0, 2.5], 'VERTICAL': [-6.0, 1.5]}");
    EXPECT_EQ(py::repr(m->getELEDR().data),
              "[[{'HORIZON': 7.0, 'VERTICAL': 7.5}], [{'HORIZON': 4.0, 'VERTICAL': 5.5}]]");
    EXPECT_THROW(m->getXXXDR("COMSTEPDR"), qrn::Error);
    EXPECT_EQ(py::repr(m->getTC()), "[[[[8, 3, 2, 11], [8, 3, 2, 11]]]]");
    std::vector<int64_t> one{1};
    EXPECT_THROW(m->getBoardsOffset(one), qrn::Error);
    EXPECT_TRUE(server_.requests().empty());
}

// Local data: an entry the table lacks leaves a none in its channel's place, so later
// channels keep their positions; a missing board ends the gathering.
TEST_F(CaliDb, CommonDataKeepsChannelPositions) {
    serve(1);
    auto m = manager(1, false);
    ASSERT_TRUE(m->parse(Value(28)).isOk());
    Value coms = m->searchComStepDR(1, "TX", -12.0, -5.0);
    EXPECT_EQ(py::repr(coms), "['COM_1']");
    EXPECT_EQ(py::repr(m->searchComStepDR(1, "TX", -12.5, -5.0)), "[]");
    Value data = m->getComData("TX", 1, 1, Value::list({1, 2, 3}),
                               Value::list({Value::list({-12.0, -12.0, -12.0})}),
                               Value::list({Value::list({0, 7, 45})}), Value::list({coms}));
    const auto& list = data.items()[0].asDict().find(Value("COM_1"))->asList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].isList());
    EXPECT_TRUE(list[1].isNone());  // 7 degrees is off the 45 degree grid
    EXPECT_TRUE(list[2].isList());
    EXPECT_TRUE(logged(40, "[COM_1] Can not find the ComData from key: 2_-120_7"));

    sink_->lines.clear();
    Value two = m->getComData(
        "TX", 2, 1, Value::list({1}), Value::list({Value::list({-12.0}), Value::list({-12.0})}),
        Value::list({Value::list({0}), Value::list({0})}), Value::list({coms, coms}));
    EXPECT_EQ(two.items().size(), 1u);
    EXPECT_TRUE(logged(40, "Exception to fetch ComData"));
    EXPECT_EQ(py::repr(m->getComData("TX", 0, 1, Value::list({}), Value::list({}), Value::list({}),
                                     Value::list({}))),
              "[]");
    try {
        m->getComData("TX", 1, 1, Value::list({1}), Value(Dict{}), Value::list({}),
                      Value::list({}));
        FAIL() << "a map as gain was accepted";
    } catch (const qrn::Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::TypeError);
        EXPECT_NE(std::string(e.what()).find("gain"), std::string::npos);
    }
}

// The common-step search answers from the table in place: a new table or a restored state
// is searched afresh, and a range that does not read as numbers fails every time.
TEST_F(CaliDb, CommonStepSearchFollowsTheTable) {
    serve(1);
    auto m = manager(1, false);
    ASSERT_TRUE(m->parse(Value(28)).isOk());
    EXPECT_EQ(py::repr(m->searchComStepDR(1, "TX", -12.0, -5.0)), "['COM_1']");
    const Value saved = m->state();
    m->setTable(tables::tableFromJson(
        R"({"BOARD_1": {"TX": {"COMSTEPDR": {"COM_7": [-4, -13], "COM_8": [-6, -11]}}}})"));
    EXPECT_EQ(py::repr(m->searchComStepDR(1, "TX", -12.0, -5.0)), "['COM_7']");
    m->setTable(
        tables::tableFromJson(R"({"BOARD_1": {"TX": {"COMSTEPDR": {"COM_9": [1, "x"]}}}})"));
    for (int i = 0; i < 2; ++i) EXPECT_THROW(m->searchComStepDR(1, "TX", -12.0, -5.0), Error);
    m->restoreState(saved);
    EXPECT_EQ(py::repr(m->searchComStepDR(1, "TX", -12.0, -5.0)), "['COM_1']");
}

// Web data: a path the database lacks is a none in its place; a failed combined request
// leaves nothing held back for the next query.
TEST_F(CaliDb, WebCommonDataGapsAndFailures) {
    serve(2);
    auto web = manager(2, true);
    Value coms = Value::list({Value::list({"COM_1"}), Value::list({"COM_1"})});
    Value gain = Value::list({Value::list({-12.0, -12.0}), Value::list({-12.5, -12.5})});
    Value phase = Value::list({Value::list({0, 7}), Value::list({45, 90})});
    Value data = web->getComData("TX", 2, 1, Value::list({1, 2}), gain, phase, coms);
    ASSERT_EQ(data.items().size(), 2u);
    const auto& first = data.items()[0].asDict().find(Value("COM_1"))->asList();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].isList());
    EXPECT_TRUE(first[1].isNone());

    // A step named again adds its entries to its list instead of replacing them.
    Value twice = web->getComData("TX", 1, 1, Value::list({1}), gain, phase,
                                  Value::list({Value::list({"COM_1", "COM_2", "COM_1"})}));
    ASSERT_EQ(twice.items().size(), 1u);
    EXPECT_EQ(twice.items()[0].asDict().find(Value("COM_1"))->asList().size(), 2u);
    EXPECT_EQ(twice.items()[0].asDict().find(Value("COM_2"))->asList().size(), 1u);

    server_.clearRequests();
    server_.setFault(Fault::ErrorCode, 1);
    Value failed =
        web->getComData("TX", 2, 1, Value::list({1, 2}), gain,
                        Value::list({Value::list({0, 45}), Value::list({45, 90})}), coms);
    EXPECT_EQ(py::repr(failed), "[]");
    EXPECT_TRUE(logged(40, "Exception to fetch ComData"));
    EXPECT_TRUE(web->db()->unsent().empty());
    EXPECT_EQ(web->allComDataMap().size(), 2u);  // the two calls that succeeded
    server_.clearRequests();
    web->getTC();
    for (const auto& r : server_.requests()) EXPECT_EQ(r.command, "getData");
}

// A value of the host whose text its own code makes gives up while the last board's paths
// are built, after the first board's query was held back. A failure is logged and a stop
// reaches the caller as itself; either way nothing stays held back, and the next fetch
// sends only its own paths and answers as a fresh manager does.
TEST_F(CaliDb, CommonDataGivenUpOnByHostTextHoldsNothingBack) {
    using qrn::testing::Raise;
    serve(2);
    const Value channels = Value::list({1, 2});
    const Value coms = Value::list({Value::list({"COM_1"}), Value::list({"COM_1"})});
    const Value gain = Value::list({Value::list({-12.0, -12.0}), Value::list({-12.5, -12.5})});
    const Value phase = Value::list({Value::list({0, 7}), Value::list({45, 90})});
    const std::string fresh =
        py::repr(manager(2, true)->getComData("TX", 2, 1, channels, gain, phase, coms));
    for (Raise how : {Raise::Failure, Raise::Stop}) {
        SCOPED_TRACE(qrn::testing::raiseName(how));
        const bool stop = how == Raise::Stop;
        auto web = manager(2, true);
        const Value hostText(ObjectPtr(std::make_shared<qrn::testing::HostText>("90", how)));
        const Value odd = Value::list({Value::list({0, 7}), Value::list({Value(45), hostText})});
        server_.clearRequests();
        sink_->lines.clear();
        if (stop)
            EXPECT_THROW(web->getComData("TX", 2, 1, channels, gain, odd, coms),
                         qrn::testing::HostStop);
        else
            EXPECT_EQ(py::repr(web->getComData("TX", 2, 1, channels, gain, odd, coms)), "[]");
        EXPECT_EQ(logged(40, "Exception to fetch ComData"), !stop);
        EXPECT_TRUE(web->db()->unsent().empty());
        EXPECT_TRUE(web->allComDataMap().empty());
        EXPECT_TRUE(server_.requests().empty());
        EXPECT_EQ(py::repr(web->getComData("TX", 2, 1, channels, gain, phase, coms)), fresh);
        ASSERT_EQ(server_.requests().size(), 1u);
        EXPECT_EQ(jsonOf(server_.requests()[0].body).asDict().size(), 2u);  // two boards' queries
    }
}

TEST_F(CaliDb, DatabaseErrorsBecomeResults) {
    serve(2);
    auto web = manager(2, true);
    server_.setErrorReply(3, "no such table");
    server_.setFault(Fault::ErrorCode);
    RetType r = web->getCOMDR();
    EXPECT_EQ(r.code, RetCode::ERROR_DB_FEEDBACK);
    EXPECT_EQ(r.msgText(), "no such table");
    EXPECT_TRUE(logged(40, "Exception: [RetType] ERROR_DB_FEEDBACK, no such table"));
    EXPECT_FALSE(web->allXXXDR().has_value());
    EXPECT_EQ(web->queryCaliTableVer().code, RetCode::ERROR_DB_FEEDBACK);
    EXPECT_EQ(web->getFrequencyList().code, RetCode::ERROR_DB_FEEDBACK);

    server_.setFault(Fault::Refuse);
    std::vector<int64_t> boards{1, 2};
    auto off = web->getBoardsOffset(boards);
    ASSERT_TRUE(std::holds_alternative<RetType>(off));
    EXPECT_EQ(std::get<RetType>(off).code, RetCode::ERROR_DB_SERVER);
    EXPECT_EQ(std::get<RetType>(off).msgText(), "DB server connection error");
    EXPECT_TRUE(web->db()->unsent().empty());
    EXPECT_FALSE(web->allOffset().has_value());
    try {
        web->getTC();
        FAIL() << "no error";
    } catch (const db::TableDBError& e) {
        EXPECT_EQ(e.ret().code, RetCode::ERROR_DB_SERVER);
    }
    EXPECT_THROW(web->getBoardCOMDR(ModeArg::integer(0), 0), db::TableDBError);
    EXPECT_THROW(web->searchComStepDR(1, "TX", 0, 0), db::TableDBError);
    // Served again, the next call gathers again.
    server_.setFault(Fault::None);
    EXPECT_TRUE(std::holds_alternative<Value>(web->getBoardsOffset(boards)));
    EXPECT_TRUE(web->getCOMDR().isOk());
}

// Replies that do not have the form a step asked for are the database's feedback, with
// what was wrong, from every operation that reads them; none of them raises.
TEST_F(CaliDb, MalformedRepliesBecomeFeedbackResults) {
    serve(2);
    auto web = manager(2, true);
    using Op = std::function<RetType()>;
    const std::vector<std::pair<std::string, Op>> ops = {
        {"getDR", [&] { return web->getDR(); }},
        {"getDR TX", [&] { return web->getDR(ModeArg::of(RFMode::TX)); }},
        {"getCOMDR", [&] { return web->getCOMDR(); }},
        {"getFrequencyList", [&] { return web->getFrequencyList(); }},
        {"_getBoardsOffset",
         [&] {
             auto r = web->getBoardsOffset({1, 2});
             return std::holds_alternative<RetType>(r) ? std::get<RetType>(r) : RetType::ok();
         }},
        {"getTC",
         [&] {
             try {
                 web->getTC();
                 return RetType::ok();
             } catch (const db::TableDBError& e) {
                 return e.ret();
             }
         }},
    };
    const std::string bodies[] = {
        "{}",  R"({"code": 0})", R"({"code": 0, "data": 5})",
        "[1]", R"({"code": 3})", R"({"code": 0, "data": {"query-0": {}, "query-7": {}}})",
    };
    server_.setFault(Fault::RawBody);
    for (const auto& body : bodies) {
        server_.setRawBody(body);
        for (const auto& [name, op] : ops) {
            RetType r = op();
            EXPECT_EQ(r.code, RetCode::ERROR_DB_FEEDBACK) << name << " " << body;
            EXPECT_EQ(r.msgText().rfind("Malformed table database reply: ", 0), 0u)
                << name << " " << body << ": " << r.msgText();
        }
    }
    // What was wrong is said.
    struct Case {
        std::string body;
        Op op;
        std::string msg;
    } cases[] = {
        {"{}", ops[0].second, "no 'code'"},
        {R"({"code": 0})", ops[0].second, "'code' 0 without 'data'"},
        {R"({"code": 3})", ops[0].second, "'code' 3 without 'message'"},
        {"[1]", ops[0].second, "a JSON list, not an object"},
        {R"({"code": 0, "data": 5})", ops[1].second, "DR of TX is not [lowest, highest]: 5"},
        {R"({"code": 0, "data": [1, "x"]})", ops[1].second, "DR of TX is not [lowest, highest]"},
        {R"({"code": 0, "data": {"TX.COMDR": [1, 2], "TX.ELEDR": [3], "TX.NOPE": {}}})",
         ops[2].second, "unexpected range 'TX.NOPE' for BOARD_1"},
        {R"({"code": 0, "data": {"TX.COMDR": [1, 2], "TX.ELEDR": [3]}})", ops[2].second,
         "no COMSTEPDR of BOARD_1 TX"},
        {R"({"code": 0, "data": {"TX.COMDR": [1], "TX.ELEDR": 3, "TX.COMSTEPDR": {}}})",
         ops[2].second, "TX.COMDR of BOARD_1 is not [lowest, highest]"},
        {R"({"code": 0, "data": [28, "29"]})", ops[3].second,
         "the frequency list is not a list of numbers"},
        {R"({"code": 0, "data": {"query-0": {}, "query-7": {}}})", ops[4].second,
         "unexpected key in combined reply: 'query-7'"},
        {R"({"code": 0, "data": {"query-0": {}, "query-1": {}}})", ops[4].second,
         "TX offsets for 0 boards, asked for 2"},
        {R"({"code": 0, "data": ["8", "x"]})", ops[5].second,
         "TC of BOARD_1 TX is not a list of integers"},
    };
    for (const auto& c : cases) {
        server_.setRawBody(c.body);
        RetType r = c.op();
        EXPECT_EQ(r.code, RetCode::ERROR_DB_FEEDBACK) << c.body;
        EXPECT_NE(r.msgText().find(c.msg), std::string::npos) << c.body << ": " << r.msgText();
    }
    // A body past the cap is not read whole.
    server_.setRawBody(std::string(db::kMaxReplyBytes + 1, ' '));
    RetType r = web->getDR();
    EXPECT_EQ(r.code, RetCode::ERROR_DB_FEEDBACK);
    EXPECT_EQ(r.msgText(), "Malformed table database reply: reply body over " +
                               std::to_string(db::kMaxReplyBytes) + " bytes");
    // Served properly again, every operation answers.
    server_.setFault(Fault::None);
    for (const auto& [name, op] : ops) EXPECT_TRUE(op().isOk()) << name;
}

TEST_F(CaliDb, FrequencyListFromTheDatabase) {
    serve(1);
    server_.addCsv(kSn, Value(27.5), sim::generateCaliCsv([] {
                       sim::CaliGenOptions o;
                       o.sn = kSn;
                       o.freq = "27.5";
                       o.size = sim::CaliGenOptions::Size::Compact;
                       return o;
                   }()),
                   1, 1, 4);
    auto web = manager(1, true);
    EXPECT_EQ(py::repr(web->getFrequencyList().data), "[27.5, 28.0]");
    EXPECT_EQ(py::repr(web->freqList()), "[27.5, 28.0]");
    auto b = server_.requests();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].command, "getFreqList");
    EXPECT_EQ(b[0].body, "{\"sn\": \"D2230E013-28\", \"frequency\": 28}");
    EXPECT_TRUE(web->checkCaliTableLocation().data.asBool());
    EXPECT_EQ(server_.requests().size(), 1u);
    // A parse in web mode moves every later query to the new frequency.
    EXPECT_TRUE(web->parse(Value(27.5)).isOk());
    EXPECT_EQ(py::repr(web->queryCaliTableVer().data), "'3.0.0'");
    EXPECT_EQ(py::repr(jsonOf(server_.requests().back().body)),
              "{'sn': 'D2230E013-28', 'frequency': 27.5, 'category': 'GENERAL', 'query': "
              "['VER']}");
}

// ---- the adapter ------------------------------------------------------------------------------

TEST_F(CaliDb, AdapterBatchesAndUnwraps) {
    serve(2);
    db::TableDB adapter("calibration", caliTemplate());
    EXPECT_EQ(printed_,
              "qrncore.db.VKLDBQueryer - URL: " + server_.baseUrl() + "/calibration/table/\n");
    // One path: the answer itself. Two paths: the map by path, also when only one came.
    EXPECT_EQ(py::repr(adapter.query(Value("VER")).data), "'3.0.0'");
    EXPECT_EQ(py::repr(adapter.query(Value::list({"TX", "TC"}), "BOARD_1").data), "['8', '6']");
    EXPECT_EQ(
        py::repr(adapter
                     .query(Value::list({Value::list({"TX", "TC"}), Value::list({"TX", "NOPE"})}),
                            "BOARD_1")
                     .data),
        "{'TX.TC': ['8', '6']}");

    server_.clearRequests();
    server_.setFault(Fault::ReorderKeys);
    EXPECT_TRUE(adapter.query(Value::list({"TX", "TC"}), "BOARD_1", false).data.isNone());
    EXPECT_TRUE(adapter.query(Value::list({"RX", "TC"}), "BOARD_1", false).data.isNone());
    EXPECT_TRUE(server_.requests().empty());
    RetType r = adapter.query(Value::list({"TX", "TC"}), "BOARD_2");
    EXPECT_EQ(py::repr(r.data),
              "[{'TX.TC': ['8', '6']}, {'RX.TC': ['2', '11']}, {'TX.TC': ['9', '7']}]");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].command, "getMultiData");
    EXPECT_EQ(py::repr(jsonOf(server_.requests()[0].body)),
              "{'query-0': {'sn': 'D2230E013-28', 'frequency': 28, 'category': 'BOARD_1', "
              "'query': ['TX.TC']}, 'query-1': {'sn': 'D2230E013-28', 'frequency': 28, "
              "'category': 'BOARD_1', 'query': ['RX.TC']}, 'query-2': {'sn': 'D2230E013-28', "
              "'frequency': 28, 'category': 'BOARD_2', 'query': ['TX.TC']}}");
    EXPECT_TRUE(adapter.unsent().empty());

    // A failed combined request drops what was held back: the next query goes alone.
    server_.setFault(Fault::Refuse);
    adapter.query(Value("VER"), "GENERAL", false);
    EXPECT_THROW(adapter.query(Value("VER")), db::TableDBError);
    EXPECT_TRUE(adapter.unsent().empty());
    server_.setFault(Fault::None);
    server_.clearRequests();
    EXPECT_EQ(py::repr(adapter.query(Value("VER")).data), "'3.0.0'");
    EXPECT_EQ(server_.requests()[0].command, "getData");

    EXPECT_TRUE(adapter.setFreq(Value(39)).isOk());
    EXPECT_TRUE(adapter.setAAKitName("KIT").isOk());
    EXPECT_EQ(py::repr(Value(adapter.templ())),
              "{'sn': 'D2230E013-28', 'frequency': 39, 'AAKIT_NAME': 'KIT'}");
    EXPECT_THROW(adapter.query(Value::list({"TX", Value::list({"TC"})})), qrn::Error);
    EXPECT_TRUE(adapter.unsent().empty());
}

TEST_F(CaliDb, AdapterReplyFaults) {
    serve(1);
    db::TableDB adapter("calibration", caliTemplate());
    struct Case {
        Fault fault;
        RetCode code;
        std::string msg;
    };
    server_.setErrorReply(7, "busy");
    server_.setSlowDelay(1.0);
    db::setQueryTimeout(0.3);
    for (const auto& c : std::vector<Case>{
             {Fault::Refuse, RetCode::ERROR_DB_SERVER, "DB server connection error"},
             {Fault::NotJson, RetCode::ERROR_DB_SERVER, "DB server connection error"},
             {Fault::JsonText, RetCode::ERROR_DB_SERVER, "DB server connection error"},
             {Fault::EmptyBody, RetCode::ERROR_DB_SERVER, "DB server connection error"},
             {Fault::ErrorCode, RetCode::ERROR_DB_FEEDBACK, "busy"},
             // Last: the stand-in answers one request at a time.
             {Fault::Slow, RetCode::ERROR_DB_SERVER, "DB server connection error"},
         }) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        server_.setFault(c.fault);
        try {
            adapter.query(Value("VER"));
            FAIL() << "no error";
        } catch (const db::TableDBError& e) {
            EXPECT_EQ(e.ret().code, c.code);
            EXPECT_EQ(e.ret().msgText(), c.msg);
            EXPECT_EQ(std::string(e.what()), c.msg);
        }
    }
    // The status is not looked at: a JSON body with status 500 is a reply.
    db::setQueryTimeout(2.0);
    server_.setFault(Fault::Status500);
    EXPECT_EQ(py::repr(adapter.query(Value("VER")).data), "'3.0.0'");
}

// ---- the client -------------------------------------------------------------------------------

TEST_F(CaliDb, ClientAddressFromTheEnvironment) {
    ::unsetenv("MONGO_DB_API_URL");
    EXPECT_EQ(db::DBQueryer("calibration").url(), db::defaultBaseUrl() + "/calibration/table/");
    EXPECT_EQ(db::defaultBaseUrl().rfind("http://", 0), 0u);
    EXPECT_NE(db::defaultBaseUrl().find("/api/db"), std::string::npos);

    ::setenv("MONGO_DB_API_URL", (server_.baseUrl() + "/").c_str(), 1);
    db::DBQueryer slash("calibration");
    EXPECT_EQ(slash.url(), server_.baseUrl() + "//calibration/table/");

    ::setenv("MONGO_DB_API_URL", "", 1);
    db::DBQueryer empty("calibration");
    EXPECT_EQ(empty.url(), "/calibration/table/");
    db::DBReply r = empty.queryDB(Value(Dict{}));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
}

TEST_F(CaliDb, ClientPostsJsonAndReturnsWhatCameBack) {
    db::DBQueryer q("calibration");
    Dict payload;
    payload.set(Value("sn"), Value("é"));
    db::DBReply r = q.queryDB(Value(payload), "getSomething");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(py::repr(r.value), "{'code': 404, 'message': 'unknown command getSomething'}");
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/db/calibration/table/getSomething");
    EXPECT_EQ(reqs[0].contentType, "application/json");
    EXPECT_EQ(reqs[0].body, "{\"sn\": \"\\u00e9\"}");

    server_.setFault(Fault::JsonText);
    r = q.queryDB(Value(Dict{}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(py::repr(r.value), "'service unavailable'");

    server_.setFault(Fault::None);
    q.uploadDB(Value(Dict{}));
    EXPECT_EQ(server_.requests().back().command, "setData");
    server_.setFault(Fault::Refuse);
    EXPECT_THROW(q.uploadDB(Value(Dict{})), qrn::Error);
    // A refused upload stored nothing: it fails like a failed exchange, naming the status;
    // a query still hands the decoded body back whatever the status.
    server_.setFault(Fault::Status500);
    try {
        q.uploadDB(Value(Dict{}));
        ADD_FAILURE() << "an upload answered 500 looked like success";
    } catch (const qrn::Error& e) {
        EXPECT_EQ(e.kind(), qrn::Error::Kind::OSError);
        EXPECT_NE(std::string(e.what()).find("500"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(q.queryDB(Value(Dict{})).ok);
}

TEST(DbUrl, PrintedAddressHidesCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:secret@db.local:8089/api/db", "http://***@db.local:8089/api/db"},
        {"http://user@db.local/api", "http://***@db.local/api"},
        {"http://db.local:8089/api/db?to=a@b", "http://db.local:8089/api/db?to=a@b"},
        {"https://u:p@h/x/y@z", "https://***@h/x/y@z"},
        {"user:pw@host/api", "***@host/api"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(db::redactedUrl(url), shown) << url;
}

TEST_F(CaliDb, ClientPrintsNoCredentialsButSendsThem) {
    std::string base = server_.baseUrl();
    base.insert(base.find("://") + 3, "user:secret@");
    ::setenv("MONGO_DB_API_URL", base.c_str(), 1);
    printed_.clear();
    db::DBQueryer q("calibration");
    EXPECT_EQ(printed_.find("secret"), std::string::npos) << printed_;
    EXPECT_NE(printed_.find("***@"), std::string::npos) << printed_;
    EXPECT_EQ(q.url(), base + "/calibration/table/");
    EXPECT_TRUE(q.queryDB(Value(Dict{})).ok);
    EXPECT_EQ(server_.requests().back().authorization, "Basic dXNlcjpzZWNyZXQ=");
}
