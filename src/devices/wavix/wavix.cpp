// The beamformer box: its enumerations, construction, start-up and identity.
#include "devices/wavix/wavix.h"

#include <cctype>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "db/table_db.h"
#include "devices/base/version_ask.h"
#include "devices/wavix/wavix_internal.h"
#include "tables/aakit_table.h"
#include "tables/calibration_manager.h"

namespace qrn::devices {

using namespace wavix_detail;

namespace {

const EnumInfo kICMode{"_ICMode",
                       "qrncore.vkldev.DevWavix",
                       EnumInfo::Base::Enum,
                       {{"STANDBY", 0}, {"TX", 1}, {"RX", 2}, {"SLEEP", 3}},
                       "Operating modes of the beamformer ICs."};
const EnumInfo kTCField{"TCField",
                        "qrncore.vkldev.DevWavix",
                        EnumInfo::Base::Enum,
                        {{"TXC", 0}, {"TXQ", 1}, {"RXC", 2}, {"RXQ", 3}},
                        "Temperature-compensation fields of one IC."};
const EnumInfo kChField{"_ChField",
                        "qrncore.vkldev.DevWavix",
                        EnumInfo::Base::Enum,
                        {{"DISABLE", 0}, {"PHASE", 1}, {"GAIN", 2}, {"COM_STEP", 3}},
                        "Fields of one channel in the channel-configuration stores."};

}  // namespace

namespace wavix_detail {

std::vector<std::string> rfModeNames() {
    return memberNames(enumInfoOf(RFMode{}));
}
// DUAL is left out because it stands for both polarisations at once: instanceInit builds one store
// per name returned here, and DUAL has none of its own.
std::vector<std::string> polNames() {
    std::vector<std::string> out;
    for (std::string& name : memberNames(enumInfoOf(Polarization{})))
        if (name != "DUAL") out.push_back(std::move(name));
    return out;
}
// Membership goes by the enumeration the value belongs to, so a plain integer or a mode's name as
// text is not accepted.
bool isRfMember(const Value& v) {
    return v.isEnum() &&
           (v.asEnum().type == enumInfoOf(RFMode{}) || v.asEnum().type == enumInfoOf(CellRFMode{}));
}
std::optional<int64_t> icModeByName(const std::string& name) {
    return kICMode.valueOf(name);
}
// The comma-separated fields of a reply, each read as int() reads text (blanks allowed);
// none for a field that is not a whole number.
std::vector<std::optional<int64_t>> intFields(const std::string& text) {
    std::vector<std::optional<int64_t>> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = text.find(',', pos);
        // When no comma is left, npos as the length takes the rest of the text. The push comes
        // before the exit test, so empty text still gives one field and "1,,3" gives three, the
        // middle one none.
        out.push_back(
            py::parseInt(text.substr(pos, comma == std::string::npos ? comma : comma - pos)));
        if (comma == std::string::npos) return out;
        // After a trailing comma, pos equals the text's length. That is still a valid start for
        // find and substr, so one last empty field is added.
        pos = comma + 1;
    }
}

}  // namespace wavix_detail

// Only the argument's type selects the overload; its value is not used.
const EnumInfo* enumInfoOf(ICMode) {
    return &kICMode;
}
const EnumInfo* enumInfoOf(TCField) {
    return &kTCField;
}
const EnumInfo* enumInfoOf(ChField) {
    return &kChField;
}

Wavix::Wavix(std::string sn, std::string address, int64_t devtype, ObjectPtr connection)
    : Device(std::move(sn), std::move(address), devtype, std::move(connection)) {
    dfuSupport_ = true;
}

Wavix::Wavix(DeviceFields fields) : Device(std::move(fields)) {
    dfuSupport_ = true;
}

Wavix::~Wavix() = default;

