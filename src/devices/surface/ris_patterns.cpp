// Pattern forms (user pattern, driver pattern, row words, hex pattern) and setting and
// reading the patterns of the surface modules.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
#include "devices/base/py_texts.h"
#include "devices/base/value_access.h"
#include "devices/surface/ris_controller.h"

namespace qrn::devices {

namespace {

// Converts surface patterns between the user's rows of 0 and 1, the widened driver rows, one
// 32-bit word per row, and hex text, and uses these forms to write and read modules. Writing
// scales a pattern, packs it into words, sends them and records the outcome in pattern_. Reading
// depends on the firmware: below 1.0.0 it answers from pattern_, otherwise it asks the controller,
// decodes the hex reply and refreshes pattern_. Module sizes come from freqConfig_, which like
// pattern_ is looked up by the module number as text. A failed pattern write or read does not stop
// the modules after it, and the first such failure is the one reported.
const List& rowsOf(const Value& v, const char* what) {
    if (!v.isList() && !v.isTuple()) pytext::wrongType(what, "a list", v);
    return v.items();
}

// Callers count n from 1. The two-character width keeps rows 1 to 32 aligned in the log, as in
// "Row  1 = [0, 1]" above "Row 10 = [1, 1]".
std::string rowLine(const char* head, std::size_t n, const Value& row) {
    char num[32];
    std::snprintf(num, sizeof num, "%2zu", n);
    return std::string(head) + num + " = " + py::str(row);
}

// A user pattern element: 0 or 1, bools counting as numbers.
bool isBit(const Value& v) {
    // The kind is tested before the value, so a float such as 1.0 is refused even though it equals
    // 1.
    return (v.isInt() || v.isBool()) && (v.asInt() == 0 || v.asInt() == 1);
}

// Gives -1 for anything that is not a hex digit, which the caller must test before using the
// result as bits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Python's ordering of two module numbers: numbers by value, texts by code points.
bool lessThan(const Value& a, const Value& b) {
    // Numbers order as 2 before 10, whereas the texts below order as "10" before "2".
    if (a.isNumber() && b.isNumber()) return a.asFloat() < b.asFloat();
    if (a.isStr() && b.isStr()) return a.asStr() < b.asStr();
    raise(Error::Kind::TypeError, "'<' not supported between instances of '" + py::typeName(a) +
                                      "' and '" + py::typeName(b) + "'");
}

// Only nested lists are opened. A tuple inside the list is kept whole as one element, and v itself
// must already be a list or tuple.
void flatten(const Value& v, List& out) {
    for (const Value& e : v.items()) {
        if (e.isList())
            flatten(e, out);
        else
            out.push_back(e);
    }
}

}  // namespace

// The key is the module number as text. The reference points into freqConfig_, so it must not be
// used after that configuration is replaced.
const Value& RISController::moduleConfig(const std::string& key) const {
    const Value* cfg = freqConfig_.find(Value(key));
    if (!cfg) raise(Error::Kind::KeyError, py::strRepr(key));
    return *cfg;
}

// Widens each row by a whole factor and fits it to phySize columns, then adds zero rows until
// there are phySize of them. With a 16 x 16 pattern, a driver 32 columns wide and phySize 32, the
// factor is 2: a row starting 1, 0 becomes 1, 1, 0, 0, and 16 zero rows follow.
Value RISController::scalePattern(const Value& orip, const Value& driSize, int64_t phySize) const {
    const List& rows = rowsOf(orip, "orip");
    // The width is taken from the first row, so there has to be one.
    if (rows.empty()) raise(Error::Kind::IndexError, "list index out of range");
    const auto height = static_cast<int64_t>(rows.size());
    const auto width = static_cast<int64_t>(rowsOf(rows[0], "row").size());
    if (width == phySize && height == phySize) {
        logger_.info("Skip scaling");
        return orip;
    }
    if (width == 0) raise(Error::Kind::ZeroDivisionError, "division by zero");
    // Only the second item of the driver size, its columns, matters: rows are never repeated.
    const double quotient = citem(driSize, Value(1)).asFloat() / static_cast<double>(width);
    // Each element is repeated `ratio` times: a driver wider than any grid is refused.
    if (!(std::fabs(quotient) < 1e6))
        raise(Error::Kind::ValueError, "driver size " + py::repr(driSize) + " is out of range");
    // Truncation drops any fraction, so 32 / 20 gives 1. The bound above also turns away NaN,
    // which keeps this cast defined.
    const auto ratio = static_cast<int64_t>(quotient);
    logger_.debug("dri: %s, phy: %s", {Value(py::str(driSize)), Value(phySize)});
    logger_.info("Scaling pattern from the ratio: (x%s, x1)", {Value(ratio)});
    List out;
    // A negative size becomes 0 here; cast directly it would turn into a huge unsigned count.
    const auto phy = static_cast<std::size_t>(std::max<int64_t>(phySize, 0));
    for (std::size_t n = 1; n <= rows.size(); ++n) {
        const List& row = rowsOf(rows[n - 1], "row");
        List scaled;
        if (ratio > 1) {
            for (const Value& e : row)
                for (int64_t k = 0; k < ratio; ++k) scaled.push_back(e);
        } else {
            // The smaller of the two lengths is used so that a row shorter than phy is not read
            // past its end; the padding below fills the rest.
            scaled.assign(row.begin(),
                          row.begin() + static_cast<std::ptrdiff_t>(std::min(phy, row.size())));
        }
        while (scaled.size() < phy) scaled.emplace_back(0);
        logger_.info("%s", {Value(rowLine("Row ", n, Value(scaled)))});
        // The cut comes after the log line, so the log shows the full widened row.
        if (scaled.size() > phy) scaled.resize(phy);
        out.emplace_back(std::move(scaled));
    }
    while (out.size() < phy) {
        Value zero(List(phy, Value(0)));
        logger_.info("%s", {Value(rowLine("Row ", out.size() + 1, zero))});
        out.push_back(zero);
    }
    return Value(std::move(out));
}

// Reads the text as one run of bits in which each row takes kSize bits, and picks one bit per
// antenna element. With 32 bits per row, 16 antenna columns and 32 driver columns, the ratio is 2,
// so element (1, 3) is bit 1 * 32 + 3 * 2 = 38.
MethodResult RISController::hexPatternToIntMatrix(const ModuleNumber& moduleNumber,
                                                  const std::string& hex) const {
    // Validation precedes the configuration lookup, so a rejected number gives a failed result and
    // not a KeyError.
    if (RetType r = validateModuleNumber(moduleNumber); !r.isOk()) return r;
    const Value& cfg = moduleConfig(moduleNumber.text());
    const Value& antenna = citem(cfg, "antenna_size");
    const int64_t rows = citem(antenna, Value(0)).asInt();
    const int64_t cols = citem(antenna, Value(1)).asInt();
    const int64_t driCols = citem(citem(cfg, "driver_size"), Value(1)).asInt();
    // Rejecting cols of 0 or less also protects the division that follows.
    if (cols <= 0 || cols > kSize || rows < 0 || driCols < 0 || driCols > kSize)
        raise(Error::Kind::ValueError,
              "module " + moduleNumber.text() + " has sizes outside 1..32");
    // A driver narrower than the antenna would give 0, and every column would then read the same
    // bit; the minimum of 1 prevents that.
    const int64_t ratio = std::max<int64_t>(1, driCols / cols);
    std::vector<uint8_t> bits;
    bits.reserve(hex.size() * 4);
    for (char c : hex) {
        const int d = hexDigit(c);
        if (d < 0)
            raise(Error::Kind::ValueError,
                  "invalid literal for int() with base 16: " + py::strRepr(std::string(1, c)));
        // The highest bit goes first, so 'a' gives 1, 0, 1, 0. This matches the packing in
        // setRISPattern, where the leftmost element ends up in the highest bit.
        for (int s = 3; s >= 0; --s) bits.push_back(static_cast<uint8_t>((d >> s) & 1));
    }
    List out;
    for (int64_t i = 0; i < rows; ++i) {
        List row;
        for (int64_t j = 0; j < cols; ++j) {
            // Scaling repeats an element ratio times, so reading the first copy of each group
            // undoes it.
            const auto idx = static_cast<std::size_t>(i * kSize + j * ratio);
            // Text too short for the module reads as 0 in the missing places, and surplus digits
            // are ignored.
            row.emplace_back(idx < bits.size() ? int64_t{bits[idx]} : int64_t{0});
        }
        out.emplace_back(std::move(row));
    }
    return Value(std::move(out));
}

// Works on a copy and keeps duplicates: [3, [1, 3]] gives [1, 3, 3].
Value RISController::traverseList(const Value& lst) const {
    List flat;
    flatten(lst, flat);
    // Comparing a number with a text raises TypeError out of the sort.
    std::stable_sort(flat.begin(), flat.end(), lessThan);
    return Value(std::move(flat));
}

RetType RISController::setRISPattern(const Value& modulePattern) {
    Dict byModule;
    if (modulePattern.isDict())
        byModule = modulePattern.asDict();
    else
        byModule.set(int64_t{1}, modulePattern);
    // Every module is known and every pattern has rows before the first command: a bad
    // entry must not leave the modules before it written.
    for (const auto& [module, user] : byModule.items()) {
        // Keys are compared as text, so 1 and "1" name the same module.
        if (RetType r = validateModuleKey(py::str(module)); !r.isOk()) return r;
        const List& rows = rowsOf(user, "pattern");
        if (rows.empty()) raise(Error::Kind::IndexError, "list index out of range");
        // Called only for its type check; the result is not needed.
        rowsOf(rows[0], "row");
    }
    static const Ver v4("0.0.0.4"), v100("1.0.0");
    RetType current;
    // Holds the first failed write, because current is overwritten by each later module.
    std::optional<RetType> firstFailure;
    for (const auto& [module, user] : byModule.items()) {
        const std::string key = py::str(module);
        const List& rows = rowsOf(user, "pattern");
        if (rows.empty()) raise(Error::Kind::IndexError, "list index out of range");
        const auto givenRows = static_cast<int64_t>(rows.size());
        const auto givenCols = static_cast<int64_t>(rowsOf(rows[0], "row").size());
        const Value& cfg = moduleConfig(key);
        const Value& antenna = citem(cfg, "antenna_size");
        const int64_t aRows = citem(antenna, Value(0)).asInt();
        const int64_t aCols = citem(antenna, Value(1)).asInt();
        auto refuse = [&](std::string msg) {
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_CMD_PARAM, std::move(msg));
        };
        if (givenCols != aCols || givenRows != aRows)
            return refuse("Module " + key + "'s Pattern size: " + std::to_string(givenCols) +
                          " x " + std::to_string(givenRows) + " is NOT equal to antenna size: " +
                          std::to_string(aCols) + " x " + std::to_string(aRows));
        // Every row at the antenna width and every element a bit: anything else would
        // shift into the neighbouring elements' bits.
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // scalePattern takes its factor from the first row alone, so the width of each row has
            // to be verified here.
            const List& row = rowsOf(rows[r], "row");
            if (static_cast<int64_t>(row.size()) != aCols)
                return refuse("Module " + key + "'s Pattern row " + std::to_string(r + 1) +
                              " has " + std::to_string(row.size()) +
                              " elements, antenna columns: " + std::to_string(aCols));
            // Element positions in this message count from 0, while the row number in the message
            // above counts from 1.
            for (std::size_t c = 0; c < row.size(); ++c)
                if (!isBit(row[c]))
                    return refuse("Module " + key + "'s Pattern element (" + std::to_string(r) +
                                  ", " + std::to_string(c) + ") is " + py::repr(row[c]) +
                                  ", not 0 or 1");
        }
        const Value driver = scalePattern(user, citem(cfg, "driver_size"), kSize);
        logger_.debug("Module %s's pattern:", {Value(key)});
        const List& drows = driver.items();
        // Stops at the user's row count, so the zero rows added by scaling are not logged.
        for (std::size_t i = 1; i <= rows.size() && i <= drows.size(); ++i)
            logger_.debug("%s", {Value(rowLine("Ptn ", i, drows[i - 1]))});
        List words;
        std::string hexLog = "[";
        for (const Value& row : drows) {
            const List& elems = row.items();
            if (elems.size() < static_cast<std::size_t>(kSize))
                raise(Error::Kind::IndexError, "list index out of range");
            // The first element ends in the highest bit: a row of 1, 1 and then thirty zeros packs
            // to 0xc0000000.
            uint32_t w = 0;
            for (int64_t i = 0; i < kSize; ++i)
                w = (w << 1) |
                    static_cast<uint32_t>(elems[static_cast<std::size_t>(i)].asInt() & 1);
            char buf[16];
            std::snprintf(buf, sizeof buf, "'0x%x'", w);
            // The separator depends on words still being empty for the first row, so this must run
            // before the word is appended.
            hexLog += (words.empty() ? "" : ", ") + std::string(buf);
            words.emplace_back(int64_t{w});
        }
        logger_.debug("Hex Pattern: %s", {Value(hexLog + "]")});
        if (fwVer_ >= v4) {
            RetType sel = callEntry("_setRISchannel", {Value(key)});
            if (!sel.isOk()) return sel;
        }
        try {
            current = fwVer_ >= v100 ? callEntry("_setPatternDirect", {Value(std::move(words))})
                                     : sendCMDBytes("SET_PATTERN_DIRECT", words);
        } catch (const Stop&) {
            // Host code stopped the write: the module is taken as a failed write leaves it.
            pattern_.set(Value(key), getDefaultPattern(antenna));
            // Passed on after pattern_ is updated, so the caller still sees the stop and no
            // further module is written.
            throw;
        }
        if (current.isOk()) {
            current.data = Value();
            // The pattern is stored as the user gave it, not in driver form, because getRISPattern
            // returns this entry as it stands on firmware below 1.0.0.
            pattern_.set(Value(key), user);
        } else {
            pattern_.set(Value(key), getDefaultPattern(antenna));
            if (!firstFailure) firstFailure = current;
        }
    }
    return firstFailure ? *firstFailure : current;
}

