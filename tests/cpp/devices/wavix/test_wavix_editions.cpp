// The box's editions and the board built by a C++ program, against the simulated box.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/wavix/editions.h"
#include "fixtures/bbox.h"

namespace qrn {
namespace {

using devices::Tessel28A;
using devices::WavixOne28A;

class EditionTest : public testing::BoxTest {
  protected:
    // Starts the simulated box before its address is read, then takes the driver through
    // construction and instanceInit(). Clearing the log last leaves a test with just the commands
    // it causes itself.
    template <class D>
    std::shared_ptr<D> edition(int devType, const char* name) {
        startBox(sim::bboxPreset(devType, "ED-0001"));
        auto d = std::make_shared<D>("ED-0001", box_->address(), devType, connectBox());
        d->finishConstruction(name);
        EXPECT_TRUE(d->instanceInit(true).isOk());
        box_->clearCommands();
        return d;
    }
    static Value steps(std::initializer_list<int> v) {
        List l;
        for (int x : v) l.push_back(Value(x));
        return Value(std::move(l));
    }
};

TEST_F(EditionTest, OneSendsAndReadsBoardFourFirst) {
    auto d = edition<WavixOne28A>(1, "WavixOne28A");
    EXPECT_EQ(d->icOrder, (std::vector<int64_t>{3, 2, 1, 0}));
    // One outer entry holds four boards of four steps. With icOrder 3,2,1,0 the fourth board, 13
    // to 16, goes out first and the first board, 1 to 4, last.
    d->tcConfig = Value(List{Value(List{steps({1, 2, 3, 4}), steps({5, 6, 7, 8}),
                                        steps({9, 10, 11, 12}), steps({13, 14, 15, 16})})});
    ASSERT_TRUE(d->setTCChainConfig(Value(0)).isOk());
    EXPECT_EQ(
        box_->commands(),
        (std::vector<std::string>{"TC_MODULE_CTRL_ 4,0,13,14,15,16,9,10,11,12,5,6,7,8,1,2,3,4"}));
    EXPECT_EQ(box_->tc(0),
              (std::vector<int>{13, 14, 15, 16, 9, 10, 11, 12, 5, 6, 7, 8, 1, 2, 3, 4}));

    std::string fields;
    for (int i = 0; i < 20; ++i) fields += (i ? "," : "") + std::to_string(2000 + i);
    box_->setReadbackReply(0, fields);
    EXPECT_TRUE(d->getTemperatureADC().isOk());
    // Cutting at the last comma drops 2019, leaving 19 fields instead of the 20 accepted just
    // above.
    box_->setReadbackReply(0, fields.substr(0, fields.rfind(',')));
    RetType r = d->getTemperatureADC();
    EXPECT_EQ(r.code, RetCode::ERROR_METHOD_NOT_SUPPORT);
    EXPECT_EQ(r.msgText(), "Device not support this command due to invalid response count");
}

TEST_F(EditionTest, BoardWritesOneBoardAndKeepsStepsTheDeviceRefused) {
    auto d = edition<Tessel28A>(10, "Tessel28A");
    EXPECT_FALSE(d->loadBeamTable);
    for (int64_t board : {1, 0, 2, 7}) {
        // Resetting the last step to 11 on each pass makes the update to 9 visible for every board
        // number; all four numbers give the same command.
        d->tcConfig = Value(List{Value(List{steps({8, 6, 2, 11})})});
        box_->clearCommands();
        RetType r = d->setTCConfig(steps({8, 6, 2, 9}), board);
        ASSERT_TRUE(r.isOk()) << board;
        EXPECT_EQ(py::repr(r.data), "0");
        EXPECT_EQ(box_->commands(), (std::vector<std::string>{"TC_MODULE_CTRL_ 1,0,8,6,2,9"}));
        EXPECT_EQ(py::repr(d->tcConfig), "[[[8, 6, 2, 9]]]");
    }
    // The fault stays set until clearFaults(). Status 5 comes back as the message's ":5" ending,
    // and the stored steps must keep the 9 from the loop.
    box_->setFault("TC_MODULE_CTRL_", sim::TcpReply::status(5));
    RetType r = d->setTCConfig(steps({1, 1, 1, 1}), 1);
    EXPECT_EQ(r.code, RetCode::ERROR_BF_TC);
    EXPECT_TRUE(r.msgText().ends_with(":5")) << r.msgText();
    EXPECT_EQ(py::repr(d->tcConfig), "[[[8, 6, 2, 9]]]");
    box_->clearFaults();
    box_->clearCommands();
    // With the fault cleared, the throw comes from the negative board number, and the empty log
    // shows it is raised before anything is sent.
    EXPECT_THROW(d->setTCConfig(steps({1, 1, 1, 1}), -1), Error);
    EXPECT_TRUE(box_->commands().empty());
    EXPECT_EQ(py::repr(d->tcConfig), "[[[8, 6, 2, 9]]]");
}

TEST_F(EditionTest, UnknownDeviceTypeFailsAfterTheFirmwareQuery) {
    startBox(sim::bboxPreset(5, "ED-0001"));
    // The box is preset as type 5 while the driver is told 99. The constructor accepts that;
    // finishConstruction() throws, with FW_VER? already sent.
    auto d = std::make_shared<devices::WavixLite28A>("ED-0001", box_->address(), 99, connectBox());
    EXPECT_THROW(d->finishConstruction("WavixLite28A"), Error);
    EXPECT_EQ(box_->commands(), (std::vector<std::string>{"FW_VER?"}));
}

}  // namespace
}  // namespace qrn