void Wavix::initDevCmd() {
    // The base entries go in first, so an entry below replaces a base entry of the same name.
    Device::initDevCmd();
    using R = RspType;
    auto& c = cmdList_;
    c["_initBF"] = {Value("INIT 0"), R::RSP_INT};
    c["_setDFUMode"] = {Value("IAPEnable 1"), R::RSP_INT};
    c["_queryTCEnable"] = {Value("QUERY_TC_SWITCH"), R::RSP_INT};
    c["_queryTCConfig"] = {Value("QUERY_TC_PARAMS"), R::RSP_STRING};
    c["_queryTDBS"] = {Value("QUERY_TDBS_SWITCH"), R::RSP_BOOL};
    c["_queryFBS"] = {Value("QUERY_FBS_SWITCH"), R::RSP_BOOL};
    c["_queryExtSPI"] = {Value("QUERY_ExternalSPI?"), R::RSP_BOOL};
    c["_setExtSPI"] = {Value("ExternalSPI:EN_"), R::RSP_INT};
    c["_setFastBeamMode"] = {Value("FAST_BEAM_MODE_"), R::RSP_INT};
}

void Wavix::queryFirmware() {
    logger_.debug("%s init", {Value("DevWavix")});
    VersionAnswer a = askVersion([this] { return queryFWVer(); }, logger_, "FW", &fwVer_);
    // queryHWVer, queryMAC and the beam functions compare against this version, so it has to be
    // settled before they are called; until then they judge by the default.
    if (a.text) fwVer_ = Ver(*a.text);
    logger_.info("FW: %s", {Value(fwVer_.str())});
}

// ---- start-up -----------------------------------------------------------------------------

RetType Wavix::instanceInit(bool custom) {
    const EnumInfo* st = enumInfoOf(DevInitState{});
    try {
        if (!checkState(DevInitState::ST_COMM))
            return RetType::fail(
                RetCode::ERROR_INIT_OBJECT,
                "Current state:" + enumStr(st, static_cast<int64_t>(DevInitState::ST_COMM)) +
                    " not ready, can't process init");
        // A re-run starts from the beginning: no state or kit of an earlier run survives.
        f_.devState = DevInitState::ST_COMM;
        aakitName = Value("");
        // The device is asked before the stores and managers are reset. If it fails here, those of
        // an earlier run stay, though the state is back at ST_COMM and the kit name is already
        // empty.
        RetType r = callEntry("_initBF");
        logger_.info("initBF result: %s:%s",
                     {Value(enumStr(enumInfoOf(RetCode{}), static_cast<int64_t>(r.code))),
                      Value(classText(r.data))});
        if (!r.isOk()) {
            logger_.error("Init failed due to: %s", {r.msg});
            return r;
        }
        // Only the integer 0 counts as success; a missing value or text in the reply is a failure
        // as well.
        if (!(r.data.isInt() && r.data.asInt() == 0)) {
            RetType fail(RetCode::ERROR_DEV_NOT_INIT,
                         Value(py::percentFormat("Init failed, dev error code: %d", {r.data})));
            logger_.error("%s", {fail.msg});
            return fail;
        }
        // A box whose table was dropped keeps no frequency; its new manager is made at the
        // one the dropped manager had.
        const Value caliFreq = caliManagerFreq();
        // This must follow the reading of caliFreq above, which may come from the manager dropped
        // here.
        caliMgt.reset();
        aakitMgt.reset();
        tcConfig = tcConfigDefault;  // values share nothing: containers copy on write
        logger_.debug("Default TC config: %s", {Value(py::str(tcConfig))});
        isCustomCalibration = custom;

        Dict fieldMap;
        // Builds field -> chain -> IC. The first three fields hold a list of zeros per IC, one for
        // each channel; the fourth holds a single 0, as it applies to the whole IC. With
        // chainIcMap {2, 2} and 4 channels, each of the first three gets 2 x 2 lists of 4.
        for (int f = 0; f < 4; ++f) {
            List chains;
            for (int64_t n : chainIcMap) {
                List ics;
                for (int64_t i = 0; i < n; ++i)
                    ics.push_back(
                        f == 3 ? Value(0)
                               : Value(List(static_cast<std::size_t>(numChannelPerIc), Value(0))));
                chains.push_back(Value(std::move(ics)));
            }
            fieldMap.set(Value(kFields[f]), Value(std::move(chains)));
        }
        for (const std::string& mode : rfModeNames()) {
            Value entry(fieldMap);
            // With more than one polarisation the mode gets one more level, keyed by polarisation
            // name. Code that reads the stores has to test numPolarization in the same way.
            if (numPolarization > 1) {
                Dict pols;
                for (const std::string& p : polNames()) pols.set(Value(p), Value(fieldMap));
                entry = Value(std::move(pols));
            }
            devConfig.asDict().set(Value(mode), entry);
        }
        // Both stores start out equal; a later write to one does not show in the other.
        uiConfig = devConfig;

        // With custom calibration no table is loaded and the state goes straight to ST_INIT_OK.
        if (!isCustomCalibration) {
            // The state moves on before each load, so a failed load leaves it at the stage that
            // failed, and the handler below can name that stage.
            f_.devState = DevInitState::ST_CALI_TABLE;
            if (freq.isNone() && caliFreq.isNumber()) caliMgt = makeCaliManager(caliFreq);
            RetType c = loadCalibrationTable(preLoadTable);
            if (!c.isOk()) return c;
            f_.devState = DevInitState::ST_AAKIT_TABLE;
            RetType k = loadAAKitTable(preLoadTable);
            if (!k.isOk()) return k;
        }
        f_.devState = DevInitState::ST_INIT_OK;
        logger_.info("Device %s init done", {Value(f_.sn)});
        return RetType();
    } catch (const db::TableDBError& e) {
        // Kept apart from the general handler so that the caller gets the table error's own result
        // record instead of ERROR_DEV_NOT_INIT.
        logger_.exception("Table exception", {}, messageOf(e));
        return e.ret();
    } catch (const std::exception& e) {
        std::string msg = "Exception during init state: " +
                          std::string(*st->memberName(static_cast<int64_t>(f_.devState)));
        logger_.exception("%s", {Value(msg)}, messageOf(e));
        return RetType::fail(RetCode::ERROR_DEV_NOT_INIT, msg);
    }
}

