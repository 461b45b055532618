// Reference source, reference output and the full reference status of the converter.
#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/updown/udconverter.h"
#include "devices/updown/udconverter_internal.h"

namespace qrn::devices {

using namespace ud;

namespace {

// The reason is appended directly after the index, so a non-empty one brings its own leading
// space.
RetType unsupportedConfig(int64_t index, const std::string& why) {
    return RetType::fail(RetCode::ERROR_UD_STATE,
                         "Unsupported reference configuration: " + std::to_string(index) + why);
}

// Returns a reference into the map, so it must not be held across a change of that map. A map that
// is no dict, or lacks the list, raises TypeError.
const List& supportedList(const Value& map) {
    const Value* list = map.isDict() ? map.asDict().find(Value("supported_freq")) : nullptr;
    if (!list || !(list->isList() || list->isTuple()))
        raise(Error::Kind::TypeError, "a reference map needs a 'supported_freq' list");
    return list->items();
}

}  // namespace

// Positions count from 1 here but from 0 in supportedAt, so a result p belongs to
// supportedAt(source, p - 1). Of equal entries the first one wins.
std::optional<int64_t> UDConverter::findSupported(UDRef source, const Value& freq) const {
    const List& list = supportedList(source == UDRef::INTERNAL ? refInternal : refExternal);
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == freq) return static_cast<int64_t>(i + 1);
    return std::nullopt;
}

std::optional<Value> UDConverter::supportedAt(UDRef source, int64_t pos) const {
    const List& list = supportedList(source == UDRef::INTERNAL ? refInternal : refExternal);
    if (pos < 0 || pos >= static_cast<int64_t>(list.size())) return std::nullopt;
    return list[static_cast<std::size_t>(pos)];
}

// Nothing is sent. An unknown name raises KeyError, while an unsupported frequency is an ordinary
// failure that leaves the map unchanged.
RetType UDConverter::checkSupportedRef(const std::string& sourceName, const Value& freq) {
    if (auto no = needStructure("__checkSupportedRef")) return *no;
    if (sourceName != "INTERNAL" && sourceName != "EXTERNAL")
        raise(Error::Kind::KeyError, py::repr(Value(sourceName)));
    const UDRef source = sourceName == "INTERNAL" ? UDRef::INTERNAL : UDRef::EXTERNAL;
    auto pos = findSupported(source, freq);
    if (!pos)
        return RetType::fail(RetCode::ERROR_FREQ_RANGE,
                             sourceName + " reference source freq is not supported!");
    sourceMap(source).asDict().set(Value("freq"), freq);
    return RetType::ok(Value(*pos));
}

// Builds the wire index from source and frequency in kHz. Internal gives 1 for 10000 and 2 for
// 100000; external gives 1 + 2 = 3 and 1 + 2 + 1 = 4. Any other nonzero frequency lands on the 10
// MHz index, so callers check it with findSupported first.
Value UDConverter::convertToRefEnum(UDRef source, const Value& refFreq) {
    // Zero means no reference output and gives index 0 whichever source is passed.
    if (refFreq == Value(0)) return Value(RefType::INTERNAL);
    int64_t idx = 1;
    if (source == UDRef::EXTERNAL) idx += 2;
    if (refFreq == Value(100000)) idx += 1;
    return Value(static_cast<RefType>(idx));
}

// The source is unused here because the index already implies it; it is a parameter for derived
// drivers that replace this method.
RetType UDConverter::setRefConfig(UDRef, int64_t typeIdx) {
    return sendCMD(Value("SET_REF_CONFIG " + std::to_string(typeIdx)), RspType::RSP_INT);
}

