/*
 * Keeps a device's operations by name, matches call arguments to their parameters and turns values
 * into command text. A table is filled by adding methods first; documentation and delegate groups
 * come after, because both refuse names that are not in it yet. Binding yields one value per
 * parameter in declared order, whichever way the caller passed them.
 */
#include "devices/base/method_table.h"

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::devices {

std::string paramText(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool:
            // Booleans go out as digits, so the list [True, 2, "a"] becomes "1,2,a".
            return v.asBool() ? "1" : "0";
        case Value::Kind::Int:
        case Value::Kind::Float:
            return py::str(v);
        case Value::Kind::Str:
            // A carriage return or line feed inside a parameter could end the command early on the
            // line. The unsigned type keeps bytes from 0x80 up out of the range test.
            for (unsigned char c : v.asStr())
                if (c < 0x20 || c == 0x7F)
                    raise(Error::Kind::ValueError,
                          "command parameter holds a control character: " + py::repr(v));
            return v.asStr();
        case Value::Kind::List:
        case Value::Kind::Tuple: {
            std::string out;
            for (const Value& item : v.items()) {
                if (!out.empty()) out += ",";
                if (item.isList() || item.isTuple())
                    raise(Error::Kind::TypeError, "command parameters do not nest");
                out += paramText(item);
            }
            return out;
        }
        default:
            raise(Error::Kind::TypeError,
                  "a command parameter must be bool, int, float, str or a list of them, not " +
                      py::typeName(v));
    }
}

// Positional values fill the slots from the left, keywords fill theirs by name, and defaults fill
// what is left. For parameters a, b = 5 and c, a call with 1 and c=3 gives 1, 5, 3.
Args bindArguments(const Method& m, const Args& positional, const Kwargs& keywords) {
    // Every parameter given by position: nothing to match (the engine's calls by name).
    if (keywords.empty() && positional.size() == m.params.size()) return positional;
    // Must come before the copy loop, which writes one slot per positional value without checking
    // the range.
    if (positional.size() > m.params.size())
        pytext::tooManyPositional(m.name, m.params.size(), positional.size());
    std::vector<std::optional<Value>> slots(m.params.size());
    for (std::size_t i = 0; i < positional.size(); ++i) slots[i] = positional[i];
    for (const auto& [name, value] : keywords) {
        std::size_t i = 0;
        while (i < m.params.size() && m.params[i].name != name) ++i;
        if (i == m.params.size()) pytext::unexpectedKeyword(m.name, name);
        if (slots[i]) pytext::multipleValues(m.name, name);
        slots[i] = value;
    }
    // Collected over the whole loop so that one error names all the missing parameters.
    std::vector<std::string> missing;
    Args out;
    out.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i]) {
            out.push_back(std::move(*slots[i]));
        } else if (m.params[i].def) {
            out.push_back(*m.params[i].def);
        } else {
            missing.push_back(m.params[i].name);
        }
    }
    if (!missing.empty()) pytext::missingArguments(m.name, missing);
    return out;
}

void MethodTable::add(Method m) {
    // The name is copied first because `m` is moved from below. Adding an existing name replaces
    // the whole entry, its documentation included.
    std::string name = m.name;
    methods_[name] = std::move(m);
}

const Method* MethodTable::find(const std::string& name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : &it->second;
}

void MethodTable::document(std::initializer_list<std::pair<const char*, const char*>> docs) {
    for (const auto& [name, doc] : docs) {
        auto it = methods_.find(name);
        if (it == methods_.end())
            raise(Error::Kind::ValueError, std::string("no operation '") + name + "' to document");
        it->second.doc = doc;
    }
}

// All names are checked before the group is stored, so a refused group leaves the table unchanged.
void MethodTable::addDelegates(DelegateGroup group) {
    for (const std::string& name : group.names)
        if (!find(name))
            raise(Error::Kind::ValueError, "delegate '" + name + "' is not an operation");
    delegates_.push_back(std::move(group));
}

std::vector<std::string> MethodTable::names() const {
    std::vector<std::string> out;
    for (const auto& item : methods_) out.push_back(item.first);
    return out;
}

// The refusal is a failed result, not an exception, so callers see it as they would a failed
// exchange.
RetType customCalibrationRefusal(const std::string& method) {
    return RetType::fail(RetCode::ERROR_METHOD_NOT_SUPPORT,
                         method + " is not available on a device running custom calibration");
}

}  // namespace qrn::devices
