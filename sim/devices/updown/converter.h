// A simulated up/down converter on a loopback TCP device: versions, device type, frequency
// capability and range, the frequency set and query, the four status commands in the
// firmware's bit-4 encoding, and the reference configuration with a lock model. Keeps its
// configuration and a command log, and injects faults by command name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/transports/fault_plan.h"
#include "sim/transports/tcp_personality.h"

namespace qrn::sim {

struct ConverterConfig {
    std::string sn = "UDC-0001";
    std::string fw = "2.1.0";
    std::string hw = "HW-2.0";
    int devtype = 23;
    int64_t capMinHz = 6000000000, capMaxHz = 30000000000;
    int64_t rangeMinHz = 10000000000, rangeMaxHz = 26000000000;
};

class UpDownConverter : public TcpPersonality {
  public:
    explicit UpDownConverter(ConverterConfig config = {}, std::string address = "");
    ~UpDownConverter();

    const ConverterConfig& config() const { return cfg_; }

    // ---- frequency -------------------------------------------------------------------
    // The last field of the reply to a frequency set (the device's status).
    void setFreqStatus(int status);
    // The whole reply to a frequency set instead ("" back to "<Hz>,<status>").
    void setFreqReply(std::string text);
    // The frequency "GET_LO_FREQ" reports, Hz; none: an empty reply.
    void setLoFreqHz(std::optional<int64_t> hz);
    std::optional<int64_t> loFreqHz() const;

    // ---- state -----------------------------------------------------------------------
    // Decoded values; the device sends a negative value v as 16 - v.
    void setSystem(int value);
    void setPloLock(int value);
    // Text answering a status command ("GET_ALL_STATUS", ...) instead of the state;
    // none: the state again.
    void setStatusReply(const std::string& command, std::optional<std::string> text);

    // ---- reference -------------------------------------------------------------------
    // The configuration index (0..5) the device holds; "GET_REF_CONFIG" reports it.
    void setRefConfig(int index);
    int refConfig() const;
    // Whether an external reference signal is connected (default true).
    void setExternalSignal(bool present);
    // Status reads ("GET_REF_STATUS" or "GET_ALL_STATUS") after a configuration change
    // before the lock follows it (default 0: at once).
    void setLockDelay(int polls);
    // The source (0 internal, 1 external) the reference is locked to now.
    int refLock() const;

    // ---- faults ----------------------------------------------------------------------
    // The command named `name` (its first word) gets `reply` instead of being processed:
    // on its `nth` occurrence only (1 = first), or on every one when nth is 0.
    void setFault(const std::string& name, TcpReply reply, int nth = 0);
    // The `nth` command of any name (counted from now, 1 = next) gets `reply`.
    void setFaultOnCommand(int nth, TcpReply reply);
    void clearFaults();

  private:
    std::optional<TcpReply> respond(const std::string& raw);
    TcpReply handle(const std::string& name, const std::string& arg);
    std::string statusValue(int decoded) const;
    int pollLock();  // one status read: advances the lock model

    ConverterConfig cfg_;
    int freqStatus_ = 0;
    std::string freqReply_;
    std::optional<int64_t> loHz_;
    int system_ = 0, plo_ = 0;
    std::map<std::string, std::string> statusReply_;
    int refConfig_ = 0;
    bool external_ = true;
    int lockDelay_ = 0;
    int lock_ = 0;  // source the lock follows now
    int pollsSinceSet_ = 0;
    FaultPlan faults_;
};

}  // namespace qrn::sim
