// The converter module's frames: a module driver on the real USB connection to the
// stand-in bridge, whose read acknowledgement carries the input. Input: the operation, a
// frame fault with its value, then the reply payload of the operation's command code (of
// any length; the bridge sends what the read request has room for).
#include <dlfcn.h>

#include <cstdlib>
#include <iterator>
#include <memory>

#include "comm/usb_bridge.h"
#include "comm/usb_conn.h"
#include "core/errors.h"
#include "devices/updown/lxm.h"
#include "fuzz_common.h"
#include "qrnbridge_sim.h"

#ifndef QRN_USB_BRIDGE_STANDIN
#error "QRN_USB_BRIDGE_STANDIN must name the built stand-in library"
#endif

using namespace qrn;

namespace {

constexpr const char* kSerial = "F0ZZ";

struct Query {
    const char* operation;
    uint16_t code;
};
// Every reply the driver reads, by the operation that reads it.
constexpr Query kQueries[] = {
    {"queryDevType", 0x1000},   {"querySN", 0x1001},
    {"queryHWVer", 0x1010},     {"queryFWVer", 0x1020},
    {"getUDFreqLimit", 0x1030}, {"getUDFreqRange", 0x1031},
    {"getUDState", 0x1040},     {"getUDFreq", 0x1100},
    {"getRefConfig", 0x1200},   {"getFullRefSourceStatus", 0x1043},
};

// The frame faults that change what comes back: none, then the read ack's header, echo,
// return code, and a short transfer.
constexpr int kFaults[] = {0, QRNBRIDGE_SIM_FAULT_BAD_READ_ACK, QRNBRIDGE_SIM_FAULT_BAD_ECHO,
                           QRNBRIDGE_SIM_FAULT_RET_CODE, QRNBRIDGE_SIM_FAULT_SHORT_TRANSFER};

struct Bridge {
    decltype(&qrnbridge_sim_reset) reset = nullptr;
    decltype(&qrnbridge_sim_add_device) add = nullptr;
    decltype(&qrnbridge_sim_load_module) loadModule = nullptr;
    decltype(&qrnbridge_sim_queue_reply) queueReply = nullptr;
    decltype(&qrnbridge_sim_inject_code) injectCode = nullptr;

    template <typename F>
    static void resolve(void* dl, const char* name, F& out) {
        out = reinterpret_cast<F>(dlsym(dl, name));
        if (!out) std::abort();
    }
    Bridge() {
        void* dl = dlopen(QRN_USB_BRIDGE_STANDIN, RTLD_NOW | RTLD_LOCAL);
        if (!dl) std::abort();
        resolve(dl, "qrnbridge_sim_reset", reset);
        resolve(dl, "qrnbridge_sim_add_device", add);
        resolve(dl, "qrnbridge_sim_load_module", loadModule);
        resolve(dl, "qrnbridge_sim_queue_reply", queueReply);
        resolve(dl, "qrnbridge_sim_inject_code", injectCode);
        comm::setUsbBridgeLibraryPath(QRN_USB_BRIDGE_STANDIN);
    }
    // A freshly plugged module with its answers and a driver on a new connection, so that
    // nothing (a queued answer, a fault) carries over from the previous input.
    std::shared_ptr<devices::LXM> plugIn() {
        reset();
        if (add(kSerial, "LXM-0952", 4113) != 0 || loadModule(kSerial) != 0) std::abort();
        auto conn = std::make_shared<comm::USBConn>(std::string(kSerial) + "-0952");
        conn->setPauseHook([](double) {});
        if (!conn->initConnection()) std::abort();
        auto m = std::make_shared<devices::LXM>(std::string(kSerial) + "-0952", "4113",
                                                static_cast<int64_t>(DevType::DEV_LXM_USB), conn);
        m->waitHooks.sleep = [](double) {};
        m->waitHooks.now = [] { return 0.0; };
        m->setUp();
        return m;
    }
};

Bridge& bridge() {
    static Bridge* b = new Bridge();
    return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    if (size < 3) return 0;
    Bridge& b = bridge();
    std::shared_ptr<devices::LXM> module = b.plugIn();
    const Query& q = kQueries[data[0] % std::size(kQueries)];
    const int fault = kFaults[data[1] % std::size(kFaults)];
    if (fault != 0) b.injectCode(kSerial, q.code, fault, data[2], 1);
    // Two answers: an operation may read its code twice (a re-read after a bad frame).
    b.queueReply(kSerial, q.code, data + 3, size - 3);
    b.queueReply(kSerial, q.code, data + 3, size - 3);
    try {
        (void)module->invokeRet(q.operation).str();
    } catch (const Error&) {
        // A reply the driver cannot read ends the operation with an error: a result.
    }
    return 0;
}
