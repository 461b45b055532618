// The modules' pattern memory (contents, pointer, loading by index) and the fast parallel
// mode (the controller's external SPI control).
#include <algorithm>
#include <unordered_set>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
#include "devices/base/py_texts.h"
#include "devices/surface/ris_controller.h"

namespace qrn::devices {

namespace {

// Writes, reads, erases and applies the patterns kept in numbered slots of a module, and reads or
// switches the external SPI mode. A slot is reached in two steps: one command sets the pointer,
// and the next reads or writes the data there, so nothing may move the pointer in between. The
// memory commands carry no module number; selectNamedModule selects the port beforehand, and that
// selection is what the later commands rely on. Each public method begins with the firmware check,
// and indices are checked against kMaxMemoryPatternsIndex before they are sent.
constexpr std::size_t kPatternBytes = 128;

const Ver& memoryFw() {
    static const Ver v("0.1.0.6");
    return v;
}

// int() ignores surrounding white space, so a key such as "7\n" would otherwise be read as 7; a
// key with a control character is refused instead. The cast to unsigned char keeps the bytes of
// non-ASCII text from comparing as negative and looking like control characters.
bool hasControl(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool asciiDigits(const std::string& s) {
    // all_of is true for an empty range, so the empty text has to be ruled out separately.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool asciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// bytes.fromhex: pairs of hex digits, ASCII white space allowed between pairs.
std::string fromHex(const Value& v) {
    if (!v.isStr())
        raise(Error::Kind::TypeError, "fromhex() argument must be str, not " + py::typeName(v));
    const std::string& s = v.asStr();
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (asciiSpace(s[i])) {
            ++i;
            continue;
        }
        const int hi = hexValue(s[i]);
        // A last digit without a partner gets -1 here and is reported at the position after it:
        // "abc" fails at position 3. White space inside a pair fails in the same way, as it is
        // skipped only between pairs.
        const int lo = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            raise(Error::Kind::ValueError,
                  "non-hexadecimal number found in fromhex() arg at position " +
                      std::to_string(hi < 0 ? i : i + 1));
        // The first digit is the high half: "7f" gives 7 * 16 + 15 = 127.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Logs the same text that it returns, so the log and the caller's message cannot differ.
RetType refusal(const Logger& log, RetCode code, const std::string& msg) {
    log.error("%s", {Value(msg)});
    return RetType::fail(code, msg);
}

// Indices are ints of any size (Int or BigInt).
bool intLess(const Value& a, const Value& b) {
    return py::compareInts(a, b) < 0;
}

// The smallest and largest index, or the refusal when either is outside the memory.
std::optional<RetType> indexRangeError(const Logger& log, const std::vector<Value>& indexes) {
    // The list must not be empty, since minmax_element would then return end iterators that cannot
    // be dereferenced. Both callers raise on an empty input first.
    const auto [lo, hi] = std::minmax_element(indexes.begin(), indexes.end(), intLess);
    if (pytext::AnyInt(*lo).within(0, kMaxMemoryPatternsIndex) &&
        pytext::AnyInt(*hi).within(0, kMaxMemoryPatternsIndex))
        return std::nullopt;
    log.error("Invalid patterns index range: %d - %d", {*lo, *hi});
    return RetType::fail(RetCode::ERROR, "Invalid patterns index");
}

bool outOfRange(const pytext::AnyInt& i) {
    return !i.within(0, kMaxMemoryPatternsIndex);
}

}  // namespace

// With no module, or module 0, this succeeds without sending anything, and the port selected
// earlier stays in use. Otherwise the selection lasts beyond this call.
RetType RISController::selectNamedModule(const OptModule& moduleNumber) {
    if (!moduleNumber || moduleNumber->fits() == 0) return RetType();
    if (RetType r = validateModuleNumber(*moduleNumber); !r.isOk()) return r;
    return selectPort(*moduleNumber);
}

RetType RISController::clearMemoryPatterns(const OptModule& moduleNumber) {
    if (RetType r = checkFWVersion(memoryFw()); !r.isOk()) return r;
    // The erase command names no module, so the port has to be selected before it; after a failed
    // selection nothing is erased.
    if (RetType r = selectNamedModule(moduleNumber); !r.isOk()) return r;
    return callEntry("_eraseAllPattern");
}

// Works in three stages: check the keys, decode the patterns into blocks, then select, optionally
// erase, and write slot by slot. A failure in the last stage returns at once, and the slots
// written before it keep their new patterns.
RetType RISController::setMemoryPatterns(const Value& patternDict, bool override,
                                         const OptModule& moduleNumber) {
    if (RetType r = checkFWVersion(memoryFw()); !r.isOk()) return r;
    if (!patternDict.isDict()) pytext::wrongType("pattern_dict", "a dict", patternDict);
    const Dict& entries = patternDict.asDict();
    if (entries.empty()) raise(Error::Kind::ValueError, "min() arg is an empty sequence");
    // Every entry is checked before anything is selected, erased or written, and the block
    // always declares 128 bytes. The slot written is the slot checked: plain ASCII digits
    // go out as written, any other form int() reads (" 7", "+7", "0_7", non-ASCII digits)
    // as the decimal text of its value. A key past 64 bits is an index outside the memory.
    std::vector<Value> indexes;
    // Runs parallel to `entries`, as `blocks` does further down: position n in each belongs to the
    // n-th entry in the map's order.
    std::vector<Value> wireKeys;
    for (const auto& [key, hex] : entries) {
        std::optional<Value> idx;
        if (key.isStr() && !hasControl(key.asStr())) idx = py::parseIntValue(key.asStr());
        if (!idx)
            return refusal(logger_, RetCode::ERROR_CMD_PARAM,
                           "Invalid pattern index key: " + py::repr(key));
        indexes.push_back(*idx);
        wireKeys.push_back(asciiDigits(key.asStr()) ? key : Value(py::str(*idx)));
    }
    // Must precede the duplicate check: only after it is each index known to fit the int64_t that
    // asInt() returns there.
    if (auto bad = indexRangeError(logger_, indexes)) return *bad;
    // Two keys of one slot ("7" and "+7") would store only the last pattern.
    std::unordered_set<int64_t> slots;
    slots.reserve(indexes.size());
    for (const Value& i : indexes)
        if (!slots.insert(i.asInt()).second)
            return refusal(logger_, RetCode::ERROR_INVALID_PARAMETER,
                           "Slot " + py::str(i) + " is given more than once.");
    std::vector<std::string> blocks;
    for (const auto& [key, hex] : entries) {
        std::string bytes = fromHex(hex);
        if (bytes.size() != kPatternBytes)
            return refusal(logger_, RetCode::ERROR_CMD_PARAM,
                           "Pattern for index " + key.asStr() + " holds " +
                               std::to_string(bytes.size()) + " bytes, not 128");
        // In "#3128" the 3 says that three digits follow, and those digits are the byte count 128.
        // The text is fixed, so it has to change together with kPatternBytes.
        blocks.push_back("#3128" + bytes + cmdEnding_);
    }
    if (RetType r = selectNamedModule(moduleNumber); !r.isOk()) return r;
    // Without `override`, only the slots in patternDict are written and no erase command is sent.
    if (override) {
        if (RetType r = clearMemoryPatterns(moduleNumber); !r.isOk()) return r;
    }
    // Uses the same rule as selectNamedModule, where 0 counts as no module; here it only decides
    // whether the log lines mention one.
    const bool named = moduleNumber && moduleNumber->fits() != 0;
    auto failed = [&](const char* entry, const Value& key, const RetType& r) {
        if (named)
            logger_.error("Failed in %s for module %s, index %s: %s",
                          {Value(entry), moduleNumber->value(), key, r.msg});
        else
            logger_.error("Failed in %s for index %s: %s", {Value(entry), key, r.msg});
        return r;
    };
    std::size_t n = 0;
    for (const auto& [key, hex] : entries) {
        logger_.debug("Setting pattern for index %s: %s", {key, hex});
        // Sets the pointer directly, not through setMemoryPointer, because the gate, the range
        // check and the selection are already done for the whole map.
        RetType ptr = callEntry("_setPatternIdPtr", {wireKeys[n]});
        if (!ptr.isOk()) return failed("_setPatternIdPtr", key, ptr);
        // n moves on only here, after wireKeys[n] has been used above, so the pointer and the data
        // of one round belong to the same entry.
        RetType data = callEntry("_setPatternIdData", {Value(Bytes{blocks[n++]})});
        if (!data.isOk()) return failed("_setPatternIdData", key, data);
    }
    return RetType();
}

// Reads the slots one after another. A pointer that cannot be set skips its index and the rest are
// still read, while a failed data query ends the call with that failure.
RetType RISController::getMemoryPatterns(const List& indexs, const OptModule& moduleNumber) {
    if (RetType r = checkFWVersion(memoryFw()); !r.isOk()) return r;
    if (RetType r = selectNamedModule(moduleNumber); !r.isOk()) return r;
    if (indexs.empty()) raise(Error::Kind::ValueError, "min() arg is an empty sequence");
    std::vector<Value> wide;
    for (const Value& v : indexs) wide.push_back(pytext::intOf(v, "index"));
    // The whole list is checked before the first pointer command, so one bad index means that no
    // slot is read.
    if (auto bad = indexRangeError(logger_, wide)) return *bad;
    std::vector<int64_t> idx;
    for (const Value& v : wide) idx.push_back(v.asInt());
    Dict out;
    std::optional<RetType> firstFailure;
    for (int64_t i : idx) {
        // No module is passed, because the port was selected once above; naming it again would
        // send a selection for every index.
        RetType p = setMemoryPointer(i, std::nullopt);
        if (!p.isOk()) {
            if (!firstFailure) firstFailure = p;
            continue;
        }
        RetType d = callEntry("_getPatternIdData");
        if (!d.isOk()) return d;
        out.set(Value(std::to_string(i)), d.data);
    }
    // Returns the code and message of the first failure together with what could be read. If the
    // pointer for 2 fails in a request for 1, 2 and 3, the data still holds "1" and "3".
    if (firstFailure) return RetType(firstFailure->code, firstFailure->msg, Value(std::move(out)));
    return RetType::ok(Value(std::move(out)));
}

RetType RISController::setMemoryPointer(const pytext::AnyInt& index,
                                        const OptModule& moduleNumber) {
    if (RetType r = checkFWVersion(memoryFw()); !r.isOk()) return r;
    // Comes before the selection, so a refused index does not change the selected port.
    if (outOfRange(index)) {
        logger_.error("Invalid patterns index: %d", {index.value()});
        return RetType::fail(RetCode::ERROR, "Invalid patterns index");
    }
    if (RetType r = selectNamedModule(moduleNumber); !r.isOk()) return r;
    return callEntry("_setPatternIdPtr", {Value(index.text())});
}

RetType RISController::getMemoryPointer(const OptModule& moduleNumber) {
    if (RetType r = checkFWVersion(memoryFw()); !r.isOk()) return r;
    if (RetType r = selectNamedModule(moduleNumber); !r.isOk()) return r;
    return callEntry("_getPatternIdPtr");
}

RetType RISController::applyMemoryPatternToAnt(const pytext::AnyInt& index,
                                               const OptModule& moduleNumber) {
    if (RetType r = checkFWVersion(memoryFw()); !r.isOk()) return r;
    if (outOfRange(index))
        return RetType::fail(RetCode::ERROR_INVALID_PARAMETER, "Invalid pattern index");
    // Sends the selection command itself after validating the number, as the firmware check has
    // already been made above. No module, or 0, leaves the current selection alone.
    if (moduleNumber && moduleNumber->fits() != 0) {
        if (RetType r = validateModuleNumber(*moduleNumber); !r.isOk()) return r;
        RetType sel = callEntry("_setRISchannel", {Value(moduleNumber->text())});
        if (!sel.isOk()) return sel;
    }
    return callEntry("_loadPatternId", {Value(index.text())});
}

RetType RISController::getLoadedId() {
    if (RetType r = checkFWVersion(memoryFw()); !r.isOk()) return r;
    return callEntry("_getLoadedId");
}

// Reads the reply as an integer and answers with a bool: "0" is off and any other integer is on. A
// reply that is no integer becomes an ERROR_CMD refusal.
RetType RISController::getFastParallelMode() {
    if (RetType r = checkFWVersion(memoryFw()); !r.isOk()) return r;
    RetType r = callEntry("_getExtSpi");
    if (!r.isOk()) return r;
    const std::string text = py::str(r.data);
    auto v = py::parseInt(text);
    if (!v)
        return refusal(logger_, RetCode::ERROR_CMD,
                       "Fast parallel mode reply is no integer: " + py::strRepr(text));
    // Only the data is replaced, so the code and message of the device's reply reach the caller
    // unchanged.
    r.data = Value(*v != 0);
    logger_.info("Current FastParallelMode: %s", {Value(*v != 0 ? "ON" : "OFF")});
    return r;
}

// Sends "1" or "0", the same integer form that getFastParallelMode reads back.
RetType RISController::setFastParallelMode(bool toEnable) {
    if (RetType r = checkFWVersion(memoryFw()); !r.isOk()) return r;
    return callEntry("_setExtSpi", {Value(toEnable ? "1" : "0")});
}

}  // namespace qrn::devices
