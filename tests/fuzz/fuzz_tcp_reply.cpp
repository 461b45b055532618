// Reply decoding of the TCP connection, by reply type, over a real loopback connection to
// the simulated device. Input: the reply type, where the reply is split in two writes
// (and whether a stray line follows it), then the reply's bytes.
#include <cstdlib>
#include <memory>

#include "comm/tcp_conn.h"
#include "core/enums.h"
#include "fuzz_common.h"
#include "sim/transports/tcp_device.h"

using namespace qrn;

namespace {

struct Link {
    sim::TcpDevice device;
    std::unique_ptr<comm::TcpConn> conn;
    Link() {
        device.start();
        conn = std::make_unique<comm::TcpConn>(device.address(), device.port());
        conn->setConnTimeout(0.3);
        conn->setSleepHook([](double) {});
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
    if (size < 3) return 0;
    static const RspType kTypes[] = {RspType::RSP_STRING, RspType::RSP_INT, RspType::RSP_BOOL,
                                     RspType::RSP_LIST};
    const RspType type = kTypes[data[0] % 4];
    const bool text = type == RspType::RSP_STRING || type == RspType::RSP_LIST;
    std::string reply(fuzz::asText(data + 2, size - 2));
    // A text reply without a line end would only make the connection wait for quiet.
    if (text && reply.find('\n') == std::string::npos) reply += "\r\n";
    sim::TcpReply r = sim::TcpReply::bytes(reply);
    const std::size_t at = data[1] & 0x7f;
    if (at > 0 && at < reply.size()) r = r.withSplit(at, 0);
    if (data[1] & 0x80) r = r.withExtra("STRAY\r\n", 0);
    Link& l = link();
    l.device.clearReplies();
    l.device.queueReply(r);
    const Value cmd = type == RspType::RSP_LIST ? Value(Bytes{"Q?\n"}) : Value("Q?\n");
    RetType got = l.conn->sendCmd(cmd, type, 0.0);
    (void)got.str();
    return 0;
}
