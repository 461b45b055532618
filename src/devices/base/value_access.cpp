/*
 * Looks up items in nested Values with Python's KeyError and IndexError, and translates
 * enumeration members into names, numbers and table modes. item, citem and at all go through
 * subscript and return references into the caller's container, so a result lasts only as long as
 * the element it points to. The polarization helpers rely on polarValue to decide which numbers
 * are valid.
 */
#include "devices/base/value_access.h"

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/base/py_texts.h"

namespace qrn::devices {

namespace {
template <class V>
V& subscript(V& container, const Value& key) {
    if (container.isDict()) {
        auto* v = container.asDict().find(key);
        if (!v) raise(Error::Kind::KeyError, py::repr(key));
        return *v;
    }
    // A const container is read through items(), which also serves tuples, and a mutable one
    // through asList(). The auto& return type keeps this a reference, so item() hands out the
    // element itself and not a copy.
    auto& l = [&]() -> auto& {
        if constexpr (std::is_const_v<V>)
            return container.items();
        else
            return container.asList();
    }
    ();
    const int64_t i = key.asInt();
    // Negative indexes do not count from the end as in Python: with three items 0 to 2 are valid
    // and -1 raises IndexError.
    if (i < 0 || i >= static_cast<int64_t>(l.size()))
        raise(Error::Kind::IndexError, "list index out of range");
    return l[static_cast<std::size_t>(i)];
}
}  // namespace

Value& item(Value& container, const Value& key) {
    return subscript(container, key);
}
const Value& citem(const Value& container, const Value& key) {
    return subscript(container, key);
}
const Value& at(const Value& c, std::initializer_list<Value> path) {
    // An empty path returns c itself. Each step moves the pointer one level deeper without
    // copying, and the first missing key or index throws.
    const Value* v = &c;
    for (const Value& k : path) v = &citem(*v, k);
    return *v;
}

std::optional<std::string> nameOfMember(const Value& v) {
    if (!v.isEnum()) return std::nullopt;
    // The number may have no name in its enumeration, so the result can be empty even for an enum
    // value.
    auto n = v.asEnum().type->memberName(v.asEnum().value);
    return n ? std::optional<std::string>(std::string(*n)) : std::nullopt;
}

std::string memberNameOf(const Value& v) {
    auto name = nameOfMember(v);
    if (!name) pytext::noAttribute(py::typeName(v), "name");
    return *name;
}

std::pair<std::string, int64_t> memberOf(const Value& v) {
    if (!v.isEnum())
        raise(Error::Kind::TypeError, "expected an enumeration member, not " + py::typeName(v));
    auto name = nameOfMember(v);
    if (!name) raise(Error::Kind::ValueError, "not a member");
    return {*name, v.asEnum().value};
}

std::vector<std::string> memberNames(const EnumInfo* info) {
    std::vector<std::string> out;
    for (const auto& [name, value] : info->members) out.push_back(name);
    return out;
}

bool isPolarMember(const Value& v) {
    return v.isEnum() && v.asEnum().type == enumInfoOf(Polarization{});
}

int64_t polarValue(const Value& v) {
    const EnumInfo* info = enumInfoOf(Polarization{});
    // A member of another enumeration is refused even if its number would fit. Plain numbers must
    // match a named member, and True counts as 1.
    if (isPolarMember(v) && info->memberName(v.asEnum().value)) return v.asEnum().value;
    if ((v.isInt() || v.isBool()) && info->memberName(v.asInt())) return v.asInt();
    raise(Error::Kind::ValueError, py::repr(v) + " is not a valid " + info->name);
}
Value polarMember(const Value& v) {
    if (isPolarMember(v)) return v;
    return Value(EnumMember{enumInfoOf(Polarization{}), polarValue(v)});
}
std::string polarName(const Value& v) {
    return std::string(*enumInfoOf(Polarization{})->memberName(polarValue(v)));
}
std::vector<std::string> polarParts(const Value& member) {
    std::vector<std::string> out;
    const int64_t bits = member.asEnum().value;
    // Each bit is tested by itself, so a value with both set gives both names, HORIZON first, and
    // one with neither gives an empty list. The argument must already be an enum value, as
    // polarMember returns.
    if (bits & static_cast<int64_t>(Polarization::HORIZON)) out.emplace_back("HORIZON");
    if (bits & static_cast<int64_t>(Polarization::VERTICAL)) out.emplace_back("VERTICAL");
    return out;
}

tables::ModeArg tableMode(const Value& mode, bool byRfName) {
    if (mode.isNone()) return tables::ModeArg::none();
    // Plain numbers pass on as they are, without a check against an enumeration; True becomes 1.
    if (mode.isInt() || mode.isBool()) return tables::ModeArg::integer(mode.asInt());
    if (byRfName) {
        auto name = nameOfMember(mode);
        if (!name) raise(Error::Kind::TypeError, "an RF mode is a member or its value");
        // The match is by name, so a member of another enumeration takes the number RFMode gives
        // that name. A name RFMode lacks falls through and keeps its own number.
        if (auto rf = enumInfoOf(RFMode{})->valueOf(*name))
            return tables::ModeArg::member(*name, *rf);
    }
    auto [name, value] = memberOf(mode);
    // The type is tested along with the name, so a STANDBY from any other enumeration leaves the
    // flag false.
    const bool cell = mode.asEnum().type == enumInfoOf(CellRFMode{});
    return tables::ModeArg::member(name, value, cell && name == "STANDBY");
}

}  // namespace qrn::devices