// Undoes convertToRefEnum: the wire index becomes a pair of source number and position. Index 2
// gives internal with position 2, index 4 gives external with position 1. Internal positions count
// from 1, since 0 stands for no output; external ones count from 0.
RetType UDConverter::getRefConfigList() {
    RetType ret = callEntry("_getRefConfig");
    if (!ret.isOk()) return ret;
    const int64_t index = intOfText(ret.data);
    // Index 5 is no RefType member and fails here like any other unknown number, only with a more
    // telling message.
    if (!enumInfoOf(RefType{})->memberName(index))
        return unsupportedConfig(index, index == 5 ? " (external bypass synchronisation)" : "");
    if (index == 0) return RetType::ok(Value::list({Value(0), Value(0)}));
    const bool external = index >= 3;
    const int64_t pos = external ? index - 3 : index;
    // An external input this driver has no frequency for cannot be reported.
    if (external && structured_ && !supportedAt(UDRef::EXTERNAL, pos))
        return unsupportedConfig(index, " (the external input frequency is not supported)");
    return RetType::ok(Value::list(
        {Value(static_cast<int64_t>(external ? UDRef::EXTERNAL : UDRef::INTERNAL)), Value(pos)}));
}

namespace {
// The pair a configuration read gives: source and position, checked.
struct RefPair {
    // An integer that is known to name a UDRef member by the time pairOf stores it.
    UDRef source;
    int64_t pos;
};
// getRefConfigList can be replaced by a derived driver, so its data is checked again before use.
// Elements after the second are ignored, and the position is left for supportedAt to bound.
std::optional<RefPair> pairOf(const Value& data) {
    if (!(data.isList() || data.isTuple()) || data.items().size() < 2) return std::nullopt;
    const Value& s = data.items()[0];
    const Value& p = data.items()[1];
    if (!(s.isInt() || s.isBool()) || !(p.isInt() || p.isBool())) return std::nullopt;
    if (!enumInfoOf(UDRef{})->memberName(s.asInt())) return std::nullopt;
    return RefPair{static_cast<UDRef>(s.asInt()), p.asInt()};
}
RetType badPair(const Value& data) {
    return RetType::fail(RetCode::ERROR_UD_STATE,
                         "Unsupported reference configuration: " + py::repr(data));
}
}  // namespace

// A bad source raises ValueError even when the tables do not exist, because it is converted first.
RetType UDConverter::getRefFrequencyList(const Value& source) {
    const UDRef s = refOf(source);
    if (auto no = needStructure("getRefFrequencyList")) return *no;
    return RetType::ok(Value(supportedList(sourceMap(s))));
}

// Reads the configuration from the device and stores the frequency found in that source's map.
// Neither refSource nor the output flag is changed.
RetType UDConverter::getRefConfig(bool returnIntSource) {
    if (auto no = needStructure("getRefConfig")) return *no;
    RetType ret = getRefConfigList();
    if (!ret.isOk()) return ret;
    auto pair = pairOf(ret.data);
    if (!pair) return badPair(ret.data);
    Value freq(0);
    std::string text =
        "Get reference source from config: " + py::str(Value(pair->source)) + ", and ";
    if (pair->source == UDRef::INTERNAL) {
        // Without output the reported frequency is 0, and the frequency remembered in the map is
        // kept.
        if (pair->pos == 0) {
            text += "not output";
        } else {
            // Position 1 is the first list entry. convertToRefEnum works by value and this by
            // position, so the two agree only while the supported list holds 10000 before 100000.
            auto f = supportedAt(UDRef::INTERNAL, pair->pos - 1);
            if (!f) return badPair(ret.data);
            freq = *f;
            refInternal.asDict().set(Value("freq"), freq);
            text += py::percentFormat("output %dkHz", {freq});
        }
    } else {
        auto f = supportedAt(UDRef::EXTERNAL, pair->pos);
        if (!f) return badPair(ret.data);
        freq = *f;
        refExternal.asDict().set(Value("freq"), freq);
        text += py::percentFormat("accept %dkHz", {freq});
    }
    logger_.info(text);
    Dict d;
    d.set(Value("source"),
          returnIntSource ? Value(static_cast<int64_t>(pair->source)) : Value(pair->source));
    d.set(Value("freq"), freq);
    return RetType::ok(Value(std::move(d)));
}

