/*
 * Builds the default set of scanners, one each for LAN, serial ports and USB, in that order.
 */
#include "comm/comm_service.h"
#include "comm/comport_scanner.h"
#include "comm/lan_scanner.h"
#include "comm/usb_scanner.h"

namespace qrn::comm {

Scanners makeDefaultScanners() {
    return {std::make_shared<LANScanner>(), std::make_shared<ComPortScanner>(),
            std::make_shared<USBScanner>()};
}

}  // namespace qrn::comm
