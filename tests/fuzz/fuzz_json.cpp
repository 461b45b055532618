// The JSON reader: any text is read or refused with an error; what it reads writes back
// to a text that reads as the same value.
#include <cstdlib>

#include "core/errors.h"
#include "core/pycompat.h"
#include "fuzz_common.h"

using namespace qrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    Value v;
    try {
        v = py::jsonLoads(fuzz::asText(data, size));
    } catch (const Error&) {
        return 0;
    }
    for (const py::JsonOptions& o : {py::JsonOptions{}, py::JsonOptions{2, false}}) {
        std::string text;
        try {
            text = py::jsonDumps(v, o);
        } catch (const Error&) {
            continue;  // NaN and friends have no form in some layouts
        }
        Value back = py::jsonLoads(text);
        if (py::jsonDumps(back, o) != text) std::abort();
    }
    py::repr(v);
    return 0;
}
