/*
 * Answers a converter box's text commands from state that callers set through the public setters.
 * The responder installed by the constructor hands a command to respond, which records it, tries
 * the faults by its first word and only then lets handle choose the reply. The firmware version
 * decides which frequency and address commands exist; a command unknown to that version ends in a
 * refusal. Setters and responder share one mutex, which handle and its helpers expect to be held
 * already.
 */
#include "sim/devices/updown/converter_box.h"

#include <fstream>
#include <sstream>

#include "sim/devices/updown/replies.h"

namespace qrn::sim {

using replies::integer;

namespace {

// Splits at the dots into numbers, so "2.1.4" gives {2, 1, 4}; a part that is not an integer
// counts as 0.
std::vector<int64_t> versionParts(const std::string& text) {
    std::vector<int64_t> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, '.')) out.push_back(integer(part).value_or(0));
    return out;
}

// A text reply; an empty one as the empty lines a box sends when it has nothing to report.
TcpReply line(const std::string& text) {
    if (text.empty()) return updown::emptyLines();
    return TcpReply::text(text);
}

bool nineDigits(const std::string& s) {
    if (s.size() != 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

ConverterBox::ConverterBox(ConverterBoxConfig config, std::string address)
    : TcpPersonality(std::move(address)), cfg_(std::move(config)) {
    dev_->setResponder([this](const std::string& cmd) { return respond(cmd); });
}

// Stops here because the responder uses this class's members, which are gone by the time the base
// destructor runs.
ConverterBox::~ConverterBox() {
    stop();
}

void ConverterBox::setFw(std::string fw) {
    std::lock_guard<std::mutex> l(mu_);
    cfg_.fw = std::move(fw);
}
std::string ConverterBox::staticIp() const {
    std::lock_guard<std::mutex> l(mu_);
    return cfg_.staticIp;
}
int ConverterBox::reboots() const {
    std::lock_guard<std::mutex> l(mu_);
    return reboots_;
}
void ConverterBox::setFreqKHz(std::optional<int64_t> khz) {
    std::lock_guard<std::mutex> l(mu_);
    freqKHz_ = khz;
}
std::optional<int64_t> ConverterBox::freqKHz() const {
    std::lock_guard<std::mutex> l(mu_);
    return freqKHz_;
}
void ConverterBox::setFreqStatus(int status) {
    std::lock_guard<std::mutex> l(mu_);
    freqStatus_ = status;
}
void ConverterBox::setItems(std::string digits) {
    std::lock_guard<std::mutex> l(mu_);
    items_ = std::move(digits);
}
std::string ConverterBox::items() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_;
}
void ConverterBox::setStatus(std::string status) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = std::move(status);
}
void ConverterBox::setPloSchedule(std::optional<int> polls) {
    std::lock_guard<std::mutex> l(mu_);
    ploSchedule_ = polls;
    // Counting restarts, so the schedule runs from this call and not from the first poll ever
    // made.
    statePolls_ = 0;
}
void ConverterBox::setStateReply(std::optional<std::string> text) {
    std::lock_guard<std::mutex> l(mu_);
    stateReply_ = std::move(text);
}

void ConverterBox::setFault(const std::string& name, TcpReply reply, int nth) {
    std::lock_guard<std::mutex> l(mu_);
    faults_.set(name, std::move(reply), nth);
}
void ConverterBox::clearFaults() {
    std::lock_guard<std::mutex> l(mu_);
    faults_.clear();
}

