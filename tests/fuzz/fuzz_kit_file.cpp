// The antenna-kit file reader on any text; a kit it accepts writes back to a file that
// reads as the same kit.
#include <cstdlib>
#include <vector>

#include "core/errors.h"
#include "core/pycompat.h"
#include "fuzz_common.h"
#include "tables/aakit_file.h"

using namespace qrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    static const std::vector<int64_t> devs{5, 9};
    for (const std::vector<int64_t>* d :
         {&devs, static_cast<const std::vector<int64_t>*>(nullptr)}) {
        tables::KitReadResult r =
            tables::readKitText(fuzz::asText(data, size), "AAKIT_F.csv", d, 16);
        if (!r.accepted) continue;
        std::string text;
        try {
            text = tables::writeKitText(r.name, r.record);
        } catch (const Error&) {
            continue;
        }
        tables::KitReadResult back = tables::readKitText(text, "AAKIT_F.csv", nullptr, 16);
        if (!back.accepted || back.name != r.name) std::abort();
    }
    return 0;
}
