/*
 * Sets up the box driver: its command table, frequency limits, unit conversions, fast-beam gate
 * and saved state. A new device asks for its firmware version once at construction and picks its
 * IF limits from the answer, while a restored one makes no exchange and gets its values from
 * restoreDriverState. The known flags record whether a version was really read. The gate asks only
 * for versions not yet known, and the flags travel with the saved state so that a restored device
 * need not ask again.
 */
#include "devices/duo/wavix_duo.h"

#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
#include "devices/base/py_texts.h"
#include "devices/base/version_ask.h"

namespace qrn::devices {

namespace {

constexpr const char* kModule = "qrncore.vkldev.DevWavixDuo";

// polTRx2TMode computes these values by arithmetic: 2 stands for RX and 1 for the second
// polarisation. The numbers must stay in step with that sum and with DuoTMode.
const EnumInfo kTMode{"_TMode",
                      kModule,
                      EnumInfo::Base::IntEnum,
                      {{"TX_A", 0}, {"TX_B", 1}, {"RX_A", 2}, {"RX_B", 3}},
                      "Polarization and TX/RX path of the box."};
const EnumInfo kLoStatus{"_LO_STATUS",
                         kModule,
                         EnumInfo::Base::IntEnum,
                         {{"LO_LOCKED", 0}, {"LO_UNLOCKED", 17}},
                         "LO status."};
// Two codes mean locked, 0 for the internal and 1 for the external reference, so a test against 0
// alone misses an external lock.
const EnumInfo kRefStatus{"_REF_STATUS",
                          kModule,
                          EnumInfo::Base::IntEnum,
                          {{"REF_LOCKED_IN", 0}, {"REF_LOCKED_EXT", 1}, {"REF_UNLOCKED", 17}},
                          "Reference status."};
const EnumInfo kSysStatus{"_SYS_STATUS",
                          kModule,
                          EnumInfo::Base::IntEnum,
                          {{"SYS_NORMAL", 0}, {"SYS_ERROR", 17}},
                          "System status."};
const EnumInfo kRefSource{"_REF_SOURCE",
                          kModule,
                          EnumInfo::Base::IntEnum,
                          {{"INTERNAL", 0}, {"EXTERNAL_10M", 1}, {"EXTERNAL_100M", 2}},
                          "Reference source."};

// The fields a saved state may hold. A key added to driverState must be added here too, or
// restoreDriverState refuses the driver's own state.
const std::vector<std::string> kStateKeys = {"fw_ver",      "fpga_ver",    "fpga_known",
                                             "fast_beam",   "if_freq_min", "if_freq_max",
                                             "lo_freq_min", "lo_freq_max", "fw_known"};

}  // namespace

const EnumInfo* enumInfoOf(DuoTMode) {
    return &kTMode;
}
const EnumInfo* enumInfoOf(DuoLoStatus) {
    return &kLoStatus;
}
const EnumInfo* enumInfoOf(DuoRefStatus) {
    return &kRefStatus;
}
const EnumInfo* enumInfoOf(DuoSysStatus) {
    return &kSysStatus;
}
const EnumInfo* enumInfoOf(DuoRefSource) {
    return &kRefSource;
}

namespace duo {

// Only compared with small codes: a number past 64 bits saturates and matches none.
int64_t pyInt(const Value& v) {
    constexpr auto kSaturate = pytext::IntRule::Saturate;
    // Comes first so that a member gives its own value, whatever kind of enumeration it belongs
    // to.
    if (v.isEnum()) return v.asEnum().value;
    if (v.isStr()) {
        // Surrounding blanks are dropped before parsing, so " 17 " gives 17.
        auto n = py::parseIntValue(py::strip(v.asStr()));
        if (!n)
            raise(Error::Kind::ValueError,
                  "invalid literal for int() with base 10: " + py::repr(v));
        return pytext::toInt(*n, "int()", kSaturate);
    }
    if (v.isNumber() || v.kind() == Value::Kind::BigInt)
        return pytext::toInt(v, "int()", kSaturate);
    raise(Error::Kind::TypeError,
          "int() argument must be a string, a bytes-like object or a real number, not '" +
              py::typeName(v) + "'");
}

std::string argText(const Value& v) {
    if (v.isEnum()) return std::to_string(v.asEnum().value);
    if (v.isFloat()) return py::floatRepr(v.asFloat());
    return py::str(v);
}

std::string codeText(RetCode c) {
    return std::to_string(static_cast<int64_t>(c));
}

// Both arguments go through pyInt first, so an unreadable one raises there, before the pair is
// judged.
DuoTMode polTRx2TMode(const Value& pol, const Value& rfMode) {
    const int64_t p = pyInt(pol);
    const int64_t m = pyInt(rfMode);
    const int64_t tx = static_cast<int64_t>(CellRFMode::TX);
    const int64_t rx = static_cast<int64_t>(CellRFMode::RX);
    const int64_t p1 = static_cast<int64_t>(PolarizationType::POL_1);
    const int64_t p2 = static_cast<int64_t>(PolarizationType::POL_2);
    // POL_2 with RX gives 2 + 1 = 3, RX_B; POL_1 with TX gives 0, TX_A. The range test must come
    // first, since any other value would fall into the 0 branches and pass as a valid path.
    if ((p == p1 || p == p2) && (m == tx || m == rx))
        return static_cast<DuoTMode>((m == rx ? 2 : 0) + (p == p2 ? 1 : 0));
    raise(Error::Kind::ValueError, "Invalid combination of polarization and RF mode: pol=" +
                                       argText(pol) + ", rf_mode=" + argText(rfMode));
}

}  // namespace duo

WavixDuo::WavixDuo(std::string sn, std::string address, int64_t devtype, ObjectPtr connection,
                   std::optional<DevInterface> devInterface)
    : Device(std::move(sn), std::move(address), devtype, std::move(connection), devInterface) {
    cmdList();
    logger_.debug("%s init", {Value("DevWavixDuo")});
    dfuSupport_ = true;
    // Passing fwVer_ as the version to keep makes a garbled answer log a warning. After a failed
    // or garbled query fwKnown_ stays false, and checkFBSSupport asks again.
    VersionAnswer fw = askVersion([this] { return queryFWVer(); }, logger_, "FW", &fwVer_);
    if (fw.text) {
        fwVer_ = Ver(*fw.text);
        fwKnown_ = true;
        // Frequencies are in kHz: newer firmware widens the IF range from 5 to 8 GHz to 4 to 10
        // GHz.
        if (fwVer_ > Ver("1.0.0")) {
            ifFreqMin = 4000000;
            ifFreqMax = 10000000;
        }
    }
    // LO is RF minus IF, so the highest LO pairs the highest RF with the lowest IF. Lowering the
    // IF minimum from 5000000 to 4000000 raises loFreqMax by 1000000. This must follow the choice
    // of IF limits above.
    loFreqMax = rfFreqMax - ifFreqMin;
    loFreqMin = rfFreqMin - ifFreqMax;
}

// Starts from the default IF limits with neither version known; restoreDriverState then overwrites
// both from the saved state.
WavixDuo::WavixDuo(DeviceFields fields) : Device(std::move(fields)) {
    dfuSupport_ = true;
    loFreqMax = rfFreqMax - ifFreqMin;
    loFreqMin = rfFreqMin - ifFreqMax;
}

// The base table is filled first, so an entry set here replaces a base entry of the same name, and
// a fast-beam entry replaces either.
void WavixDuo::initDevCmd() {
    Device::initDevCmd();
    using R = RspType;
    // The left name is the key by which callEntry finds a command, as learnVersion does with
    // "_qFPGAVer"; the right one is the command text.
    static const std::pair<const char*, const char*> kBox[] = {
        {"_getSysStatus", "GET_SYS_STATUS"},
        {"_setLoFreq", "SET_LO_FREQ"},
        {"_getLoFreq", "GET_LO_FREQ"},
        {"_getLoStatus", "GET_LO_STATUS"},
        {"_setRFFreq", "SET_RF_FREQ"},
        {"_getRFFreq", "GET_RF_FREQ"},
        {"_setRefSource", "SET_REF_CONFIG"},
        {"_getRefSource", "GET_REF_CONFIG"},
        {"_getRefStatus", "GET_REF_STATUS"},
        {"_setBeam", "SETBEAM"},
        {"_setTRx", "TDD"},
        {"_getTRx", "TDD?"},
        {"_setBficConfig", "SET_BFIC_CONFIG"},
        {"_setAllBficEnable", "SET_BEAM_ENABLE"},
        {"_setUdicAtt", "SET_UDIC_ATT"},
        {"_getBficPdet", "GET_BFIC_PDET"},
        {"_getBeamAngle", "GET_BEAM_ANGLE"},
        {"_getAntEleEirp", "GET_ANT_ELE_EIRP"},
        // Our own: the FPGA version for the fast-beam gate.
        {"_qFPGAVer", "FPGA_VER?"},
    };
    for (const auto& [name, text] : kBox) cmdList_[name] = {Value(text), R::RSP_STRING};
    for (auto& [name, entry] : fastbeam::fbsCmdDict()) cmdList_[name] = std::move(entry);
}

// Converts to steps of 0.25 dB for "UD" and 0.5 dB for "BF". For "BF", 1.25 dB scales to 2.5 and
// gives 2, while 1.75 dB scales to 3.5 and gives 4.
int64_t WavixDuo::dB2Step(double dB, const std::string& ic) {
    double scaled;
    if (ic == "UD")
        scaled = dB * 4;
    else if (ic == "BF")
        scaled = dB * 2;
    else
        raise(Error::Kind::ValueError, "Unknown IC type: " + ic);
    // nearbyint rounds half to even, as round() does.
    return pytext::toInt(Value(std::nearbyint(scaled)), "dB");
}

// One step is 5.625 degrees, a 64th of a turn: 45 gives 8. The result is not wrapped, so 360 gives
// 64 and not 0.
int64_t WavixDuo::deg2Step(double deg) {
    return pytext::toInt(Value(std::nearbyint(deg / 5.625)), "deg");
}

// Callers must test the result and return it when it is not OK; nothing is raised here.
RetType WavixDuo::validateNotExternalControl() const {
    if (!externalControlEnabled()) return RetType();
    const std::string msg =
        "External control is enabled. Operation is not supported while external control is "
        "active.";
    logger_.error(msg);
    return RetType::fail(RetCode::ERROR_METHOD_NOT_SUPPORT, msg);
}

// Asks `entry` for a version (again while the replies read as none); keeps it only when
// one does. Otherwise the query's failure (or ERROR_CMD for replies that are no version) is
// returned and nothing is kept, so the next gated call asks again.
std::optional<RetType> WavixDuo::learnVersion(const char* entry, const char* what, Ver& into,
                                              bool& known) {
    if (known) return std::nullopt;
    // No version is passed to keep, so askVersion logs no warning; a garbled reply is logged below
    // as an error instead.
    VersionAnswer q = askVersion([&] { return callEntry(entry); }, logger_, what, nullptr);
    if (!q.reply.isOk()) return q.reply;
    if (!q.text) {
        const std::string msg =
            std::string(what) + " version reply is not a version: " + py::repr(q.reply.data);
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_CMD, msg);
    }
    into = Ver(*q.text);
    known = true;
    return std::nullopt;
}

