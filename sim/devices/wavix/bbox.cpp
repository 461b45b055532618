/*
 * Plays a beamformer box: commands arrive as text, are checked for shape and range, and change
 * state that the getters expose. The responder calls respond, which records the command, lets a
 * matching prefix fault answer first and otherwise passes it to handle. That method answers simple
 * queries itself and sends commands with number lists to a parser for each kind, which stores the
 * body only after its checks pass. One mutex guards this state; the private methods run with it
 * held, so they must not call the public getters, which lock it again.
 */
#include "sim/devices/wavix/bbox.h"

#include <algorithm>
#include <cctype>

#include "sim/transports/replies.h"

namespace qrn::sim {

using namespace replies;

BeamformerBox::BeamformerBox(BBoxConfig config, std::string address)
    : TcpPersonality(std::move(address)), cfg_(std::move(config)) {
    // Seeds four zero TC steps per IC, so a chain of four ICs starts with 16 values and the
    // parameter query has an answer before anything was stored.
    for (std::size_t c = 0; c < cfg_.chains.size(); ++c)
        tc_[static_cast<int>(c)] = std::vector<int>(4 * cfg_.chains[c], 0);
    dev_->setResponder([this](const std::string& cmd) { return respond(cmd); });
}

// The responder captures this, so the device has to stop before the maps and strings it reads are
// destroyed.
BeamformerBox::~BeamformerBox() {
    stop();
}

void BeamformerBox::setInitCode(int code) {
    std::lock_guard<std::mutex> l(mu_);
    initCode_ = code;
}
void BeamformerBox::setFw(std::string fw) {
    std::lock_guard<std::mutex> l(mu_);
    cfg_.fw = std::move(fw);
}
void BeamformerBox::setDynamicTc(int state) {
    std::lock_guard<std::mutex> l(mu_);
    dynTc_ = state;
}
void BeamformerBox::setTcParamsReply(std::optional<std::string> t) {
    std::lock_guard<std::mutex> l(mu_);
    tcParamsReply_ = std::move(t);
}
void BeamformerBox::setReadbackReply(int chain, std::optional<std::string> t) {
    std::lock_guard<std::mutex> l(mu_);
    if (t)
        readbackReply_[chain] = *t;
    else
        readbackReply_.erase(chain);
}
void BeamformerBox::setTemperature(int chain, int ic, int adc) {
    std::lock_guard<std::mutex> l(mu_);
    temps_[{chain, ic}] = adc;
}
void BeamformerBox::setLog(std::string bytes) {
    std::lock_guard<std::mutex> l(mu_);
    log_ = std::move(bytes);
}
void BeamformerBox::setLogPause(std::size_t at, double seconds) {
    std::lock_guard<std::mutex> l(mu_);
    logPauseAt_ = at;
    logPause_ = seconds;
}

int BeamformerBox::mode() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mode_;
}
std::vector<int> BeamformerBox::lastTdd() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastTdd_;
}
std::vector<int> BeamformerBox::moduleCtrl(int mode, int chain) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = moduleCtrl_.find({mode, chain});
    return it == moduleCtrl_.end() ? std::vector<int>{} : it->second;
}
std::vector<int> BeamformerBox::beamStore(const std::string& part, int mode, int chain,
                                          int idx) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = beams_.find({part, mode, chain, idx});
    return it == beams_.end() ? std::vector<int>{} : it->second;
}
int BeamformerBox::beamStoreCount(const std::string& part, int mode, int chain, int idx) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = beamCounts_.find({part, mode, chain, idx});
    return it == beamCounts_.end() ? 0 : it->second;
}
std::vector<int> BeamformerBox::tc(int chain) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tc_.find(chain);
    return it == tc_.end() ? std::vector<int>{} : it->second;
}
bool BeamformerBox::extSpi() const {
    std::lock_guard<std::mutex> lock(mu_);
    return extSpi_;
}
bool BeamformerBox::fastBeam() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fastBeam_;
}
bool BeamformerBox::dfuMode() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dfu_;
}

void BeamformerBox::setFault(const std::string& prefix, TcpReply reply, bool once) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.set(prefix, std::move(reply), once);
}
// Also drops the per-slot beam faults, which are kept apart from the prefix faults.
void BeamformerBox::clearFaults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
    beamFaults_.clear();
}

