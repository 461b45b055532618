// Module information of the surface controller: the reply (or a built-in row the firmware
// and hardware versions choose), derived into the per-module configuration.
#include <cmath>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/base/value_access.h"
#include "devices/surface/ris_controller.h"

namespace qrn::devices {

namespace {

// Finds out which modules are attached and turns their records into the configuration the other
// methods use. chooseModuleInfo takes either a built-in record or the device's reply, depending on
// the versions, so both must be known beforehand. updateFreqConfig then has derive() compute the
// configuration and rewrite the records, and stores the result only if every module succeeded.
// updateFeaturesConfig works on the rewritten records and affects only the answer to the caller.
// The RD tool takes the built-in 28000 MHz record and sends nothing.
struct BuiltIn {
    int64_t fMhz;
    const char* sn;
    int64_t spacing;
    int64_t antenna[2];
    int64_t driver[2];
    int64_t gaps[4];
};
// These rows hold raw values in the units of a device record; derive() scales them, for example a
// spacing of 5400 to 5.4. Each frequency also needs a row in freqRangeTable(), or derive() raises
// KeyError.
constexpr BuiltIn kBuiltIn[] = {
    {28000, "RIS-8640300-0700", 5400, {32, 32}, {32, 32}, {49100, 50500, 49760, 49840}},
    {4700, "RIS-8640300-0730", 27000, {16, 16}, {16, 32}, {50180, 51820, 51590, 50410}},
    {3500, "RIS-8640300-0760", 42000, {10, 10}, {10, 20}, {63800, 65200, 64390, 64610}},
};

// Matches `w` only as a whole word, so the "None" in "Nonesuch" or "xNone" is left alone. `i` must
// lie within `s`, because substr throws beyond its end.
bool isWord(std::string_view s, std::size_t i, std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if (i > 0 && ident(s[i - 1])) return false;
    return i + w.size() >= s.size() || !ident(s[i + w.size()]);
}

// The reply as Python writes a dict: texts between ' or ", True/False/None. Each text is
// re-quoted for the JSON reader, so an apostrophe inside "..." stays a character.
Value parseQuotedForm(std::string_view s) {
    std::string json;
    json.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            json += '"';
            // Copies up to the matching quote of the same kind: {'a': "it's", 'b': None} becomes
            // {"a": "it's", "b": null}. Words inside a text are not replaced, since the whole text
            // is consumed here.
            std::size_t j = i + 1;
            for (; j < s.size() && s[j] != c; ++j) {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the text. JSON has no escape for an apostrophe, so that one loses its backslash;
                // other escapes are copied as they are.
                if (s[j] == '\\' && j + 1 < s.size()) {
                    if (s[j + 1] == '\'')
                        json += '\'';
                    else
                        (json += '\\') += s[j + 1];
                    ++j;
                } else if (s[j] == '"') {
                    // A double quote inside '...' is an ordinary character, but it would end the
                    // JSON text unless escaped.
                    json += "\\\"";
                } else {
                    json += s[j];
                }
            }
            if (j >= s.size())
                raise(Error::Kind::ValueError, "unterminated text in module information");
            json += '"';
            i = j + 1;
        } else if (isWord(s, i, "True")) {
            json += "true";
            i += 4;
        } else if (isWord(s, i, "False")) {
            json += "false";
            i += 5;
        } else if (isWord(s, i, "None")) {
            json += "null";
            i += 4;
        } else {
            // Characters outside texts and the three words are copied unchanged, and jsonLoads
            // decides whether the result is valid.
            json += c;
            ++i;
        }
    }
    return py::jsonLoads(json);
}

double number(const Value& v) {
    if (!v.isNumber())
        raise(Error::Kind::TypeError,
              "unsupported operand type(s) for *: '" + py::typeName(v) + "' and 'float'");
    return v.asFloat();
}

const List& sequence(const Value& v, const char* what) {
    if (!v.isList() && !v.isTuple()) pytext::wrongType(what, "a list", v);
    return v.items();
}

// Sizes drive pattern shapes and the words sent: two integers 1..32.
bool goodSize(const Value& v) {
    if (!v.isList() && !v.isTuple()) return false;
    if (v.items().size() != 2) return false;
    // isInt() is tested before asInt(), so a value of another kind is refused and not converted.
    for (const Value& n : v.items())
        if (!n.isInt() || n.asInt() < 1 || n.asInt() > RISController::kSize) return false;
    return true;
}

}  // namespace

Value parseModuleInfo(const std::string& reply) {
    try {
        return py::jsonLoads(reply);
    } catch (const Error& e) {
        // Only a ValueError, meaning the text is not strict JSON, leads to the second form; any
        // other error goes on to the caller.
        if (e.kind() != Error::Kind::ValueError) throw;
    }
    return parseQuotedForm(reply);
}