// Validates everything first, then sends the configuration, updates the cache and, if a timeout
// was given, waits until the device reports the target source.
RetType UDConverter::setRefSource(const Value& source, const Value& extRefFreq,
                                  const Value& timeout) {
    const UDRef target = refOf(source);
    // int() of the frequency for the opening line: a value without one leaves here.
    std::string freqText;
    if (extRefFreq.isStr()) {
        freqText = std::to_string(intOfText(extRefFreq));
    } else {
        requireNumber(extRefFreq, "ext_ref_freq");
        // NaN and infinity have no integer form, so they are sorted out before truncText. A finite
        // 10000.7 is logged as 10000.
        if (extRefFreq.isFloat() && std::isnan(extRefFreq.asFloat()))
            raise(Error::Kind::ValueError, "cannot convert float NaN to integer");
        if (extRefFreq.isFloat() && std::isinf(extRefFreq.asFloat()))
            raise(Error::Kind::OverflowError, "cannot convert float infinity to integer");
        freqText = truncText(extRefFreq);
    }
    logger_.info("Setting reference source to " + py::str(Value(target)) + ": " + freqText + "kHz");
    std::optional<RetType> refusal;
    // Checked before anything is sent, so a refused timeout leaves the device untouched. A result
    // of 0 means not waiting at all.
    const double waitFor = checkWaitTimeout(timeout, refusal);
    if (refusal) return *refusal;
    if (auto no = needStructure("setRefSource")) return *no;
    Value freq(0);
    // For the internal source the frequency stays 0, which selects index 0 in the base conversion,
    // the configuration without output. The caller's frequency then appears only in the log line.
    if (target == UDRef::EXTERNAL) {
        if (!findSupported(target, extRefFreq))
            return RetType::fail(RetCode::ERROR_FREQ_RANGE,
                                 "EXTERNAL reference source freq is not supported!");
        freq = extRefFreq;
    }
    // The clock starts before the command goes out, so the time spent sending counts against the
    // timeout.
    const double startedAt = waitFor != 0 ? waitHooks.clock() : 0;
    Value member = convertToRefEnum(target, freq);
    // convertToRefEnum is virtual, so a result that is no enum member is treated as a refusal and
    // never reaches the device.
    if (!member.isEnum())
        return RetType::fail(RetCode::ERROR_FREQ_RANGE,
                             refName(target) + " reference source freq is not supported!");
    RetType set = setRefConfig(target, member.asEnum().value);
    if (!set.isOk()) return set;
    // The device took the configuration: the cache follows it, whatever the wait shows.
    if (target == UDRef::EXTERNAL) refExternal.asDict().set(Value("freq"), extRefFreq);
    if (waitFor == 0) return RetType();

    // One reading of the lock state. A failed call or an answer that cannot be converted counts as
    // Failed, a readable answer for another source as Other, and only the target itself confirms.
    auto poll = [&]() {
        RetType st = callEntry("_getRefStatus");
        if (!st.isOk()) return PollAnswer::Failed;
        try {
            Value v = convertUDState(st.data);
            // The converted state may be a list, in which case its first element is the lock
            // value.
            if ((v.isList() || v.isTuple()) && !v.items().empty()) v = v.items()[0];
            if (!(v.isInt() || v.isBool()) || !enumInfoOf(UDRef{})->memberName(v.asInt()))
                return PollAnswer::Other;  // a lock value naming no source confirms nothing
            return static_cast<UDRef>(v.asInt()) == target ? PollAnswer::Confirms
                                                           : PollAnswer::Other;
        } catch (const Error&) {
            return PollAnswer::Failed;
        }
    };
    WaitOutcome out = waitConfirmed(waitHooks, waitFor, startedAt, poll);
    if (out.confirmed) {
        logger_.info("Reference source changed to %s successfully", {Value(target)});
        return RetType();
    }
    // A timeout undoes nothing: the configuration remains on the device and in the cache.
    return RetType::fail(
        RetCode::ERROR_REF_CHANGE,
        py::percentFormat("Reference source changing timeout for %1.1fs", {Value(out.elapsed)}));
}

