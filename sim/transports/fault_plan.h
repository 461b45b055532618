// Faults a simulated device injects instead of answering: by command name (every time or
// on its nth occurrence) and on the nth command of any name. Not locked: the personality
// calls it under its own lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/transports/tcp_device.h"

namespace qrn::sim {

class FaultPlan {
  public:
    // The command named `name` gets `reply`: on its `nth` occurrence only (1 = first), or
    // on every one when nth is 0.
    void set(const std::string& name, TcpReply reply, int nth = 0);
    // The `nth` command of any name (counted from now, 1 = next) gets `reply`.
    void setOnCommand(int nth, TcpReply reply);
    void clear();
    // Counts the command and gives the fault it meets, if any.
    std::optional<TcpReply> match(const std::string& name);

  private:
    struct Fault {
        std::string name;
        TcpReply reply;
        int nth;
    };
    std::vector<Fault> faults_;
    std::map<std::string, int> seen_;  // occurrences per command name
    std::optional<std::pair<int, TcpReply>> nthFault_;
    int sinceNth_ = 0;
};

// Faults by the start of the command: the first one set that matches answers, every time
// or, when `once`, the next time only. Not locked, as FaultPlan.
class PrefixFaults {
  public:
    void set(const std::string& prefix, TcpReply reply, bool once = false);
    void clear() { faults_.clear(); }
    std::optional<TcpReply> match(const std::string& cmd);

  private:
    struct Fault {
        std::string prefix;
        TcpReply reply;
        bool once;
    };
    std::vector<Fault> faults_;
};

}  // namespace qrn::sim
