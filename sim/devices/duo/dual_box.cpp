#include "sim/devices/duo/dual_box.h"

#include <charconv>

namespace qrn::sim {

namespace {

TcpReply text(const std::string& t) {
    return TcpReply::text(t + "\r\n");
}

std::optional<int64_t> integer(const std::string& s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int> pathOf(const std::string& arg) {
    auto v = integer(arg);
    if (!v || *v < 0 || *v > 3) return std::nullopt;
    return static_cast<int>(*v);
}

}  // namespace

DualBeamformerBox::DualBeamformerBox(DualBoxConfig config, std::string address)
    : cfg_(std::move(config)), dev_(std::make_unique<TcpDevice>(std::move(address))) {
    for (int p = 0; p < 4; ++p) {
        pdet_[p] = "0,-10.0,-10.0,-10.0,-10.0";
        eirp_[p] = "0,-10.0,-9.5,-9.0,-8.5";
        angle_[p] = "0,0";
    }
    dev_->setResponder([this](const std::string& cmd) { return respond(cmd); });
}

DualBeamformerBox::~DualBeamformerBox() {
    stop();
}

void DualBeamformerBox::start() {
    dev_->start();
}
void DualBeamformerBox::stop() {
    dev_->stop();
}

#define QRN_LOCKED std::lock_guard<std::mutex> l(mu_)

std::vector<std::string> DualBeamformerBox::commands() const {
    QRN_LOCKED;
    return commands_;
}
void DualBeamformerBox::clearCommands() {
    QRN_LOCKED;
    commands_.clear();
}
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
void DualBeamformerBox::setBeamAngleReply(int path, std::string t) {
    QRN_LOCKED;
    angle_.at(path) = std::move(t);
}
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
    std::string cmd = raw;
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
    QRN_LOCKED;
    commands_.push_back(cmd);
    const std::size_t space = cmd.find(' ');
    const std::string name = cmd.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : cmd.substr(space + 1);
    if (auto fault = faults_.match(name)) return fault;
    auto over = replyText_.find(name);
    if (over != replyText_.end()) return text(over->second);
    return handle(name, arg);
}

TcpReply DualBeamformerBox::handle(const std::string& name, const std::string& arg) {
    const TcpReply ok = text("OK");
    if (name == "SN?") return text(cfg_.sn);
    if (name == "FW_VER?") return text(cfg_.fw);
    if (name == "FPGA_VER?") return text(cfg_.fpga);
    if (name == "GET_SYS_STATUS") return text(std::to_string(sysStatus_));
    if (name == "GET_LO_STATUS") return text(std::to_string(loStatus_));
    if (name == "GET_LO_FREQ") return text(std::to_string(lo_));
    if (name == "GET_RF_FREQ") return text(std::to_string(rf_));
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
        auto steps = comma == std::string::npos ? std::nullopt : integer(arg.substr(comma + 1));
        if (!path || !steps) return TcpReply::refusal();
        ud_[*path] = static_cast<int>(*steps);
        return ok;
    }
    if (name == "GET_BFIC_PDET" || name == "GET_ANT_ELE_EIRP" || name == "GET_BEAM_ANGLE") {
        auto path = pathOf(arg);
        if (!path) return TcpReply::refusal();
        const auto& table = name == "GET_BFIC_PDET"      ? pdet_
                            : name == "GET_ANT_ELE_EIRP" ? eirp_
                                                         : angle_;
        return text(table[*path]);
    }
    if (name == "ExtCtrl_EN?") return text(extCtrl_ ? "1" : "0");
    if (name == "ExtCtrl_EN") {
        const std::size_t comma = arg.find(',');
        auto on = integer(arg.substr(0, comma));
        auto mode = comma == std::string::npos ? std::nullopt : integer(arg.substr(comma + 1));
        if (!on || !mode) return TcpReply::refusal();
        extCtrl_ = *on != 0;
        extMode_ = static_cast<int>(*mode);
        return ok;
    }
    if (name == "BEAM_PATTERN_STORE_EN?") return text(storeEnabled_ ? "1" : "0");
    if (name == "BEAM_PATTERN_STORE_EN") {
        if (arg != "0" && arg != "1") return TcpReply::refusal();
        storeEnabled_ = arg == "1";
        return ok;
    }
    if (name == "BEAM_PATTERN_ERASE") {
        if (!storeEnabled_) return TcpReply::refusal();
        ++erases_;
        stored_.clear();
        return ok;
    }
    if (name == "BEAM_PATTERN_STORE_FBS_BEAM" || name == "BEAM_PATTERN_STORE_TDBS_BEAM") {
        if (!storeEnabled_) return TcpReply::refusal();
        stored_.push_back(name + " " + arg);
        return ok;
    }
    if (name == "BEAM_PATTERN_APPLY_BFIC") {
        ++applies_;
        applied_ = stored_;
        return ok;
    }
    if (name == "SETBEAM" || name == "SET_BFIC_CONFIG" || name == "SET_BEAM_ENABLE") return ok;
    if (name == "REBOOT") return TcpReply::status(0);
    return TcpReply::refusal();
}

#undef QRN_LOCKED

}  // namespace qrn::sim