// Takes one module number or a list of them, which may be nested; the list is read in sorted
// order.
RetType RISController::getRISPattern(const Value& module) {
    std::vector<std::string> keys;
    if (module.isInt() || module.isBool() || module.kind() == Value::Kind::BigInt) {
        keys.push_back(ModuleNumber(pytext::intOf(module, "module")).text());
    } else if (module.isList() || module.isTuple()) {
        // The flattened list needs a name: looping directly over the items of a temporary would
        // leave the loop with a dangling reference.
        const Value flat = traverseList(module);
        for (const Value& m : flat.items()) keys.push_back(py::str(m));
    } else {
        pytext::wrongType("module", "an int or a list", module);
    }
    static const Ver v100("1.0.0");
    Dict out;
    std::optional<RetType> firstFailure;
    // Nothing is asked of the controller in this branch. A module with no stored pattern is left
    // out of the answer without an error.
    if (fwVer_ < v100) {
        for (const std::string& k : keys) {
            const Value* p = pattern_.find(Value(k));
            if (p && py::truthy(*p)) out.set(Value(k), *p);
        }
    } else {
        for (const std::string& k : keys) {
            RetType r = callEntry("_getPatternDirect", {Value(k)});
            if (!r.isOk()) {
                if (!firstFailure) firstFailure = r;
                continue;
            }
            // The decoder takes a module number, so the text key has to be turned back into one.
            auto number = py::parseIntValue(k);
            if (!number)
                raise(Error::Kind::ValueError,
                      "invalid literal for int() with base 10: " + py::strRepr(k));
            MethodResult m = hexPatternToIntMatrix(ModuleNumber(*number), py::str(r.data));
            if (auto* fail = std::get_if<RetType>(&m)) {
                if (!firstFailure) firstFailure = *fail;
                continue;
            }
            const Value& mat = std::get<Value>(m);
            out.set(Value(k), mat);
            // Keeps pattern_ in step with what the controller has just reported.
            pattern_.set(Value(k), mat);
        }
    }
    // The patterns that could be read travel with the first failure's code and message, so a
    // partial result is not lost.
    if (firstFailure) return RetType(firstFailure->code, firstFailure->msg, Value(std::move(out)));
    // One pattern is returned bare and not in a mapping, so asking for 1 and for [1] gives the
    // same form. With none or several, the data is a mapping keyed by module number text.
    if (out.size() == 1) return RetType::ok(out.items()[0].second);
    return RetType::ok(Value(std::move(out)));
}

}  // namespace qrn::devices