std::filesystem::path ConverterBox::writeDeltaCsv(const std::filesystem::path& filesDir,
                                                  int64_t deltaKHz) const {
    const std::filesystem::path path = filesDir / (cfg_.sn + ".csv");
    std::ofstream out(path, std::ios::trunc);
    out << "# delta frequency, kHz\n" << cfg_.sn << "\n" << deltaKHz << "\n";
    // A failed open leaves the stream failed through the writes, so this check reports that as
    // well.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

bool ConverterBox::fwAtLeast(const std::string& version) const {
    return versionParts(cfg_.fw) >= versionParts(version);
}

std::optional<TcpReply> ConverterBox::respond(const std::string& raw) {
    std::lock_guard<std::mutex> l(mu_);
    const std::string cmd = record(raw);
    const std::size_t space = cmd.find(' ');
    const std::string name = cmd.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : cmd.substr(space + 1);
    // Faults come before handle, so a faulted command leaves frequency, items and reboot count as
    // they were.
    if (auto fault = faults_.match(name)) return fault;
    return handle(name, arg);
}

TcpReply ConverterBox::stateReply() {
    // Counted even when a fixed reply is set, so the PLO schedule moves on behind it.
    ++statePolls_;
    if (stateReply_) return line(*stateReply_);
    // Works on a copy: the schedule changes the digit sent, not the stored items. With a schedule
    // of 2, polls 1 and 2 send '0' and poll 3 sends '1'.
    std::string items = items_;
    if (ploSchedule_ && !items.empty())
        items[0] = *ploSchedule_ >= 0 && statePolls_ > *ploSchedule_ ? '1' : '0';
    return TcpReply::text(items + status_);
}

TcpReply ConverterBox::handle(const std::string& name, const std::string& arg) {
    const bool oldFreq = !fwAtLeast("2.1.4");
    const bool staticIp = fwAtLeast("3.0.2.2");
    if (name == "QUERYSN?") return TcpReply::text(cfg_.sn);
    if (name == "QUERYFWV?") return TcpReply::text(cfg_.fw);
    if (name == "QUERYHWV?") return TcpReply::text(cfg_.hw);
    if (name == "QUERYMAC?") return TcpReply::text(cfg_.mac);
    // On older firmware the name matches but the version test fails, and the command falls through
    // to the refusal at the end.
    if (name == "STATIC_IP?" && staticIp) return TcpReply::text(cfg_.staticIp);
    if ((name == "RESET_STATIC_IP" || name == "RESET_STATIC_IP_REBOOT") && staticIp) {
        cfg_.staticIp = kFactoryIp;
        if (name == "RESET_STATIC_IP_REBOOT") ++reboots_;
        return TcpReply::text("0");
    }
    if (name == "REBOOT") {
        ++reboots_;
        return TcpReply::status(0);
    }
    if (name == "QUERYFREQ?" && !oldFreq) return line(freqKHz_ ? std::to_string(*freqKHz_) : "");
    if ((name == "FREQ" || name == "FREQ:NOSAVE") && !oldFreq) {
        auto khz = integer(arg);
        if (!khz) return TcpReply::refusal();
        freqKHz_ = *khz;
        return TcpReply::text(arg + "," + std::to_string(freqStatus_));
    }
    if (name == "UDFREQ" && oldFreq) {
        // "<ud> RFFREQ <rf> IFFREQ <if>"
        std::stringstream in(arg);
        std::string ud, rfKey, rf, ifKey, ifv;
        in >> ud >> rfKey >> rf >> ifKey >> ifv;
        auto khz = integer(ud);
        // The RF and IF values must be integers but are not kept; only the first number becomes
        // the frequency.
        if (!khz || rfKey != "RFFREQ" || ifKey != "IFFREQ" || !integer(rf) || !integer(ifv))
            return TcpReply::refusal();
        freqKHz_ = *khz;
        return TcpReply::text(ud + "," + std::to_string(freqStatus_));
    }
    if (name == "UDGETSTATE" && arg.empty()) return stateReply();
    if (name == "UDSETSTATE") {
        // Exactly nine digits keep the item text at its length: "011111111" sent to a box holding
        // "111000100" stores "111111111".
        if (!nineDigits(arg)) return TcpReply::refusal();
        // The box keeps its own PLO digit.
        items_ = items_.substr(0, 1) + arg.substr(1);
        // This reply counts as a state poll too and carries the scheduled PLO digit.
        return stateReply();
    }
    return TcpReply::refusal();
}

}  // namespace qrn::sim
