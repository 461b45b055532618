// Discovery records: any datagram text taken apart as the scan table takes records.
#include <cstdlib>

#include "comm/scanner.h"
#include "core/text_check.h"
#include "fuzz_common.h"
#include "service/scan_table.h"

using namespace qrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    const std::string_view text = fuzz::asText(data, size);
    for (std::size_t i = 0; i < 5; ++i) (void)comm::recordField(text, i);
    (void)isPlainToken(comm::recordField(text, 0));
    (void)service::stripText(text);
    if (auto p = service::parseScanRecord(text)) {
        // The normal form reads back as the same entry.
        auto again = service::parseScanRecord(p->normalised);
        if (!again || again->sn != p->sn || !(again->entry == p->entry)) std::abort();
    }
    return 0;
}
