// RF-mode and polarisation enumerations as the calibration tables use them: member names
// are keys of the table, values index per-mode lists.
#pragma once

#include <cstdint>
#include <string>

#include "core/enums.h"

namespace qrn::tables {

using RFMode = qrn::RFMode;
using CellRFMode = qrn::CellRFMode;
using Polarization = qrn::Polarization;

inline constexpr RFMode kRFModes[] = {RFMode::TX, RFMode::RX};
inline constexpr const char* kRFModeNames[] = {"TX", "RX"};
// The polarisations that key per-polarisation data (all but DUAL), in declared order.
inline constexpr const char* kPolarNames[] = {"HORIZON", "VERTICAL"};

// An RF-mode argument as the table operations take it: none, a plain integer, or an
// enumeration member (known by its name; any enumeration whose TX is 0 and RX is 1 serves).
struct ModeArg {
    enum class Kind { None, Int, Member } kind = Kind::None;
    int64_t value = 0;
    std::string name;
    bool isCellStandby = false;
    // An integer past 64 bits, as str() writes it: it names no mode.
    std::string bigDigits;

    static ModeArg none() { return {}; }
    static ModeArg integer(int64_t v) { return {Kind::Int, v, {}, false}; }
    static ModeArg bigInteger(std::string digits) {
        return {Kind::Int, 0, {}, false, std::move(digits)};
    }
    // A mode of Kind::Int as str() writes it.
    std::string intText() const { return bigDigits.empty() ? std::to_string(value) : bigDigits; }
    static ModeArg member(std::string name, int64_t value, bool cellStandby = false) {
        return {Kind::Member, value, std::move(name), cellStandby};
    }
    static ModeArg of(RFMode m);
    static ModeArg of(CellRFMode m);
};

}  // namespace qrn::tables
