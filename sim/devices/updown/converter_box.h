// A simulated LAN up/down-converter box on a loopback TCP device: identity, static address,
// the frequency forms of old and new firmware, and the nine-item state text with a PLO lock
// schedule. Records every command and injects faults by command name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/transports/fault_plan.h"
#include "sim/transports/tcp_personality.h"

namespace qrn::sim {

struct ConverterBoxConfig {
    std::string sn = "MXC-0001";
    std::string fw = "3.0.2.2";
    std::string hw = "1.0";
    std::string mac = "02:00:00:00:00:20";
    std::string staticIp = "192.168.100.111";
    int devtype = 20;
};

class ConverterBox : public TcpPersonality {
  public:
    // What RESET_STATIC_IP sets the static address back to.
    static constexpr const char* kFactoryIp = "192.168.1.100";

    explicit ConverterBox(ConverterBoxConfig config = {}, std::string address = "");
    ~ConverterBox();

    const ConverterBoxConfig& config() const { return cfg_; }

    // ---- identity and address -----------------------------------------------------------
    // Firmware up to 2.1.3 knows only "UDFREQ ..."; 3.0.2.2 on knows the static address.
    void setFw(std::string fw);
    std::string staticIp() const;
    int reboots() const;

    // ---- frequency ----------------------------------------------------------------------
    // kHz the box reports; none: an empty reply.
    void setFreqKHz(std::optional<int64_t> khz);
    std::optional<int64_t> freqKHz() const;
    // The last field of the reply to a frequency set (the box's status).
    void setFreqStatus(int status);

    // ---- state --------------------------------------------------------------------------
    // The nine item digits (PLO first) and the status text after them.
    void setItems(std::string digits);
    std::string items() const;
    void setStatus(std::string status);
    // PLO lock schedule: the next `polls` state replies report no lock, later ones a lock;
    // a negative value never locks; none: the PLO digit of the items.
    void setPloSchedule(std::optional<int> polls);
    // Every state reply is this text instead (malformed states); none: the state again.
    void setStateReply(std::optional<std::string> text);

    // ---- faults -------------------------------------------------------------------------
    // The command named `name` (its first word) gets `reply` instead of being processed:
    // on its `nth` occurrence only (1 = first), or on every one when nth is 0.
    void setFault(const std::string& name, TcpReply reply, int nth = 0);
    void clearFaults();

    // Writes the delta-frequency table the driver reads: "<files>/<sn>.csv".
    std::filesystem::path writeDeltaCsv(const std::filesystem::path& filesDir,
                                        int64_t deltaKHz) const;

  private:
    std::optional<TcpReply> respond(const std::string& raw);
    TcpReply handle(const std::string& name, const std::string& arg);
    TcpReply stateReply();
    bool fwAtLeast(const std::string& version) const;

    ConverterBoxConfig cfg_;
    std::optional<int64_t> freqKHz_;
    int freqStatus_ = 0;
    std::string items_ = "111000100";
    std::string status_ = "0";
    std::optional<int> ploSchedule_;
    int statePolls_ = 0;
    std::optional<std::string> stateReply_;
    int reboots_ = 0;
    FaultPlan faults_;
};

}  // namespace qrn::sim
