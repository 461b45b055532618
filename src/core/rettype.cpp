/*
 * Builds result records, renders them as text or JSON and refills them from JSON text. The
 * constructor sets the inherited name and number from the code; reload replaces only the code,
 * message and data, so the inherited pair keeps describing the original code. Text and JSON both
 * go through the Python-like helpers, which fix how values look.
 */
#include "core/rettype.h"

#include <cmath>
#include <optional>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn {

RetType::RetType(RetCode c, Value m, Value d)
    : RetTypeBase{std::string(retCodeName(c)), static_cast<int64_t>(c)},
      code(c),
      msg(std::move(m)),
      data(std::move(d)) {}

std::string RetType::msgText() const {
    return msg.isNone() ? std::string() : py::str(msg);
}

std::string RetType::str(std::string_view typeName) const {
    // Appended piecewise: GCC 12 warns (-Wrestrict) on the chained operator+ here.
    std::string head = "[";
    head.append(typeName).append("] ").append(retCodeName(code));
    if (code == RetCode::OK) return data.isNone() ? head : py::str(data);
    // A none message prints as "None" here, whereas msgText() gives an empty text.
    return head + ", " + py::str(msg);
}

std::string RetType::toJson() const {
    Dict d;
    d.set("RetCode", static_cast<int64_t>(code));
    if (!msg.isNone()) d.set("RetMsg", msg);
    if (!data.isNone()) d.set("RetData", data);
    return py::jsonDumps(Value(std::move(d)));
}

void RetType::reload(std::string_view json) {
    Value doc = py::jsonLoads(json);
    if (!doc.isDict()) {
        // The messages of subscripting a non-object with "RetCode".
        switch (doc.kind()) {
            case Value::Kind::List:
                raise(Error::Kind::TypeError, "list indices must be integers or slices, not str");
            case Value::Kind::Str:
                raise(Error::Kind::TypeError, "string indices must be integers, not 'str'");
            default:
                raise(Error::Kind::TypeError,
                      "'" + py::typeName(doc) + "' object is not subscriptable");
        }
    }
    const Dict& obj = doc.asDict();
    const Value* rc = obj.find("RetCode");
    if (!rc) raise(Error::Kind::KeyError, "RetCode");
    // Enum lookup by value: equal numbers hash alike, so 1.0 and True find member 1.
    std::optional<int64_t> number;
    if (rc->isInt() || rc->isBool()) {
        number = rc->asInt();
    } else if (rc->isFloat()) {
        double f = rc->asFloat();
        // The size test must precede the cast, because converting a double beyond the int64_t
        // range is undefined. 1.0 passes and gives 1; 1.5 fails the trunc test and leaves number
        // empty, which ends in the ValueError below.
        if (std::isfinite(f) && std::fabs(f) < 1e15 && f == std::trunc(f))
            number = static_cast<int64_t>(f);
    }
    if (!number || !enumInfoOf(RetCode{})->memberName(*number))
        raise(Error::Kind::ValueError, py::repr(*rc) + " is not a valid RetCode");
    RetCode newCode = static_cast<RetCode>(*number);
    // Assignment starts only after all checks on the document. One holding nothing but RetCode
    // keeps the earlier message and data.
    code = newCode;
    if (const Value* m = obj.find("RetMsg"); m && !m->isNone()) msg = *m;
    if (const Value* dd = obj.find("RetData"); dd && !dd->isNone()) data = *dd;
}

}  // namespace qrn