// Answers whether the internal reference is being output and refreshes the cached output flag and
// frequency where the configuration is internal.
RetType UDConverter::getOutputReference() {
    if (auto no = needStructure("getOutputReference")) return *no;
    // The answer itself is not used; what follows works from refSource as it stands after this
    // call.
    getUDState(Value(LXMState::REF_LOCK));
    logger_.info("Get reference source: %s", {Value(refSource)});
    if (refSource == UDRef::EXTERNAL) return RetType::ok(Value(false));
    RetType ret = getRefConfigList();
    if (!ret.isOk()) return ret;
    auto pair = pairOf(ret.data);
    if (!pair) return badPair(ret.data);
    // The configuration's own source decides: an external one has no output.
    if (pair->source == UDRef::EXTERNAL) return RetType::ok(Value(false));
    // The remembered frequency is kept; only the flag changes.
    if (pair->pos == 0) {
        refInternal.asDict().set(Value("output"), Value(false));
        return RetType::ok(Value(false));
    }
    auto f = supportedAt(UDRef::INTERNAL, pair->pos - 1);
    if (!f) return badPair(ret.data);
    refInternal.asDict().set(Value("output"), Value(true));
    refInternal.asDict().set(Value("freq"), *f);
    logger_.info("Internal reference source output: %dkHz", {*f});
    return RetType::ok(Value(true));
}

// Relies on the cached refSource and does not ask the device for it first.
RetType UDConverter::setOutputReference(bool output, const Value& refFreq) {
    if (auto no = needStructure("setOutputReference")) return *no;
    if (refSource == UDRef::EXTERNAL)
        return RetType::fail(RetCode::ERROR_UD_STATE,
                             "Not allow output from external reference source.");
    logger_.info("Turn %s internal reference source output", {Value(output ? "ON" : "OFF")});
    Value freq(0);
    if (output) {
        logger_.info("Setting reference source output: %d kHz", {refFreq});
        // The frequency matters only when switching on; when switching off, refFreq is ignored and
        // freq stays 0.
        if (!findSupported(UDRef::INTERNAL, refFreq))
            return RetType::fail(RetCode::ERROR_FREQ_RANGE,
                                 "INTERNAL reference source freq is not supported!");
        freq = refFreq;
    }
    // In the base conversion, off gives index 0, 10000 gives 1 and 100000 gives 2.
    Value member = convertToRefEnum(UDRef::INTERNAL, freq);
    if (!member.isEnum())
        return RetType::fail(RetCode::ERROR_FREQ_RANGE,
                             "INTERNAL reference source freq is not supported!");
    RetType set = setRefConfig(refSource, member.asEnum().value);
    if (!set.isOk()) return set;
    // Only a configuration the device took changes the cache.
    refInternal.asDict().set(Value("output"), Value(output));
    // Switching off keeps the last output frequency in the map.
    if (output) refInternal.asDict().set(Value("freq"), refFreq);
    return RetType();
}

// Built from a fresh configuration read alone: neither the source maps nor refSource are consulted
// for the current setting or changed. Index 2, for example, reads as internal with position 2, so
// output is true and the frequency is the second supported entry.
RetType UDConverter::getFullRefSourceStatus() {
    if (auto no = needStructure("getFullRefSourceStatus")) return *no;
    Dict d;
    // These values already describe an internal source without output, so that case needs no
    // further step below.
    d.set(Value("source"), Value(UDRef::INTERNAL));
    d.set(Value("output"), Value(false));
    d.set(Value("freq"), Value(0));
    RetType ret = getRefConfigList();
    if (!ret.isOk()) return ret;
    auto pair = pairOf(ret.data);
    if (!pair) return badPair(ret.data);
    d.set(Value("source"), Value(pair->source));
    if (pair->source == UDRef::INTERNAL) {
        if (pair->pos != 0) {
            auto f = supportedAt(UDRef::INTERNAL, pair->pos - 1);
            if (!f) return badPair(ret.data);
            d.set(Value("output"), Value(true));
            d.set(Value("freq"), *f);
        }
    } else {
        // The external position counts from 0 and is used as it is. The output flag stays false,
        // since an external source has no output.
        auto f = supportedAt(UDRef::EXTERNAL, pair->pos);
        if (!f) return badPair(ret.data);
        d.set(Value("freq"), *f);
    }
    Value status(std::move(d));
    logger_.info("Full ref source status: %s", {status});
    return RetType::ok(status);
}

}  // namespace qrn::devices
