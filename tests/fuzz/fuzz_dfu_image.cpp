// The firmware image parser and header check, on a file as the update object reads it.
// Input: a mode byte, then either the whole file (bit 0 clear) or a JSON header and an
// image separated by a NUL (bit 0 set), which is signed here so the header check behind
// the digests is reached; bit 1 names the file ".bin" instead of ".tbin". The target is device type
// 5 with hardware and loader versions.
#include <fstream>

#include "core/errors.h"
#include "core/pycompat.h"
#include "dfu/image.h"
#include "dfu/settings.h"
#include "dfu/updater.h"
#include "fuzz_common.h"

using namespace qrn;

namespace {

const std::string kPrefix = "13572468";

std::string signedContainer(std::string_view in) {
    const std::size_t nul = in.find('\0');
    const std::string header(in.substr(0, nul));
    const std::string image(nul == std::string_view::npos ? "" : in.substr(nul + 1));
    std::string digits = "005";
    try {
        Value h = py::jsonLoads(header);
        if (h.isDict())
            if (const Value* t = h.asDict().find(Value("dev_type")))
                digits = dfu::deviceTypeDigits(*t);
    } catch (const std::exception&) {
    }
    return dfu::buildContainer(header, image, kPrefix + digits, image.size() % 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        dfu::setKeyPrefixOverride(kPrefix);
        return fuzz::quietProcess().string();
    }();
    if (size < 1) return 0;
    const std::string path = dir + ((data[0] & 2) ? "/fw.bin" : "/fw.tbin");
    const std::string_view in = fuzz::asText(data + 1, size - 1);
    const std::string file = (data[0] & 1) ? signedContainer(in) : std::string(in);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    dfu::DeviceInfo info;
    info.sn = "FUZZ-1";
    info.address = "127.0.0.1";
    info.devType = 5;
    info.hwVer = Ver("2.1");
    info.loaderVer = Ver("1.0.3");
    dfu::Updater u(info, nullptr);
    (void)u.checkDFUHeader(path).str();
    // The check before the device is known reads the same file.
    std::string body;
    (void)dfu::precheckImage(path, body).str();
    try {
        dfu::ParsedImage out;
        (void)dfu::parseContainer(file, std::nullopt, kPrefix, out, nullptr);
    } catch (const Error&) {
    }
    return 0;
}
