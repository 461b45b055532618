// The converter box: construction, command table, static address and frequency forms.
#include "devices/updown/mixcube.h"

#include <cmath>
#include <utility>

#include "comm/connection.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/base/version_ask.h"
#include "devices/updown/udconverter_internal.h"
#include "tables/delta_freq.h"

namespace qrn::devices {

using namespace ud;

namespace {
// Firmware up to this one knows only the combined frequency command and no query.
const Ver kLastOldFreqFw{"2.1.3"};
const Ver kFirstStaticIpFw{"3.0.2.2"};
// In seconds: the gap between closing the link and opening it again.
constexpr double kReconnectPause = 0.005;
}  // namespace

// One shared object, handed out by reference: a change made to it reaches the boxes constructed
// afterwards, because the constructor copies it into waitHooks.
WaitHooks& Mixcube::defaultWaitHooks() {
    static WaitHooks hooks;
    return hooks;
}

Mixcube::Mixcube(std::string sn, std::string address, int64_t devtype, ObjectPtr connection)
    : UDConverter(std::move(sn), std::move(address), devtype, std::move(connection),
                  DevInterface::LAN),
      state_(Dict{}) {
    // Must be in place before construct(), whose reconnect already pauses through these hooks.
    waitHooks = defaultWaitHooks();
    logger_.debug("%s init", {Value("DevMixcube")});
}

Mixcube::Mixcube(DeviceFields fields) : UDConverter(std::move(fields)), state_(Dict{}) {
    // A restored box does not go through initDevStruct(), which sets the line ending for a new
    // one, so it is set here as well.
    cmdEnding_ = "\n";
}

// Starts from the base's table, drops two entries and then overwrites others under the same names.
// Code that calls an entry by name therefore works unchanged: "_setLOFreq" sends FREQ here and
// SET_LO_FREQ in the base. Entries not assigned here, such as "_getLOStatus", keep the base's
// command.
void Mixcube::initDevCmd() {
    UDConverter::initDevCmd();
    // An entry the base no longer defines raises KeyError, so this list has to change together
    // with the base's table.
    for (const char* gone : {"_qLoaderVer", "_setDFUMode"})
        if (!cmdList_.erase(gone)) raise(Error::Kind::KeyError, py::strRepr(gone));
    using R = RspType;
    cmdList_["_querySN"] = {Value("QUERYSN?"), R::RSP_STRING};
    cmdList_["_qHWVer"] = {Value("QUERYHWV?"), R::RSP_STRING};
    cmdList_["_qFWVer"] = {Value("QUERYFWV?"), R::RSP_STRING};
    cmdList_["_qMAC"] = {Value("QUERYMAC?"), R::RSP_STRING};
    cmdList_["_resetIP"] = {Value("RESET_STATIC_IP"), R::RSP_STRING};
    cmdList_["_resetIPReboot"] = {Value("RESET_STATIC_IP_REBOOT"), R::RSP_STRING};
    cmdList_["_setLOFreq"] = {Value("FREQ"), R::RSP_STRING};
    cmdList_["_setLOFreqNS"] = {Value("FREQ:NOSAVE"), R::RSP_STRING};
    cmdList_["_queryFreq"] = {Value("QUERYFREQ?"), R::RSP_STRING};
    cmdList_["_getState"] = {Value("UDGETSTATE"), R::RSP_STRING};
    cmdList_["_setState"] = {Value("UDSETSTATE"), R::RSP_STRING};
}

// ---- construction ----------------------------------------------------------------------

void Mixcube::refreshConnection() {
    // The link the service opened is replaced by a fresh one before the first command.
    const ObjectPtr& link = connection();
    bool closed = false, opened = false;
    // A native connection is called directly; another kind of link object is driven by method name
    // through hostInvoke().
    if (auto conn = std::dynamic_pointer_cast<comm::DevConnection>(link)) {
        closed = conn->closeConnection();
        waitHooks.pause(kReconnectPause);
        opened = conn->initConnection();
    } else if (link) {
        // A host method may answer with a plain value, judged by Python truthiness, or with a
        // RetType, judged by its code.
        auto truth = [](const MethodResult& r) {
            if (auto* v = std::get_if<Value>(&r)) return py::truthy(*v);
            return std::get<RetType>(r).isOk();
        };
        closed = truth(hostInvoke(link, "closeConnection", {}, {}));
        waitHooks.pause(kReconnectPause);
        opened = truth(hostInvoke(link, "initConnection", {}, {}));
    } else {
        // Without a link this only logs and returns; construct() still goes on to the firmware
        // query.
        logger_.error("No connection to refresh");
        return;
    }
    // A failed close or reopen does not end the construction by itself. That is left to the
    // firmware query, which throws when no version comes back.
    if (!closed) logger_.error("Closing the connection to %s failed", {Value(address())});
    if (!opened) logger_.error("Reopening the connection to %s failed", {Value(address())});
}

// Registered as "queryFWVer" in the operation table, so the base's set-up reaches it by name.
// Outside construct() judgeFw_ is false and the reply is returned unjudged; during it, a reply
// without a version text raises RuntimeError.
RetType Mixcube::queryFWVerChecked() {
    if (!judgeFw_) return queryFWVer();
    VersionAnswer a = askVersion([this] { return queryFWVer(); }, logger_, "FW", nullptr);
    if (!a.text) {
        // Every firmware gate of the box compares this version: without it the gates would
        // pick the old forms for a box that may speak the new ones.
        const RetType& r = a.reply;
        // Two cases end here: a successful reply whose data holds no version, shown by its repr,
        // and a failed reply, shown by its own text.
        std::string why = "Firmware version query failed: " +
                          (r.isOk() ? "no version text in " + py::repr(r.data) : r.str());
        logger_.error("%s", {Value(why)});
        raise(Error::Kind::RuntimeError, why);
    }
    return a.reply;
}

// Runs in a fixed order: the link or web notice first, then the structure, which sends the first
// queries over that link, and last the delta table, which depends on the type the structure set.
void Mixcube::construct() {
    if (isWebMode()) {
        // The notice goes to the web host as it is, without the line ending.
        std::string ending = std::exchange(cmdEnding_, std::string());
        // The notice carries the interface as its enum number; a device with no interface recorded
        // is announced as LAN.
        const int64_t iface = static_cast<int64_t>(devInterface().value_or(DevInterface::LAN));
        try {
            sendCMD(Value("connect:" + address() + ":" + std::to_string(iface)), RspType::RSP_NONE);
        } catch (const Stop&) {
            cmdEnding_ = std::move(ending);  // the host's stop must not cost the line ending
            throw;
        }
        cmdEnding_ = std::move(ending);
    } else {
        refreshConnection();
    }
    // Makes the firmware query strict for the set-up only. The base's initDevStruct() calls
    // "queryFWVer" through the operation table and so lands in queryFWVerChecked(), which reads
    // this flag.
    judgeFw_ = true;
    try {
        initDevStruct();
    } catch (...) {
        // Cleared on failure too; otherwise a later plain version query on this object would throw
        // instead of returning its reply.
        judgeFw_ = false;
        throw;
    }
    judgeFw_ = false;
    // Types other than the two below end up without a table, so code using deltaMgt must allow for
    // null, as driverState() does.
    deltaMgt.reset();
    const auto type = udType();
    if (type == static_cast<int64_t>(DevType::DEV_UD_52K) ||
        type == static_cast<int64_t>(DevType::DEV_UD_52L)) {
        deltaMgt = std::make_shared<tables::UDDeltaFreqTableManager>(sn());
        deltaMgt->parse();
    }
}

void Mixcube::initDevStruct() {
    // Before the base's set-up: it already sends through the table and reads the state.
    cmdEnding_ = "\n";
    // Cleared so that items from an earlier set-up cannot pass for the box's current state; the
    // base's set-up fills it again by reading the state.
    state_ = Value(Dict{});
    UDConverter::initDevStruct();
}

// ---- static address --------------------------------------------------------------------

std::optional<RetType> Mixcube::staticIpGate() {
    // An empty result means "go on"; otherwise it holds the failure the caller returns as it is,
    // before any command is sent.
    if (fwVer_ >= kFirstStaticIpFw) return std::nullopt;
    std::string msg = "This FW ver: " + fwVer_.str() +
                      " not support query Static IP, please upgrade to v3.1.0 or later.";
    logger_.error("%s", {Value(msg)});
    return RetType::fail(RetCode::ERROR_FW_NOT_SUPPORT, msg);
}

RetType Mixcube::queryStaticIP() {
    if (auto no = staticIpGate()) return *no;
    return callEntry("_queryStaticIP");
}

RetType Mixcube::resetStaticIP(bool reboot) {
    if (auto no = staticIpGate()) return *no;
    if (reboot) return callEntry("_resetIPReboot");
    RetType r = callEntry("_resetIP");
    // Only a reset the box took is followed by the reboot.
    if (!r.isOk()) return r;
    return callEntry("_reboot");
}

// ---- frequency -------------------------------------------------------------------------

bool Mixcube::oldFreqForms() const {
    // The bound is inclusive: 2.1.3 itself still gets the old forms, and the next higher version
    // gets the new ones.
    return fwVer_ <= kLastOldFreqFw;
}

// The result has three keys whatever the firmware, but only UDFreq is ever read from the box;
// RFFreq and IFFreq stay 0.
RetType Mixcube::getUDFreq() {
    Dict d;
    d.set(Value("UDFreq"), Value(0));
    d.set(Value("RFFreq"), Value(0));
    d.set(Value("IFFreq"), Value(0));
    // Old firmware is sent nothing: the caller gets a successful result with three zeros, and only
    // the log tells why.
    if (oldFreqForms()) {
        logger_.warning("This FW ver not support query current frequency from UD");
        return RetType::ok(Value(std::move(d)));
    }
    RetType ret = callEntry("_queryFreq");
    if (!ret.isOk()) return ret;
    try {
        // An empty text leaves UDFreq at 0; other data must read as an integer, or intOfText()
        // raises and the handler below turns that into ERROR_CMD.
        if (!ret.data.isStr() || !ret.data.asStr().empty())
            d.set(Value("UDFreq"), Value(intOfText(ret.data)));
    } catch (const Error& e) {
        logger_.exception("Exception", {},
                          std::string(Error::kindName(e.kind())) + ": " + e.message());
        return RetType::fail(RetCode::ERROR_CMD, "Exception");
    }
    return RetType::ok(Value(std::move(d)));
}

RetType Mixcube::sendUDFreqCmd(const Value& freqUd, const Value& freqRf, const Value& freqIf,
                               bool) {
    const bool old = oldFreqForms();
    const std::pair<const Value*, const char*> sent[] = {
        {&freqUd, "freq_ud"}, {&freqRf, "freq_rf"}, {&freqIf, "freq_if"}};
    // All three values must be numbers on either firmware, but the finite and 64-bit checks apply
    // only to those that are sent: all three in the old form, freq_ud alone in the new.
    for (const auto& [v, name] : sent) {
        requireNumber(*v, "frequency");
        if (!old && v != &freqUd) continue;
        // Has to be caught here, since truncText() would write the float's repr, such as "inf",
        // into the command.
        if (v->isFloat() && !std::isfinite(v->asFloat()))
            return RetType::fail(RetCode::ERROR_INVALID_PARAMETER,
                                 "Invalid frequency: " + py::repr(*v));
        // No check bounds the frequency sent: one past 64 bits is refused here.
        if (v->kind() == Value::Kind::BigInt) pytext::outOfRange(name, *v);
    }
    // The old form carries all three in one line, fractions cut: 5000.7, 100 and 6 give "UDFREQ
    // 5000 RFFREQ 100 IFFREQ 6".
    if (old)
        return sendCMD(Value("UDFREQ " + truncText(freqUd) + " RFFREQ " + truncText(freqRf) +
                             " IFFREQ " + truncText(freqIf)),
                       RspType::RSP_STRING);
    return callEntry("_setLOFreq", {Value(truncText(freqUd))});
}

// ---- state for serialisation -----------------------------------------------------------

Value Mixcube::driverState() const {
    // Nests the base's state under its own key, so each class checks and restores its own part;
    // delta_freq is None when the box has no delta table.
    Dict d;
    d.set(Value("converter"), UDConverter::driverState());
    d.set(Value("state"), state_);
    d.set(Value("delta_freq"), deltaMgt ? Value(deltaMgt->deltaFreq()) : Value());
    return Value(std::move(d));
}

// Undoes driverState(). None leaves the object as it is; otherwise the box's own keys and values
// are checked before the first field changes.
void Mixcube::restoreDriverState(const Value& state) {
    if (state.isNone()) return;
    if (!state.isDict()) raise(Error::Kind::TypeError, "box state must be a dict");
    const Dict& d = state.asDict();
    const Value* conv = d.find(Value("converter"));
    const Value* items = d.find(Value("state"));
    const Value* delta = d.find(Value("delta_freq"));
    // Size three with all three keys found means exactly these keys, so an extra key is refused as
    // well.
    if (d.size() != 3 || !conv || !items || !delta)
        raise(Error::Kind::ValueError, "box state keys differ");
    if (!items->isDict() || !(delta->isNone() || delta->isInt()))
        raise(Error::Kind::TypeError, "box state holds a value of the wrong kind");
    // checkUDState() and setUDState() look items up by name and read them as integers, so nothing
    // else may enter state_.
    for (const auto& [k, v] : items->asDict()) {
        const auto* info = enumInfoOf(UDState{});
        if (!k.isStr() || !info->valueOf(k.asStr()) || !v.isInt())
            raise(Error::Kind::ValueError, "box state items are item names with integers");
    }
    // The base may still refuse its part by throwing; doing it first leaves state_ and deltaMgt
    // untouched in that case.
    UDConverter::restoreDriverState(*conv);
    state_ = *items;
    deltaMgt.reset();
    if (delta->isInt()) {
        // The table is made anew from the serial number and given the saved delta directly, where
        // construct() would call parse().
        deltaMgt = std::make_shared<tables::UDDeltaFreqTableManager>(sn());
        deltaMgt->setDeltaFreq(delta->asInt());
    }
}

}  // namespace qrn::devices
