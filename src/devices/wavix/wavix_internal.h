// Helpers the box's files share; not part of the driver's interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/pycompat.h"
#include "devices/base/py_texts.h"
#include "devices/base/value_access.h"
#include "devices/wavix/wavix.h"

namespace qrn::devices::wavix_detail {

// The field names of one channel in the stores, in _ChField order.
inline const char* const kFields[] = {"DISABLE", "PHASE", "GAIN", "COM_STEP"};

// A failure the engine and the loaders report as their result.
struct Refusal {
    RetType ret;
};

// RF-mode names, and the single polarisations (DUAL left out), as the stores key them.
std::vector<std::string> rfModeNames();
std::vector<std::string> polNames();

// "<class 'int'>" as the host names a value's type.
inline std::string classText(const Value& v) {
    return "<class '" + py::typeName(v) + "'>";
}
inline std::string enumStr(const EnumInfo* info, int64_t v) {
    return info->str(v);
}
// A member of either RF-mode enumeration.
bool isRfMember(const Value& v);
// The IC mode named `name`.
std::optional<int64_t> icModeByName(const std::string& name);

// The comma-separated fields of a reply, each read as int() reads text (blanks allowed);
// none for a field that is not a whole number.
std::vector<std::optional<int64_t>> intFields(const std::string& text);

}  // namespace qrn::devices::wavix_detail
