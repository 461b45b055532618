// PD: the serial power detector. JSON command lines out, one JSON result line back; power
// (dBm) and detector voltage (mV) per frequency (GHz), and the calibration records it was
// given, kept so that a detector restarted after a lost link gets them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/rettype.h"
#include "core/value.h"
#include "devices/base/device.h"

namespace qrn::devices {

class PowerDetector : public Device {
  public:
    // Command ids of the detector's protocol.
    enum CmdId : int64_t {
        kStartUp = 0,
        kHwVersion = 1,
        kFwVersion = 2,
        kSerialNumber = 3,
        kVoltage = 4,
        kPower = 5,
        kCalibration = 6,
    };
    // Replies with a meaning of their own.
    static constexpr double kNoSourceVolt = 0;
    static constexpr double kUncalibratedPower = -1000;

    // Builds the command table (logging each text) and logs the construction; sends nothing.
    PowerDetector(std::string sn, std::string address, int64_t devtype, ObjectPtr connection);
    // Restoring: the saved fields; no exchange, no log lines.
    explicit PowerDetector(DeviceFields fields);

    std::string typeName() const override { return "PD"; }

    // The command text: {"CmdId": id, "Data": [data]} on one line, written as Python's
    // json.dumps writes it (", " and ": ", ASCII escapes, ints and floats kept apart, the
    // caller's key order). Throws TypeError for data without a JSON form and ValueError for
    // NaN and infinities, so nothing a strict JSON reader refuses reaches the detector.
    std::string genCmd(int64_t cmdId, const Value& data = Value("")) const;

    void initDevCmd() override;
    // Start-up: command 0; success also when the detector answers a failure code with data
    // 0 (its way of saying it was already started). Never throws.
    RetType instanceInit(bool isCustomCalibration) override;

    // Power in dBm as the detector reports it.
    RetType getPowerValue(const Value& freq);
    // Detector voltage in mV (the detector answers volts): an int stays an int.
    RetType getVoltageValue(const Value& freq);
    // Sends the records (frequency key -> record) and keeps those the detector accepted.
    // Throws TypeError unless `config` is a dict.
    RetType setCaliConfig(const Value& config);
    // Closes the link, reopens it restarting the detector, starts it up and resends the
    // kept calibration. Local links only.
    RetType reboot();

    // A copy of the kept calibration, in the order the keys first came.
    Dict caliCache() const;

    // The kept calibration travels with the device's state.
    Value driverState() const override;
    void restoreDriverState(const Value& state) override;

    const MethodTable& methodTable() const override;

  private:
    RetType getPDValue(int64_t cmdId, const Value& freq);
    // `reopen`: the link is closed and is reopened restarting the detector first; else the
    // link itself reopened meanwhile and only start-up and calibration are redone.
    RetType recoverInitAndCali(bool reopen = true);
    RetType reCaliConfig();

    // The link's own operations, on a core connection or on a host object.
    std::optional<bool> linkAvailable();
    void linkClose();
    bool linkReopenRebooting();
    // The link's count of openings (none where it cannot tell), and whether it moved since
    // the detector was last started: each opening may have restarted it.
    std::optional<uint64_t> linkOpens();
    bool linkReopenedSinceStart();
    void noteStartedAt(std::optional<uint64_t> opens);

    mutable std::mutex cacheMu_;  // held briefly, never across an exchange
    Dict caliCache_;
    // The link's count of openings when the detector was last started (or a recovery tried
    // to); -1: none.
    std::atomic<int64_t> startedAtOpen_{-1};
};

// The operations of PD by name (the device base's, plus its own).
const MethodTable& powerDetectorMethodTable();

}  // namespace qrn::devices
