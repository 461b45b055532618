/*
 * Keeps the service's working directories and its latest scan table, and reports results and
 * failures through the host passed to each call that needs one. Directory paths are worked out
 * first, then created, then registered with the host, both at construction and at run time. Scan
 * records pass through parseScanedResult into takeScan, which replaces the table that getScanInfo
 * later searches and filters. getRootDirectory and getScanInfo raise AttributeError while the
 * state they read is not set.
 */
#include "service/service_core.h"

#include "core/errors.h"
#include "devices/base/device.h"
#include "service/paths.h"

namespace qrn::service {

// An absent root becomes an empty path, which absolutePath resolves to the current directory. That
// call stands outside the try block, so its OSError reaches the caller instead of turning into
// false.
bool ServiceCore::prepareDirectories(const std::optional<std::string>& workingRoot,
                                     ServiceHost& host) {
    Directories d;
    d.root = absolutePath(workingRoot.value_or(std::string()));
    d.files = joinPath(d.root, kFilesDirName);
    d.log = joinPath(d.root, kLogDirName);
    // Stored before anything is created, so the paths can still be read when a later step stops
    // construction.
    dirs = d;
    if (!host.createDirectory(d.files)) return false;
    if (!host.createDirectory(d.log)) return false;
    try {
        host.initRoot(d);
    } catch (const Error& e) {
        // Only a ValueError means that the host refused the directories; other kinds go on to the
        // caller.
        if (e.kind() != Error::Kind::ValueError) throw;
        host.print(std::string("Error setting root directories: ") + e.message());
        return false;
    }
    return true;
}

// Reads dirs without a test, so prepareDirectories must have set them before this call.
void ServiceCore::logStartLines(bool webTransport, ServiceHost& host) const {
    host.log(LogLevel::Info, "========= QRNService v%s - %s =========",
             {Value(version), Value(webTransport ? "web" : "local")});
    host.log(LogLevel::Info, "Working Root directory: %s", {Value(absolutePath(dirs->root))});
    host.log(LogLevel::Info, "Files        directory: %s", {Value(absolutePath(dirs->files))});
    host.log(LogLevel::Info, "Log file     directory: %s", {Value(absolutePath(dirs->log))});
}

RetType ServiceCore::directoryReport(const Directories& d) {
    Dict report;
    report.set(Value("root_directory"), Value(d.root));
    report.set(Value("files_dir"), Value(d.files));
    report.set(Value("log_dir"), Value(d.log));
    return RetType::ok(Value(std::move(report)));
}

RetType ServiceCore::getRootDirectory() const {
    if (!dirs) raise(Error::Kind::AttributeError, "the service has no directories");
    return directoryReport(*dirs);
}

// Reports errors as a failed RetType where prepareDirectories lets some escape. Both directories
// must exist before dirs changes, so a failed creation leaves the current paths in force. An
// absolute filesName or logName replaces the root in its own path, as joinPath defines.
RetType ServiceCore::setRootDirectory(const std::optional<std::string>& base,
                                      const std::string& filesName, const std::string& logName,
                                      ServiceHost& host) {
    try {
        Directories next;
        next.root = absolutePath(base.value_or(std::string()));
        next.files = joinPath(next.root, filesName);
        next.log = joinPath(next.root, logName);
        if (!host.createDirectory(next.files))
            return RetType::fail(RetCode::ERROR, "Failed to create files directory: " + next.files);
        if (!host.createDirectory(next.log))
            return RetType::fail(RetCode::ERROR, "Failed to create log directory: " + next.log);
        Directories old = dirs.value_or(Directories{});
        dirs = next;
        try {
            host.initRoot(next);
        } catch (const Error& e) {
            // The rethrow leaves the inner handler but is still inside the outer try, so the outer
            // Error handler logs it and returns a failure.
            if (e.kind() != Error::Kind::ValueError) throw;
            std::string msg = std::string("Error updating root directories: ") + e.message();
            host.log(LogLevel::Error, msg, {}, std::string("ValueError: ") + e.message());
            return RetType::fail(RetCode::ERROR, msg);
        }
        host.log(LogLevel::Info, "Directories updated:");
        host.log(LogLevel::Info, "  Root directory: %s -> %s", {Value(old.root), Value(next.root)});
        host.log(LogLevel::Info, "  Files dir: %s -> %s", {Value(old.files), Value(next.files)});
        host.log(LogLevel::Info, "  Log dir: %s -> %s", {Value(old.log), Value(next.log)});
        return directoryReport(next);
    } catch (const Error& e) {
        std::string msg = std::string("Error setting working directories: ") + e.message();
        host.log(LogLevel::Error, msg, {},
                 std::string(Error::kindName(e.kind())) + ": " + e.message());
        return RetType::fail(RetCode::ERROR, msg);
    } catch (const std::exception& e) {
        std::string msg = std::string("Error setting working directories: ") + messageOf(e);
        host.log(LogLevel::Error, msg, {}, messageOf(e));
        return RetType::fail(RetCode::ERROR, msg);
    }
}

ScanTable ServiceCore::parseScanedResult(std::vector<std::string>& records,
                                         ServiceHost& host) const {
    ScanTable table;
    std::vector<std::string> in;
    // Swapping empties the caller's list, which is then refilled with normalised records; a
    // skipped record is therefore gone from it as well as from the table.
    in.swap(records);
    bool debug = host.logEnabled(LogLevel::Debug);
    for (const auto& record : in) {
        auto r = parseScanRecord(record);
        if (!r) {
            // Such a record must never give an entry; nothing can be done with it.
            host.log(LogLevel::Warning, "Skip scan record that names no device: %r",
                     {Value(record)});
            continue;
        }
        records.push_back(r->normalised);
        // A repeated serial number keeps its first place in the table but takes the later entry,
        // while the list keeps both records.
        table.set(r->sn, r->entry);
        if (debug) {
            const Value tag("_parseScanedResult");
            host.log(LogLevel::Debug, "[%s] SN          : %s", {tag, Value(r->sn)});
            host.log(LogLevel::Debug, "[%s] ADDRESS     : %s", {tag, Value(r->entry.address)});
            host.log(LogLevel::Debug, "[%s] DEVICE_TYPE : %s", {tag, Value(r->entry.devType)});
            host.log(LogLevel::Debug, "[%s] DFU_STATUS  : %s", {tag, Value(r->entry.inDfu)});
        }
    }
    return table;
}

// A failed scan that still brought records is used after a warning. A successful scan without
// records also goes on, and replaces the table with an empty one.
bool ServiceCore::takeScan(bool scanOk, std::vector<std::string>& records, ServiceHost& host) {
    if (!scanOk) {
        if (records.empty()) return false;
        host.log(LogLevel::Warning,
                 "There is some errors while scanning but still found devices in another "
                 "interface");
    }
    ScanTable table = parseScanedResult(records, host);
    // A power detector's entry never shows the update state; the parsed type decides, so
    // an address or another type that merely begins with its digits is left alone.
    const auto pd = static_cast<int64_t>(devices::DevType::DEV_PD_COMPORT);
    // The records are in normal form by now, so they parse again to the same fields. Only the
    // table entry loses its update state; the record text keeps its ",DFU".
    for (const auto& record : records) {
        auto r = parseScanRecord(record);
        if (r && r->entry.devType == pd) table.set(r->sn, {r->entry.address, pd, false});
    }
    scanInfo = std::move(table);
    return true;
}

RetType ServiceCore::missingScanKey(const std::string& snText, ServiceHost& host) {
    std::string msg = "CAN NOT find key:'" + snText + "' from scan result";
    host.log(LogLevel::Error, msg, {});
    return RetType::fail(RetCode::ERROR_SCAN, msg);
}

RetType ServiceCore::getScanInfo(const std::optional<std::string>& sn,
                                 std::optional<ScanFilter> filter, ServiceHost& host) const {
    if (!scanInfo) raise(Error::Kind::AttributeError, "the service has no scan table");
    ScanTable selection;
    if (sn) {
        const ScanEntry* e = scanInfo->find(*sn);
        if (!e) return missingScanKey(*sn, host);
        selection.set(*sn, *e);
    } else {
        selection = *scanInfo;
    }
    // The filter also applies to a single serial number: a known device in the other update state
    // gives a successful result with an empty map.
    return RetType::ok(filterScan(selection, filter).toValue());
}

// The two types with their own interface are tested first, because the general test after them
// answers LAN for whatever device type remains.
std::optional<DevInterface> interfaceForDevType(int64_t devType) {
    using devices::DevType;
    if (devType == static_cast<int64_t>(DevType::DEV_PD_COMPORT)) return DevInterface::COMPORT;
    if (devType == static_cast<int64_t>(DevType::DEV_LXM_USB)) return DevInterface::USB;
    if (devices::isDevType(devType)) return DevInterface::LAN;
    return std::nullopt;
}

}  // namespace qrn::service
