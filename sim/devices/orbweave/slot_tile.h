// What the simulated slot tile keeps per slot group from its beam, slot-switch and
// attenuation commands, so tests can see what a command did on the device, not only what
// was sent. The tile calls it under its own lock.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/transports/tcp_device.h"

namespace qrn::sim {

class SlotTileState {
  public:
    // A beam's fields as the host wrote them ("30" and "30.0" stay apart).
    struct Beam {
        std::string gain, theta, phi;
        bool operator==(const Beam&) const = default;
    };
    // A beam over a rectangle of elements: direction code, beam, four range numbers.
    struct FlexBeam {
        int op = 0;
        Beam beam;
        std::array<std::string, 4> range;
    };

    // Answers "SETBEAM" with a slot mask (5 fields) or a range (8 fields), "DISable_SLOT",
    // "TX_USER_ATT", "RX_USER_ATT" ("mask,step" only) and "AMP_IC_CTRL": 0 when taken, the
    // malformed-parameters code otherwise. None for every other command (the 4-field
    // "SETBEAM" of the Elite tile included).
    std::optional<TcpReply> handle(const std::string& cmd);

    // Slots are 1..4, direction codes 0..3 (TX_H, TX_V, RX_H, RX_V), IC modes 1 (TX), 2 (RX).
    std::optional<Beam> beam(int slot, int op) const;
    const std::vector<FlexBeam>& flexBeams() const { return flex_; }
    bool disabled(int slot, int op) const;
    std::optional<std::array<int, 2>> txAtt(int slot) const;
    std::optional<int> rxAtt(int slot) const;
    // H element x4, H common, V element x4, V common.
    std::optional<std::array<int, 10>> ampAtt(int slot, int icMode) const;

  private:
    std::map<std::pair<int, int>, Beam> beams_;
    std::vector<FlexBeam> flex_;
    std::map<std::pair<int, int>, bool> disabled_;
    std::map<int, std::array<int, 2>> tx_;
    std::map<int, int> rx_;
    std::map<std::pair<int, int>, std::array<int, 10>> amp_;
};

}  // namespace qrn::sim