Value RISController::createDefaultModuleInfo(const Value& fMhz, bool includeModId) const {
    for (const BuiltIn& b : kBuiltIn) {
        // The frequency must equal a row exactly; a nearby value such as 4600 finds none and ends
        // in the error line and None.
        if (!(fMhz == Value(b.fMhz))) continue;
        Dict r;
        r.set("module_sn", b.sn);
        r.set("freq", b.fMhz);
        // The version fields differ in type, an integer here and a text below; derive() passes
        // both through py::str before building a Ver.
        r.set("hw_ver", int64_t{0});
        r.set("fpga_ver", "0.0.0.0");
        r.set("element_spacing", Value::list({b.spacing, b.spacing}));
        r.set("antenna_size", Value::list({b.antenna[0], b.antenna[1]}));
        r.set("driver_size", Value::list({b.driver[0], b.driver[1]}));
        r.set("edge_gap_size", Value::list({b.gaps[0], b.gaps[1], b.gaps[2], b.gaps[3]}));
        if (!includeModId) return Value(std::move(r));
        Dict wrapped;
        wrapped.set("1", Value(std::move(r)));
        return Value(std::move(wrapped));
    }
    logger_.error("Not support create module info for this freq:%sMHz!", {Value(py::str(fMhz))});
    return Value();
}

// Goes through the records twice: first to compute the configuration, then to rewrite the records.
// Both arguments are assigned only at the end, so a refusal or an exception leaves them unchanged.
std::optional<RetType> RISController::derive(Dict& modInfo, Dict& config) const {
    Dict out;
    for (const auto& [key, record] : modInfo.items()) {
        if (!record.isDict())
            raise(Error::Kind::TypeError,
                  "'" + py::typeName(record) + "' object is not subscriptable");
        // The fields are fetched before any is used, so the code below works with references into
        // `record`, which stays unmodified during this pass.
        const Value& freq = citem(record, "freq");
        const Value& hw = citem(record, "hw_ver");
        const Value& fpga = citem(record, "fpga_ver");
        const Value& spacing = citem(record, "element_spacing");
        const Value& antenna = citem(record, "antenna_size");
        const Value& driver = citem(record, "driver_size");
        const Value& gaps = citem(record, "edge_gap_size");
        for (const char* field : {"antenna_size", "driver_size"}) {
            // A bad size is answered as a refusal that names the module and the field, unlike the
            // other problems in this loop, which raise.
            if (goodSize(citem(record, field))) continue;
            std::string msg = "Module " + py::str(key) + ": " + field +
                              " must be two integers 1..32, not " + py::repr(citem(record, field));
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_RIS_MODULE, msg);
        }
        // Looked up here to reject an unknown frequency early; the second pass relies on this and
        // dereferences its own find() unchecked.
        const Value* range = freqRange_.find(freq);
        if (!range) raise(Error::Kind::KeyError, py::repr(freq));
        const std::string hwText = Ver(py::str(hw)).str();
        const std::string fpgaText = Ver(py::str(fpga), false).str();
        Dict cfg;
        cfg.set("module_sn", citem(record, "module_sn"));
        // From MHz to Hz: 28000 becomes 2.8e10, which setUp multiplies by 1e-9 for its log line.
        cfg.set("freq_hz", number(freq) * 1000000.0);
        cfg.set("hw_ver", hwText);
        cfg.set("fpga_ver", fpgaText);
        List sp, gp;
        for (const Value& v : sequence(spacing, "element_spacing"))
            sp.emplace_back(number(v) * 0.001);
        // Rounding to five places removes the floating-point tail of the multiplication, so 49760
        // is stored as 49.76.
        for (const Value& v : sequence(gaps, "edge_gap_size"))
            gp.emplace_back(py::round(number(v) * 0.001, 5));
        cfg.set("element_spacing", Value(std::move(sp)));
        cfg.set("antenna_size", antenna);
        cfg.set("driver_size", driver);
        cfg.set("edge_gap_size", Value(std::move(gp)));
        out.set(key, Value(std::move(cfg)));
    }
    // Every module derived: now the records are rewritten for the caller.
    Dict rewritten;
    for (const auto& [key, record] : modInfo.items()) {
        Dict rec;
        for (const auto& [field, value] : record.asDict().items()) {
            const std::string f = field.isStr() ? field.asStr() : std::string();
            // The caller does not get these two: "freq" is replaced by "freq_mhz" below, and the
            // driver size stays only in the configuration.
            if (f == "freq" || f == "driver_size") continue;
            if (f == "hw_ver")
                rec.set(field, Ver(py::str(value)).str());
            else if (f == "fpga_ver")
                rec.set(field, Ver(py::str(value), false).str());
            else
                rec.set(field, value);
        }
        // The plain frequency becomes its whole range row: 4700 turns into central 4700, min 4200,
        // max 5200 and step 100.
        rec.set("freq_mhz", *freqRange_.find(citem(record, "freq")));
        rewritten.set(key, Value(std::move(rec)));
    }
    modInfo = std::move(rewritten);
    config = std::move(out);
    return std::nullopt;
}

