// Reply decoding of the serial connection: one JSON line from the simulated device on a
// real pseudo-terminal, read and turned into a result.
#include <cstdlib>
#include <memory>

#include "comm/comport_conn.h"
#include "core/enums.h"
#include "fuzz_common.h"
#include "sim/transports/serial_device.h"

using namespace qrn;

namespace {

struct Link {
    sim::SerialDevice device;
    std::unique_ptr<comm::ComPortConn> conn;
    Link() {
        device.start();
        conn = std::make_unique<comm::ComPortConn>(device.path(), 0.2);
        if (!conn->initConnection()) std::abort();
    }
};

Link& link() {
    static Link* l = new Link();
    return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    std::string line(fuzz::asText(data, size));
    // One line: what follows a line feed would answer nothing.
    line = line.substr(0, line.find('\n')) + "\n";
    Link& l = link();
    l.device.clearReplies();
    // The connection tries three times when a line is empty or no JSON: each gets it.
    for (int i = 0; i < 3; ++i) l.device.queueReply({{line}, 0, true});
    RetType got = l.conn->sendCmd(Value(R"({"CmdId": 1})"), RspType::RSP_INT, 0.0);
    (void)got.str();
    l.device.clearReplies();
    return 0;
}
