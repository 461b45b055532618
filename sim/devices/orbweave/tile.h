// A simulated tile beamformer on a loopback TCP device: the mode query and setting, the
// operating status, the channel registers of both polarisations written by the chain and
// common-gain commands and read back by the configuration query, temperature compensation,
// a command log, and faults by command prefix.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/orbweave/slot_tile.h"
#include "sim/transports/fault_plan.h"
#include "sim/transports/tcp_personality.h"

namespace qrn::sim {

struct TileConfig {
    std::string sn = "TILE-0001";
    std::string fw = "1.0.0";
    int devType = 50;  // what LAN discovery reports
};

class OrbweaveTile : public TcpPersonality {
  public:
    // The registers of one mode and polarisation: DISABLE x4, GAIN x4, COM_STEP, PHASE x4,
    // the order of the configuration reply.
    using Block = std::array<int, 13>;

    explicit OrbweaveTile(TileConfig config = {}, std::string address = "");
    ~OrbweaveTile();

    const TileConfig& config() const { return cfg_; }
    std::string lanRecord() const;

    // ---- state -----------------------------------------------------------------------
    int mode() const;  // the IC mode: 0 standby, 1 TX, 2 RX, 3 sleep
    void setMode(int mode);
    // Text answering "QUERY_TDD"; none: the name of the mode.
    void setModeReply(std::optional<std::string> text);
    // Text answering "STAT:OPER?"; none: sixteen values of the tile's own.
    void setStatusReply(std::optional<std::string> text);
    // Text answering "QUERY_MODULE_CH_CONFIG <mode>"; none: the registers.
    void setConfigReply(int mode, std::optional<std::string> text);
    void setInitCode(int code);
    void setTcEnable(int state);
    void setTcConfigReply(std::string text);
    // Registers of `mode` (1 TX, 2 RX) and `path` (0 horizontal, 1 vertical).
    Block registers(int mode, int path) const;
    void setRegisters(int mode, int path, const Block& block);

    // ---- slot tile and Elite ------------------------------------------------------------
    // Error mask answering "INIT <mask>" (bits outside the request allowed).
    void setInitErrors(int mask);
    std::vector<int> slotModes() const;  // per slot 1..4, the IC mode
    std::vector<int> slotInit() const;   // per slot 1..4, 1 when initialised
    // How "GET_LO_STATUS" answers after each "SET_REF_CONFIG": locked from poll `polls` on
    // (counted from 0), alternating unlocked/locked, or never locked.
    enum class Lock { After, Alternating, Never };
    void setLockScript(Lock kind, int polls = 0);
    int loStatusPolls() const;
    int64_t loKhz() const;
    int refConfig() const;
    void setRefConfig(int v);
    bool fastParallel() const;
    void setFastParallel(bool on);
    std::vector<int> powerIcs() const;  // 16 switches, 1 = off
    // What the slot tile's beam, slot-switch and attenuation commands left (a copy).
    SlotTileState slotState() const;

    // ---- faults ----------------------------------------------------------------------
    // Commands that begin with `prefix` get `reply` instead of being processed; `once`
    // drops the fault after its first use.
    void setFault(const std::string& prefix, TcpReply reply, bool once = false);
    void clearFaults();

  private:
    std::optional<TcpReply> respond(const std::string& raw);
    TcpReply handle(const std::string& cmd);
    TcpReply chModuleCtrl(const std::string& args);
    std::optional<TcpReply> slotCommand(const std::string& cmd);
    std::string configText(int mode) const;

    TileConfig cfg_;
    int mode_ = 1;
    std::optional<std::string> modeReply_;
    std::optional<std::string> statusReply_;
    std::map<int, std::string> configReply_;
    int initCode_ = 0;
    int tcEnable_ = 0;
    std::string tcConfig_ = "8,6,2,11,8,6,2,11";
    std::map<std::pair<int, int>, Block> regs_;
    int initErrors_ = 0;
    std::array<int, 4> slotModes_{1, 1, 1, 1};
    std::array<int, 4> slotInit_{0, 0, 0, 0};
    Lock lock_ = Lock::After;
    int lockPolls_ = 0;
    int polls_ = 0;
    int64_t loKhz_ = 0;
    int ref_ = 0;
    bool fast_ = false;
    std::array<int, 16> pwr_{};
    SlotTileState slotState_;
    PrefixFaults faults_;
};

}  // namespace qrn::sim
