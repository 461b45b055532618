// A simulated power detector on a pseudo-terminal: answers "IDN?" with its "PD-" identity
// and each JSON command with one result line {"RetCode": n, "RetMsg": ..., "RetData": [v]};
// keeps its start-up flag, the calibration records it accepted, voltage (V) and power
// (dBm) per frequency, and counts commands and restarts. Every open of its port restarts
// it: the ready line goes out, the start-up flag and the calibration are gone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "sim/transports/serial_device.h"

namespace qrn::sim {

struct PowerDetectorConfig {
    std::string sn = "PD-00000001";
    std::string hw = "1.0";
    std::string fw = "1.0.3";
    std::string bootLine = "PD ready";
    // A stable path (a link re-pointed on each start); "" uses the pseudo-terminal's name.
    std::string linkPath;
};

class PowerDetector {
  public:
    // How the detector answers a command id instead of its normal reply.
    enum class Fault {
        None,
        Empty,     // an empty line
        NotJson,   // a line of text
        BareData,  // {"RetCode": 0, "RetData": <value>} without the list
        Code,      // {"RetCode": code, "RetMsg": ...} with "RetData": [data] when data is set
        Silence,   // no answer
    };

    explicit PowerDetector(PowerDetectorConfig config = {});
    ~PowerDetector();
    PowerDetector(const PowerDetector&) = delete;
    PowerDetector& operator=(const PowerDetector&) = delete;

    // Plugs the detector in (again: same stable path, new pseudo-terminal).
    void start();
    // Unplugs it: open ports fail, the path is gone.
    void stop();
    // Off and on at once, back at the link path before its users see it go (needs one).
    void powerCycle() { dev_->powerCycle(); }
    std::string path() const { return dev_->path(); }
    const std::shared_ptr<SerialDevice>& device() const { return dev_; }
    const PowerDetectorConfig& config() const { return cfg_; }

    // ---- state
    // A reading may be any value, so a test can make it a text or a list.
    void setVoltage(double freqGhz, Value volts);
    void setPower(double freqGhz, Value dbm);
    void setDefaultVoltage(Value volts);
    void setDefaultPower(Value dbm);
    // A calibration command holding this key is refused as a whole.
    void refuseCalibration(const std::string& key, bool refuse = true);
    // Power reads -1000 at a frequency without an accepted record ("<freq>GHz").
    void setRequireCalibration(bool on);
    // The answers to command `cmdId` take this form, `times` times (-1: until cleared).
    void setFault(int64_t cmdId, Fault fault, int times = -1, int64_t code = 10,
                  Value data = Value());
    void clearFaults();

    bool started() const;
    Dict calibration() const;
    // Commands received with this id (faults included), and restarts (opens).
    int count(int64_t cmdId) const;
    int reboots() const;
    void clearCounts();

  private:
    struct FaultSpec {
        Fault kind = Fault::None;
        int times = -1;
        int64_t code = 10;
        Value data;
    };
    std::optional<SerialDevice::Reply> respond(const std::string& cmd);
    void onOpen();
    std::string answer(int64_t cmdId, const Value& data);
    Value reading(const std::map<double, Value>& table, const Value& fallback,
                  const Value& freq) const;

    PowerDetectorConfig cfg_;
    std::shared_ptr<SerialDevice> dev_;

    mutable std::mutex mu_;
    bool started_ = false;
    Dict calibration_;
    std::map<std::string, bool> refused_;
    bool requireCalibration_ = false;
    std::map<double, Value> volts_, power_;
    Value defaultVolts_{0.5};
    Value defaultPower_{-20.5};
    std::map<int64_t, FaultSpec> faults_;
    std::map<int64_t, int> counts_;
    int reboots_ = 0;
};

}  // namespace qrn::sim