// An empty result from learnVersion means the version is known and the check can go on. Firmware
// comes first, so a box whose firmware fails its check is not asked for its FPGA version. Once
// both are known, later calls make no version query.
RetType WavixDuo::checkFBSSupport() {
    if (auto r = learnVersion("_qFWVer", "FW", fwVer_, fwKnown_)) return *r;
    RetType fw = checkFWVersion(Ver(duo::kFbsMinFw));
    if (!fw.isOk()) return fw;
    if (auto r = learnVersion("_qFPGAVer", "FPGA", fpgaVer_, fpgaKnown_)) return *r;
    return checkFPGAVersion(Ver(duo::kFbsMinFpga));
}

Value WavixDuo::driverState() const {
    Dict s;
    auto put = [&](const char* k, Value v) { s.set(Value(k), std::move(v)); };
    // Versions are saved as text, which restoreDriverState parses back.
    put("fw_ver", Value(fwVer_.str()));
    put("fpga_ver", Value(fpgaVer_.str()));
    put("fpga_known", Value(fpgaKnown_));
    put("fw_known", Value(fwKnown_));
    put("fast_beam", sequencerState());
    put("if_freq_min", Value(ifFreqMin));
    put("if_freq_max", Value(ifFreqMax));
    put("lo_freq_min", Value(loFreqMin));
    put("lo_freq_max", Value(loFreqMax));
    return Value(std::move(s));
}

