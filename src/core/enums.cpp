/*
 * Holds name and value tables for the program's enums and turns values into text the way Python's
 * enum module does. The EnumInfo methods search a table's members in declaration order; repr and
 * str build on memberName and, for flags, on flagNames. The tables are constants at namespace
 * scope: enumInfoOf picks one by the argument's type, and allEnums lists a selection.
 * retCodeFromValue and isDevType use the same tables to check raw integers.
 */
#include "core/enums.h"

#include <cctype>

#include "core/errors.h"

namespace qrn {

// If two members share a value, the one declared first wins. Treat the returned view as valid only
// as long as the EnumInfo lives.
std::optional<std::string_view> EnumInfo::memberName(int64_t value) const {
    for (const auto& [n, v] : members)
        if (v == value) return std::string_view(n);
    return std::nullopt;
}

std::optional<int64_t> EnumInfo::valueOf(std::string_view member) const {
    for (const auto& [n, v] : members)
        if (n == member) return v;
    return std::nullopt;
}

// A plain enum accepts only its members' values. A flag accepts any mix of its bits, 0 included:
// with LAN 1, COMPORT 2 and USB 4 the mask is 7, so 5 passes while 8 and negative values fail.
bool EnumInfo::accepts(int64_t value) const {
    if (!isFlag()) return memberName(value).has_value();
    int64_t all = 0;
    for (const auto& m : members) all |= m.second;
    return value >= 0 && (value & ~all) == 0;
}

namespace {
// Member names of a flag value in declaration order, joined by '|' (Python 3.11).
std::string flagNames(const EnumInfo& e, int64_t value) {
    // An exact member wins over a split: for LXMState, 7 gives "ALL", not three names.
    if (auto n = e.memberName(value)) return std::string(*n);
    std::string out;
    for (const auto& [n, v] : e.members) {
        // Only members with a single bit take part: v & (v - 1) is 0 for 4 but 6 for 7, so ALL is
        // skipped and LXMState 6 gives "PLO_LOCK|REF_LOCK". Bits without a member add no name.
        if (v != 0 && (v & (v - 1)) == 0 && (value & v) == v) {
            if (!out.empty()) out += '|';
            out += n;
        }
    }
    return out;
}
}  // namespace

std::string EnumInfo::repr(int64_t value) const {
    if (isFlag()) {
        // With no bits set and no member for 0 there is no name to show, so DevInterface 0 gives
        // "<DevInterface: 0>", while 5 gives "<DevInterface.LAN|USB: 5>".
        if (value == 0 && !memberName(0)) return "<" + name + ": 0>";
        return "<" + name + "." + flagNames(*this, value) + ": " + std::to_string(value) + ">";
    }
    auto n = memberName(value);
    return "<" + name + "." + std::string(n ? *n : "?") + ": " + std::to_string(value) + ">";
}

// strIsLowerName takes precedence over the base. Otherwise an IntEnum gives its number, so 180
// gives "180", and the other bases give the enum and member name, with "?" for a value that is no
// member of a plain enum.
std::string EnumInfo::str(int64_t value) const {
    if (strIsLowerName) {
        std::string n(memberName(value).value_or("?"));
        // tolower needs the unsigned char cast, as most negative char values are outside its
        // defined range.
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return n;
    }
    if (base == Base::IntEnum) return std::to_string(value);
    if (isFlag()) {
        if (value == 0 && !memberName(0)) return name + "(0)";
        return name + "." + flagNames(*this, value);
    }
    auto n = memberName(value);
    return name + "." + std::string(n ? *n : "?");
}

namespace {
// Expanded from QRN_RETCODES, where #n turns each identifier into its text, so names and values
// come from the same list.
const EnumInfo kRetCode{"RetCode",
                        "qrncore.VKLPublic",
                        EnumInfo::Base::Enum,
                        {
#define QRN_X(n, v) {#n, v},
                            QRN_RETCODES(QRN_X)
#undef QRN_X
                        },
                        ""};
const EnumInfo kDevInterface{"DevInterface",
                             "qrncore.VKLPublic",
                             EnumInfo::Base::Flag,
                             {{"LAN", 1}, {"COMPORT", 2}, {"USB", 4}},
                             ""};
const EnumInfo kRspType{
    "_RspType",
    "qrncore.VKLUtils",
    EnumInfo::Base::Enum,
    {{"RSP_NONE", 0}, {"RSP_STRING", 1}, {"RSP_INT", 2}, {"RSP_BOOL", 3}, {"RSP_LIST", 4}},
    ""};
const EnumInfo kScanMode{"ScanMode",
                         "qrncore.VKLUtils",
                         EnumInfo::Base::Enum,
                         {{"SCAN_NORMAL", 0}, {"SCAN_FAST", 1}, {"SCAN_COMM_SKIP", 2}},
                         "Device scanning parameters\n\n"
                         "    .. deprecated:: 2.0.0\n"
                         "       ScanMode is deprecated since version 2.0.0.\n"};
const EnumInfo kScanFilter{"ScanFilter",
                           "qrncore.VKLPublic",
                           EnumInfo::Base::Enum,
                           {{"ALL", 0}, {"NONE", 1}, {"NORMAL", 2}, {"DFU", 3}},
                           ""};
const EnumInfo kRFMode{
    "RFMode", "qrncore.VKLPublic", EnumInfo::Base::Enum, {{"TX", 0}, {"RX", 1}}, ""};
const EnumInfo kCellRFMode{"CellRFMode",
                           "qrncore.VKLPublic",
                           EnumInfo::Base::Enum,
                           {{"STANDBY", -1}, {"TX", 0}, {"RX", 1}},
                           ""};
const EnumInfo kBeamType{
    "BeamType", "qrncore.VKLPublic", EnumInfo::Base::Enum, {{"BEAM", 0}, {"CHANNEL", 1}}, ""};
// Not a flag, though 3 equals 1 | 2: DUAL is a member of its own and is found by its whole value.
const EnumInfo kPolarization{"POLARIZATION",
                             "qrncore.VKLPublic",
                             EnumInfo::Base::Enum,
                             {{"HORIZON", 1}, {"VERTICAL", 2}, {"DUAL", 3}},
                             ""};
const EnumInfo kUDFreq{"UDFreq",
                       "qrncore.VKLPublic",
                       EnumInfo::Base::Enum,
                       {{"UDFreq", 0}, {"RFFreq", 1}, {"IFFreq", 2}},
                       ""};
const EnumInfo kUDRef{
    "UD_REF", "qrncore.VKLPublic", EnumInfo::Base::Enum, {{"INTERNAL", 0}, {"EXTERNAL", 1}}, ""};
const EnumInfo kUDPlo{
    "UD_PLO", "qrncore.VKLPublic", EnumInfo::Base::Enum, {{"LOCK", 0}, {"UNLOCK", 1}}, ""};
const EnumInfo kLXMState{"LXMState",
                         "qrncore.VKLPublic",
                         EnumInfo::Base::Flag,
                         {{"ALL", 7}, {"SYSTEM", 1}, {"PLO_LOCK", 2}, {"REF_LOCK", 4}},
                         ""};
const EnumInfo kLXMSys{
    "LXM_SYS", "qrncore.VKLPublic", EnumInfo::Base::Enum, {{"NORMAL", 0}, {"ERROR", -1}}, ""};
const EnumInfo kPolarizationType{
    "POLARIZATION_TYPE",
    "qrncore.VKLPublic",
    EnumInfo::Base::IntEnum,
    {{"POL_1", 0}, {"POL_2", 1}, {"POL_H", 2}, {"POL_V", 3}, {"POL_RC", 4}, {"POL_LC", 5}},
    ""};
// The values are not positions in the list: 1 is no member, while 90 is.
const EnumInfo kPolarSynthesis{
    "POLAR_SYNTHESIS",
    "qrncore.VKLPublic",
    EnumInfo::Base::IntEnum,
    {{"FORWARD", 0}, {"BACKWARD", 180}, {"RIGHT_HAND_CIRCULAR", 90}, {"LEFT_HAND_CIRCULAR", 270}},
    ""};
const EnumInfo kDutSystemState{"DUT_SYSTEM_STATE",
                               "qrncore.VKLPublic",
                               EnumInfo::Base::IntEnum,
                               {{"NORMAL", 0}, {"SYS_ERROR", 1}},
                               ""};
const EnumInfo kDevType{"VKLDevType",
                        "qrncore.vkldev.device",
                        EnumInfo::Base::IntEnum,
                        {
#define QRN_X(n, v) {#n, v},
                            QRN_DEVTYPES(QRN_X)
#undef QRN_X
                        },
                        "Device types, as scan records carry them."};
const EnumInfo kFBSMode{"FBSMode",
                        "qrncore.VKLPublic",
                        EnumInfo::Base::IntEnum,
                        {{"FULL_GAIN_PHASE", 0}},
                        "Fast beam switching mode under external control."};
}  // namespace

// The overloads serve only to select a table by type: the argument's value is ignored, and the
// pointer is never null.
const EnumInfo* enumInfoOf(FBSMode) {
    return &kFBSMode;
}

const EnumInfo* enumInfoOf(DevType) {
    return &kDevType;
}
bool isDevType(int64_t value) {
    return kDevType.memberName(value).has_value();
}

// Points at the same objects enumInfoOf returns. kDevType and kFBSMode are not in the list, so a
// walk over it does not meet them.
const std::vector<const EnumInfo*>& allEnums() {
    // clang-format off
    static const std::vector<const EnumInfo*> all{
        &kRetCode,      &kDevInterface, &kRspType, &kScanMode, &kScanFilter, &kRFMode,   &kBeamType,
        &kPolarization, &kCellRFMode,   &kUDFreq,  &kUDRef,    &kUDPlo,      &kLXMState, &kLXMSys,
        &kPolarizationType, &kPolarSynthesis, &kDutSystemState};
    // clang-format on
    return all;
}

const EnumInfo* enumInfoOf(RetCode) {
    return &kRetCode;
}
const EnumInfo* enumInfoOf(DevInterface) {
    return &kDevInterface;
}
const EnumInfo* enumInfoOf(RspType) {
    return &kRspType;
}
const EnumInfo* enumInfoOf(ScanMode) {
    return &kScanMode;
}
const EnumInfo* enumInfoOf(ScanFilter) {
    return &kScanFilter;
}

const EnumInfo* enumInfoOf(UDFreqKind) {
    return &kUDFreq;
}
const EnumInfo* enumInfoOf(UDRef) {
    return &kUDRef;
}
const EnumInfo* enumInfoOf(UDPlo) {
    return &kUDPlo;
}
const EnumInfo* enumInfoOf(LXMState) {
    return &kLXMState;
}
const EnumInfo* enumInfoOf(LXMSys) {
    return &kLXMSys;
}
const EnumInfo* enumInfoOf(RFMode) {
    return &kRFMode;
}
const EnumInfo* enumInfoOf(CellRFMode) {
    return &kCellRFMode;
}
const EnumInfo* enumInfoOf(BeamType) {
    return &kBeamType;
}
const EnumInfo* enumInfoOf(Polarization) {
    return &kPolarization;
}

// A code without a member gives "?" instead of an error, unlike retCodeFromValue.
std::string_view retCodeName(RetCode code) {
    auto n = kRetCode.memberName(static_cast<int64_t>(code));
    return n ? *n : std::string_view("?");
}

// The lookup comes before the cast because static_cast does not check that the integer is a listed
// code.
RetCode retCodeFromValue(int64_t value) {
    if (!kRetCode.memberName(value))
        raise(Error::Kind::ValueError, std::to_string(value) + " is not a valid RetCode");
    return static_cast<RetCode>(value);
}

const EnumInfo* enumInfoOf(PolarizationType) {
    return &kPolarizationType;
}
const EnumInfo* enumInfoOf(PolarSynthesis) {
    return &kPolarSynthesis;
}
const EnumInfo* enumInfoOf(DutSystemState) {
    return &kDutSystemState;
}

}  // namespace qrn
