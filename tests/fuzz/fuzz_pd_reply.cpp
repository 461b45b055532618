// The power detector's reply line: one line from a simulated serial device on a real
// pseudo-terminal, decoded by the serial connection and judged by the driver (start-up,
// readings with their scaling, calibration). The first byte picks the operation.
#include <cstdlib>
#include <memory>

#include "comm/comport_conn.h"
#include "core/enums.h"
#include "devices/powerdetector/power_detector.h"
#include "fuzz_common.h"
#include "sim/transports/serial_device.h"

using namespace qrn;

namespace {

struct Rig {
    sim::SerialDevice device;
    std::shared_ptr<comm::ComPortConn> conn;
    std::unique_ptr<devices::PowerDetector> pd;
    Rig() {
        // A ready line ends a recovery's wait for it at once.
        device.setBootLine("PD ready");
        device.start();
        conn = std::make_shared<comm::ComPortConn>(device.path(), 0.2);
        if (!conn->initConnection()) std::abort();
        pd = std::make_unique<devices::PowerDetector>("PD-00000001", device.path(), 30, conn);
    }
};

Rig& rig() {
    static Rig* r = new Rig();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    if (size == 0) return 0;
    const uint8_t op = data[0] % 4;
    std::string line(fuzz::asText(data + 1, size - 1));
    // One line: what follows a line feed would answer nothing.
    line = line.substr(0, line.find('\n')) + "\n";
    Rig& r = rig();
    r.device.clearReplies();
    // Up to three tries per command, and a recovery's start-up and records before a
    // reading: each gets the line.
    for (int i = 0; i < 8; ++i) r.device.queueReply({{line}, 0, true});
    RetType got;
    switch (op) {
        case 0:
            got = r.pd->getPowerValue(Value(28));
            break;
        case 1:
            got = r.pd->getVoltageValue(Value(28.5));
            break;
        case 2:
            got = r.pd->instanceInit(false);
            break;
        default: {
            Dict record;
            record.set(Value("lowPower"), Value(-30.0));
            Dict config;
            config.set(Value("28GHz"), Value(std::move(record)));
            got = r.pd->setCaliConfig(Value(std::move(config)));
        }
    }
    (void)got.str();
    r.device.clearReplies();
    return 0;
}