void WavixDuo::restoreDriverState(const Value& state) {
    // With no saved state, the values set by the constructor stay.
    if (state.isNone()) return;
    if (!state.isDict()) raise(Error::Kind::TypeError, "a WavixDuo state must be a dict");
    const Dict& s = state.asDict();
    for (const auto& [key, v] : s)
        if (!key.isStr() ||
            std::find(kStateKeys.begin(), kStateKeys.end(), key.asStr()) == kStateKeys.end())
            raise(Error::Kind::ValueError, "unknown WavixDuo state field: " + py::repr(key));
    // Absent from states saved before it was kept: their firmware was taken as read.
    const Value* fwKnown = s.find(Value("fw_known"));
    // This field alone may be absent; `get` below raises for any other that is missing.
    if (fwKnown && !fwKnown->isBool()) raise(Error::Kind::TypeError, "fw_known must be a bool");
    auto get = [&](const std::string& k) -> const Value& {
        const Value* v = s.find(Value(k));
        if (!v) raise(Error::Kind::ValueError, "WavixDuo state lacks " + k);
        return *v;
    };
    for (const char* k : {"fw_ver", "fpga_ver"})
        if (!get(k).isStr()) raise(Error::Kind::TypeError, std::string(k) + " must be a str");
    if (!get("fpga_known").isBool()) raise(Error::Kind::TypeError, "fpga_known must be a bool");
    // Held here until every check has passed, so that a wrong type in a later field leaves the
    // members as they were.
    int64_t limits[4];
    int i = 0;
    for (const char* k : {"if_freq_min", "if_freq_max", "lo_freq_min", "lo_freq_max"}) {
        if (!get(k).isInt()) raise(Error::Kind::TypeError, std::string(k) + " must be an int");
        limits[i++] = get(k).asInt();
    }
    // Checked in full above, and the mixin checks its part before it changes anything:
    // nothing changes on a bad state.
    restoreSequencerState(get("fast_beam"));
    fwVer_ = Ver(get("fw_ver").asStr());
    fpgaVer_ = Ver(get("fpga_ver").asStr());
    fpgaKnown_ = get("fpga_known").asBool();
    // When the field is absent the firmware counts as known, and the gate then checks the saved
    // version without asking the box.
    fwKnown_ = fwKnown ? fwKnown->asBool() : true;
    // The indexes follow the key order of the loop above, so the two must change together.
    ifFreqMin = limits[0];
    ifFreqMax = limits[1];
    loFreqMin = limits[2];
    loFreqMax = limits[3];
}

}  // namespace qrn::devices
