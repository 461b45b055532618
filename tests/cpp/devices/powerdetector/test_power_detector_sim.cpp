// The simulated power detector, read as raw lines from its pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "comm/serial_port.h"
#include "core/pycompat.h"
#include "sim/devices/powerdetector/power_detector.h"

namespace qrn::sim {
namespace {

using Fault = PowerDetector::Fault;

// A plain serial client without the driver's command handling, so that the simulator's own answers
// can be checked as text. Constructing one opens the port, and that restarts the detector.
class Line {
  public:
    explicit Line(const std::string& path) {
        port_.setPath(path);
        port_.setTimeout(0.5);
        port_.open();
    }
    // Strips the line ending. A blank line and a timeout both come out as an empty string, which
    // is why the Empty and Silence faults expect the same reply.
    std::string read() { return py::strip(port_.readLine()); }
    // Drops unread input first, so a leftover line such as the ready line cannot be taken for the
    // answer. Commands are written as given, with no line ending added.
    std::string ask(const std::string& cmd) {
        port_.resetInput();
        port_.write(cmd);
        return read();
    }

  private:
    comm::SerialPort port_;
};

// The inner scope ends the first link, so the second Line is a fresh open. That open clears the
// started flag and the calibration, while the counters carry on: two restarts, and still one start
// command and one voltage query from the first link.
TEST(PdSim, EveryOpenRestartsTheDetector) {
    PowerDetector det;
    det.start();
    {
        Line line(det.path());
        EXPECT_EQ(line.read(), "PD ready");
        EXPECT_EQ(line.ask("IDN?\n"), "PD-00000001,1.0,30");
        // Sent before start-up on purpose: the simulator answers code 17 until command 0 has been
        // received.
        EXPECT_EQ(line.ask(R"({"CmdId": 4, "Data": [28]})"),
                  R"({"RetCode": 17, "RetMsg": "detector not started"})");
        EXPECT_EQ(line.ask(R"({"CmdId": 0, "Data": [""]})"),
                  R"({"RetCode": 0, "RetMsg": "OK", "RetData": [1]})");
        EXPECT_EQ(line.ask(R"({"CmdId": 6, "Data": [{"20GHz": {"lowPower": -30}}]})"),
                  R"({"RetCode": 0, "RetMsg": "OK", "RetData": [0]})");
        EXPECT_TRUE(det.started());
        EXPECT_EQ(det.calibration().size(), 1u);
    }
    Line again(det.path());
    EXPECT_EQ(again.read(), "PD ready");
    EXPECT_FALSE(det.started());
    EXPECT_TRUE(det.calibration().empty());
    EXPECT_EQ(det.reboots(), 2);
    EXPECT_EQ(det.count(0), 1);
    EXPECT_EQ(det.count(4), 1);
}

// Each fault is set for one answer, then the same query is sent twice. The second reply must be
// the normal reading of -20.5, which shows that the fault was used up and left nothing behind on
// the line. BareData differs from a normal reply in that its value is not wrapped in a list.
TEST(PdSim, FaultsTakeTheirFormForTheirCount) {
    PowerDetector det;
    det.start();
    Line line(det.path());
    // Takes the ready line off the link before the first command.
    line.read();
    line.ask(R"({"CmdId": 0, "Data": [""]})");
    struct Case {
        Fault fault;
        int64_t code;
        Value data;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {Fault::Empty, 0, Value(), ""},
        {Fault::NotJson, 0, Value(), "busy"},
        {Fault::BareData, 0, Value(7), R"({"RetCode": 0, "RetData": 7})"},
        {Fault::Code, 75, Value(3), R"({"RetCode": 75, "RetMsg": "fault", "RetData": [3]})"},
        {Fault::Code, 75, Value(), R"({"RetCode": 75, "RetMsg": "fault"})"},
        {Fault::Silence, 0, Value(), ""},
    };
    for (const auto& c : cases) {
        det.setFault(5, c.fault, 1, c.code, c.data);
        EXPECT_EQ(line.ask(R"({"CmdId": 5, "Data": [20]})"), c.reply) << c.reply;
        // One time only: the next answer is the reading again.
        EXPECT_EQ(line.ask(R"({"CmdId": 5, "Data": [20]})"),
                  R"({"RetCode": 0, "RetMsg": "OK", "RetData": [-20.5]})");
    }
    det.setRequireCalibration(true);
    // Set while calibration is missing, so the query below still gets -1000. The stored "n/a"
    // comes through once a calibration has been accepted, and a refused one does not count.
    det.setPower(20, Value("n/a"));
    EXPECT_EQ(line.ask(R"({"CmdId": 5, "Data": [20.0]})"),
              R"({"RetCode": 0, "RetMsg": "OK", "RetData": [-1000]})");
    det.refuseCalibration("20GHz");
    EXPECT_EQ(line.ask(R"({"CmdId": 6, "Data": [{"20GHz": {}}]})"),
              R"({"RetCode": 75, "RetMsg": "calibration refused: 20GHz", "RetData": [-1]})");
    det.refuseCalibration("20GHz", false);
    line.ask(R"({"CmdId": 6, "Data": [{"20GHz": {}}]})");
    EXPECT_EQ(line.ask(R"({"CmdId": 5, "Data": [20.0]})"),
              R"({"RetCode": 0, "RetMsg": "OK", "RetData": ["n/a"]})");
}

TEST(PdSim, UnpluggedAndBackAtTheSamePath) {
    char dir[] = "/tmp/qrn-pdsim-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    PowerDetectorConfig cfg;
    cfg.linkPath = std::string(dir) + "/ttyPD";
    PowerDetector det(cfg);
    det.start();
    // Copied before stop, since the terminal belongs to the running device.
    const std::string firstPty = det.device()->ptyPath();
    EXPECT_EQ(det.path(), cfg.linkPath);
    det.stop();
    // A nonzero result from access means that the link name is gone while the detector is stopped.
    EXPECT_NE(::access(cfg.linkPath.c_str(), F_OK), 0);
    det.start();
    EXPECT_EQ(det.path(), cfg.linkPath);
    Line line(cfg.linkPath);
    EXPECT_EQ(line.read(), "PD ready");
    EXPECT_EQ(det.device()->dtrLog().size(), 1u);  // the hooks find it by its link
    det.stop();
    ::rmdir(dir);
    EXPECT_FALSE(firstPty.empty());
}

}  // namespace
}  // namespace qrn::sim
