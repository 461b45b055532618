// _USBScanner: finds the converter modules behind USB-to-SPI bridges through the bridge
// library, loaded at every scan.
#pragma once

#include <string>

#include "comm/scanner.h"

namespace qrn::comm {

class USBScanner : public DevScanner {
  public:
    // The description of a converter module's bridge; its part after the product word is
    // the serial number suffix.
    static constexpr const char* kDescription = "LXM-0952";
    static constexpr const char* kProductWord = "LXM";
    static constexpr int kDeviceType = 23;

    USBScanner() = default;

    std::string typeName() const override { return "_USBScanner"; }

    // The scan mode does not apply. Without the library: ERROR_METHOD_NOT_FOUND; any other
    // failure: ERROR_USB. The data are the records found before a failure, too.
    RetType scan(ScanMode mode = ScanMode::SCAN_NORMAL) override;
};

}  // namespace qrn::comm
