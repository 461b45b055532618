// A simulated beamformer box on a loopback TCP device: answers the box's command set with
// the reply forms the TCP connection decodes (one status byte for integer replies, one
// byte for truth values, text otherwise, 0xFF for an unknown or malformed command), keeps
// the state tests check, and injects faults by command prefix.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/transports/fault_plan.h"
#include "sim/transports/tcp_personality.h"

namespace qrn::sim {

struct BBoxConfig {
    std::string sn = "BBOX-0001";
    std::string fw = "1.2.11";
    std::string hw = "HW-1.0";
    std::string mac = "02:00:00:00:00:01";
    std::vector<int> chains = {1};  // ICs per chain
    int channelsPerIc = 4;
    int polarizations = 1;
    int devType = 5;  // what LAN discovery reports
};

// The box as a device type is built: four ICs on one chain for the One types, one IC
// otherwise.
BBoxConfig bboxPreset(int devType, std::string sn = "BBOX-0001");

class BeamformerBox : public TcpPersonality {
  public:
    explicit BeamformerBox(BBoxConfig config = {}, std::string address = "");
    ~BeamformerBox();

    const BBoxConfig& config() const { return cfg_; }
    // The LAN discovery record of this box: "sn,address,type".
    std::string lanRecord() const;

    // ---- state -----------------------------------------------------------------------
    void setInitCode(int code);
    void setFw(std::string fw);
    void setDynamicTc(int state);
    // Text answering "QUERY_TC_PARAMS"; none: the stored TC steps of every chain.
    void setTcParamsReply(std::optional<std::string> text);
    // Text answering "MODULE_READBACK:M<chain>"; none: a record per IC from temperatures.
    void setReadbackReply(int chain, std::optional<std::string> text);
    void setTemperature(int chain, int ic, int adc);
    void setLog(std::string bytes);
    // The dump pauses `seconds` after byte `at` (0: no pause).
    void setLogPause(std::size_t at, double seconds);

    int mode() const;                  // -1 before the first "TDD"
    std::vector<int> lastTdd() const;  // the values of the last accepted "TDD"
    std::vector<int> moduleCtrl(int mode, int chain) const;  // body values as received
    std::vector<int> beamStore(const std::string& part, int mode, int chain, int idx) const;
    // How often a beam-store part ("TDBS" or "FBS") reached this slot.
    int beamStoreCount(const std::string& part, int mode, int chain, int idx) const;
    std::vector<int> tc(int chain) const;
    bool extSpi() const;
    bool fastBeam() const;
    bool dfuMode() const;

    // ---- beam storage ----------------------------------------------------------------
    // 32 slots of two beams per mode and chain: beams 2k+1 and 2k+2 share slot k.
    struct StoredBeam {
        std::vector<int> disable, gain, phase;  // per channel, ICs in wire order
        std::vector<int> comStep;               // per IC, wire order
    };
    // None until both halves of the slot holding `beamId` were stored.
    std::optional<StoredBeam> storedBeam(int mode, int chain, int beamId) const;
    // Stores into the slot holding `beamId` in `mode` answer `code` and keep nothing;
    // none clears the fault.
    void setBeamFault(int mode, int beamId, std::optional<int> code);

    // ---- faults ----------------------------------------------------------------------
    // Commands that begin with `prefix` get `reply` instead of being processed; `once`
    // drops the fault after its first use.
    void setFault(const std::string& prefix, TcpReply reply, bool once = false);
    void clearFaults();

  private:
    std::optional<TcpReply> respond(const std::string& raw);
    TcpReply handle(const std::string& cmd);
    TcpReply moduleCtrl(const std::string& args);
    TcpReply chModuleCtrl(const std::string& args);
    TcpReply beamStore(const std::string& part, const std::string& args);
    TcpReply tcModuleCtrl(const std::string& args);
    std::string tcParams() const;
    std::string readback(int chain) const;
    TcpReply dumpLog(const std::string& args);
    int icCount(int chain) const;

    BBoxConfig cfg_;
    int initCode_ = 0;
    int dynTc_ = 0;
    std::optional<std::string> tcParamsReply_;
    std::map<int, std::string> readbackReply_;
    std::map<std::pair<int, int>, int> temps_;
    std::string log_;
    std::size_t logPauseAt_ = 0;
    double logPause_ = 0;
    int mode_ = -1;
    std::vector<int> lastTdd_;
    std::map<std::pair<int, int>, std::vector<int>> moduleCtrl_;
    std::map<std::tuple<std::string, int, int, int>, std::vector<int>> beams_;
    std::map<std::tuple<std::string, int, int, int>, int> beamCounts_;
    std::map<int, std::vector<int>> tc_;
    bool extSpi_ = false, fastBeam_ = false, dfu_ = false;
    PrefixFaults faults_;
    std::map<std::pair<int, int>, int> beamFaults_;  // (mode, slot) -> code
};

}  // namespace qrn::sim
