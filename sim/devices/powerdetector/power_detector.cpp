/*
 * Simulates a power detector on a serial device that exchanges JSON lines. A command holds an
 * integer CmdId and a one-item Data list; it is parsed, counted, checked against the faults and
 * then answered from readings that tests set. Opening the port restarts the detector, so a host
 * must send command 0 after each open before readings or calibration work. The device's callbacks
 * and the test-side methods share this state under one mutex.
 */
#include "sim/devices/powerdetector/power_detector.h"

#include <cmath>
#include <utility>

#include "core/enums.h"
#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::sim {

namespace {

// The payload goes out as a one-item list under RetData; without data the key is left out
// altogether.
std::string line(int64_t code, const Value& msg, const std::optional<Value>& data) {
    Dict reply;
    reply.set(Value("RetCode"), Value(code));
    reply.set(Value("RetMsg"), msg);
    if (data) reply.set(Value("RetData"), Value(List{*data}));
    return py::jsonDumps(Value(std::move(reply)));
}

int64_t codeOf(RetCode c) {
    return static_cast<int64_t>(c);
}

// "20GHz" for 20 and 20.0, "28.5GHz" for 28.5: the detector's calibration keys.
std::string freqKey(const Value& freq) {
    // NaN and infinities must not reach the cast, and the 1e15 bound keeps the value well inside
    // int64_t; such numbers take the py::str text instead.
    if (freq.isFloat() && std::isfinite(freq.asFloat()) &&
        freq.asFloat() == std::floor(freq.asFloat()) && std::fabs(freq.asFloat()) < 1e15)
        return std::to_string(static_cast<int64_t>(freq.asFloat())) + "GHz";
    return py::str(freq) + "GHz";
}

}  // namespace

PowerDetector::PowerDetector(PowerDetectorConfig config)
    : cfg_(std::move(config)), dev_(std::make_shared<SerialDevice>()) {
    dev_->setIdentity(cfg_.sn + "," + cfg_.hw + ",30");
    dev_->setBootLine(cfg_.bootLine);
    dev_->setBootOnOpen(true);
    if (!cfg_.linkPath.empty()) dev_->setLinkPath(cfg_.linkPath);
    dev_->setResponder([this](const std::string& cmd) { return respond(cmd); });
    dev_->setDtrObserver([this](bool) { onOpen(); });
}

PowerDetector::~PowerDetector() {
    // The transport may outlive us (a test holds it): it must not call back.
    dev_->stop();
    dev_->setResponder(nullptr);
    dev_->setDtrObserver(nullptr);
}

void PowerDetector::start() {
    dev_->start();
}

void PowerDetector::stop() {
    dev_->stop();
}

// The start flag and calibration are lost, while readings, refusals, faults and command counts
// survive the restart.
void PowerDetector::onOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    ++reboots_;
    started_ = false;
    calibration_ = Dict();
}

void PowerDetector::setVoltage(double f, Value v) {
    std::lock_guard<std::mutex> lock(mu_);
    volts_[f] = std::move(v);
}

void PowerDetector::setPower(double f, Value v) {
    std::lock_guard<std::mutex> lock(mu_);
    power_[f] = std::move(v);
}

void PowerDetector::setDefaultVoltage(Value v) {
    std::lock_guard<std::mutex> lock(mu_);
    defaultVolts_ = std::move(v);
}

void PowerDetector::setDefaultPower(Value v) {
    std::lock_guard<std::mutex> lock(mu_);
    defaultPower_ = std::move(v);
}

void PowerDetector::refuseCalibration(const std::string& key, bool refuse) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_[key] = refuse;
}

void PowerDetector::setRequireCalibration(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    requireCalibration_ = on;
}

void PowerDetector::clearFaults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
}

void PowerDetector::clearCounts() {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.clear();
    reboots_ = 0;
}

// A new fault replaces the earlier one for that command. A negative times is not counted down, so
// the fault stays until cleared or replaced; times 0 removes it.
void PowerDetector::setFault(int64_t cmdId, Fault fault, int times, int64_t code, Value data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fault == Fault::None || times == 0)
        faults_.erase(cmdId);
    else
        faults_[cmdId] = FaultSpec{fault, times, code, std::move(data)};
}

bool PowerDetector::started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
}

Dict PowerDetector::calibration() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calibration_;
}

int PowerDetector::count(int64_t cmdId) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(cmdId);
    return it == counts_.end() ? 0 : it->second;
}

int PowerDetector::reboots() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reboots_;
}

// The lookup is an exact match on the double, without interpolation: an entry for 28.0 does not
// serve 28.01. Anything but a number gets the fallback.
Value PowerDetector::reading(const std::map<double, Value>& table, const Value& fallback,
                             const Value& freq) const {
    if (!freq.isInt() && !freq.isFloat()) return fallback;
    auto it = table.find(freq.asFloat());
    return it == table.end() ? fallback : it->second;
}

