// The surface controller's binary blocks over loopback. The first byte chooses:
//  0: the simulated controller's framer cuts a received byte stream into commands;
//  1: the driver sends a block of words taken from the input ("SET_PATTERN_DIRECT");
//  2: the driver writes one memory slot ("SET_PATTERN_ID_DATA") with 128 input bytes.
// In 1 and 2 the rest of the input is the controller's reply, which the driver decodes as
// it comes; the controller must have received the block whole, its bytes as sent.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "devices/surface/ris_controller.h"
#include "fuzz_common.h"
#include "sim/transports/tcp_device.h"
#include "surface_link.h"

using namespace qrn;
using devices::RISController;

namespace {

// The driver on the shared link, set up once.
RISController& driver() {
    static RISController* d = [] {
        fuzz::SurfaceLink& l = fuzz::surfaceLink();
        auto* r = new RISController("RIS-FUZZ", l.device.address(), 60, l.conn);
        r->setUp();
        return r;
    }();
    return *d;
}

void frame(std::string_view stream) {
    while (!stream.empty()) {
        const std::size_t n = sim::TcpDevice::blockFramer(stream);
        if (n > stream.size()) std::abort();
        if (n == 0) return;
        stream.remove_prefix(n);
    }
}

// A text reply without a line end would only make the connection wait for quiet, and
// bare line ends for its time-out (the transport's own target covers both).
sim::TcpReply replyOf(std::string_view bytes) {
    const bool blank = bytes.find_first_not_of("\r\n") == std::string_view::npos;
    std::string r = blank ? std::string("OK") : std::string(bytes);
    if (r.find('\n') == std::string::npos) r += "\r\n";
    return sim::TcpReply::bytes(std::move(r));
}

// The controller received the block (once, or again for each retry of a failed
// exchange), every time whole: its declared and actual length and its bytes as sent.
void expectBlock(const sim::SurfaceController& dev, const std::string& data) {
    const auto blocks = dev.blocks();
    if (blocks.empty()) std::abort();
    for (const auto& b : blocks)
        if (b.declared != data.size() || b.actual != data.size() || b.data != data) std::abort();
}

void sendWords(std::string_view in) {
    if (in.empty()) return;
    const std::size_t words =
        std::min<std::size_t>(static_cast<unsigned char>(in[0]) % 65, (in.size() - 1) / 4);
    List payload;
    std::string packed;
    for (std::size_t i = 0; i < words; ++i) {
        uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k)
            v |= static_cast<uint32_t>(static_cast<unsigned char>(in[1 + i * 4 + k])) << (8 * k);
        payload.emplace_back(int64_t{v});
        packed.append(in.substr(1 + i * 4, 4));
    }
    const std::size_t used = 1 + packed.size();
    fuzz::SurfaceLink& l = fuzz::surfaceLink();
    l.device.clearFaults();
    l.device.clearCommands();
    l.device.setFault("SET_PATTERN_DIRECT", replyOf(in.substr(used)));
    RetType r = driver().sendCMDBytes("SET_PATTERN_DIRECT", payload);
    (void)r.str();
    expectBlock(l.device, packed);
}

void writeSlot(std::string_view in) {
    static const char* kHex = "0123456789abcdef";
    std::string bytes(in.substr(0, 128));
    bytes.resize(128, '\0');
    std::string hex;
    for (unsigned char c : bytes) (hex += kHex[c >> 4]) += kHex[c & 15];
    Dict entries;
    entries.set("5", hex);
    fuzz::SurfaceLink& l = fuzz::surfaceLink();
    l.device.clearFaults();
    l.device.clearCommands();
    l.device.setFault("SET_PATTERN_ID_DATA", replyOf(in.size() > 128 ? in.substr(128) : ""));
    RetType r = driver().setMemoryPatterns(Value(std::move(entries)), false, std::nullopt);
    (void)r.str();
    expectBlock(l.device, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    if (size < 1) return 0;
    const std::string_view in = fuzz::asText(data + 1, size - 1);
    try {
        switch (data[0] % 3) {
            case 0:
                frame(in);
                break;
            case 1:
                sendWords(in);
                break;
            default:
                writeSlot(in);
                break;
        }
    } catch (const Error&) {
    }
    return 0;
}
