// Helpers every driver needs on generic values: bounds-checked container access that
// raises as Python's subscript does, enumeration members by name, and the polarisation
// and mode forms the tables take.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "core/enums.h"
#include "core/value.h"
#include "tables/calibration_modes.h"

namespace qrn::devices {

// container[key]: a dict by key (KeyError), a list or tuple by index (IndexError).
Value& item(Value& container, const Value& key);
const Value& citem(const Value& container, const Value& key);
// container[k1][k2]...
const Value& at(const Value& container, std::initializer_list<Value> path);

// The name of an enumeration member; none for anything else.
std::optional<std::string> nameOfMember(const Value& v);
// `v.name` as the host reads it: the member's name, AttributeError for anything else (a
// result of another shape, such as a per-slot map, must not be read as a member).
std::string memberNameOf(const Value& v);
// The name and value of an enumeration member; TypeError for anything else.
std::pair<std::string, int64_t> memberOf(const Value& v);
// Member names of an enumeration in value order.
std::vector<std::string> memberNames(const EnumInfo* info);

// POLARIZATION(v): a member stays itself, an integer becomes the member of that value;
// ValueError otherwise.
Value polarMember(const Value& v);
int64_t polarValue(const Value& v);
std::string polarName(const Value& v);
// The single polarisations a member covers ("HORIZON" and/or "VERTICAL").
std::vector<std::string> polarParts(const Value& member);
bool isPolarMember(const Value& v);

// A mode as the calibration tables take it. `byRfName`: a member named like an RF mode
// takes that RF mode's value (an IC mode of the same name serves); otherwise a member
// keeps its own value. None and integers pass as they are.
tables::ModeArg tableMode(const Value& mode, bool byRfName);

}  // namespace qrn::devices