std::optional<SerialDevice::Reply> PowerDetector::respond(const std::string& cmd) {
    std::string text = py::strip(cmd);
    if (text.empty() || text[0] != '{') return std::nullopt;  // not ours: the table answers
    Value parsed;
    try {
        parsed = py::jsonLoads(text);
    } catch (const Error&) {
        return SerialDevice::Reply{{line(codeOf(RetCode::ERROR_CMD), Value("bad JSON"), {})}};
    }
    const Value* id = parsed.isDict() ? parsed.asDict().find(Value("CmdId")) : nullptr;
    const Value* data = parsed.isDict() ? parsed.asDict().find(Value("Data")) : nullptr;
    // Data must hold exactly one item, as answer is given items()[0]. Commands refused here are
    // not counted and use up no fault.
    if (!id || !id->isInt() || !data || !data->isList() || data->items().size() != 1)
        return SerialDevice::Reply{
            {line(codeOf(RetCode::ERROR_CMD_PARAM), Value("bad command"), {})}};
    const int64_t cmdId = id->asInt();

    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[cmdId];
    if (auto f = faults_.find(cmdId); f != faults_.end()) {
        // Copied because the erase on the next line may destroy the stored one. With times 2, the
        // first use leaves 1 and the second removes the fault.
        FaultSpec spec = f->second;
        if (f->second.times > 0 && --f->second.times == 0) faults_.erase(f);
        switch (spec.kind) {
            case Fault::Empty:
                return SerialDevice::Reply{{""}};
            case Fault::NotJson:
                return SerialDevice::Reply{{"busy"}};
            case Fault::BareData: {
                // Unlike line(), this leaves out RetMsg and sends the data bare, not in a list; 1
                // is sent when none was given.
                Dict r;
                r.set(Value("RetCode"), Value(0));
                r.set(Value("RetData"), spec.data.isNone() ? Value(1) : spec.data);
                return SerialDevice::Reply{{py::jsonDumps(Value(std::move(r)))}};
            }
            case Fault::Code:
                return SerialDevice::Reply{
                    {line(spec.code, Value("fault"),
                          spec.data.isNone() ? std::nullopt : std::optional<Value>(spec.data))}};
            case Fault::Silence:
                // A reply with no lines, not an empty optional, which would hand the command to
                // the device's table.
                return SerialDevice::Reply{};
            case Fault::None:
                break;
        }
    }
    return SerialDevice::Reply{{answer(cmdId, data->items()[0])}};
}

// Caller holds mu_.
std::string PowerDetector::answer(int64_t cmdId, const Value& data) {
    const Value ok("OK");
    switch (cmdId) {
        case 0:
            started_ = true;
            return line(0, ok, Value(1));
        case 1:
            return line(0, ok, Value(cfg_.hw));
        case 2:
            return line(0, ok, Value(cfg_.fw));
        case 3:
            return line(0, ok, Value(cfg_.sn));
        default:
            break;
    }
    // Commands 0 to 3 work before the start. Other ids are refused here first, so an unknown one
    // is reported as not started until command 0 has run.
    if (!started_)
        return line(codeOf(RetCode::ERROR_DEV_NOT_INIT), Value("detector not started"), {});
    switch (cmdId) {
        case 4:
            return line(0, ok, reading(volts_, defaultVolts_, data));
        case 5:
            // The requested frequency becomes a key: 28 needs "28GHz" in the calibration. Until it
            // is there the reply still has RetCode 0, with -1000 as the reading.
            if (requireCalibration_ && !calibration_.contains(Value(freqKey(data))))
                return line(0, ok, Value(-1000));
            return line(0, ok, reading(power_, defaultPower_, data));
        case 6: {
            if (!data.isDict())
                return line(codeOf(RetCode::ERROR_CMD_PARAM), Value("calibration is a mapping"),
                            {});
            // The keys are all checked before any is stored, so one refused key leaves the
            // calibration as it was. Keys that are not strings cannot be refused.
            for (const auto& [key, record] : data.asDict()) {
                auto r = key.isStr() ? refused_.find(key.asStr()) : refused_.end();
                if (r != refused_.end() && r->second)
                    return line(codeOf(RetCode::ERROR_PD_CALI),
                                Value("calibration refused: " + key.asStr()), Value(-1));
            }
            // Merges into what is there: keys from earlier commands stay until the next restart.
            for (const auto& [key, record] : data.asDict()) calibration_.set(key, record);
            return line(0, ok, Value(0));
        }
        default:
            return line(codeOf(RetCode::ERROR_CMD), Value("unknown CmdId"), {});
    }
}

}  // namespace qrn::sim
