// Device log export of the beamformer box: the dump is read raw until the link is quiet.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "comm/connection.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "devices/wavix/wavix_internal.h"

namespace qrn::devices {

using namespace wavix_detail;

namespace {

// Serial numbers become file names: anything but a plain token character is replaced.
std::string fileToken(const std::string& s) {
    std::string out;
    for (char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
                   ? c
                   : '_';
    // An empty serial becomes "_", and one such as "a..b" becomes "_a..b"; "a/b" has already
    // turned into "a_b" in the loop, so no separator reaches the path.
    if (out.empty() || out.find("..") != std::string::npos) out = "_" + out;
    return out;
}

}  // namespace

// ---- device log export ----------------------------------------------------------------------

RetType Wavix::exportDevLog(const std::string& exportFolder) {
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    int fd = -1;
    // Resetting fd to -1 makes a second call do nothing, so the catch block can call this whether
    // or not the file was opened or already closed.
    auto closeFile = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    auto writeAll = [&](const std::string& s) {
        std::size_t off = 0;
        // write() may take fewer bytes than asked, so the loop advances by what was taken. An
        // interrupted call is retried; a zero return counts as a failure, since otherwise the loop
        // could spin forever.
        while (off < s.size()) {
            ssize_t n = ::write(fd, s.data() + off, s.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) raise(Error::Kind::OSError, std::string("write: ") + std::strerror(errno));
            off += static_cast<std::size_t>(n);
        }
    };
    try {
        const fs::path folder = utils::fsPath(exportFolder);
        // create_directory makes one level; with a missing parent it throws, and the export ends
        // in the catch block.
        if (!fs::is_directory(folder)) fs::create_directory(folder);
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        // The stamp has one-second resolution and the file is opened for appending, so two exports
        // of one box within the same second share a file.
        std::string path = exportFolder + "/DevLog_" + fileToken(f_.sn) + "_" + stamp + ".log";
        // No link following: a planted symlink must not redirect the log.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) raise(Error::Kind::OSError, path + ": " + std::strerror(errno));
        const std::string dashes(27, '-');
        writeAll("export started.\n" + dashes + "\r\n");

        // A missing connection and one of another type both give null here.
        auto conn = std::dynamic_pointer_cast<comm::DevConnection>(f_.connection);
        if (!conn) raise(Error::Kind::AttributeError, "the connection has no raw exchange");
        // This gives 127, so the command is "DUMP_LOG 127" and the fallback cap below is 128 *
        // 2048 = 262144 bytes.
        const int pages = (256 - 2) / 2;
        auto sent = conn->sendRawText("DUMP_LOG " + std::to_string(pages) + "\r\n");
        // A set result means the command failed; the file stays behind with just its header.
        if (sent) {
            closeFile();
            std::string msg = "Export log command failed: " + sent->msgText();
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_EXPORT_LOG, msg);
        }
        // Timing starts after the command is sent, so the logged duration covers reading the dump
        // and writing it out.
        const auto start = Clock::now();
        const std::size_t cap =
            dumpLimits.maxBytes ? dumpLimits.maxBytes : static_cast<std::size_t>(pages + 1) * 2048;
        // It ends on silence, a closed peer, the cap or the deadline.
        comm::DevConnection::RawRead dump =
            conn->readUntilQuiet(dumpLimits.silence, dumpLimits.deadline, cap);
        // A link the device closed before sending anything is no empty log.
        if (dump.closed && dump.bytes.empty()) {
            closeFile();
            std::string msg = "Export log failed: connection closed by peer";
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_EXPORT_LOG, msg);
        }
        std::string body;
        body.reserve(dump.bytes.size());
        // Bytes of 128 and above are dropped, leaving plain ASCII in the file. The byte count in
        // the warning below is taken before this filter.
        for (char c : dump.bytes)
            if (static_cast<unsigned char>(c) < 128) body += c;
        if (dump.cut)
            logger_.warning("[%s] device log cut after %d bytes",
                            {Value(f_.sn), Value(static_cast<int64_t>(dump.bytes.size()))});
        writeAll(body);
        writeAll("\n" + dashes + "\nexport completed.\n");
        closeFile();
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        logger_.info("Export log: %s completed, takes %.6fs", {Value(path), Value(elapsed)});
        return RetType();
    } catch (const std::exception& e) {
        // The caller gets the fixed text "exception"; the actual message goes to the logger.
        closeFile();
        logger_.exception("exception", {}, messageOf(e));
        return RetType::fail(RetCode::ERROR_EXPORT_LOG, "exception");
    }
}

}  // namespace qrn::devices
