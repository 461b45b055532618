// Steering by angle: the request checked, the synthesis request built from the first
// module's configuration, one pattern per module computed, turned and set.
#include <algorithm>
#include <cstdio>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
#include "devices/base/py_texts.h"
#include "devices/base/value_access.h"
#include "devices/surface/ris_controller.h"
#include "devices/surface/synth.h"

namespace qrn::devices {

namespace {

// Bools pass as well, as they are integers in Python; floats and text do not.
bool isModuleNumber(const Value& v) {
    return v.isInt() || v.isBool();
}

// Uses the first element of the "angle" entry.
double theta(const Value& dir) {
    return pytext::toReal(citem(citem(dir, "angle"), Value(0)), "theta");
}

// A rotation key: an integer (of any size), or the decimal text of one.
Value rotationKey(const Value& k) {
    if (k.isNumber() || k.kind() == Value::Kind::BigInt) return pytext::intOf(k, "module");
    if (k.isStr()) {
        // Keys are brought to integer form, so the text "2" and the number 2 name the same module.
        // Other text raises ValueError in Python's wording.
        if (auto v = py::parseIntValue(k.asStr())) return *v;
        raise(Error::Kind::ValueError,
              "invalid literal for int() with base 10: " + py::strRepr(k.asStr()));
    }
    raise(Error::Kind::TypeError,
          "int() argument must be a string or a real number, not '" + py::typeName(k) + "'");
}

}  // namespace

// Angles, layout, rotation and frequency are checked before synthesis starts, so a refused request
// computes nothing and sets no pattern. Bad values mostly come back as a logged ERROR_CMD_PARAM
// through refuse, while wrong types and a missing frequency range raise.
RetType RISController::setRISAngle(const Value& incident, const Value& reflection,
                                   const Value& moduleConfig, const Value& save) {
    auto refuse = [&](std::string msg) {
        logger_.error("%s", {Value(msg)});
        return RetType::fail(RetCode::ERROR_CMD_PARAM, std::move(msg));
    };
    const double inc = theta(incident);
    // The negated form also refuses NaN, which fails both comparisons. The limits 0 and 60
    // themselves are accepted.
    if (!(inc >= 0 && inc <= 60))
        return refuse("Invalid incident theta: " +
                      py::str(citem(citem(incident, "angle"), Value(0))));
    const double ref = theta(reflection);
    if (!(ref >= 0 && ref <= 60))
        return refuse("Invalid reflection theta: " +
                      py::str(citem(citem(reflection, "angle"), Value(0))));
    logger_.info("inc: %s -> ref: %s", {Value(py::str(incident)), Value(py::str(reflection))});
    logger_.info("Current freq config: %s", {Value(py::str(Value(freqConfig_)))});

    Value layout = citem(moduleConfig, "module");
    // A lone number such as 3 becomes the list [3], so the code below deals only with lists.
    if (isModuleNumber(layout)) layout = Value(List{layout});
    if (!layout.isList() || layout.items().empty())
        return refuse("Invalid module layout: " + py::repr(layout));
    const List& items = layout.items();

    auto available = [&](const Value& k) {
        // freqConfig_ is keyed by text, so module 1 is looked up as "1". An entry with an empty
        // configuration counts as not available.
        const Value* cfg = freqConfig_.find(Value(py::str(k)));
        return cfg && py::truthy(*cfg);
    };
    for (const Value& item : items) {
        // Wrapping the item lets a plain number and a row share the inner loop. Once this check
        // has passed, each module has an entry in freqConfig_, and the later find() results are
        // dereferenced without a test because of it.
        const List single{item};
        for (const Value& k : item.isList() ? item.items() : single)
            if (!available(k))
                return refuse("Module on port " + py::str(k) +
                              " not available! Please check module connected");
    }

    // Rows of module numbers: a flat list is one row; anything mixed is refused.
    const bool flat = std::all_of(items.begin(), items.end(), isModuleNumber);
    const bool nested =
        std::all_of(items.begin(), items.end(), [](const Value& v) { return v.isList(); });
    if (!flat && !nested) return refuse("Invalid module layout: " + py::repr(layout));
    std::vector<List> rows;
    if (flat)
        rows.push_back(items);
    else
        for (const Value& r : items) rows.push_back(r.items());
    // Testing the first row is enough: an empty row further down fails the length comparison with
    // the first.
    if (rows[0].empty()) return refuse("Invalid module layout: " + py::repr(layout));
    {
        // A module named twice would get another position's pattern.
        std::vector<std::string> seen;
        for (const List& r : rows)
            for (const Value& k : r) {
                // Compared as text, the same form as the freqConfig_ lookup, so two spellings of
                // one key count as a repeat.
                const std::string t = py::str(k);
                if (std::find(seen.begin(), seen.end(), t) != seen.end())
                    return refuse("Module " + t + " is given more than once in the layout");
                seen.push_back(t);
            }
    }

    const bool single = rows.size() == 1 && rows[0].size() == 1;
    const Value first = rows[0][0];
    Value ptnConfig = *freqConfig_.find(Value(py::str(first)));
    const Value freqCenter = citem(ptnConfig, "freq_hz");
    // m is the row length and n the number of rows: [[1, 2], [3, 4], [5, 6]] gives m = 2 and n =
    // 3.
    const auto m = static_cast<int64_t>(rows[0].size());
    int64_t n = 0;
    if (single) {
        n = 1;
        logger_.info("Single module with freq:%s GHz",
                     {Value(py::str(Value(freqCenter.asFloat() * 1e-9)))});
    } else {
        std::string partition;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            partition += "n" + std::to_string(i + 1) + ": ";
            if (static_cast<int64_t>(rows[i].size()) != m)
                return refuse("Given array is NOT a quadrilateral!, Please check mxn of array");
            for (const Value& k : rows[i]) {
                // One synthesis request covers the whole array, so each module must have the same
                // centre frequency as the first.
                if (!(citem(*freqConfig_.find(Value(py::str(k))), "freq_hz") == freqCenter))
                    return refuse("Given freq of array is NOT equal !, Please check freq of array");
                partition += py::str(k) + " ";
            }
            partition += "\n";
            ++n;
        }
        logger_.info("%sx%s modules with freq:%s GHz\n%s",
                     {Value(m), Value(n), Value(py::str(Value(freqCenter.asFloat() * 1e-9))),
                      Value(py::strip(partition))});
    }

