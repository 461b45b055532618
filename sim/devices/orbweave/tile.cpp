/*
 * Simulates a tile beamformer that answers text commands from state which tests set and read
 * through the accessors. The responder installed by the constructor records each command, lets a
 * matching fault answer, and otherwise tries the slot and Elite commands before the tile's own. An
 * empty result from the slot step lets the next step look at the same text. The accessors and the
 * responder lock one mutex around the changing state; the command helpers run with it already held
 * and must not lock it again, since std::mutex is not recursive.
 */
#include "sim/devices/orbweave/tile.h"

#include <cstdlib>

#include "sim/transports/replies.h"

namespace qrn::sim {

using namespace replies;

namespace {

const char* const kModeNames[] = {"STANDBY", "TX", "RX", "SLEEP"};

}  // namespace

OrbweaveTile::OrbweaveTile(TileConfig config, std::string address)
    : TcpPersonality(std::move(address)), cfg_(std::move(config)) {
    // Both modes and paths need an entry from the start, because configText reads with at(), which
    // throws on a missing key. The gains begin at 15 and the other nine registers at 0.
    for (int m : {1, 2})
        for (int p : {0, 1}) regs_[{m, p}] = Block{0, 0, 0, 0, 15, 15, 15, 15, 0, 0, 0, 0, 0};
    dev_->setResponder([this](const std::string& cmd) { return respond(cmd); });
}

OrbweaveTile::~OrbweaveTile() {
    // Stops the device while this class's members still exist: the responder captures this, and
    // the base destructor runs only after they are gone.
    stop();
}

std::string OrbweaveTile::lanRecord() const {
    return cfg_.sn + "," + address() + "," + std::to_string(cfg_.devType);
}

int OrbweaveTile::mode() const {
    std::lock_guard<std::mutex> l(mu_);
    return mode_;
}
void OrbweaveTile::setMode(int mode) {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = mode;
}
void OrbweaveTile::setModeReply(std::optional<std::string> t) {
    std::lock_guard<std::mutex> l(mu_);
    modeReply_ = std::move(t);
}
void OrbweaveTile::setStatusReply(std::optional<std::string> t) {
    std::lock_guard<std::mutex> l(mu_);
    statusReply_ = std::move(t);
}
void OrbweaveTile::setConfigReply(int mode, std::optional<std::string> t) {
    std::lock_guard<std::mutex> l(mu_);
    if (t)
        configReply_[mode] = *t;
    else
        configReply_.erase(mode);
}
void OrbweaveTile::setInitCode(int code) {
    std::lock_guard<std::mutex> l(mu_);
    initCode_ = code;
}
void OrbweaveTile::setTcEnable(int state) {
    std::lock_guard<std::mutex> l(mu_);
    tcEnable_ = state;
}
void OrbweaveTile::setTcConfigReply(std::string t) {
    std::lock_guard<std::mutex> l(mu_);
    tcConfig_ = std::move(t);
}
OrbweaveTile::Block OrbweaveTile::registers(int mode, int path) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = regs_.find({mode, path});
    return it == regs_.end() ? Block{} : it->second;
}
void OrbweaveTile::setRegisters(int mode, int path, const Block& block) {
    std::lock_guard<std::mutex> l(mu_);
    regs_[{mode, path}] = block;
}

void OrbweaveTile::setInitErrors(int mask) {
    std::lock_guard<std::mutex> l(mu_);
    initErrors_ = mask;
}
std::vector<int> OrbweaveTile::slotModes() const {
    std::lock_guard<std::mutex> l(mu_);
    return {slotModes_.begin(), slotModes_.end()};
}
std::vector<int> OrbweaveTile::slotInit() const {
    std::lock_guard<std::mutex> l(mu_);
    return {slotInit_.begin(), slotInit_.end()};
}
void OrbweaveTile::setLockScript(Lock kind, int polls) {
    std::lock_guard<std::mutex> l(mu_);
    lock_ = kind;
    lockPolls_ = polls;
    polls_ = 0;
}
int OrbweaveTile::loStatusPolls() const {
    std::lock_guard<std::mutex> l(mu_);
    return polls_;
}
int64_t OrbweaveTile::loKhz() const {
    std::lock_guard<std::mutex> l(mu_);
    return loKhz_;
}
int OrbweaveTile::refConfig() const {
    std::lock_guard<std::mutex> l(mu_);
    return ref_;
}
void OrbweaveTile::setRefConfig(int v) {
    std::lock_guard<std::mutex> l(mu_);
    ref_ = v;
}
bool OrbweaveTile::fastParallel() const {
    std::lock_guard<std::mutex> l(mu_);
    return fast_;
}
void OrbweaveTile::setFastParallel(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    fast_ = on;
}
std::vector<int> OrbweaveTile::powerIcs() const {
    std::lock_guard<std::mutex> l(mu_);
    return {pwr_.begin(), pwr_.end()};
}

SlotTileState OrbweaveTile::slotState() const {
    std::lock_guard<std::mutex> l(mu_);
    return slotState_;
}

