// A simulated surface controller on a loopback TCP device: versions, the module
// information reply, network settings, the selected port and find-me, and per module the
// current pattern (32 row words), a sparse pattern memory of 32768 slots of 128 bytes, its
// pointer and the loaded id; the external-SPI flag. Binary blocks ("#<d><N>") arrive whole
// and are recorded with their declared and actual length. Keeps a command log and injects
// faults by command name, argument, port or n-th call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/transports/tcp_personality.h"

namespace qrn::sim {

struct SurfaceConfig {
    std::string sn = "RIS-0001";
    std::string fw = "1.0.0";
    std::string hw = "1.0.0";
    // The reply to "GET_FE_INFO", exactly as sent (JSON, single-quote style or anything).
    std::string feInfo;
};

class SurfaceController : public TcpPersonality {
  public:
    static constexpr int kPorts = 4;
    static constexpr int kSlots = 32768;
    static constexpr std::size_t kSlotBytes = 128;
    using Words = std::array<uint32_t, 32>;

    // One 28 GHz module on port 1 (what a default `feInfo` reports).
    static std::string defaultFeInfo();

    explicit SurfaceController(SurfaceConfig config = {}, std::string address = "");
    ~SurfaceController();

    std::string sn() const;

    // Commands keep their block bytes as received; clearing them clears the blocks too.
    void clearCommands();
    // Each binary block received: the command word, the length it declared, the data bytes
    // that came (up to the line ending).
    struct Block {
        std::string command;
        std::size_t declared = 0;
        std::size_t actual = 0;
        std::string data;
    };
    std::vector<Block> blocks() const;

    void setFw(std::string fw);
    void setHw(std::string hw);
    void setFeInfo(std::string reply);

    // ---- network, port, find-me, ext SPI ------------------------------------------------
    struct Net {
        std::string mac = "00:11:22:33:44:55";
        std::string ipMode = "0";
        std::string staticIp = "192.168.100.111";
        std::string mask = "255,255,255,0";
        std::string gateway = "192,168,100,1";
    };
    Net net() const;
    void setNet(Net n);
    int port() const;
    void setPort(int port);
    std::string findMe() const;
    std::string extSpi() const;
    void setExtSpi(std::string text);  // the reply text of "GET_EXT_SPI"

    // ---- patterns and memory ------------------------------------------------------------
    Words pattern(int port) const;
    void setPattern(int port, const Words& words);
    // "GET_PATTERN" writes upper-case hex digits when true (default false).
    void setHexUpper(bool upper);
    // Slots that hold data, by index.
    std::map<int, std::string> memory(int port) const;
    void setMemory(int port, int index, std::string bytes);
    int pointer(int port) const;
    std::string loadedId(int port) const;

    // ---- faults -------------------------------------------------------------------------
    // The command named `name` gets `reply` instead of being handled: only when its
    // argument equals `arg` (when given) and the selected port is `port` (when given); on
    // the nth such occurrence (1 = first), or on every one when nth is 0.
    void setFault(const std::string& name, TcpReply reply, int nth = 0,
                  std::optional<std::string> arg = std::nullopt, std::optional<int> port = {});
    // The `nth` command of any name (counted from now, 1 = next) gets `reply`.
    void setFaultOnCommand(int nth, TcpReply reply);
    void clearFaults();

  private:
    struct Module {
        Words words{};
        std::map<int, std::string> memory;
        int pointer = 0;
        std::string loadedId = "0";
    };
    std::optional<TcpReply> respond(const std::string& raw);
    TcpReply handle(const std::string& name, const std::string& arg, const std::string& raw);
    Module& current();

    SurfaceConfig cfg_;
    std::vector<Block> blocks_;
    Net net_;
    int port_ = 1;
    std::string findMe_ = "0";
    std::string extSpi_ = "0";
    bool hexUpper_ = false;
    std::array<Module, kPorts> modules_;
    struct Fault {
        std::string name;
        TcpReply reply;
        int nth;
        std::optional<std::string> arg;
        std::optional<int> port;
        int seen = 0;
    };
    std::vector<Fault> faults_;
    std::optional<std::pair<int, TcpReply>> nthFault_;
    int sinceNth_ = 0;
};

}  // namespace qrn::sim
