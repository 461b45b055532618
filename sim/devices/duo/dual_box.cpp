/*
 * Plays a four-path beamformer box that answers text commands. The constructor installs respond as
 * the device's responder; it splits a command into name and argument, looks for a fault, then for
 * a fixed reply, and otherwise lets handle read or change the state. The public getters and
 * setters work on the same fields under the same mutex, so a test can prepare or inspect the box
 * while it is answering. What one command stores, later queries report.
 */
#include "sim/devices/duo/dual_box.h"

#include <algorithm>

#include "sim/transports/replies.h"

namespace qrn::sim {

using replies::integer;
using replies::text;

namespace {

// The 0 to 3 check is what lets callers index the per-path arrays directly.
std::optional<int> pathOf(const std::string& arg) {
    auto v = integer(arg);
    if (!v || *v < 0 || *v > 3) return std::nullopt;
    return static_cast<int>(*v);
}

// Comma-separated integers; empty when any field is not one.
std::vector<int64_t> integers(const std::string& s) {
    std::vector<int64_t> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = s.find(',', pos);
        auto v =
            integer(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        // One bad field discards the whole list, so the callers' size checks turn it into a
        // refusal.
        if (!v) return {};
        out.push_back(*v);
        if (comma == std::string::npos) return out;
        pos = comma + 1;
    }
}

bool fieldOrderNew(const std::string& fw) {
    std::vector<int64_t> parts;
    std::size_t pos = fw.find_first_not_of('v');
    // After a trailing dot pos equals size(), which substr still accepts, giving an empty field.
    while (pos != std::string::npos && pos <= fw.size()) {
        const std::size_t dot = fw.find('.', pos);
        parts.push_back(
            integer(fw.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos))
                .value_or(0));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return parts >= std::vector<int64_t>{1, 0, 0, 3};
}

}  // namespace

DualBeamformerBox::DualBeamformerBox(DualBoxConfig config, std::string address)
    : TcpPersonality(std::move(address)), cfg_(std::move(config)) {
    for (int p = 0; p < 4; ++p) {
        pdet_[p] = "0,-10.0,-10.0,-10.0,-10.0";
        eirp_[p] = "0,-10.0,-9.5,-9.0,-8.5";
    }
    // The lambda keeps a bare this, so the box must not be destroyed while commands can still
    // arrive; the destructor sees to that order.
    dev_->setResponder([this](const std::string& cmd) { return respond(cmd); });
}

// stop() is called here and not left to the base class, whose destructor runs after cfg_ and the
// other members of this class are gone, while respond still needs them.
DualBeamformerBox::~DualBeamformerBox() {
    stop();
}

// Holds the lock to the end of the enclosing scope, so it belongs at the top of a method.
// std::mutex cannot be locked twice by one thread: a method using this must not call another that
// does.
#define QRN_LOCKED std::lock_guard<std::mutex> l(mu_)

// Also changes how SETBEAM is read from the next command on, since its field order is chosen from
// cfg_.fw each time.
void DualBeamformerBox::setFw(std::string v) {
    QRN_LOCKED;
    cfg_.fw = std::move(v);
}
void DualBeamformerBox::setFpga(std::string v) {
    QRN_LOCKED;
    cfg_.fpga = std::move(v);
}
int64_t DualBeamformerBox::loFreq() const {
    QRN_LOCKED;
    return lo_;
}
void DualBeamformerBox::setLoFreq(int64_t k) {
    QRN_LOCKED;
    lo_ = k;
}
int64_t DualBeamformerBox::rfFreq() const {
    QRN_LOCKED;
    return rf_;
}
void DualBeamformerBox::setRfFreq(int64_t k) {
    QRN_LOCKED;
    rf_ = k;
}
void DualBeamformerBox::setLoStatus(int v) {
    QRN_LOCKED;
    loStatus_ = v;
}
void DualBeamformerBox::setSysStatus(int v) {
    QRN_LOCKED;
    sysStatus_ = v;
}
void DualBeamformerBox::setRefStatus(int v) {
    QRN_LOCKED;
    refStatus_ = v;
}
int DualBeamformerBox::refSource() const {
    QRN_LOCKED;
    return refSource_;
}
// Takes any value, whereas SET_REF_CONFIG accepts 0 to 2. Tests can thus make the box report a
// source that a client could not set.
void DualBeamformerBox::setRefSource(int v) {
    QRN_LOCKED;
    refSource_ = v;
}
int DualBeamformerBox::tdd() const {
    QRN_LOCKED;
    return tdd_;
}
void DualBeamformerBox::setTdd(int v) {
    QRN_LOCKED;
    tdd_ = v;
}
// A path outside 0 to 3 gives nullopt here, while the methods using at() throw std::out_of_range.
std::optional<int> DualBeamformerBox::udSteps(int path) const {
    QRN_LOCKED;
    if (path < 0 || path > 3) return std::nullopt;
    return ud_[path];
}
void DualBeamformerBox::setPdetReply(int path, std::string t) {
    QRN_LOCKED;
    pdet_.at(path) = std::move(t);
}
void DualBeamformerBox::setEirpReply(int path, std::string t) {
    QRN_LOCKED;
    eirp_.at(path) = std::move(t);
}
// A text set here wins over the angles of the last SETBEAM; nullopt brings those back.
void DualBeamformerBox::setBeamAngleReply(int path, std::optional<std::string> t) {
    QRN_LOCKED;
    angle_.at(path) = std::move(t);
}
std::optional<DualBeamformerBox::Beam> DualBeamformerBox::beam(int path) const {
    QRN_LOCKED;
    return beams_.at(path);
}
// Returns the complete argument of the last SET_BFIC_CONFIG for this pair, path and ic included.
// The ic is compared as text, so "1" and "01" are different entries.
std::optional<std::string> DualBeamformerBox::bficConfig(int path, const std::string& ic) const {
    QRN_LOCKED;
    auto it = bfic_.find({path, ic});
    if (it == bfic_.end()) return std::nullopt;
    return it->second;
}
std::optional<bool> DualBeamformerBox::beamEnabled(int path) const {
    QRN_LOCKED;
    return beamEnabled_.at(path);
}
// The reply is given whatever the argument, and handle is not reached, so a set command answered
// this way changes no state. nullopt restores normal handling.
void DualBeamformerBox::setReplyText(const std::string& name, std::optional<std::string> t) {
    QRN_LOCKED;
    if (t)
        replyText_[name] = *t;
    else
        replyText_.erase(name);
}
bool DualBeamformerBox::extCtrl() const {
    QRN_LOCKED;
    return extCtrl_;
}
int DualBeamformerBox::extCtrlMode() const {
    QRN_LOCKED;
    return extMode_;
}
void DualBeamformerBox::setExtCtrl(bool on, int mode) {
    QRN_LOCKED;
    extCtrl_ = on;
    extMode_ = mode;
}
bool DualBeamformerBox::storeEnabled() const {
    QRN_LOCKED;
    return storeEnabled_;
}
int DualBeamformerBox::erases() const {
    QRN_LOCKED;
    return erases_;
}
int DualBeamformerBox::applies() const {
    QRN_LOCKED;
    return applies_;
}
std::vector<std::string> DualBeamformerBox::stored() const {
    QRN_LOCKED;
    return stored_;
}
std::vector<std::string> DualBeamformerBox::applied() const {
    QRN_LOCKED;
    return applied_;
}
void DualBeamformerBox::setFault(const std::string& name, TcpReply reply, int nth) {
    QRN_LOCKED;
    faults_.set(name, std::move(reply), nth);
}
void DualBeamformerBox::setFaultOnCommand(int nth, TcpReply reply) {
    QRN_LOCKED;
    faults_.setOnCommand(nth, std::move(reply));
}
void DualBeamformerBox::clearFaults() {
    QRN_LOCKED;
    faults_.clear();
}

std::optional<TcpReply> DualBeamformerBox::respond(const std::string& raw) {
    QRN_LOCKED;
    const std::string cmd = record(raw);
    const std::size_t space = cmd.find(' ');
    // Without a space, substr receives npos and takes the whole command as the name. Only the
    // first space splits, so later ones stay in the argument.
    const std::string name = cmd.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : cmd.substr(space + 1);
    // Faults come first, so they also apply to a command that has a fixed reply text.
    if (auto fault = faults_.match(name)) return fault;
    auto over = replyText_.find(name);
    if (over != replyText_.end()) return text(over->second);
    return handle(name, arg);
}

// Runs with mu_ already held by respond, so it uses the fields directly and must not call the
// locking methods. Arguments are checked before anything is stored: a refused command leaves these
// fields as they were. Names must match exactly, including the question mark that separates a
// query from its set command.
TcpReply DualBeamformerBox::handle(const std::string& name, const std::string& arg) {
    const TcpReply ok = text("OK");
    if (name == "SN?") return text(cfg_.sn);
    if (name == "FW_VER?") return text(cfg_.fw);
    if (name == "FPGA_VER?") return text(cfg_.fpga);
    if (name == "GET_SYS_STATUS") return text(std::to_string(sysStatus_));
    if (name == "GET_LO_STATUS") return text(std::to_string(loStatus_));
    if (name == "GET_LO_FREQ") return text(std::to_string(lo_));
    if (name == "GET_RF_FREQ") return text(std::to_string(rf_));
    // Any integer is accepted, with no range check, and the two frequencies are stored
    // independently.
    if (name == "SET_LO_FREQ" || name == "SET_RF_FREQ") {
        auto v = integer(arg);
        if (!v) return TcpReply::refusal();
        (name == "SET_LO_FREQ" ? lo_ : rf_) = *v;
        return ok;
    }
    if (name == "GET_REF_CONFIG") return text(std::to_string(refSource_));
    if (name == "GET_REF_STATUS") return text(std::to_string(refStatus_));
    if (name == "SET_REF_CONFIG") {
        auto v = integer(arg);
        if (!v || *v < 0 || *v > 2) return TcpReply::refusal();
        refSource_ = static_cast<int>(*v);
        return ok;
    }
    if (name == "TDD?") return text(std::to_string(tdd_));
    if (name == "TDD") {
        auto v = integer(arg);
        if (!v || *v < 0 || *v > 3) return TcpReply::refusal();
        tdd_ = static_cast<int>(*v);
        return ok;
    }
    if (name == "SET_UDIC_ATT") {
        const std::size_t comma = arg.find(',');
        auto path = pathOf(arg.substr(0, comma));
        // Without a comma there is no step count, and the command is refused even if the path is
        // valid. "2,10" stores 10 for path 2; the step count itself has no range check.
        auto steps = comma == std::string::npos ? std::nullopt : integer(arg.substr(comma + 1));
        if (!path || !steps) return TcpReply::refusal();
        ud_[*path] = static_cast<int>(*steps);
        return ok;
    }
    if (name == "GET_BFIC_PDET" || name == "GET_ANT_ELE_EIRP") {
        auto path = pathOf(arg);
        if (!path) return TcpReply::refusal();
        return text((name == "GET_BFIC_PDET" ? pdet_ : eirp_)[*path]);
    }
    if (name == "GET_BEAM_ANGLE") {
        auto path = pathOf(arg);
        if (!path) return TcpReply::refusal();
        if (angle_[*path]) return text(*angle_[*path]);
        const Beam b = beams_[*path].value_or(Beam{});
        return text(std::to_string(b.theta) + "," + std::to_string(b.phi));
    }
    if (name == "SETBEAM") {
        std::vector<int64_t> f = integers(arg);
        if (f.size() != 6) return TcpReply::refusal();
        // From firmware 1.0.0.3 the path moved from the first to the fifth field.
        if (!fieldOrderNew(cfg_.fw)) std::rotate(f.begin(), f.begin() + 1, f.begin() + 5);
        // In both orders the path is now in f[4]: the older form 2,10,20,30,40,50 has become
        // 10,20,30,40,2,50, with the sixth field left in place. Going back through text reuses the
        // range check of pathOf.
        auto path = pathOf(std::to_string(f[4]));
        if (!path) return TcpReply::refusal();
        beams_[*path] = Beam{static_cast<int>(f[0]), static_cast<int>(f[1]), static_cast<int>(f[2]),
                             static_cast<int>(f[3]), static_cast<int>(f[5])};
        return ok;
    }
    if (name == "SET_BFIC_CONFIG") {
        const std::size_t c1 = arg.find(',');
        // If the first comma is missing, c2 becomes npos too, so one test below covers both. For
        // "1,3,0,5" the commas are at 1 and 3, the key is path 1 with ic "3", and the whole
        // argument is stored, replacing an earlier one for that key.
        const std::size_t c2 = c1 == std::string::npos ? c1 : arg.find(',', c1 + 1);
        auto path = pathOf(arg.substr(0, c1));
        if (!path || c2 == std::string::npos) return TcpReply::refusal();
        bfic_[{*path, arg.substr(c1 + 1, c2 - c1 - 1)}] = arg;
        return ok;
    }
    if (name == "SET_BEAM_ENABLE") {
        std::vector<int64_t> f = integers(arg);
        // The size is tested first, because f is empty when a field was not a number and f[0]
        // would then not exist.
        if (f.size() != 2 || !pathOf(std::to_string(f[0])) || f[1] < 0 || f[1] > 1)
            return TcpReply::refusal();
        beamEnabled_[f[0]] = f[1] == 1;
        return ok;
    }
    if (name == "ExtCtrl_EN?") return text(extCtrl_ ? "1" : "0");
    if (name == "ExtCtrl_EN") {
        const std::size_t comma = arg.find(',');
        auto on = integer(arg.substr(0, comma));
        auto mode = comma == std::string::npos ? std::nullopt : integer(arg.substr(comma + 1));
        if (!on || !mode) return TcpReply::refusal();
        // Any number other than 0 switches it on, so "2,1" means on with mode 1. The query above
        // reports the switch but not the mode.
        extCtrl_ = *on != 0;
        extMode_ = static_cast<int>(*mode);
        return ok;
    }
    if (name == "BEAM_PATTERN_STORE_EN?") return text(storeEnabled_ ? "1" : "0");
    if (name == "BEAM_PATTERN_STORE_EN") {
        // Compared as text, so "01" is refused.
        if (arg != "0" && arg != "1") return TcpReply::refusal();
        storeEnabled_ = arg == "1";
        return ok;
    }
    if (name == "BEAM_PATTERN_ERASE") {
        if (!storeEnabled_) return TcpReply::refusal();
        ++erases_;
        // applied_ is left alone: patterns already applied stay reported until the next apply.
        stored_.clear();
        return ok;
    }
    if (name == "BEAM_PATTERN_STORE_FBS_BEAM" || name == "BEAM_PATTERN_STORE_TDBS_BEAM") {
        if (!storeEnabled_) return TcpReply::refusal();
        // Angle pairs: slot, pair 0-255, marker, then Hz, theta, phi per beam. Gain pairs:
        // slot, mode code 1-2, pair 0-31, marker, then enable and two attenuations per beam.
        const bool fbs = name == "BEAM_PATTERN_STORE_FBS_BEAM";
        const std::vector<int64_t> f = integers(arg);
        // head counts the fields before the two beams, which take three each: 9 fields in all for
        // an angle pair and 10 for a gain pair.
        const std::size_t head = fbs ? 3 : 4;
        if (f.size() != head + 6) return TcpReply::refusal();
        // Counting back from the end of the head finds both values in either form: f[1] and f[2]
        // for angles, f[2] and f[3] for gains, where f[1] is the mode code.
        const int64_t pair = f[head - 2], marker = f[head - 1];
        if (pair < 0 || pair > (fbs ? 255 : 31) || marker < 0 || marker > 3)
            return TcpReply::refusal();
        if (!fbs && (f[1] < 1 || f[1] > 2)) return TcpReply::refusal();
        // The command name is kept so that stored() tells the two kinds apart. Entries stay in
        // order of arrival, and sending a pair again adds another entry.
        stored_.push_back(name + " " + arg);
        return ok;
    }
    if (name == "BEAM_PATTERN_APPLY_BFIC") {
        ++applies_;
        // Copies the whole list over the previous one, so applying after an erase leaves applied_
        // empty. This works with storing disabled too, and each call counts.
        applied_ = stored_;
        return ok;
    }
    // No field is reset, so settings and stored patterns survive a reboot command.
    if (name == "REBOOT") return TcpReply::status(0);
    return TcpReply::refusal();
}

#undef QRN_LOCKED

}  // namespace qrn::sim