void OrbweaveTile::setFault(const std::string& prefix, TcpReply reply, bool once) {
    std::lock_guard<std::mutex> l(mu_);
    faults_.set(prefix, std::move(reply), once);
}
void OrbweaveTile::clearFaults() {
    std::lock_guard<std::mutex> l(mu_);
    faults_.clear();
}

std::optional<TcpReply> OrbweaveTile::respond(const std::string& raw) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string cmd = record(raw);
    // A fault answers before the command can change any tile state, though the command has already
    // gone through record().
    if (auto fault = faults_.match(cmd)) return fault;
    return handle(cmd);
}

// Lists the 13 registers of path 0, then those of path 1, as 26 numbers, unless a text was set for
// the mode. Needs mu_ held and a mode of 1 or 2.
std::string OrbweaveTile::configText(int mode) const {
    if (auto it = configReply_.find(mode); it != configReply_.end()) return it->second;
    std::string out;
    for (int p : {0, 1})
        for (int v : regs_.at({mode, p})) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

TcpReply OrbweaveTile::handle(const std::string& cmd) {
    // The slot step goes first: "TDD 2,2,5" is taken there, while "TDD 2" comes back empty and is
    // handled below.
    if (auto r = slotCommand(cmd)) return *r;
    if (cmd == "SN?") return text(cfg_.sn);
    if (cmd == "FW_VER?") return text(cfg_.fw);
    if (cmd == "INIT 0") return TcpReply::status(static_cast<uint8_t>(initCode_));
    if (cmd == "QUERY_TC_SWITCH") return TcpReply::status(static_cast<uint8_t>(tcEnable_));
    if (cmd == "QUERY_TC_CONFIG") return text(tcConfig_);
    // Masking with 3 keeps the index inside the four names whatever setMode stored; 5 reads as
    // "TX".
    if (cmd == "QUERY_TDD") return text(modeReply_ ? *modeReply_ : kModeNames[mode_ & 3]);
    if (cmd == "STAT:OPER?")
        return text(statusReply_ ? *statusReply_ : "1,2,3,4,5,6,7,8,73,0,1784,8,14,1800,398,716");
    if (startsWith(cmd, "TDD ")) {
        auto v = ints(cmd.substr(4));
        if (!v || v->size() != 1 || (*v)[0] < 0 || (*v)[0] > 3) return bad();
        mode_ = (*v)[0];
        return ok();
    }
    if (startsWith(cmd, "QUERY_MODULE_CH_CONFIG ")) {
        auto v = ints(cmd.substr(23));
        if (!v || v->size() != 1 || ((*v)[0] != 1 && (*v)[0] != 2)) return TcpReply::refusal();
        return text(configText((*v)[0]));
    }
    if (startsWith(cmd, "CH_MODULE_CTRL ")) return chModuleCtrl(cmd.substr(15));
    if (startsWith(cmd, "COM_CH_IC_CTRL ")) {
        auto v = ints(cmd.substr(15));
        // board, mode, path, step: one IC on the tile.
        if (!v || v->size() != 4 || (*v)[0] != 0 || ((*v)[1] != 1 && (*v)[1] != 2) || (*v)[2] < 0 ||
            (*v)[2] > 1 || (*v)[3] < 0 || (*v)[3] > 15)
            return bad();
        // Index 8 is the common step of the block: "0,1,1,7" puts 7 there for mode 1, path 1.
        regs_[{(*v)[1], (*v)[2]}][8] = (*v)[3];
        return ok();
    }
    if (startsWith(cmd, "ALL_COM_CH_CTRL ")) {
        auto v = ints(cmd.substr(16));
        if (!v || v->size() != 3 || ((*v)[0] != 1 && (*v)[0] != 2) || (*v)[1] < 0 || (*v)[1] > 1 ||
            (*v)[2] < 0 || (*v)[2] > 15)
            return bad();
        regs_[{(*v)[0], (*v)[1]}][8] = (*v)[2];
        return ok();
    }
    return TcpReply::refusal();
}

// Numbers joined by ","; none for anything else.
static bool numbers(const std::string& text, std::size_t count) {
    std::size_t n = 0, pos = 0;
    while (true) {
        std::size_t comma = text.find(',', pos);
        std::string f =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char* end = nullptr;
        if (f.empty()) return false;
        std::strtod(f.c_str(), &end);
        if (*end != '\0') return false;
        ++n;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return n == count;
}

std::optional<TcpReply> OrbweaveTile::slotCommand(const std::string& cmd) {
    auto arg = [&](const char* prefix) -> std::optional<std::string> {
        if (!startsWith(cmd, prefix)) return std::nullopt;
        return cmd.substr(std::string(prefix).size());
    };
    if (auto a = arg("INIT ")) {
        auto v = ints(*a);
        if (!v || v->size() != 1 || (*v)[0] < 0 || (*v)[0] > 15) return bad();
        // Requested slots become 1, or 0 where the error mask has their bit; the others keep their
        // value. With mask 5 and errors 1, slot 1 reads 0 and slot 3 reads 1. The reply carries
        // the whole error mask, requested or not.
        for (int b = 0; b < 4; ++b)
            if ((*v)[0] & (1 << b))
                slotInit_[static_cast<std::size_t>(b)] = !(initErrors_ & (1 << b));
        return TcpReply::status(static_cast<uint8_t>(initErrors_));
    }
    if (auto a = arg("QUERY_TDD ")) {
        auto v = ints(*a);
        if (!v || v->size() != 1) return bad();
        if (modeReply_) return text(*modeReply_);
        std::string out;
        // Joins the modes of the selected slots in slot order, so mask 5 gives two numbers, slot 1
        // then slot 3. Higher bits are ignored, and a mask without slots gives empty text.
        for (int b = 0; b < 4; ++b)
            if ((*v)[0] & (1 << b))
                out += (out.empty() ? "" : ",") +
                       std::to_string(slotModes_[static_cast<std::size_t>(b)]);
        return text(out);
    }
    if (auto a = arg("TDD ")) {
        auto v = ints(*a);
        // The first two numbers must agree. A mismatch such as "TDD 1,2,5" also falls through, and
        // handle then refuses it because it takes one value only.
        if (!v || v->size() != 3 || (*v)[0] != (*v)[1] || (*v)[0] < 0 || (*v)[0] > 3 ||
            (*v)[2] < 0 || (*v)[2] > 15)
            return std::nullopt;  // the tile's own form
        for (int b = 0; b < 4; ++b)
            if ((*v)[2] & (1 << b)) slotModes_[static_cast<std::size_t>(b)] = (*v)[0];
        mode_ = (*v)[0];
        return ok();
    }
    // Must come before the Elite form: it takes 5 or 8 fields, and a "SETBEAM" with another count
    // drops to the next check, where only 4 passes.
    if (auto r = slotState_.handle(cmd)) return *r;
    if (auto a = arg("SETBEAM ")) {
        // The Elite's form: gain,theta,phi,op.
        return numbers(*a, 4) ? ok() : bad();
    }
    if (auto a = arg("PLO_FREQ_CTRL ")) {
        char* end = nullptr;
        long long khz = std::strtoll(a->c_str(), &end, 10);
        // Empty text would also leave end at the terminator, so without its own test it would set
        // 0 kHz.
        if (a->empty() || *end != '\0') return bad();
        loKhz_ = khz;
        return ok();
    }
    if (cmd == "GET_LO_STATUS") {
        // The count before this poll decides. After with 2 polls answers "1", "1", then "0" from
        // there on; Alternating is locked on odd counts, so it starts unlocked; Never fails both
        // tests.
        const int n = polls_++;
        bool locked =
            lock_ == Lock::After ? n >= lockPolls_ : lock_ == Lock::Alternating && n % 2 == 1;
        return text(locked ? "0" : "1");
    }
    if (cmd == "GET_REF_CONFIG") return text(std::to_string(ref_));
    if (auto a = arg("SET_REF_CONFIG ")) {
        auto v = ints(*a);
        if (!v || v->size() != 1 || (*v)[0] < 0 || (*v)[0] > 1) return bad();
        ref_ = (*v)[0];
        // Restarting the count runs the lock script again from its first poll, even when the value
        // is unchanged.
        polls_ = 0;
        return ok();
    }
    if (auto a = arg("Rel_TR ")) {
        if (*a != "0" && *a != "1") return bad();
        fast_ = *a == "1";
        return ok();
    }
    if (cmd == "QUERY_TR_Rel_STatus?") return TcpReply::status(fast_ ? 1 : 0);
    if (auto a = arg("SWITCH_TR_POLAR_CHS ")) {
        auto v = ints(*a);
        return v && v->size() == 3 && (*v)[2] >= 0 && (*v)[2] <= 1 ? ok() : bad();
    }
    if (auto a = arg("TEST_PWRIC_ALL ")) {
        auto v = ints(*a);
        if (!v || v->size() != 2 || (*v)[0] < 1 || (*v)[0] > 16) return bad();
        // ICs count from 1 and the array from 0, so 16 lands in the last element; a non-zero value
        // is stored as 1.
        pwr_[static_cast<std::size_t>((*v)[0] - 1)] = (*v)[1] ? 1 : 0;
        return ok();
    }
    return std::nullopt;
}

TcpReply OrbweaveTile::chModuleCtrl(const std::string& args) {
    // The mode, then 26 values per configuration; the device keeps the first.
    auto v = ints(args);
    // The length must be 1 + 26n, so 27 and 53 pass. The lower bound matters because a lone mode
    // also leaves remainder 0 and would be read past its end.
    if (!v || v->size() < 27 || (v->size() - 1) % 26 != 0) return bad();
    const int mode = (*v)[0];
    if (mode != 1 && mode != 2) return bad();
    for (int p : {0, 1}) {
        Block b{};
        // Path 0 takes values 1 to 13 and path 1 takes 14 to 26; later configurations are not
        // read.
        for (std::size_t k = 0; k < 13; ++k) b[k] = (*v)[1 + 13 * static_cast<std::size_t>(p) + k];
        regs_[{mode, p}] = b;
    }
    return ok();
}

}  // namespace qrn::sim
