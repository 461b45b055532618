/*
 * Answers an up/down converter's commands from configured values and a small model of the
 * reference lock. respond() logs the command, splits off its first word and lets the fault plan
 * answer before handle() does. The lock has no clock: it moves only when a status read calls
 * pollLock(), so the sequence of reads decides when a reference change shows. The setters and the
 * responder share this state under mu_.
 */
#include "sim/devices/updown/converter.h"

#include "sim/devices/updown/replies.h"

namespace qrn::sim {

using replies::integer;
using replies::text;
using updown::emptyLines;

UpDownConverter::UpDownConverter(ConverterConfig config, std::string address)
    : TcpPersonality(std::move(address)), cfg_(std::move(config)) {
    dev_->setResponder([this](const std::string& cmd) { return respond(cmd); });
}

UpDownConverter::~UpDownConverter() {
    // Stops while this class's members still exist, since the responder reaches them through this.
    stop();
}

void UpDownConverter::setFreqStatus(int status) {
    std::lock_guard<std::mutex> l(mu_);
    freqStatus_ = status;
}
void UpDownConverter::setFreqReply(std::string t) {
    std::lock_guard<std::mutex> l(mu_);
    freqReply_ = std::move(t);
}
void UpDownConverter::setLoFreqHz(std::optional<int64_t> hz) {
    std::lock_guard<std::mutex> l(mu_);
    loHz_ = hz;
}
std::optional<int64_t> UpDownConverter::loFreqHz() const {
    std::lock_guard<std::mutex> l(mu_);
    return loHz_;
}
void UpDownConverter::setSystem(int v) {
    std::lock_guard<std::mutex> l(mu_);
    system_ = v;
}
void UpDownConverter::setPloLock(int v) {
    std::lock_guard<std::mutex> l(mu_);
    plo_ = v;
}
void UpDownConverter::setStatusReply(const std::string& command, std::optional<std::string> t) {
    std::lock_guard<std::mutex> l(mu_);
    if (t)
        statusReply_[command] = *t;
    else
        statusReply_.erase(command);
}
// Leaves lock_ alone: refLock() keeps returning the old source until a status read lets the model
// catch up. Unlike SET_REF_CONFIG, the index is not range-checked.
void UpDownConverter::setRefConfig(int index) {
    std::lock_guard<std::mutex> l(mu_);
    refConfig_ = index;
    pollsSinceSet_ = 0;
}
int UpDownConverter::refConfig() const {
    std::lock_guard<std::mutex> l(mu_);
    return refConfig_;
}
// Does not restart the poll count. If an earlier change has already used up the delay, losing or
// regaining the signal shows at the next lock read.
void UpDownConverter::setExternalSignal(bool present) {
    std::lock_guard<std::mutex> l(mu_);
    external_ = present;
}
void UpDownConverter::setLockDelay(int polls) {
    std::lock_guard<std::mutex> l(mu_);
    lockDelay_ = polls;
}
int UpDownConverter::refLock() const {
    std::lock_guard<std::mutex> l(mu_);
    return lock_;
}

void UpDownConverter::setFault(const std::string& name, TcpReply reply, int nth) {
    std::lock_guard<std::mutex> l(mu_);
    faults_.set(name, std::move(reply), nth);
}
void UpDownConverter::setFaultOnCommand(int nth, TcpReply reply) {
    std::lock_guard<std::mutex> l(mu_);
    faults_.setOnCommand(nth, std::move(reply));
}
void UpDownConverter::clearFaults() {
    std::lock_guard<std::mutex> l(mu_);
    faults_.clear();
}

// Examples: 3 is sent as "3", -1 as "17" and -2 as "18".
std::string UpDownConverter::statusValue(int decoded) const {
    // The firmware sends a negative value v as 16 - v (bit 4 set).
    return std::to_string(decoded < 0 ? 16 - decoded : decoded);
}

// The caller must hold mu_. Reads count only while the lock differs from the wanted source. With a
// delay of 2 and a change from index 0 to 3, successive reads return 0, 0 and 1.
int UpDownConverter::pollLock() {
    // The lock follows the configuration after the set number of reads; without a signal
    // an external configuration stays on the internal reference.
    const int wanted = refConfig_ >= 3 && external_ ? 1 : 0;
    if (lock_ != wanted) {
        // Compared before the increment, so a delay of 0 switches on the very first read.
        if (pollsSinceSet_ >= lockDelay_) lock_ = wanted;
        ++pollsSinceSet_;
    }
    return lock_;
}

std::optional<TcpReply> UpDownConverter::respond(const std::string& raw) {
    std::lock_guard<std::mutex> l(mu_);
    const std::string cmd = record(raw);
    const std::size_t space = cmd.find(' ');
    const std::string name = cmd.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : cmd.substr(space + 1);
    // A command answered by a fault never reaches handle(), so a faulted status read does not
    // advance the lock and a faulted set changes nothing.
    if (auto fault = faults_.match(name)) return fault;
    return handle(name, arg);
}

TcpReply UpDownConverter::handle(const std::string& name, const std::string& arg) {
    if (name == "SN?") return text(cfg_.sn);
    if (name == "FW_VER?") return text(cfg_.fw);
    if (name == "HW_VER?") return text(cfg_.hw);
    if (name == "GET_DEVICE_TYPE") return TcpReply::status(static_cast<uint8_t>(cfg_.devtype));
    if (name == "GET_LO_CAPABILITY")
        return text(std::to_string(cfg_.capMinHz) + "," + std::to_string(cfg_.capMaxHz));
    if (name == "GET_LO_RANGE")
        return text(std::to_string(cfg_.rangeMinHz) + "," + std::to_string(cfg_.rangeMaxHz));
    if (name == "SET_LO_FREQ" || name == "SET_LO_FREQ_NOSAVE") {
        auto hz = integer(arg);
        // A malformed frequency is echoed back with status 2, and the stored frequency stays
        // unchanged.
        if (!hz) return text(arg + "," + std::to_string(2));  // malformed parameter
        // Stored before the reply is chosen, so GET_LO_FREQ reports the new value even when a
        // custom reply or a nonzero status was configured.
        loHz_ = *hz;
        if (!freqReply_.empty()) return text(freqReply_);
        return text(std::to_string(*hz) + "," + std::to_string(freqStatus_));
    }
    if (name == "GET_LO_FREQ") return loHz_ ? text(std::to_string(*loHz_)) : emptyLines();
    if (name == "GET_ALL_STATUS" || name == "GET_SYS_STATUS" || name == "GET_LO_STATUS" ||
        name == "GET_REF_STATUS") {
        // Only these two commands report the lock, so only they count as reads for the delay; the
        // other two leave the model still.
        const bool reads = name == "GET_ALL_STATUS" || name == "GET_REF_STATUS";
        const int lock = reads ? pollLock() : lock_;
        // Looked up after pollLock(), so a read with a replacement text still moves the lock model
        // on.
        auto over = statusReply_.find(name);
        if (over != statusReply_.end()) return text(over->second);
        // The order is system, PLO, reference lock: values 0, -1 and 1 are sent as "0,17,1".
        if (name == "GET_ALL_STATUS")
            return text(statusValue(system_) + "," + statusValue(plo_) + "," + statusValue(lock));
        if (name == "GET_SYS_STATUS") return text(statusValue(system_));
        if (name == "GET_LO_STATUS") return text(statusValue(plo_));
        return text(statusValue(lock));
    }
    if (name == "GET_REF_CONFIG") return text(std::to_string(refConfig_));
    if (name == "SET_REF_CONFIG") {
        auto idx = integer(arg);
        if (!idx || *idx < 0 || *idx > 5) return TcpReply::refusal();
        refConfig_ = static_cast<int>(*idx);
        // Setting the same index again also restarts the delay, which matters if the lock has not
        // caught up yet.
        pollsSinceSet_ = 0;
        return TcpReply::status(0);
    }
    return TcpReply::refusal();
}

}  // namespace qrn::sim
