// The calibration CSV parser on any text: a result, never a crash; a table it accepts is
// written as JSON and read back.
#include "core/errors.h"
#include "core/pycompat.h"
#include "fuzz_common.h"
#include "tables/calibration_parser.h"
#include "tables/calibration_table.h"

using namespace qrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    tables::CaliParseContext ctx;
    ctx.sn = "D2230E013-28";
    ctx.freq = Value(28);
    ctx.threads = 1;
    ctx.pathForLog = "fuzz.csv";
    tables::CaliMap table;
    RetType r = tables::parseCaliCsv(fuzz::asText(data, size), table, ctx);
    if (r.isOk()) tables::tableFromJson(tables::toJson(table, 4));
    return 0;
}
