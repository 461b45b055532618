/*
 * Turns an enumeration member into a ModeArg holding its name, looked up at run time, and its
 * number, flagging cell standby.
 */
#include "tables/calibration_modes.h"

namespace qrn::tables {

ModeArg ModeArg::of(RFMode m) {
    auto v = static_cast<int64_t>(m);
    return member(std::string(*enumInfoOf(m)->memberName(v)), v);
}

ModeArg ModeArg::of(CellRFMode m) {
    auto v = static_cast<int64_t>(m);
    return member(std::string(*enumInfoOf(m)->memberName(v)), v, m == CellRFMode::STANDBY);
}

}  // namespace qrn::tables
