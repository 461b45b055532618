// The converter box's state: nine item digits and a status in one text, read and set, with
// the bounded wait for the PLO lock.
#include <cstdio>
#include <vector>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/updown/mixcube.h"
#include "devices/updown/udconverter_internal.h"

namespace qrn::devices {

using namespace ud;

namespace {

// Doubles as the shortest valid state text: nine item digits plus at least one status character.
constexpr std::size_t kMembers = 10;  // the nine items and NO_SET
constexpr std::size_t kItems = kMembers - 1;
// Eleven pauses of 0.3 s give a wait of about 3.3 s, in which up to twelve texts are parsed: the
// one passed in and eleven polled.
constexpr int kMaxIntervals = 11;
constexpr double kPollPeriod = 0.3;

const EnumInfo* stateInfo() {
    return enumInfoOf(UDState{});
}

// Dereferences the lookup unchecked, so k must be the value of a UDState member. The loops below
// pass 0 to 8, which ties the order of the digits in the text to the enum's values.
std::string itemName(int64_t k) {
    return std::string(*stateInfo()->memberName(k));
}

// A member, or the member of an integer's value; ValueError otherwise, as UDState(x).
UDState itemOf(const Value& item) {
    if (item.isEnum() && item.asEnum().type == stateInfo())
        return static_cast<UDState>(item.asEnum().value);
    if ((item.isInt() || item.isBool()) && stateInfo()->memberName(item.asInt()))
        return static_cast<UDState>(item.asInt());
    raise(Error::Kind::ValueError, py::repr(item) + " is not a valid UDState");
}

// The text split into characters (code points), as the box's items are counted.
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        // Takes the lead byte plus the UTF-8 continuation bytes (10xxxxxx) after it, so a two-byte
        // character becomes one entry and does not shift the positions behind it.
        std::size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string details(const Error& e) {
    return std::string(Error::kindName(e.kind())) + ": " + messageOf(e);
}

// One digit 0..9 per item: a multi-digit value or text would shift the box's positions or
// start another command. SOURCE_100M is a UD_REF member or its value.
std::string requestText(const Value& request) {
    if (!request.isDict())
        raise(Error::Kind::TypeError,
              "the state to set is a mapping of the nine items, not " + py::typeName(request));
    std::string text;
    // Walks the items by enum value, not by the mapping's order, since the box tells them apart by
    // position alone. A missing item raises KeyError; extra keys are ignored.
    for (std::size_t k = 0; k < kItems; ++k) {
        const std::string name = itemName(static_cast<int64_t>(k));
        const Value* v = request.asDict().find(Value(name));
        if (!v) raise(Error::Kind::KeyError, py::strRepr(name));
        // Stays -1 for a value of the wrong kind, so the range check below refuses a text such as
        // "5" just as it refuses 12.
        int64_t digit = -1;
        // Goes through refOf() so that a UD_REF member is accepted; the other items take an int or
        // a bool, with True sent as 1.
        if (k == static_cast<std::size_t>(UDState::SOURCE_100M))
            digit = static_cast<int64_t>(refOf(*v));
        else if (v->isInt() || v->isBool())
            digit = v->asInt();
        if (digit < 0 || digit > 9)
            raise(Error::Kind::ValueError, name + " must be an integer 0..9, not " + py::repr(*v));
        text += static_cast<char>('0' + digit);
    }
    return text;
}

}  // namespace

// Each round parses one text into state_, judges its status, and returns once PLO_LOCK is 1;
// otherwise it pauses and asks the box again. A first value that is no text throws TypeError to
// the caller, while errors inside the loop come back as ERROR_UD_STATE.
RetType Mixcube::checkUDState(const Value& stateStr, UDState itemGet) {
    if (!stateStr.isStr())
        raise(Error::Kind::TypeError,
              "object of type '" + py::typeName(stateStr) + "' has no len()");
    const std::size_t length = characters(stateStr.asStr()).size();
    // Accepts 10 to 12 characters: nine items and a status of one to three. Only the first text is
    // measured; a polled one that is too short fails at the index check in the loop.
    if (length < kMembers || length > kMembers + 2) {
        std::string msg = "Invalid state: " + stateStr.asStr();
        logger_.error("%s", {Value(msg)});
        return RetType::fail(RetCode::ERROR_UD_STATE, msg);
    }
    double elapsed = 0.0;
    int intervals = 0;
    Value text = stateStr;
    try {
        while (true) {
            if (!text.isStr())
                raise(Error::Kind::TypeError,
                      "'" + py::typeName(text) + "' object is not subscriptable");
            const std::vector<std::string> chars = characters(text.asStr());
            std::string items;
            for (std::size_t k = 0; k < kItems; ++k) {
                if (k >= chars.size()) raise(Error::Kind::IndexError, "string index out of range");
                const std::string& c = chars[k];
                // The size test comes first: a multi-byte character is refused whole, and c[0] is
                // then known to be the entire character.
                if (c.size() != 1 || c[0] < '0' || c[0] > '9')
                    raise(Error::Kind::ValueError,
                          "invalid literal for int() with base 10: " + py::strRepr(c));
                // Each digit is stored as it is read, before the status is judged, so lastState()
                // can reflect a text that is then refused.
                state_.asDict().set(Value(itemName(static_cast<int64_t>(k))), Value(c[0] - '0'));
                items += c;
            }
            std::string status;
            // Whatever follows the nine items is the status, joined again so that a code of
            // several digits reads as one number.
            for (std::size_t k = kItems; k < chars.size(); ++k) status += chars[k];
            const int64_t code = intOfText(Value(status));
            // A number that is no RetCode member takes the exception path; a known code other than
            // OK is reported with the items and the status in the message.
            if (!enumInfoOf(RetCode{})->memberName(code))
                raise(Error::Kind::ValueError, std::to_string(code) + " is not a valid RetCode");
            if (code != static_cast<int64_t>(RetCode::OK))
                return RetType::fail(RetCode::ERROR_UD_STATE,
                                     "Unknown UD state:" + items + "(" + status + ")");
            const Value* plo = state_.asDict().find(Value("PLO_LOCK"));
            // Only a locked PLO ends the wait with success; the caller then gets the one item
            // asked for, or the whole mapping for NO_SET.
            if (plo && plo->asInt() == 1) {
                if (itemGet == UDState::NO_SET) return RetType::ok(state_);
                return RetType::ok(
                    *state_.asDict().find(Value(itemName(static_cast<int64_t>(itemGet)))));
            }
            // The reply after the last pause is parsed too: a box that locks there is
            // locked.
            if (intervals == kMaxIntervals) break;
            waitHooks.pause(kPollPeriod);
            // Adds up the nominal pauses and does not read a clock, so time spent waiting for
            // replies is not in the reported figure.
            elapsed += kPollPeriod;
            ++intervals;
            // The data goes through the same checks as the first text; data that is no text raises
            // TypeError at the top of the next round and ends the wait.
            text = callEntry("_getState").data;
        }
    } catch (const Error& e) {
        logger_.exception("UD state checking exception", {}, details(e));
        return RetType::fail(RetCode::ERROR_UD_STATE, "UD state checking exception");
    }
    char buf[64];
    // Reached only after the full wait, so the message reads "PLO unlock for 3.3s".
    std::snprintf(buf, sizeof buf, "PLO unlock for %.1fs", elapsed);
    logger_.error("%s", {Value(buf)});
    return RetType::fail(RetCode::ERROR_PLO_UNLOCK, buf);
}

RetType Mixcube::readState(const Value& item) {
    // Resolved before the command goes out: an invalid item throws ValueError and nothing is sent.
    const UDState sel = itemOf(item);
    RetType r = callEntry("_getState");
    if (!r.isOk()) return r;
    return checkUDState(r.data, sel);
}

RetType Mixcube::getUDState(const Value& item, bool) {
    // The base's set-up reads everything with its own selection type.
    if (item.isEnum() && item.asEnum().type == enumInfoOf(LXMState{}))
        return readState(Value(UDState::NO_SET));
    // Any other selection must be a UDState member or its value; readState() throws ValueError if
    // not.
    return readState(item);
}

RetType Mixcube::setUDState(const Value& newState, const Value& item) {
    // Declared outside the try so that the handler can log the request when the failure came after
    // it was built.
    std::optional<Value> request;
    try {
        const UDState it = itemOf(item);
        // With NO_SET, newState is the full mapping of the nine items; with one item, it is that
        // item's value alone.
        if (it == UDState::NO_SET) {
            request = newState;
        } else {
            // The command always carries nine digits, so a single change is laid over the
            // last-known state. If no state has been read yet, requestText() finds items missing
            // and the call fails.
            Value copy = state_;
            copy.asDict().set(Value(itemName(static_cast<int64_t>(it))), newState);
            request = copy;
        }
        const std::string text = requestText(*request);
        RetType r = callEntry("_setState", {Value(text)});
        // The reply to the set command is itself a state text: it goes through the same wait for
        // the lock, and the result holds all items even when one was set.
        return checkUDState(r.data, UDState::NO_SET);
    } catch (const Error& e) {
        // Unlike readState(), an invalid item does not throw here: it comes back as ERROR_UD_STATE
        // like the other errors.
        logger_.exception("SetUDState exception", {}, details(e));
        if (request) logger_.error("%s", {Value(py::repr(*request))});
        return RetType::fail(RetCode::ERROR_UD_STATE, "SetUDState exception");
    }
}

}  // namespace qrn::devices
