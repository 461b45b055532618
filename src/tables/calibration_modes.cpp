#include "tables/calibration_modes.h"

namespace qrn::tables {

namespace {
const EnumInfo kRFMode{
    "RFMode", "qrncore.VKLPublic", EnumInfo::Base::Enum, {{"TX", 0}, {"RX", 1}}, ""};
const EnumInfo kCellRFMode{"CellRFMode",
                           "qrncore.VKLPublic",
                           EnumInfo::Base::Enum,
                           {{"STANDBY", -1}, {"TX", 0}, {"RX", 1}},
                           ""};
const EnumInfo kPolarization{"POLARIZATION",
                             "qrncore.VKLPublic",
                             EnumInfo::Base::Enum,
                             {{"HORIZON", 1}, {"VERTICAL", 2}, {"DUAL", 3}},
                             ""};
}  // namespace

const EnumInfo* enumInfoOf(RFMode) {
    return &kRFMode;
}
const EnumInfo* enumInfoOf(CellRFMode) {
    return &kCellRFMode;
}
const EnumInfo* enumInfoOf(Polarization) {
    return &kPolarization;
}

ModeArg ModeArg::of(RFMode m) {
    auto v = static_cast<int64_t>(m);
    return member(std::string(*kRFMode.memberName(v)), v);
}

ModeArg ModeArg::of(CellRFMode m) {
    auto v = static_cast<int64_t>(m);
    return member(std::string(*kCellRFMode.memberName(v)), v, m == CellRFMode::STANDBY);
}

}  // namespace qrn::tables