// Returns -1 for a chain that does not exist; the command parsers use this to turn down unknown
// chains.
int BeamformerBox::icCount(int chain) const {
    if (chain < 0 || chain >= static_cast<int>(cfg_.chains.size())) return -1;
    return cfg_.chains[static_cast<std::size_t>(chain)];
}

std::optional<TcpReply> BeamformerBox::respond(const std::string& raw) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string cmd = record(raw);
    // Matched against the whole command, arguments included, so a prefix can single out one mode
    // or chain.
    if (auto fault = faults_.match(cmd)) return fault;
    return handle(cmd);
}

TcpReply BeamformerBox::handle(const std::string& cmd) {
    if (cmd == "SN?") return text(cfg_.sn);
    if (cmd == "FW_VER?") return text(cfg_.fw);
    if (cmd == "HW_VER?") return text(cfg_.hw);
    if (cmd == "MAC?") return text(cfg_.mac);
    // The code is cut to one byte, so 256 would go out as 0.
    if (cmd == "INIT 0") return TcpReply::status(static_cast<uint8_t>(initCode_));
    if (cmd == "IAPEnable 1") {
        dfu_ = true;
        return ok();
    }
    if (cmd == "QUERY_TC_SWITCH") return TcpReply::status(static_cast<uint8_t>(dynTc_));
    if (cmd == "QUERY_TC_PARAMS") {
        std::string t = tcParamsReply_ ? *tcParamsReply_ : tcParams();
        // A box without TC parameters answers blank lines, which the host reads as "".
        if (t.find_first_not_of(" \t") == std::string::npos)
            return text("").withEmptyFirst(2, 0.01);
        return text(t);
    }
    if (cmd == "QUERY_TDBS_SWITCH" || cmd == "QUERY_FBS_SWITCH") return TcpReply::status(fastBeam_);
    if (cmd == "QUERY_ExternalSPI?") return TcpReply::status(extSpi_);
    // Pairs each switch prefix with the flag it sets. Only an exact "0" or "1" is taken; other
    // text leaves the flag unchanged.
    for (auto [prefix, flag] : {std::pair<const char*, bool*>{"ExternalSPI:EN_ ", &extSpi_},
                                {"FAST_BEAM_MODE_ ", &fastBeam_}}) {
        if (!startsWith(cmd, prefix)) continue;
        std::string v = cmd.substr(std::string(prefix).size());
        if (v != "0" && v != "1") return bad();
        *flag = v == "1";
        return ok();
    }
    if (startsWith(cmd, "TDD ")) {
        // Accepts one value, the mode from 0 to 3, or three, where the second repeats the mode and
        // the third is 0 to 15. "TDD 2 2 7" passes and "TDD 2 1 7" does not. The size tests come
        // first because they protect the indexing after them.
        auto v = ints(cmd.substr(4));
        if (!v || (v->size() != 1 && v->size() != 3) || (*v)[0] < 0 || (*v)[0] > 3 ||
            (v->size() == 3 && ((*v)[1] != (*v)[0] || (*v)[2] < 0 || (*v)[2] > 15)))
            return bad();
        mode_ = (*v)[0];
        lastTdd_ = *v;
        return ok();
    }
    // The number given to substr in these branches is the length of the prefix, with its trailing
    // space where it has one; a changed prefix needs a changed number.
    if (startsWith(cmd, "MODULE_CTRL_ ")) return moduleCtrl(cmd.substr(13));
    if (startsWith(cmd, "CH_MODULE_CTRL ")) return chModuleCtrl(cmd.substr(15));
    if (startsWith(cmd, "BEAM_PATTERN_STORE_TDBS_ ")) return beamStore("TDBS", cmd.substr(25));
    if (startsWith(cmd, "BEAM_PATTERN_STORE_FBS_ ")) return beamStore("FBS", cmd.substr(24));
    if (startsWith(cmd, "TC_MODULE_CTRL_ ")) return tcModuleCtrl(cmd.substr(16));
    if (startsWith(cmd, "MODULE_READBACK:M")) {
        auto v = ints(cmd.substr(17));
        if (!v || v->size() != 1 || icCount((*v)[0]) < 0) return TcpReply::refusal();
        return text(readback((*v)[0]));
    }
    if (startsWith(cmd, "DUMP_LOG ")) return dumpLog(cmd.substr(9));
    return TcpReply::refusal();
}

