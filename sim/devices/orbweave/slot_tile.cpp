/*
 * Turns the slot tile's beam, slot-switch and attenuation commands into state that the getters
 * read back. The handler matches a command by its prefix, checks the fields, then stores them for
 * each slot whose bit is set in the mask; beams over a range go to a list instead. Checks finish
 * before anything is stored, so a refused command leaves the state as it was. There is no locking
 * here, so the caller must serialise commands and reads.
 */
#include "sim/devices/orbweave/slot_tile.h"

#include <cstdlib>

#include "sim/transports/replies.h"

namespace qrn::sim {

using namespace replies;

namespace {

// Keeps empty fields, so "1,,2" gives three and empty text gives one; the callers' count checks
// depend on this.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = text.find(',', pos);
        out.push_back(text.substr(pos, comma == std::string::npos ? comma : comma - pos));
        if (comma == std::string::npos) return out;
        pos = comma + 1;
    }
}

// strtod skips leading white space by itself, so blanks are refused first; the end pointer must
// then reach the terminator, which turns down "3x".
bool isNumber(const std::string& f) {
    if (f.empty() || f.find_first_of(" \t\r\n") != std::string::npos) return false;
    char* end = nullptr;
    std::strtod(f.c_str(), &end);
    return *end == '\0';
}

std::optional<int> intField(const std::string& f, int lo, int hi) {
    auto v = ints(f);
    if (!v || v->size() != 1 || (*v)[0] < lo || (*v)[0] > hi) return std::nullopt;
    return (*v)[0];
}

// Bit 0 stands for slot 1, so mask 5 (binary 0101) calls f with 1 and 3, and mask 0 makes no call.
template <class F>
void eachSlot(int mask, F f) {
    for (int b = 0; b < 4; ++b)
        if (mask & (1 << b)) f(b + 1);
}

}  // namespace

std::optional<TcpReply> SlotTileState::handle(const std::string& cmd) {
    auto arg = [&](const char* prefix) -> std::optional<std::string> {
        if (!startsWith(cmd, prefix)) return std::nullopt;
        return cmd.substr(std::string(prefix).size());
    };
    if (auto a = arg("SETBEAM ")) {
        auto f = fields(*a);
        // Other field counts are handed back rather than refused, because the caller still has the
        // 4-field form to try.
        if (f.size() != 5 && f.size() != 8) return std::nullopt;
        for (const auto& x : f)
            if (!isNumber(x)) return bad();
        auto op = intField(f[3], 0, 3);
        if (!op) return bad();
        Beam beam{f[0], f[1], f[2]};
        if (f.size() == 5) {
            auto mask = intField(f[4], 0, 15);
            if (!mask) return bad();
            eachSlot(*mask, [&](int slot) { beams_[{slot, *op}] = beam; });
        } else {
            // The range form names no slots, so beams are appended in order of arrival and an
            // earlier one is not replaced.
            flex_.push_back({*op, beam, {f[4], f[5], f[6], f[7]}});
        }
        return ok();
    }
    if (auto a = arg("DISable_SLOT ")) {
        auto f = fields(*a);
        if (f.size() != 3 || (f[0] != "True" && f[0] != "False")) return bad();
        auto op = intField(f[1], 0, 3);
        auto mask = intField(f[2], 0, 15);
        if (!op || !mask) return bad();
        eachSlot(*mask, [&](int slot) { disabled_[{slot, *op}] = f[0] == "True"; });
        return ok();
    }
    if (auto a = arg("TX_USER_ATT ")) {
        auto v = ints(*a);
        if (!v || v->size() != 3 || (*v)[0] < 0 || (*v)[0] > 15) return bad();
        eachSlot((*v)[0], [&](int slot) { tx_[slot] = {(*v)[1], (*v)[2]}; });
        return ok();
    }
    if (auto a = arg("RX_USER_ATT ")) {
        auto v = ints(*a);
        if (!v || v->size() != 2 || (*v)[0] < 0 || (*v)[0] > 15) return bad();
        eachSlot((*v)[0], [&](int slot) { rx_[slot] = (*v)[1]; });
        return ok();
    }
    if (auto a = arg("AMP_IC_CTRL ")) {
        auto v = ints(*a);
        if (!v || v->size() != 12 || (*v)[0] < 0 || (*v)[0] > 15 || ((*v)[1] != 1 && (*v)[1] != 2))
            return bad();
        std::array<int, 10> att{};
        // Values 0 and 1 are the mask and IC mode, so step k sits at k + 2 and the last one at
        // index 11.
        for (std::size_t k = 0; k < 10; ++k) att[k] = (*v)[k + 2];
        eachSlot((*v)[0], [&](int slot) { amp_[{slot, (*v)[1]}] = att; });
        return ok();
    }
    return std::nullopt;
}

std::optional<SlotTileState::Beam> SlotTileState::beam(int slot, int op) const {
    auto it = beams_.find({slot, op});
    if (it == beams_.end()) return std::nullopt;
    return it->second;
}

bool SlotTileState::disabled(int slot, int op) const {
    auto it = disabled_.find({slot, op});
    return it != disabled_.end() && it->second;
}

std::optional<std::array<int, 2>> SlotTileState::txAtt(int slot) const {
    auto it = tx_.find(slot);
    if (it == tx_.end()) return std::nullopt;
    return it->second;
}

std::optional<int> SlotTileState::rxAtt(int slot) const {
    auto it = rx_.find(slot);
    if (it == rx_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::array<int, 10>> SlotTileState::ampAtt(int slot, int icMode) const {
    auto it = amp_.find({slot, icMode});
    if (it == amp_.end()) return std::nullopt;
    return it->second;
}

}  // namespace qrn::sim