void Wavix::fillConfigData(Value& layer, const Value& data) const {
    // The layer must already have the [chain][ic][channel] shape that instanceInit builds. The
    // per-IC field has no channel level and does not fit here.
    for (std::size_t n = 0; n < chainIcMap.size(); ++n)
        for (int64_t i = 0; i < chainIcMap[n]; ++i)
            for (int64_t k = 0; k < numChannelPerIc; ++k)
                item(item(item(layer, Value(static_cast<int64_t>(n))), Value(i)), Value(k)) = data;
}

// ---- identity -----------------------------------------------------------------------------

Value Wavix::getRFLayout() const {
    utils::setFuncName("RF layout");
    logger_.info("%s: %d * %d * %d", {Value(utils::funcName()), Value(numBoard),
                                      Value(numIcPerBoard), Value(numChannelPerIc)});
    return Value::tuple({Value(numBoard), Value(numIcPerBoard), Value(numChannelPerIc)});
}

RetType Wavix::getChannelCount(bool inBoard) const {
    // With 4 ICs of 4 channels on each of 2 boards, this gives 16 for one board and 32 for the
    // device.
    int64_t n = numIcPerBoard * numChannelPerIc;
    return RetType::ok(Value(inBoard ? n : n * numBoard));
}

RetType Wavix::queryHWVer() {
    static const Ver withHWVer("1.2.11");  // parsed once: asked on every query
    // The test is strict, so 1.2.11 itself is asked. Older single-polarisation firmware gets an OK
    // result with "unknown", which callers must not take for a failure.
    if (fwVer_ < withHWVer && numPolarization == 1) return RetType::ok(Value("unknown"));
    return callEntry("_qHWVer");
}

RetType Wavix::queryMAC() {
    static const Ver withoutMAC("1.2.9");
    // Here the named version is included: 1.2.9 still answers "unknown", and only later versions
    // are asked.
    if (fwVer_ <= withoutMAC && numPolarization == 1) return RetType::ok(Value("unknown"));
    return callEntry("_qMAC");
}

}  // namespace qrn::devices