// Expects IC count, mode and chain, then 3 * channelsPerIc + 1 values per IC. With four channels
// that is 13 per IC, so one IC needs 16 numbers in all and four ICs need 55.
TcpReply BeamformerBox::moduleCtrl(const std::string& args) {
    auto v = ints(args);
    if (!v || v->size() < 3) return bad();
    int k = (*v)[0], mode = (*v)[1], chain = (*v)[2];
    // An IC count of -1 would equal the answer for an unknown chain, but the expected size then
    // wraps to a huge number and the command is still rejected.
    if (k != icCount(chain) || mode < 0 || mode > 3 ||
        v->size() != 3 + static_cast<std::size_t>((3 * cfg_.channelsPerIc + 1) * k))
        return bad();
    moduleCtrl_[{mode, chain}] = std::vector<int>(v->begin() + 3, v->end());
    return ok();
}

// Takes a mode and one body covering all polarizations, for chain 0 only. With the default
// configuration that is 1 + 13 = 14 numbers, and two polarizations need 27. The body lands in the
// same map as MODULE_CTRL_, so for chain 0 the later of the two commands wins.
TcpReply BeamformerBox::chModuleCtrl(const std::string& args) {
    auto v = ints(args);
    int k = icCount(0);
    if (!v || v->empty() ||
        v->size() !=
            1 + static_cast<std::size_t>(cfg_.polarizations * (3 * cfg_.channelsPerIc + 1) * k))
        return bad();
    moduleCtrl_[{(*v)[0], 0}] = std::vector<int>(v->begin() + 1, v->end());
    return ok();
}

TcpReply BeamformerBox::beamStore(const std::string& part, const std::string& args) {
    auto v = ints(args);
    if (!v || v->size() < 3) return bad();
    int mode = (*v)[0], chain = (*v)[1], idx = (*v)[2];
    int k = icCount(chain);
    // Looked up before the chain, slot and length checks and without regard to chain or part, so a
    // faulted slot gives its code even for a malformed body.
    if (auto f = beamFaults_.find({mode, idx}); f != beamFaults_.end())
        return TcpReply::status(static_cast<uint8_t>(f->second));
    // Per IC and beam: DISABLE, GAIN per channel and COM_STEP; or PHASE per channel.
    std::size_t per = part == "TDBS" ? 2 * cfg_.channelsPerIc + 1 : cfg_.channelsPerIc;
    std::size_t body = v->size() - 3;
    // The body must be a whole number of beams for all ICs. With one IC of four channels a TDBS
    // beam takes 9 values and an FBS beam 4, so 18 and 8 values each make two beams.
    if (k < 0 || idx < 0 || idx > 31 || body == 0 || body % (per * k) != 0) return bad();
    beams_[{part, mode, chain, idx}] = std::vector<int>(v->begin() + 3, v->end());
    // Reached only by accepted stores; faulted or malformed ones have returned by now and are not
    // counted.
    ++beamCounts_[{part, mode, chain, idx}];
    return ok();
}

std::optional<BeamformerBox::StoredBeam> BeamformerBox::storedBeam(int mode, int chain,
                                                                   int beamId) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Beam ids start at 1 and pair up: beams 5 and 6 are positions 0 and 1 of slot 2. An id below
    // 1 is turned down before its position is used.
    const int idx = (beamId - 1) / 2, pos = (beamId - 1) % 2, k = icCount(chain);
    auto tdbs = beams_.find({"TDBS", mode, chain, idx});
    auto fbs = beams_.find({"FBS", mode, chain, idx});
    if (beamId < 1 || k <= 0 || tdbs == beams_.end() || fbs == beams_.end()) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(cfg_.channelsPerIc);
    // The number of beams comes from the FBS half and steps through both halves. Eight phases for
    // one IC of four channels mean two beams; four mean one, and the slot's second beam then
    // yields none.
    const std::size_t count = fbs->second.size() / (n * static_cast<std::size_t>(k));
    if (static_cast<std::size_t>(pos) >= count) return std::nullopt;
    StoredBeam b;
    for (std::size_t ic = 0; ic < static_cast<std::size_t>(k); ++ic) {
        // Per IC the beams of the slot follow one another.
        auto t = tdbs->second.begin() + static_cast<long>((ic * count + pos) * (2 * n + 1));
        // Each TDBS block is n disables, n gains and one COM_STEP. For four channels and two
        // beams, the second beam of IC 0 starts at 9: disables at 9 to 12, gains at 13 to 16,
        // COM_STEP at 17. On IC 1 it starts at 27.
        b.disable.insert(b.disable.end(), t, t + static_cast<long>(n));
        b.gain.insert(b.gain.end(), t + static_cast<long>(n), t + static_cast<long>(2 * n));
        b.comStep.push_back(*(t + static_cast<long>(2 * n)));
        auto f = fbs->second.begin() + static_cast<long>((ic * count + pos) * n);
        b.phase.insert(b.phase.end(), f, f + static_cast<long>(n));
    }
    return b;
}

