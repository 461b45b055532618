// Enumeration tables: one descriptor per enumeration. The extension turns each into a real
// Python enum, so members stay singletons on the Python side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrn {

struct EnumInfo {
    enum class Base { Enum, IntEnum, Flag };
    std::string name;    // class name, e.g. "RetCode"
    std::string module;  // import path that owns the class, e.g. "qrncore.VKLPublic"
    Base base = Base::Enum;
    std::vector<std::pair<std::string, int64_t>> members;  // declaration order
    std::string doc;
    // The member's text form is its name in lower case instead of "Class.NAME".
    bool strIsLowerName = false;
    // Members whose value is text (Python allows them in an integer enum). They come
    // before `members` in declaration order; the core never holds them as values.
    std::vector<std::pair<std::string, std::string>> textMembers;

    bool isFlag() const { return base == Base::Flag; }
    // Name of the member with this value; none when no member (or, for flags, when
    // the value is not a single declared member).
    std::optional<std::string_view> memberName(int64_t value) const;
    std::optional<int64_t> valueOf(std::string_view member) const;
    // Python's text forms of a member (3.11 rules, flags included).
    std::string repr(int64_t value) const;
    std::string str(int64_t value) const;
    // Whether a value is acceptable for the enumeration: a member, or for flags any
    // combination of declared bits.
    bool accepts(int64_t value) const;
};

// Every enumeration the core declares, for the extension to publish.
const std::vector<const EnumInfo*>& allEnums();

// ---- Return codes -----------------------------------------------------------------------
// The numbers are fixed for good: serial devices send them back in their JSON replies.
#define QRN_RETCODES(X)             \
    X(OK, 0)                        \
    X(WARNING, 1)                   \
    X(WARNING_HARMONIC, 2)          \
    X(WARNING_BF_PDET_HIGH, 3)      \
    X(WARNING_BF_PDET_LOW, 4)       \
    X(WARNING_BF_PDET_UNKNOWN, 5)   \
    X(ERROR, 10)                    \
    X(ERROR_INVALID_PARAMETER, 11)  \
    X(ERROR_NOT_SUPPORT, 12)        \
    X(ERROR_METHOD_NOT_FOUND, 13)   \
    X(ERROR_METHOD_NOT_SUPPORT, 14) \
    X(ERROR_FW_NOT_SUPPORT, 15)     \
    X(ERROR_INIT_OBJECT, 16)        \
    X(ERROR_DEV_NOT_INIT, 17)       \
    X(ERROR_GET_SN, 18)             \
    X(ERROR_EXPORT_LOG, 19)         \
    X(ERROR_SCAN, 20)               \
    X(ERROR_SOCKET, 21)             \
    X(ERROR_COMPORT, 22)            \
    X(ERROR_USB, 23)                \
    X(ERROR_COMM_INIT, 24)          \
    X(ERROR_COMM_NOT_INIT, 25)      \
    X(ERROR_SEND_CMD, 26)           \
    X(ERROR_SEND_CMD_TIMEOUT, 27)   \
    X(ERROR_DISCONNECT, 28)         \
    X(ERROR_CMD, 29)                \
    X(ERROR_CMD_PARAM, 30)          \
    X(ERROR_BF_STATE, 40)           \
    X(ERROR_BF_RFMODE, 41)          \
    X(ERROR_BF_GAIN, 42)            \
    X(ERROR_BF_PHASE, 43)           \
    X(ERROR_BF_BEAM, 44)            \
    X(ERROR_BF_BEAM_FILE, 45)       \
    X(ERROR_BF_AAKIT, 46)           \
    X(ERROR_BF_NO_AAKIT, 47)        \
    X(ERROR_BF_TC, 48)              \
    X(ERROR_BF_CALI_PATH, 49)       \
    X(ERROR_BF_CALI_PARSE, 50)      \
    X(ERROR_BF_CALI_INCOMPLTE, 51)  \
    X(ERROR_FREQ_RANGE, 60)         \
    X(ERROR_FREQ_EQUATION, 61)      \
    X(ERROR_UD_FREQ, 62)            \
    X(ERROR_UD_STATE, 63)           \
    X(ERROR_PLO_CRC, 64)            \
    X(ERROR_PLO_UNLOCK, 65)         \
    X(ERROR_REF_CHANGE, 66)         \
    X(ERROR_RIS_MODULE, 70)         \
    X(ERROR_PD_CALI, 75)            \
    X(ERROR_PD_SOURCE, 76)          \
    X(ERROR_DFU_HEADER, 80)         \
    X(ERROR_DFU_TRANSMIT, 81)       \
    X(ERROR_DFU_TYPE, 82)           \
    X(ERROR_DB_SERVER, 90)          \
    X(ERROR_DB_FEEDBACK, 91)

enum class RetCode : int64_t {
#define QRN_X(n, v) n = v,
    QRN_RETCODES(QRN_X)
#undef QRN_X
};

// Interface flags: single bits that combine.
enum class DevInterface : int64_t { LAN = 1, COMPORT = 2, USB = 4 };
constexpr DevInterface operator|(DevInterface a, DevInterface b) {
    return static_cast<DevInterface>(static_cast<int64_t>(a) | static_cast<int64_t>(b));
}
constexpr bool hasFlag(DevInterface set, DevInterface flag) {
    return (static_cast<int64_t>(set) & static_cast<int64_t>(flag)) == static_cast<int64_t>(flag);
}

