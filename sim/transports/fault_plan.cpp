/*
 * Decides for each command whether a scripted reply takes the place of the normal one. FaultPlan
 * tries its one-shot fault for any name first, then the named faults in the order they were set;
 * PrefixFaults compares only the start of the command.
 */
#include "sim/transports/fault_plan.h"

namespace qrn::sim {

void FaultPlan::set(const std::string& name, TcpReply reply, int nth) {
    faults_.push_back({name, std::move(reply), nth});
    // Restarts the count for faults set earlier on this name too.
    seen_[name] = 0;
}

void FaultPlan::setOnCommand(int nth, TcpReply reply) {
    nthFault_ = std::make_pair(nth, std::move(reply));
    sinceNth_ = 0;
}

void FaultPlan::clear() {
    faults_.clear();
    seen_.clear();
    nthFault_.reset();
}

std::optional<TcpReply> FaultPlan::match(const std::string& name) {
    if (nthFault_ && ++sinceNth_ == nthFault_->first) {
        TcpReply r = nthFault_->second;
        nthFault_.reset();
        return r;
    }
    // One occurrence per command, however many faults name it.
    int n = 0;
    for (const Fault& f : faults_) {
        if (f.name != name) continue;
        // With faults for occurrences 1 and 2 of one name, the second command makes n 2, passes
        // over the first fault and takes the second.
        if (n == 0) n = ++seen_[name];
        if (f.nth == 0 || f.nth == n) return f.reply;
    }
    return std::nullopt;
}

void PrefixFaults::set(const std::string& prefix, TcpReply reply, bool once) {
    faults_.push_back({prefix, std::move(reply), once});
}

std::optional<TcpReply> PrefixFaults::match(const std::string& cmd) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (cmd.compare(0, it->prefix.size(), it->prefix) != 0) continue;
        TcpReply r = it->reply;
        if (it->once) faults_.erase(it);
        return r;
    }
    return std::nullopt;
}

}  // namespace qrn::sim