// The fault belongs to the slot, not the beam: setting it for beam 5 also affects beam 6, and
// clearing either clears both.
void BeamformerBox::setBeamFault(int mode, int beamId, std::optional<int> code) {
    std::lock_guard<std::mutex> lock(mu_);
    if (code)
        beamFaults_[{mode, (beamId - 1) / 2}] = *code;
    else
        beamFaults_.erase({mode, (beamId - 1) / 2});
}

BBoxConfig bboxPreset(int devType, std::string sn) {
    BBoxConfig c;
    c.sn = std::move(sn);
    c.devType = devType;
    // The One types (1, 2) carry four boards, one IC each, on one chain.
    c.chains = (devType == 1 || devType == 2) ? std::vector<int>{4} : std::vector<int>{1};
    return c;
}

// Takes no lock; the serial number and device type it reads are not changed after construction.
std::string BeamformerBox::lanRecord() const {
    return cfg_.sn + "," + address() + "," + std::to_string(cfg_.devType);
}

TcpReply BeamformerBox::tcModuleCtrl(const std::string& args) {
    auto v = ints(args);
    if (!v || v->size() < 2) return bad();
    int k = (*v)[0], chain = (*v)[1];
    if (k != icCount(chain) || v->size() != 2 + 4 * static_cast<std::size_t>(k)) return bad();
    // All steps are checked before the store, so one value outside 0 to 31 leaves the chain's old
    // steps in place.
    for (std::size_t i = 2; i < v->size(); ++i)
        if ((*v)[i] < 0 || (*v)[i] > 31) return bad();
    tc_[chain] = std::vector<int>(v->begin() + 2, v->end());
    return ok();
}

// Joins the steps of all chains with commas in ascending chain order, as the map keeps them; the
// text does not show where a chain ends.
std::string BeamformerBox::tcParams() const {
    std::string out;
    for (const auto& [chain, values] : tc_)
        for (int x : values) out += (out.empty() ? "" : ",") + std::to_string(x);
    return out;
}

// A fixed reply wins. Otherwise each IC adds five numbers, its ADC value and four constants; with
// no temperature set, IC 0 starts with 2000 and IC 1 with 2001.
std::string BeamformerBox::readback(int chain) const {
    if (auto it = readbackReply_.find(chain); it != readbackReply_.end()) return it->second;
    std::string out;
    for (int g = 0; g < icCount(chain); ++g) {
        auto t = temps_.find({chain, g});
        int adc = t == temps_.end() ? 2000 + g : t->second;
        for (int x : {adc, 35, 36, 34, 35}) out += (out.empty() ? "" : ",") + std::to_string(x);
    }
    return out;
}

TcpReply BeamformerBox::dumpLog(const std::string& args) {
    auto v = ints(args);
    if (!v || v->size() != 1 || (*v)[0] < 0) return TcpReply::refusal();
    // The argument counts blocks of 2048 bytes from the start of the log. For a log of 5000 bytes,
    // 1 sends 2048 bytes and 3 sends all 5000.
    std::string body =
        log_.substr(0, std::min(log_.size(), static_cast<std::size_t>((*v)[0]) * 2048));
    if (body.empty()) return TcpReply::silence();
    TcpReply r = TcpReply::bytes(body);
    // Splits only when the pause falls inside the part being sent: a pause at 3000 has no effect
    // on a dump of one block.
    if (logPauseAt_ > 0 && logPauseAt_ < body.size()) r = r.withSplit(logPauseAt_, logPause_);
    return r;
}

}  // namespace qrn::sim
