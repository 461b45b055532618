// The service facade's core: working directories, the scan table and the choice of
// interface by device type. The host (the extension) adds everything that needs its own
// objects: the logger, the communication service, the device registry and forwarding.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"
#include "service/scan_table.h"

namespace qrn::service {

struct Directories {
    std::string root, files, log;
};

// What the core needs of its host.
class ServiceHost {
  public:
    virtual ~ServiceHost() = default;
    // Creates a directory, reporting its own failure; true when it exists afterwards.
    virtual bool createDirectory(const std::string& dir) = 0;
    // Registers the process-wide directories; throws Error(ValueError) to refuse them.
    virtual void initRoot(const Directories& dirs) = 0;
    // A line on standard output.
    virtual void print(const std::string& line) = 0;
    // A line through the service logger ("%s" placeholders, values as arguments); `trace`
    // is the text of the error being handled, "" for none.
    virtual void log(LogLevel level, std::string_view fmt, const std::vector<Value>& args = {},
                     const std::string& trace = std::string()) = 0;
    virtual bool logEnabled(LogLevel level) = 0;
};

class ServiceCore {
  public:
    static constexpr const char* kFilesDirName = "files";
    static constexpr const char* kLogDirName = "qrn_core_log";

    bool running = false;
    std::string version;
    // Set by construction step 4 on; none only before.
    std::optional<Directories> dirs;
    // None on a service whose construction stopped early.
    std::optional<ScanTable> scanInfo;

    // Construction steps 3 to 7: working root (none: the current directory), the files and
    // log directories, their creation and process-wide registration. False when
    // construction stops (already reported).
    bool prepareDirectories(const std::optional<std::string>& workingRoot, ServiceHost& host);

    // Run-time relocation; `base` none means the current directory.
    RetType setRootDirectory(const std::optional<std::string>& base, const std::string& filesName,
                             const std::string& logName, ServiceHost& host);
    RetType getRootDirectory() const;

    // Takes a scan's records (normalised in place). False when the scan failed without any
    // record: the result goes back unchanged and the table stays.
    bool takeScan(bool scanOk, std::vector<std::string>& records, ServiceHost& host);
    // Normalises the records in place and returns the table they give.
    ScanTable parseScanedResult(std::vector<std::string>& records, ServiceHost& host) const;
    // `sn` none: every entry. A serial number not in the table is ERROR_SCAN.
    RetType getScanInfo(const std::optional<std::string>& sn, std::optional<ScanFilter> filter,
                        ServiceHost& host) const;

    // Start lines of construction (banner, directories), after logging is set up.
    void logStartLines(bool webTransport, ServiceHost& host) const;

    // The failure for a serial number that is not in the table (its text given).
    static RetType missingScanKey(const std::string& snText, ServiceHost& host);
    static RetType directoryReport(const Directories& d);
};

// The interface a direct connection uses for a device type; none for a number that is no
// device type.
std::optional<DevInterface> interfaceForDevType(int64_t devType);

}  // namespace qrn::service
