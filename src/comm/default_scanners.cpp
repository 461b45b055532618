#include "comm/comm_service.h"

namespace qrn::comm {

// Filled in once the scanners exist.
Scanners makeDefaultScanners() {
    return {};
}

}  // namespace qrn::comm