    Dict turns;
    const Value* rotate =
        moduleConfig.isDict() ? moduleConfig.asDict().find(Value("module_rotate")) : nullptr;
    // A missing, None or empty "module_rotate" means that no module is turned.
    if (rotate && !rotate->isNone() && py::truthy(*rotate)) {
        if (!rotate->isDict()) pytext::wrongType("module_rotate", "a dict", *rotate);
        for (const auto& [key, value] : rotate->asDict()) {
            if (!value.isNumber() && value.kind() != Value::Kind::BigInt)
                return refuse("Invalid rotate degree: " + py::str(value) + ", please use number");
            // Degrees of any size: only the quarter turns they come to matter.
            const Value d = pytext::intOf(value, "module_rotate");
            if (py::floorModInt(d, 90) != 0)
                return refuse("Invalid rotate degree: " + py::str(d) + ", must be multiple of 90");
            // Stored as 0 to 3 quarter turns. The floor modulo keeps negative angles in range: -90
            // becomes 270 and so 3 turns, while 450 becomes 90 and so 1 turn.
            turns.set(rotationKey(key), Value(py::floorModInt(d, 360) / 90));
        }
    }

    // The ranges are keyed by the centre frequency in MHz as a float, so freq_hz is scaled before
    // the lookup.
    const Value* range = freqRange_.find(Value(freqCenter.asFloat() * 0.000001));
    if (!range) raise(Error::Kind::KeyError, py::repr(Value(freqCenter.asFloat() * 0.000001)));
    const Value& central = citem(moduleConfig, "central_freq_mhz");
    const int64_t lo = citem(*range, "min").asInt(), hi = citem(*range, "max").asInt(),
                  step = citem(*range, "step").asInt();
    bool allowed = false;
    // The bound hi + step lets f reach hi: min 100, max 120 and step 10 allow 100, 110 and 120. A
    // step of zero or less allows nothing, which also prevents an endless loop.
    for (int64_t f = lo; step > 0 && f < hi + step && !allowed; f += step)
        allowed = central.isNumber() && central == Value(f);
    if (!allowed) return refuse("Given freq: " + py::str(central) + " MHz is not allowed!");

    Dict& req = ptnConfig.asDict();
    // The requested frequency, converted from MHz to Hz, takes the place of the module's centre
    // frequency. freqCenter was read earlier for the checks and the range lookup.
    req.set("freq_hz", Value(central.asFloat() * 1000000.0));
    req.set("module_mn", Value::tuple({Value(m), Value(n)}));
    req.set("incident", incident);
    req.set("reflection", reflection);
    logger_.info("ptn_conf: %s", {Value(py::str(ptnConfig))});

    Value big;
    try {
        // Only FacilityMissing leads to the plain calculation; other exceptions reach the caller.
        big = surface::calcNumpy(ptnConfig, py::truthy(save));
    } catch (const surface::FacilityMissing&) {
        logger_.info("Array arithmetic is not available, using the plain mode");
        big = surface::calcMath(ptnConfig, py::truthy(save));
    }
    // Tested first because the text of each pattern row is built before the logger is called.
    if (logger_.enabled(LogLevel::Debug)) {
        const List& mods = big.items();
        for (std::size_t i = 0; i < mods.size(); ++i) {
            logger_.debug("Module index: %s", {Value(static_cast<int64_t>(i))});
            const List& prows = mods[i].items();
            for (std::size_t r = 0; r < prows.size(); ++r) {
                char num[32];
                std::snprintf(num, sizeof num, "%2zu", r + 1);
                logger_.debug("Gen %s = %s", {Value(num), Value(py::str(prows[r]))});
            }
        }
    }
    logger_.info("Module rotating deg90 times info: %s", {Value(py::str(Value(turns)))});

    Dict byModule;
    auto place = [&](const Value& module, Value pattern) {
        // A module without an entry keeps its pattern as computed. Entries for modules outside the
        // layout have no effect.
        if (const Value* t = turns.find(module)) {
            logger_.debug("Rotating(counter-clockwise) pattern of module: %s for %s times",
                          {module, *t});
            pattern = surface::rotatePattern90(pattern, t->asInt());
        }
        byModule.set(module, std::move(pattern));
    };
    const List& patterns = big.items();
    std::size_t k = 0;
    for (const List& row : rows)
        for (const Value& module : row) place(module, patterns.at(k++));
    // Reached only when the patterns of all modules are ready, so they are handed over in a single
    // call.
    return setRISPattern(Value(std::move(byModule)));
}

}  // namespace qrn::devices
