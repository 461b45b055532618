// Replies of the table database, any body, through the stand-in service over loopback
// HTTP into the calibration operations that read them: results, never errors raised.
#include <cstdlib>
#include <memory>

#include "core/enums.h"
#include "db/console.h"
#include "db/db_queryer.h"
#include "db/table_db.h"
#include "fuzz_common.h"
#include "sim/services/table_db_server.h"
#include "tables/calibration_manager.h"

using namespace qrn;

namespace {

struct Service {
    sim::TableDbServer server;
    std::unique_ptr<tables::CalibrationTableManager> mgr;
    Service() {
        // The order matters: the server starts before its address is read, and the address is in
        // the environment before the manager is constructed.
        server.start();
        server.setFault(sim::TableDbServer::Fault::RawBody);
        ::setenv("MONGO_DB_API_URL", server.baseUrl().c_str(), 1);
        db::setStdoutWriter([](std::string_view) {});
        db::setQueryTimeout(1.0);
        mgr = std::make_unique<tables::CalibrationTableManager>(
            "SNF", Value(28),
            [] {
                return Value::list({2, 1, 4});
            },
            false, true);
    }
};

// Built on the first call and never deleted, so the server and the manager carry over from one
// input to the next.
Service& service() {
    static Service* s = new Service();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    if (size < 1) return 0;
    Service& s = service();
    // Set before parse() and the operation, so a request from either meets this input's body; a
    // one-byte input gives an empty body.
    s.server.setRawBody(std::string(fuzz::asText(data + 1, size - 1)));
    s.server.clearRequests();
    auto& m = *s.mgr;
    m.parse(Value(28));  // web mode: a new frequency, caches dropped
    RetType r;
    switch (data[0] % 6) {
        case 0:
            r = m.getDR();
            break;
        case 1:
            r = m.getDR(tables::ModeArg::of(RFMode::RX));
            break;
        case 2:
            r = m.getCOMDR();
            break;
        case 3:
            r = m.getFrequencyList();
            break;
        case 4: {
            // r takes the result only when the variant holds a RetType; otherwise it keeps its
            // default.
            auto o = m.getBoardsOffset({1, 2});
            if (auto* ret = std::get_if<RetType>(&o)) r = *ret;
            break;
        }
        default:
            // Only a TableDBError is turned into a result; another exception, or one from the
            // cases above, leaves the function and stops the fuzzer.
            try {
                m.getTC();
            } catch (const db::TableDBError& e) {
                r = e.ret();
            }
    }
    (void)r.str();
    return 0;
}
