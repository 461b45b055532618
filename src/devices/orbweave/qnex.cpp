// The slot tile: construction values, slot start-up, slot masks and modes, frequency and the
// built-in table, beams, slot switches, reference clock and LO, and attenuations.
#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/orbweave/editions.h"
#include "devices/orbweave/orbweave_internal.h"
#include "devices/wavix/wavix_internal.h"

namespace qrn::devices {

using namespace orbweave_detail;

namespace {

// The name goes into the error text, so a caller learns which argument was wrong. The returned
// reference lives as long as v.
const List& requireList(const Value& v, const char* name) {
    if (!v.isList()) pytext::wrongType(name, "a list", v);
    return v.asList();
}

Value leafPair() {
    return Value::list({Value(-8), Value(0)});
}

// int() of a reply text; ValueError for anything else.
int64_t replyInt(const RetType& r) {
    // The reply may be text or already a number; both are brought to text so that one parser
    // decides.
    const std::string text = r.data.isStr() ? r.data.asStr() : py::str(r.data);
    auto v = py::parseInt(text);
    if (!v)
        raise(Error::Kind::ValueError,
              "invalid literal for int() with base 10: " + py::strRepr(text));
    return *v;
}

// A number without a member raises, so an unknown device answer does not become an enum value.
Value memberOfValue(const EnumInfo* info, int64_t v) {
    if (!info->memberName(v))
        raise(Error::Kind::ValueError, std::to_string(v) + " is not a valid " + info->name);
    return Value(EnumMember{info, v});
}

// An attenuation command's reply: 0 is success, anything else ERROR_CMD naming `what`.
std::optional<RetType> attFailure(const Logger& log, const RetType& r, const char* what) {
    // The command can fail in two ways, with different messages: the call itself did not succeed,
    // or it did and the device answered something other than 0.
    if (!r.isOk())
        return refuse(
            log, RetCode::ERROR_CMD,
            std::string("Set ") + what + " att to device and return error code: " + r.name);
    // The kind is tested before the value, so even the text "0" counts as a failure.
    if (!(r.data.isInt() && r.data.asInt() == 0))
        return refuse(
            log, RetCode::ERROR_CMD,
            std::string("Set ") + what + " att to device and return error: " + py::str(r.data));
    return std::nullopt;
}

std::string slotText(const List& slots) {
    return py::repr(Value(slots));
}

}  // namespace

// The base fills the list first, and an assignment here replaces an entry of the same name, so the
// order matters. The methods below pass these names to callEntry.
void OrbweaveCellQnex::initDevCmd() {
    OrbweaveCell::initDevCmd();
    using R = RspType;
    auto& c = cmdList_;
    // This integer is not a plain success code: initBF reads it as a mask of the slots that
    // failed.
    c["_initBFRed"] = {Value("INIT"), R::RSP_INT};
    c["_getCali"] = {Value("GET_CALI_TABLE"), R::RSP_STRING};
    c["_setBeam"] = {Value("SETBEAM"), R::RSP_INT};
    c["_disableSlot"] = {Value("DISable_SLOT"), R::RSP_INT};
    c["_setPLOFreq"] = {Value("PLO_FREQ_CTRL"), R::RSP_INT};
    // The answer arrives as text, which is why the LO methods run it through replyInt.
    c["_getLOStatus"] = {Value("GET_LO_STATUS"), R::RSP_STRING};
    c["_getRefConfig"] = {Value("GET_REF_CONFIG"), R::RSP_STRING};
    c["_setExtTR"] = {Value("Rel_TR"), R::RSP_INT};
    c["_queryExtTR"] = {Value("QUERY_TR_Rel_STatus?"), R::RSP_BOOL};
    c["_setAmpIC"] = {Value("AMP_IC_CTRL"), R::RSP_INT};
    c["_setUdicTXAtt"] = {Value("TX_USER_ATT"), R::RSP_INT};
    c["_setUdicRXAtt"] = {Value("RX_USER_ATT"), R::RSP_INT};
}

void OrbweaveCellQnex::editionSettings() {
    logger_.debug("%s init", {Value(className.empty() ? typeName() : className)});
    // One chain with one board, so setDeviceControlBody has a single chain to send for.
    chainIcMap = {1};
    freq = Value(28);
    // A list of exact values, not a range: setOperatingFreqQnex accepts these three and nothing
    // between them.
    supportedFreq = Value::list({Value(26.5), Value(28), Value(29.5)});
    initList = Value(List());
    rfModeList = Value(List());
    preLoadTable = false;
    // Empty lists for both polarisations, used under TX and RX alike. This is the skeleton that
    // getCaliTable fills for each slot.
    Dict pols;
    pols.set(Value("HORIZON"), Value(List()));
    pols.set(Value("VERTICAL"), Value(List()));
    Dict modes;
    modes.set(Value("TX"), Value(pols));
    modes.set(Value("RX"), Value(pols));
    caliTblL2 = Value(std::move(modes));
    Dict tbl;
    tbl.set(Value("theta_max"), Value(60));
    caliTbl = Value(std::move(tbl));
    setConnectionTimeout(20);
}

// ---- start-up and slots ------------------------------------------------------------------------

Value OrbweaveCellQnex::convertDictToList(const Value& slots) {
    // Turns slot numbers into an integer mask by looking up the member SLOT_n. In the bit order
    // initBF reads back, slots 1 and 3 give 5.
    const EnumInfo* info = enumInfoOf(Slots{});
    int64_t mask = 0;
    // A slot without a member adds no bit and raises nothing, a repeated slot sets its bit once,
    // and an empty list gives 0.
    for (const Value& s : requireList(slots, "slots"))
        if (auto bit = info->valueOf("SLOT_" + py::str(s))) mask |= *bit;
    return Value(mask);
}

// Asks the device to start the slots and works out from the error mask which came up. Partial
// success is also ok, so a caller must look at the returned list, which is kept in initList as
// well.
RetType OrbweaveCellQnex::initBF(const Value& slots) {
    const int64_t requested = convertDictToList(slots).asInt();
    RetType r = callEntry("_initBFRed", {Value(std::to_string(requested))});
    if (!r.isOk()) return r;
    const int64_t errors = pytext::toInt(r.data, "INIT reply");
    // Only requested slots can come up: error bits outside the request are no slots of ours.
    const int64_t done = requested & ~errors & 15;
    // Bit 0 stands for slot 1: a request of 15 with error mask 4 leaves 11, which is slots 1, 2
    // and 4.
    List list;
    for (int64_t bit = 0; bit < 4; ++bit)
        if (done & (int64_t{1} << bit)) list.push_back(Value(bit + 1));
    // Set before the outcome is judged, so after a start in which every slot failed it is empty
    // and not left over from an earlier one.
    initList = Value(list);
    // An empty request also ends here, as a success with an empty list.
    if (done == requested) return RetType::ok(initList);
    if (list.empty()) return RetType::fail(RetCode::ERROR_INIT_OBJECT, "all slots init failed");
    logger_.warning("Assign slots: %s, but only init slots: %s",
                    {Value(slotText(slots.asList())), Value(slotText(list))});
    return RetType::ok(initList);
}

// Starts all four slots and puts those that came up into STANDBY. It needs the ST_COMM state, and
// its flag argument is not used.
RetType OrbweaveCellQnex::instanceInit(bool) {
    if (!checkState(DevInitState::ST_COMM))
        return RetType::fail(
            RetCode::ERROR_INIT_OBJECT,
            "Current state:" +
                enumInfoOf(DevInitState{})->str(static_cast<int64_t>(DevInitState::ST_COMM)) +
                " not ready, can't process init");
    const Value all = Value::list({Value(1), Value(2), Value(3), Value(4)});
    RetType r = initBF(all);
    logger_.info("initBF result: %s:%s",
                 {Value(enumInfoOf(RetCode{})->str(static_cast<int64_t>(r.code))), r.data});
    if (!r.isOk()) {
        logger_.error("Init failed due to: %s", {Value(r.msgText())});
        return r;
    }
    // Takes initList and not all four slots, so that slots that failed to start are not addressed.
    return setRFModeSlots(Value(CellRFMode::STANDBY), initList);
}

RetType OrbweaveCellQnex::setRFModeSlots(const Value& mode, const Value& slots) {
    requireList(slots, "slots");
    return Wavix::setRFMode(mode, slots);
}

RetType OrbweaveCellQnex::getRFMode() {
    return getRFModeSlots(Value::list({Value(1), Value(2), Value(3), Value(4)}));
}

// The reply is a comma-separated list of ICMode numbers. Each is translated to a CellRFMode,
// remembered in rfModeList and rfMode, and returned in a dict keyed by slot.
RetType OrbweaveCellQnex::getRFModeSlots(const Value& slots) {
    const int64_t mask = convertDictToList(slots).asInt();
    RetType r = callEntry("_queryICMode", {Value(std::to_string(mask))});
    if (!r.isOk()) return r;
    const std::string text = r.data.isStr() ? r.data.asStr() : py::str(r.data);
    logger_.debug("Get ICMode: %s", {Value(text)});
    const EnumInfo* ic = enumInfoOf(ICMode{});
    const EnumInfo* cell = enumInfoOf(CellRFMode{});
    List modes;
    for (const auto& piece : splitCommas(text)) {
        // A trailing or doubled comma therefore adds no mode.
        if (piece.empty()) continue;
        auto v = py::parseInt(piece);
        if (!v)
            raise(Error::Kind::ValueError,
                  "invalid literal for int() with base 10: " + py::strRepr(piece));
        // The two enums are joined by member name, not by number. A number ICMode does not know
        // raises ValueError, and a name CellRFMode lacks raises KeyError.
        const std::string name(*memberOfValue(ic, *v).asEnum().type->memberName(*v));
        auto c = cell->valueOf(name);
        if (!c) raise(Error::Kind::KeyError, py::strRepr(name));
        modes.push_back(Value(*c));
    }
    logger_.debug("Get CellRFMode enum : %s", {Value(modes)});
    // Must come before the uses of front() below, which need at least one mode.
    if (modes.empty())
        return refuse(logger_, RetCode::ERROR_BF_STATE,
                      "[" + f_.sn + "] Get RF mode: the reply holds no mode: " + py::repr(r.data));
    // Reached only when the whole reply was understood, so a bad reply leaves the remembered modes
    // alone. The list holds plain numbers, while rfMode holds an enum member.
    rfModeList = Value(modes);
    // The first mode reported stands for the tile as a whole.
    rfMode = Value(EnumMember{cell, modes.front().asInt()});
    Dict perSlot;
    const List& asked = slots.asList();
    // Modes are paired with slots by position, under the slot number as text. Where the reply is
    // shorter than the request the first mode fills in, so one mode answered for four slots is
    // given to all four.
    for (std::size_t i = 0; i < asked.size(); ++i)
        perSlot.set(Value(py::str(asked[i])), i < modes.size() ? modes[i] : modes.front());
    return RetType::ok(Value(std::move(perSlot)));
}

// ---- tables and frequency
// -------------------------------------------------------------------------

RetType OrbweaveCellQnex::setOperatingFreqQnex(const Value& f) {
    // Compared as reals, so 28 and 28.0 both match, while 27 is refused. Only freq changes here;
    // no command is sent.
    for (const Value& s : supportedFreq.asList())
        if (f.isNumber() && f.asFloat() == s.asFloat()) {
            freq = f;
            return RetType();
        }
    return refuse(logger_, RetCode::ERROR_FREQ_RANGE,
                  "Freq: " + py::str(f) + " is invalid, available frequency range is " +
                      py::repr(supportedFreq));
}

// Fills the table from built-in values without asking the device. Slots filled by an earlier call
// stay in caliTbl, and asking for a slot again replaces its entry.
RetType OrbweaveCellQnex::getCaliTable(const Value& slots) {
    const List& list = requireList(slots, "slots");
    item(caliTbl, Value("theta_max")) = Value(60);
    for (const Value& s : list) {
        // Starts from the skeleton, then gives all four combinations of mode and polarisation the
        // same pair.
        Value entry = caliTblL2;
        for (const char* m : {"TX", "RX"})
            for (const char* p : {"HORIZON", "VERTICAL"})
                item(item(entry, Value(m)), Value(p)) = leafPair();
        caliTbl.asDict().set(Value(py::str(s)), std::move(entry));
    }
    logger_.debug("CaliTable: %s", {caliTbl});
    return RetType::ok(caliTbl);
}

// ---- beams and slots ---------------------------------------------------------------------------

RetType OrbweaveCellQnex::setBeamAngleSlots(const Value& gain, const Value& theta, const Value& phi,
                                            const Value& mode, const Value& polar,
                                            const Value& slots) {
    requireList(slots, "slots");
    // The slots travel as one integer mask, which setBeamBase tells apart from a list of corners
    // by its kind.
    return setBeamBase(gain, theta, phi, mode, polar, convertDictToList(slots));
}

RetType OrbweaveCellQnex::setFlexibleBeam(const Value& gain, const Value& theta, const Value& phi,
                                          const Value& mode, const Value& polar,
                                          const Value& beamRange) {
    // Only a list may pass, so an integer cannot reach setBeamBase from here and be sent as a slot
    // mask.
    requireList(beamRange, "beam_range");
    return setBeamBase(gain, theta, phi, mode, polar, beamRange);
}

// Builds one command text of gain, angles, operation code and then either a mask or four corner
// numbers. Every check comes before the send, so a refused call leaves the device as it was.
RetType OrbweaveCellQnex::setBeamBase(const Value& gain, const Value& theta, const Value& phi,
                                      const Value& modeIn, const Value& polarIn,
                                      const Value& beamRange) {
    requireNumber(gain, "gain_att_step");
    requireNumber(theta, "theta");
    requireNumber(phi, "phi");
    if (auto bad =
            nonFiniteRefusal(logger_, {{"gain_att_step", &gain}, {"theta", &theta}, {"phi", &phi}}))
        return *bad;
    const Value polar = polarMember(polarIn);
    // The command carries one operation code, made from one mode and one polarisation; a caller
    // who wants both must send two beams.
    if (polar.asEnum().value == static_cast<int64_t>(Polarization::DUAL))
        return refuse(logger_, RetCode::ERROR_BF_BEAM, "Not allow dual setting");
    const Value mode = cellMode(modeIn);
    const std::string modeName = memberNameOf(mode);
    if (modeName == "STANDBY")
        return refuse(logger_, RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: " + modeName);
    // The numbers go in as written: gain 0, theta 30 and phi 45 give "0,30,45," followed by the
    // code.
    std::string text = py::str(gain) + "," + py::str(theta) + "," + py::str(phi) + "," +
                       std::to_string(opCode(modeName, memberNameOf(polar)));
    // Caught before the integer branch, because such a number does not fit the 64-bit value sent
    // there.
    if (beamRange.kind() == Value::Kind::BigInt) pytext::outOfRange("beam_range", beamRange);
    // A bool is kept out of the mask form; it falls to the corner check and is refused there.
    if (beamRange.isInt() && !beamRange.isBool()) {
        text += "," + std::to_string(beamRange.asInt());
    } else {
        // Exactly two corners of two numbers each, or nothing is sent.
        const List* corners = beamRange.isList() ? &beamRange.asList() : nullptr;
        // The loop stops at the first corner that does not fit, and a null corners pointer is not
        // followed because shaped is already false.
        bool shaped = corners && corners->size() == 2;
        for (std::size_t c = 0; shaped && c < 2; ++c) {
            const Value& corner = (*corners)[c];
            shaped = (corner.isList() || corner.isTuple()) && corner.items().size() == 2;
        }
        if (!shaped)
            return refuse(logger_, RetCode::ERROR_INVALID_PARAMETER,
                          "Invalid beam_range: " + py::repr(beamRange) +
                              ", expected two corners of two numbers");
        for (const Value& corner : *corners)
            for (const Value& x : corner.items()) {
                // The kind is checked first; after that only a float can be NaN or infinite, so
                // integers skip the second test.
                requireNumber(x, "a beam_range corner");
                if (x.isFloat() && !std::isfinite(x.asFloat()))
                    return refuse(
                        logger_, RetCode::ERROR_INVALID_PARAMETER,
                        "Invalid beam_range: " + py::repr(beamRange) + " (must be finite numbers)");
                // Corners (1, 2) and (3, 4) append ",1,2,3,4".
                text += "," + py::str(x);
            }
    }
    RetType r = callEntry("_setBeam", {Value(text)});
    if (auto bad = setFailure(r, "Beam", modeName, RetCode::ERROR_BF_BEAM)) return *bad;
    return RetType();
}

// Sends the switch as the word True or False, then the operation code and the slot mask; slots 1
// and 3 end the text with 5. STANDBY and DUAL are refused, as for a beam, because the code needs
// one mode and one polarisation.
RetType OrbweaveCellQnex::disableSlot(bool disable, const Value& modeIn, const Value& polarIn,
                                      const Value& slots) {
    requireList(slots, "slots");
    const Value mode = cellMode(modeIn);
    const std::string modeName = memberNameOf(mode);
    if (modeName == "STANDBY")
        return refuse(logger_, RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: " + modeName);
    const Value polar = polarMember(polarIn);
    if (polar.asEnum().value == static_cast<int64_t>(Polarization::DUAL))
        return refuse(logger_, RetCode::ERROR_BF_BEAM, "Not allow dual setting");
    const int64_t code = opCode(modeName, memberNameOf(polar));
    const int64_t mask = convertDictToList(slots).asInt();
    RetType r =
        callEntry("_disableSlot", {Value(std::string(disable ? "True" : "False") + "," +
                                         std::to_string(code) + "," + std::to_string(mask))});
    if (!r.isOk()) return refuse(logger_, RetCode::ERROR_CMD, "Disable failed: " + r.name);
    // A delivered command is not enough: only the integer 0 from the device counts as done.
    if (!(r.data.isInt() && r.data.asInt() == 0))
        return refuse(logger_, RetCode::ERROR_CMD,
                      "Disable failed: device returned " + py::str(r.data));
    return RetType();
}

// ---- reference clock and LO ---------------------------------------------------------------------

RetType OrbweaveCellQnex::setRefConfig(const Value& source) {
    const EnumInfo* info = enumInfoOf(UDRef{});
    // A plain number is turned away here; setRefSource converts one to a member before it calls
    // this.
    if (!source.isEnum() || source.asEnum().type != info)
        pytext::wrongType("source", "a UD_REF member", source);
    return sendCMD(Value("SET_REF_CONFIG " + std::to_string(source.asEnum().value)),
                   RspType::RSP_INT);
}

// Sends the new source and then polls the LO until it reports a lock or the time runs out. The
// source may be a UDRef member or its number.
RetType OrbweaveCellQnex::setRefSource(const Value& source, const Value& extRefFreq,
                                       const Value& timeoutIn) {
    const EnumInfo* info = enumInfoOf(UDRef{});
    Value target = source;
    if (!(source.isEnum() && source.asEnum().type == info)) {
        // A bool is refused although it could pass for 0 or 1.
        if (!source.isInt() || source.isBool()) pytext::wrongType("source", "a UD_REF", source);
        target = memberOfValue(info, source.asInt());
    }
    // Checked before anything is sent: a wait must end.
    std::optional<RetType> refusal;
    const double timeout = checkWaitTimeout(timeoutIn, refusal);
    if (refusal) return refuse(logger_, refusal->code, refusal->msgText());
    logger_.info("Setting reference source to %s: %dkHz",
                 {Value(py::str(target)), Value(pytext::toInt(extRefFreq, "ext_ref_freq"))});
    // Read before the command goes out, so the time spent sending counts toward the timeout.
    const double startedAt = waitHooks.clock();
    RetType ret = setRefConfig(target);
    // A timeout of 0 means no waiting: the caller gets the device's answer to the command, with no
    // word on the lock.
    if (!ret.isOk() || timeout == 0) return ret;
    WaitOutcome out = waitConfirmed(waitHooks, timeout, startedAt, [&] {
        // A query that fails and an LO that is not locked yet are reported to the wait as
        // different answers. A status number unknown to UDPlo raises from inside the poll.
        RetType s = callEntry("_getLOStatus");
        if (!s.isOk()) return PollAnswer::Failed;
        const Value lock = memberOfValue(enumInfoOf(UDPlo{}), replyInt(s));
        return lock.asEnum().value == static_cast<int64_t>(UDPlo::LOCK) ? PollAnswer::Confirms
                                                                        : PollAnswer::Other;
    });
    if (out.confirmed) {
        logger_.info("Reference source changed to %s successfully", {Value(py::str(target))});
        return RetType();
    }
    // The message gives the time that really passed, not the limit that was asked for.
    return RetType::fail(
        RetCode::ERROR_REF_CHANGE,
        py::percentFormat("Reference source changing timeout for %1.1fs", {Value(out.elapsed)}));
}

RetType OrbweaveCellQnex::getRefConfig(bool returnInt) {
    RetType r = callEntry("_getRefConfig");
    if (!r.isOk()) return r;
    // The text reply becomes a UDRef member even when a plain number is wanted, so an unknown
    // number raises in both cases.
    const Value ref = memberOfValue(enumInfoOf(UDRef{}), replyInt(r));
    logger_.info("Get reference source: %s", {Value(py::str(ref))});
    return RetType::ok(returnInt ? Value(ref.asEnum().value) : ref);
}

RetType OrbweaveCellQnex::getUDState(bool returnInt) {
    RetType r = callEntry("_getLOStatus");
    if (!r.isOk()) return r;
    const Value lock = memberOfValue(enumInfoOf(UDPlo{}), replyInt(r));
    // Only the data is replaced; the rest of the device's result goes back to the caller
    // unchanged.
    r.data = returnInt ? Value(lock.asEnum().value) : lock;
    return r;
}

// ---- attenuation
// ---------------------------------------------------------------------------------

RetType OrbweaveCellQnex::setUdAttenuation(const Value& modeIn, const Value& polarIn,
                                           const Value& step, const Value& slots) {
    requireList(slots, "slots");
    // The result is not used: the polarisation does not enter the command text, which holds only
    // the mask and the steps.
    polarMember(polarIn);
    const Value mode = cellMode(modeIn);
    const std::string modeName = memberNameOf(mode);
    if (modeName == "STANDBY")
        return refuse(logger_, RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: " + modeName);
    const std::string mask = std::to_string(convertDictToList(slots).asInt());
    RetType r;
    if (modeName == "TX") {
        // TX takes exactly two steps and RX below a single integer. For slots 1 and 2 the pair (4,
        // 5) is sent as "3,4,5".
        if (!(step.isList() || step.isTuple()) || step.items().size() != 2)
            pytext::wrongType("ud_att_step", "a pair of steps for TX", step);
        std::string text = mask;
        for (const Value& x : step.items())
            text += "," + std::to_string(pytext::toWholeSteps(x, "ud_att_step"));
        r = callEntry("_setUdicTXAtt", {Value(text)});
    } else {
        if (!step.isInt() || step.isBool())
            pytext::notANumber("ud_att_step", "an int for RX", step);
        r = callEntry("_setUdicRXAtt", {Value(mask + "," + std::to_string(step.asInt()))});
    }
    // Both commands answer in the same way, so one check serves TX and RX.
    if (auto bad = attFailure(logger_, r, "UDIC")) return *bad;
    return RetType();
}

RetType OrbweaveCellQnex::setAmpAttenuation(const Value& modeIn, const Value& polarIn,
                                            WholeSteps attCom, WholeSteps attEle,
                                            const Value& slots) {
    requireList(slots, "slots");
    const Value polar = polarMember(polarIn);
    const Value mode = cellMode(modeIn);
    const std::string modeName = memberNameOf(mode);
    if (modeName == "STANDBY")
        return refuse(logger_, RetCode::ERROR_BF_RFMODE, "Invalid RFMode for setBeam: " + modeName);
    const int64_t mask = convertDictToList(slots).asInt();
    // The polarisation's value is read as a set of bits, so DUAL switches on both blocks below.
    const int64_t bits = polar.asEnum().value;
    const bool h = bits & static_cast<int64_t>(Polarization::HORIZON);
    const bool v = bits & static_cast<int64_t>(Polarization::VERTICAL);
    // The command takes the ICMode number, which is looked up from the cell mode and not assumed
    // to be equal to it.
    const int64_t ic = getICRFMode(mode).asEnum().value;
    std::string text = std::to_string(mask) + "," + std::to_string(ic);
    // Horizontal comes first, then vertical, each as four element steps and one common step. A
    // polarisation not chosen is sent as zeros, not left out. Mask 15 with HORIZON, element step 3
    // and common step 2 ends in "3,3,3,3,2,0,0,0,0,0".
    for (bool on : {h, v}) {
        for (int k = 0; k < 4; ++k) text += "," + std::to_string(on ? attEle.value : 0);
        text += "," + std::to_string(on ? attCom.value : 0);
    }
    RetType r = callEntry("_setAmpIC", {Value(text)});
    if (auto bad = attFailure(logger_, r, "Amp")) return *bad;
    return RetType();
}

// ---- device state
// ---------------------------------------------------------------------------------

Value OrbweaveCellQnex::driverState() const {
    // Builds on the base's dict, so the result holds the slot tile's five keys next to those of
    // the tile and the box. restoreDriverState needs all five again.
    Value s = OrbweaveCell::driverState();
    Dict& d = s.asDict();
    d.set(Value("supported_freq"), supportedFreq);
    d.set(Value("init_list"), initList);
    d.set(Value("rf_mode_list"), rfModeList);
    d.set(Value("cali_tbl_l2"), caliTblL2);
    d.set(Value("cali_tbl"), caliTbl);
    return s;
}

void OrbweaveCellQnex::restoreDriverState(const Value& state) {
    if (!state.isDict()) raise(Error::Kind::TypeError, "a slot tile state must be a dict");
    // The five keys are taken out of this dict one by one, and what remains is handed to the base.
    Dict rest = state.asDict();
    Value kept[5];
    // The order counts twice: the first three must be lists and the last two dicts, and the
    // assignments at the end pick the values by position.
    const char* keys[5] = {"supported_freq", "init_list", "rf_mode_list", "cali_tbl_l2",
                           "cali_tbl"};
    for (int i = 0; i < 5; ++i) {
        const Value* v = rest.find(Value(keys[i]));
        if (!v)
            raise(Error::Kind::ValueError, std::string("slot tile state lacks '") + keys[i] + "'");
        const bool listed = i < 3;
        if (listed ? !v->isList() : !v->isDict())
            raise(Error::Kind::TypeError, std::string(keys[i]) + " has the wrong kind");
        // Saved before the erase, because v points into rest.
        kept[i] = *v;
        rest.erase(Value(keys[i]));
    }
    // The base may still raise, for instance when delta_polar_phase is absent. The members below
    // are set only after it succeeds, so a bad state does not leave them half replaced.
    OrbweaveCell::restoreDriverState(Value(std::move(rest)));
    supportedFreq = kept[0];
    initList = kept[1];
    rfModeList = kept[2];
    caliTblL2 = kept[3];
    caliTbl = kept[4];
}

}  // namespace qrn::devices
