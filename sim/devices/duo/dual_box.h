// A simulated dual-polarisation beamformer box on a loopback TCP device: LO and RF
// frequency, statuses, TDD, converter steps per path, power-detector and beam-angle
// replies per path, external control and the beam-pattern store. Every command gets one
// non-empty text reply; keeps a command log and injects faults by command name or count.
#pragma once

#include <array>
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

struct DualBoxConfig {
    std::string sn = "DUO-0001";
    std::string fw = "1.0.0.2";
    std::string fpga = "0.2.4.4";
};

class DualBeamformerBox : public TcpPersonality {
  public:
    explicit DualBeamformerBox(DualBoxConfig config = {}, std::string address = "");
    ~DualBeamformerBox();

    const DualBoxConfig& config() const { return cfg_; }

    // ---- versions --------------------------------------------------------------------
    void setFw(std::string v);
    void setFpga(std::string v);

    // ---- frequencies and statuses (values as the box reports them) ------------------
    int64_t loFreq() const;
    void setLoFreq(int64_t kHz);
    int64_t rfFreq() const;
    void setRfFreq(int64_t kHz);
    void setLoStatus(int v);
    void setSysStatus(int v);
    void setRefStatus(int v);
    int refSource() const;
    void setRefSource(int v);
    int tdd() const;
    void setTdd(int v);
    // The converter step last set on a path (0..3); none before any.
    std::optional<int> udSteps(int path) const;

    // ---- per-path replies ------------------------------------------------------------
    void setPdetReply(int path, std::string text);  // "GET_BFIC_PDET"
    void setEirpReply(int path, std::string text);  // "GET_ANT_ELE_EIRP"
    // "GET_BEAM_ANGLE": this text instead of the path's last beam ("theta,phi"); none: the
    // last beam again.
    void setBeamAngleReply(int path, std::optional<std::string> text);
    // A command's whole reply text instead of the state (none: the state again).
    void setReplyText(const std::string& name, std::optional<std::string> text);

    // ---- beams and IC configuration ---------------------------------------------------
    // The last "SETBEAM" of a path, read in the firmware's field order.
    struct Beam {
        int comAtt = 0, eleAtt = 0, theta = 0, phi = 0, offset = 0;
    };
    std::optional<Beam> beam(int path) const;
    // The last "SET_BFIC_CONFIG" parameter of a path and IC (the IC as sent).
    std::optional<std::string> bficConfig(int path, const std::string& ic) const;
    // The last "SET_BEAM_ENABLE" flag of a path.
    std::optional<bool> beamEnabled(int path) const;

    // ---- external control and pattern store ------------------------------------------
    bool extCtrl() const;
    int extCtrlMode() const;
    void setExtCtrl(bool on, int mode = 0);
    bool storeEnabled() const;
    int erases() const;
    int applies() const;
    // Store parameters accepted since the last erase, in order, and as last applied.
    std::vector<std::string> stored() const;
    std::vector<std::string> applied() const;

    // ---- faults ----------------------------------------------------------------------
    // The command named `name` gets `reply` instead of being processed: on its `nth`
    // occurrence only (1 = first), or on every one when nth is 0.
    void setFault(const std::string& name, TcpReply reply, int nth = 0);
    // The `nth` command of any name (counted from now, 1 = next) gets `reply`.
    void setFaultOnCommand(int nth, TcpReply reply);
    void clearFaults();

  private:
    std::optional<TcpReply> respond(const std::string& raw);
    TcpReply handle(const std::string& name, const std::string& arg);

    DualBoxConfig cfg_;
    int64_t lo_ = 21000000, rf_ = 28000000;
    int loStatus_ = 0, sysStatus_ = 0, refStatus_ = 0, refSource_ = 0, tdd_ = 0;
    std::array<std::optional<int>, 4> ud_{};
    std::array<std::string, 4> pdet_, eirp_;
    std::array<std::optional<std::string>, 4> angle_;
    std::array<std::optional<Beam>, 4> beams_;
    std::array<std::optional<bool>, 4> beamEnabled_;
    std::map<std::pair<int, std::string>, std::string> bfic_;
    std::map<std::string, std::string> replyText_;
    bool extCtrl_ = false;
    int extMode_ = 0;
    bool storeEnabled_ = false;
    int erases_ = 0, applies_ = 0;
    std::vector<std::string> stored_, applied_;
    FaultPlan faults_;
};

}  // namespace qrn::sim