// Expected reply type of a device command.
enum class RspType : int64_t { RSP_NONE = 0, RSP_STRING, RSP_INT, RSP_BOOL, RSP_LIST };

// Discovery mode; its value indexes the LAN listening times.
enum class ScanMode : int64_t { SCAN_NORMAL = 0, SCAN_FAST, SCAN_COMM_SKIP };

// Selection of the facade's scan table by firmware-update state.
enum class ScanFilter : int64_t { ALL = 0, NONE, NORMAL, DFU };

// Beamformer RF mode; the value indexes per-mode gain-range lists.
enum class RFMode : int64_t { TX = 0, RX = 1 };
// Stored beam kind: a steering beam, or a beam given channel by channel.
enum class BeamType : int64_t { BEAM = 0, CHANNEL = 1 };
// Polarisation ("POLARIZATION", also known as POL in the table and driver modules).
enum class Polarization : int64_t { HORIZON = 1, VERTICAL = 2, DUAL = 3 };
// RF mode of a device with two polarisations; per-mode lists are indexed by TX and RX.
enum class CellRFMode : int64_t { STANDBY = -1, TX = 0, RX = 1 };
// Converter frequency kinds; their names key the converters' frequency maps.
enum class UDFreqKind : int64_t { UDFreq = 0, RFFreq = 1, IFFreq = 2 };
// Converter reference source; the value is what the reference-lock status reports.
enum class UDRef : int64_t { INTERNAL = 0, EXTERNAL = 1 };
// Lock state of a converter's local oscillator.
enum class UDPlo : int64_t { LOCK = 0, UNLOCK = 1 };
// Converter state items, a flag enumeration (ALL is every item).
enum class LXMState : int64_t { SYSTEM = 1, PLO_LOCK = 2, REF_LOCK = 4, ALL = 7 };
// Converter system state; faults arrive as negative values (bit-4 encoding).
enum class LXMSys : int64_t { NORMAL = 0, ERROR = -1 };
const EnumInfo* enumInfoOf(UDFreqKind);
const EnumInfo* enumInfoOf(UDRef);
const EnumInfo* enumInfoOf(UDPlo);
const EnumInfo* enumInfoOf(LXMState);
const EnumInfo* enumInfoOf(LXMSys);
const EnumInfo* enumInfoOf(RFMode);
const EnumInfo* enumInfoOf(CellRFMode);
const EnumInfo* enumInfoOf(BeamType);
const EnumInfo* enumInfoOf(Polarization);
// Fast parallel (external control) mode of a device's fast beam switching.
enum class FBSMode : int64_t { FULL_GAIN_PHASE = 0 };
const EnumInfo* enumInfoOf(FBSMode);
// Signal polarisation of the dual-polarisation box: its two paths and the synthesised ones.
enum class PolarizationType : int64_t { POL_1 = 0, POL_2, POL_H, POL_V, POL_RC, POL_LC };
// Phase offset in degrees of the second polarisation for POL_H, POL_V, POL_RC, POL_LC.
enum class PolarSynthesis : int64_t {
    FORWARD = 0,
    BACKWARD = 180,
    RIGHT_HAND_CIRCULAR = 90,
    LEFT_HAND_CIRCULAR = 270
};
// System state of the dual-polarisation box.
enum class DutSystemState : int64_t { NORMAL = 0, SYS_ERROR = 1 };
const EnumInfo* enumInfoOf(PolarizationType);
const EnumInfo* enumInfoOf(PolarSynthesis);
const EnumInfo* enumInfoOf(DutSystemState);

const EnumInfo* enumInfoOf(RetCode);
const EnumInfo* enumInfoOf(DevInterface);
const EnumInfo* enumInfoOf(RspType);
const EnumInfo* enumInfoOf(ScanMode);
const EnumInfo* enumInfoOf(ScanFilter);

// Device types, as scan records carry them: fixed for good. Adding a family's type adds
// one line here (23 is what the USB scanner reports for the converter module).
#define QRN_DEVTYPES(X)         \
    X(DEV_WAVIX_ONE_28A, 1)     \
    X(DEV_WAVIX_ONE_28A_KX, 2)  \
    X(DEV_WAVIX_LITE_28A, 5)    \
    X(DEV_WAVIX_LITE_28A_KX, 6) \
    X(DEV_WAVIX_LITE_26A, 7)    \
    X(DEV_WAVIX_LITE_39A, 8)    \
    X(DEV_TESSEL_28A, 10)       \
    X(DEV_TESSEL_26A, 11)       \
    X(DEV_TESSEL_39A, 12)       \
    X(DEV_UD_52K, 20)           \
    X(DEV_UD_52L, 21)           \
    X(DEV_LXM_USB, 23)          \
    X(DEV_PD_COMPORT, 30)       \
    X(DEV_WAVIX_DUO, 40)

enum class DevType : int64_t {
#define QRN_X(n, v) n = v,
    QRN_DEVTYPES(QRN_X)
#undef QRN_X
};
const EnumInfo* enumInfoOf(DevType);
bool isDevType(int64_t value);

// Member name of a code ("ERROR_SEND_CMD").
std::string_view retCodeName(RetCode code);
// Lookup by number; throws qrn::Error(ValueError) for an unknown number.
RetCode retCodeFromValue(int64_t value);

}  // namespace qrn