RetType RISController::updateFreqConfig(Dict& modInfo) {
    Dict config;
    // derive() works on a copy, so the caller's map and freqConfig_ change together or not at all.
    // The configuration is replaced as a whole, and a module absent from the new records
    // disappears from it.
    Dict rewritten = modInfo;
    if (auto refusal = derive(rewritten, config)) return *refusal;
    freqConfig_ = std::move(config);
    modInfo = std::move(rewritten);
    return RetType();
}

Dict RISController::updateFeaturesConfig(Dict modInfo) const {
    Dict out;
    for (const auto& [key, record] : modInfo.items()) {
        if (!record.isDict())
            raise(Error::Kind::TypeError,
                  "'" + py::typeName(record) + "' object is not subscriptable");
        // Adds to a copy of the record; freqConfig_ never receives "features", which exist only in
        // the returned map.
        Dict rec = record.asDict();
        Dict features;
        features.set("is_enable_findme", Ver(py::str(citem(record, "hw_ver"))) == Ver("1.0"));
        rec.set("features", Value(std::move(features)));
        out.set(key, Value(std::move(rec)));
    }
    return out;
}

RetType RISController::chooseModuleInfo(Value& modInfo) {
    static const Ver v4("0.0.0.4"), v5("0.0.0.5");
    auto refuse = [&](std::string msg) {
        logger_.error("%s", {Value(msg)});
        return RetType::fail(RetCode::ERROR_RIS_MODULE, std::move(msg));
    };
    if (fwVer_ <= v5) {
        if (!hwVer_) return refuse("hardware version unknown");
        if (*hwVer_ == Ver("0.0.0.0"))
            modInfo = createDefaultModuleInfo(Value(int64_t{28000}), true);
        else if (*hwVer_ == Ver("0.0.0.1"))
            modInfo = createDefaultModuleInfo(Value(int64_t{4700}), true);
    }
    if (modInfo.isNone() && fwVer_ >= v4) {
        RetType r = callEntry("_getModuleInfo");
        if (!r.isOk()) return r;
        modInfo = parseModuleInfo(py::str(r.data));
        // An empty map or None in the reply counts as no modules and is refused before the type
        // check.
        if (!py::truthy(modInfo))
            return refuse("No module information found, please check module connection");
        if (!modInfo.isDict())
            raise(Error::Kind::AttributeError,
                  "'" + py::typeName(modInfo) + "' object has no attribute 'items'");
        // For exactly this firmware only the module keys and frequencies of the reply are used;
        // every other field comes from the built-in row.
        if (fwVer_ == v5) {
            Dict replaced;
            for (const auto& [key, record] : modInfo.asDict().items()) {
                if (!record.isDict())
                    raise(Error::Kind::TypeError,
                          "'" + py::typeName(record) + "' object is not subscriptable");
                // A frequency without a built-in row puts None here, and derive() later raises
                // TypeError for that module.
                replaced.set(key, createDefaultModuleInfo(citem(record, "freq"), false));
            }
            modInfo = Value(std::move(replaced));
        }
    }
    if (modInfo.isNone())
        return refuse("No module information for FW " + fwVer_.str() + " with HW " +
                      (hwVer_ ? hwVer_->str() : std::string("unknown")));
    return RetType();
}

RetType RISController::getRISModuleInfo() {
    Value modInfo;
    if (RetType r = chooseModuleInfo(modInfo); !r.isOk()) return r;
    logger_.info("mymod: %s", {Value(py::str(modInfo))});
    // asDict() relies on chooseModuleInfo, which returns success only with a dict in modInfo. The
    // copy is then rewritten by updateFreqConfig, which has to run before the features are added.
    Dict map = modInfo.asDict();
    if (RetType r = updateFreqConfig(map); !r.isOk()) return r;
    return RetType::ok(Value(updateFeaturesConfig(std::move(map))));
}

RetType RISRdtool::getRISModuleInfo() {
    // Asking for the module id wraps the record under "1", the key by which the port methods will
    // find it. The wrapped form is a dict because 28000 has a built-in row.
    Dict map = createDefaultModuleInfo(Value(int64_t{28000}), true).asDict();
    if (RetType r = updateFreqConfig(map); !r.isOk()) return r;
    return RetType::ok(Value(std::move(map)));
}

}  // namespace qrn::devices
