// One firmware update of one LAN device: image check, update mode, TFTP upload, wait
// and verification. Every wait goes through settings' pause hook.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "comm/comm_service.h"
#include "core/log.h"
#include "core/rettype.h"
#include "core/ver.h"
#include "dfu/image.h"

namespace qrn::dfu {

// Longest accepted header times, in seconds.
inline constexpr double kMaxRebootTime = 300;
inline constexpr double kMaxUpdateTime = 1800;
inline constexpr double kMaxTransmitTimeout = 300;

struct DeviceInfo {
    std::string sn;
    std::string address;
    int64_t devType = 0;
    bool inDfu = false;
    std::optional<Ver> hwVer, loaderVer;
};

// The last successful parse, as the update object keeps it.
struct StoredImage {
    ParsedImage image;
    // "ver" and "fw_ver" of the header read as versions (set by a check that got that far).
    std::optional<Ver> ver, fwVer;
};

// What entering update mode answers: none (it failed), an empty text (no version query
// in the list) or the version before the update.
using ModeResult = std::optional<std::variant<std::string, Ver>>;

class Updater {
  public:
    Updater(DeviceInfo info, std::shared_ptr<comm::CommService> comm);

    const DeviceInfo& info() const { return info_; }
    const std::shared_ptr<comm::CommService>& commService() const { return comm_; }
    // The last successful parse (null before one), and the image of the last fully
    // successful check (null when the last check failed).
    const std::shared_ptr<StoredImage>& stored() const { return stored_; }
    const std::shared_ptr<StoredImage>& checked() const { return checked_; }
    const std::string& binPath() const { return binPath_; }

    // Parses a path or URL; on success the data is the result mapping. `downloaded`: the
    // body of the URL `source` when it was fetched already (by precheckImage).
    RetType parseDFUFile(const std::string& source, const std::string* downloaded = nullptr);
    RetType checkDFUHeader(const std::string& source, const std::string* downloaded = nullptr);
    // rebootTime: seconds (ValueError when negative or not finite).
    ModeResult setToDFUMode(const std::vector<std::string>& cmds, double rebootTime = 8);
    RetType transmit(bool checkFirewall = true, double timeout = 14);
    // fwVerBefore: the old version's text, used in the message only.
    RetType waitAndVerify(const std::string& fwVerBefore, double waitS = 12);
    RetType processDFUInDFUMode(const std::string& source, const std::string& fwVerBefore);

    // The expected version after the update: the checked header's "fw_ver", if any.
    std::optional<Ver> expectedVersion() const;
    // A header time of the checked image (already validated), if present and not null.
    std::optional<double> headerTime(const char* key) const;

  private:
    RetType parseFile(const std::string& path, const std::string& shownPath,
                      std::shared_ptr<StoredImage>& out);
    RetType checkStored(StoredImage& s);
    bool sendReboot(const std::string& cmd);

    DeviceInfo info_;
    std::shared_ptr<comm::CommService> comm_;
    Logger logger_{"DFU"};
    std::shared_ptr<StoredImage> stored_, checked_;
    std::string binPath_ = "fw.bin";
};

// What the command line checks before it looks for the device: the source names an image
// that exists and parses (a container: layout, header and digests; its device type waits
// for the device). A URL must be well-formed; it is downloaded once, into `body`. A
// failure is an ERROR_DFU_HEADER result, logged in one line.
RetType precheckImage(const std::string& source, std::string& body);

// Throws ValueError for a wait that is negative or not finite.
void checkWait(double seconds, const char* name);

// The progress display of the waits: every 0.5 s "NN%\r".
void showProgress(int seconds);

// Asks the device at `address` (command port 5025) for its version after an update,
// in 3 cycles with `retryPause` s between them. OK with the version when the reply is
// a version and equals `expected` (when given); ERROR otherwise.
RetType verifyVersion(const std::string& address, const char* query, double retryPause,
                      const std::optional<Ver>& expected, const Logger& logger);

// The command line's post-update check: wait, then verifyVersion; true on success.
bool postDFUCheck(const std::string& address, const std::optional<std::string>& verBefore,
                  double waitS, const std::optional<Ver>& expected);

}  // namespace qrn::dfu
