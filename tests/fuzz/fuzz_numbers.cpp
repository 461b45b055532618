// Number parsing: int() and float() of a text, float texts read back to the same value,
// version texts.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
#include "core/ver.h"
#include "fuzz_common.h"
#include "tables/calibration_parser.h"

using namespace qrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    const std::string_view text = fuzz::asText(data, size);
    if (auto i = py::parseInt(text)) {
        if (py::parseInt(std::to_string(*i)) != i) std::abort();
    }
    // The unbounded reading agrees with the 64-bit one, and its text reads back the same.
    if (auto v = py::parseIntValue(text)) {
        if (py::parseInt(text).has_value() != v->isInt()) std::abort();
        const std::string back = v->isInt() ? std::to_string(v->asInt()) : v->asBigInt().digits;
        auto again = py::parseIntValue(back);
        if (!again || py::compareInts(*v, *again) != 0) std::abort();
    } else if (py::parseInt(text)) {
        std::abort();
    }
    if (auto d = py::parseFloat(text)) {
        const std::string r = py::floatRepr(*d);
        auto back = py::parseFloat(r);
        if (!back) std::abort();
        if (!(std::isnan(*d) && std::isnan(*back)) && std::memcmp(&*d, &*back, sizeof *d) != 0)
            std::abort();
    }
    try {
        Ver v(text);
        Ver again(v.str());
        (void)(v < again);
        if (!(v == v)) std::abort();
    } catch (const Error&) {
    }
    (void)tables::compareVersions(text, "2.0.0");
    return 0;
}
