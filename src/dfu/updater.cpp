/*
 * Brings a firmware image from a local path or URL to a device and confirms the result. The image
 * is read under a size cap and parsed as a pure image or a container; a container's header is then
 * checked against the device's versions and the time limits. Only an image that passes becomes
 * checked_, the state that the later steps share. The order is checkDFUHeader, setToDFUMode if the
 * device is not in that mode yet, transmit, then the wait and version check. Header times replace
 * the caller's. Failed checks and transfers come back as results, while bad wait arguments raise
 * ValueError.
 */
#include "dfu/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "comm/tcp_conn.h"
#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "dfu/fetch.h"
#include "dfu/firewall.h"
#include "dfu/settings.h"
#include "dfu/text_checks.h"
#include "dfu/tftp_client.h"

namespace qrn::dfu {
namespace {

const std::string kFrame71 = "\r\n" + std::string(71, '*') + "\r\n";

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A private file for a downloaded image, removed when this goes out of scope.
class TempFile {
  public:
    // The suffix has to stay on the name, because readImageFile and parseFile tell the image kind
    // by it.
    TempFile(const std::string& suffix, const std::string& bytes) {
        const char* dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/qrncore-dfu-XXXXXX" + suffix;
        // mkstemps writes the chosen name over the X characters, so it needs a writable,
        // terminated buffer, and the suffix length to find them.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));  // mode 0600
        if (fd < 0) raise(Error::Kind::OSError, "cannot create a temporary image file");
        path_ = buf.data();
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A destructor does not run for an object whose constructor throws, so the file is
            // closed and removed by hand here.
            if (n <= 0) {
                ::close(fd);
                ::unlink(path_.c_str());
                raise(Error::Kind::OSError, "cannot write the temporary image file");
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The file's bytes, at most `cap` of them (a file that grew past it since its size was
// taken fails too).
std::string readCapped(const std::string& path, int64_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise(Error::Kind::OSError, "cannot open " + path);
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            raise(Error::Kind::OSError, "cannot read " + path);
        }
        if (n == 0) break;
        // Tested before appending, so out never holds more than cap bytes.
        if (static_cast<int64_t>(out.size()) + n > cap) {
            ::close(fd);
            raise(Error::Kind::OSError, path + " grew past the image size limit");
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A URL's image kind: a ".tbin" path is a container; any other is taken as a pure image.
std::string urlImageSuffix(const std::string& url) {
    return endsWith(urlPath(url), ".tbin") ? ".tbin" : ".bin";
}

// The path tests in their order, then the size cap (the download's), then the read. A
// failure is the ERROR_DFU_HEADER result, logged; `shown` names the source in messages.
RetType readImageFile(const std::string& path, const std::string& shown, std::string& bytes,
                      const Logger& logger) {
    auto reject = [&](const std::string& end) {
        std::string msg = "DFU file: " + shown + end;
        logger.error(msg);
        return RetType::fail(RetCode::ERROR_DFU_HEADER, msg);
    };
    std::filesystem::path file;
    try {
        file = utils::fsPath(path);
    } catch (const Error& e) {
        return reject(std::string(": ") + e.message());
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes the S_ISREG test below.
    if (::stat(file.c_str(), &st) != 0) return reject(" does not exist");
    if (!endsWith(path, ".bin") && !endsWith(path, ".tbin"))
        return reject(" is not a valid image file");
    // Stops directories, pipes and devices that carry an image suffix before anything tries to
    // read them.
    if (!S_ISREG(st.st_mode)) return reject(" is not a valid file");
    if (::access(file.c_str(), R_OK) != 0) return reject(" is not readable");
    if (st.st_size <= 0) return reject(" is empty or invalid");
    const int64_t cap = fetchLimits().maxBytes;
    if (st.st_size > cap) return reject(" is larger than " + std::to_string(cap) + " bytes");
    bytes = readCapped(path, cap);
    return RetType::ok();
}

// The "header" key is present only for a container; the three image entries are set for both
// kinds.
Value resultMapping(const ParsedImage& p) {
    Dict d;
    if (p.hasHeader) d.set(Value("header"), p.header);
    d.set(Value("image_length"), Value(p.imageLength));
    d.set(Value("image_hash"), Value(p.imageHash));
    d.set(Value("image_data"), Value(Bytes{p.imageData}));
    return Value(std::move(d));
}

// Null when the header is no mapping or lacks the key. An entry that holds None still gives a
// pointer, so callers that treat both alike test for both.
const Value* entry(const Value& header, const char* key) {
    if (!header.isDict()) return nullptr;
    return header.asDict().find(Value(key));
}

// The KeyError raised for a missing entry ends as a failed result in checkDFUHeader. The reference
// points into the header and lives as long as that entry does.
const Value& required(const Value& header, const char* key) {
    const Value* v = entry(header, key);
    if (!v) raise(Error::Kind::KeyError, std::string("'") + key + "'");
    return *v;
}

// Digits only, apart from surrounding blanks: " 30 " passes, while "-5", "1.5" and "1e3" do not.
// The limit of nine digits counts after stripping.
bool wholeNumberText(const std::string& s) {
    std::string t = py::strip(s);
    if (t.empty() || t.size() > 9) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

// Empty when the entry is absent, null or a number in range; else the complaint.
std::optional<std::string> badTime(const Value& header, const char* key, double cap,
                                   bool textAllowed, bool positive) {
    const Value* v = entry(header, key);
    if (!v || v->isNone()) return std::nullopt;
    bool ok = false;
    // The isBool test keeps true and false from passing as 1 and 0.
    if ((v->isInt() || v->isFloat()) && !v->isBool()) {
        double d = v->asFloat();
        // The cap itself is allowed. Zero passes unless `positive` is set; NaN and infinity are
        // refused either way.
        ok = std::isfinite(d) && (positive ? d > 0 : d >= 0) && d <= cap;
    } else if (v->isStr() && textAllowed && wholeNumberText(v->asStr())) {
        ok = std::stod(v->asStr()) <= cap;
    }
    if (ok) return std::nullopt;
    char capText[32];
    std::snprintf(capText, sizeof capText, "%g", cap);
    return std::string("DFU header entry ") + key + " is invalid: " + py::repr(*v) + " (expected " +
           (positive ? "more than 0" : "0") + " to " + capText + " seconds)";
}

// Accepts the text "STM_TFTP" or the integer 0; a boolean false does not count as 0.
bool namesStmTftp(const Value& v) {
    if (v.isStr()) return v.asStr() == "STM_TFTP";
    return v.isInt() && !v.isBool() && v.asInt() == 0;
}

}  // namespace

// Tests an image without an Updater, so the container parser gets no device type here, unlike in
// parseFile. For a URL, `body` receives the downloaded bytes, which checkDFUHeader can take as
// `downloaded` to spare a second fetch; for a local file it is left as it was.
RetType precheckImage(const std::string& source, std::string& body) {
    Logger logger("DFU");
    auto reject = [&](const std::string& msg) {
        logger.error(msg);
        return RetType::fail(RetCode::ERROR_DFU_HEADER, msg);
    };
    try {
        if (auto why = urlProblem(source))
            return reject("DFU file: " + source + " is not a well-formed URL: " + *why);
        std::string path = source, bytes;
        // Declared outside the branch because the file must exist until readImageFile below has
        // read it.
        std::optional<TempFile> tmp;
        if (isUrl(source)) {
            logger.info("Downloading file from website");
            try {
                body = fetchUrl(source, fetchLimits());
            } catch (const std::exception& e) {
                return reject("DFU file: " + source + ": " + messageOf(e));
            }
            tmp.emplace(urlImageSuffix(source), body);
            path = tmp->path();
        }
        RetType r = readImageFile(path, source, bytes, logger);
        // readImageFile has already logged its failure, so passing it to reject would log it
        // twice. A pure image has no container to parse and is done here.
        if (!r.isOk() || endsWith(path, ".bin")) return r;
        ParsedImage unused;
        // Only the verdict counts; the parsed image is dropped. The parser gets no logger, and
        // reject writes the message instead.
        r = parseContainer(bytes, std::nullopt, keyPrefix(), unused, nullptr);
        return r.isOk() ? r : reject(r.msgText());
    } catch (const std::exception& e) {
        return reject("DFU file: " + source + " cannot be read as an image: " + messageOf(e));
    }
}

// Zero is allowed and means no wait. NaN has to be caught by isfinite, since it would pass a plain
// `seconds < 0` test.
void checkWait(double seconds, const char* name) {
    if (!std::isfinite(seconds) || seconds < 0)
        raise(Error::Kind::ValueError,
              std::string(name) + " must be a non-negative finite number of seconds");
}

// Makes two steps per second with half a second of pause after each, so this loop is itself the
// wait. For 10 seconds there are 20 steps, printed as 05%, 10% and so on up to 100%; for 0 nothing
// is printed. The carriage return keeps the text on one console line.
void showProgress(int seconds) {
    const int steps = 2 * seconds;
    for (int i = 0; i < steps; ++i) {
        const int pct = static_cast<int>((static_cast<double>(i + 1) / steps) * 100);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d%%\r", pct);
        writeConsole(buf);
        pause(0.5);
    }
}

Updater::Updater(DeviceInfo info, std::shared_ptr<comm::CommService> comm)
    : info_(std::move(info)), comm_(std::move(comm)) {}

// Reads from `path` but logs `shown`, which differ when the bytes came from a URL. `out` is
// assigned only at the end, so a failure leaves the caller's pointer as it was.
RetType Updater::parseFile(const std::string& path, const std::string& shown,
                           std::shared_ptr<StoredImage>& out) {
    std::string bytes;
    RetType r = readImageFile(path, shown, bytes, logger_);
    if (!r.isOk()) return r;
    auto s = std::make_shared<StoredImage>();
    if (endsWith(path, ".bin")) {
        s->image = parsePureImage(std::move(bytes));
        binPath_ = shown;
        logger_.info("image: %s is a pure FW image", {Value(shown)});
    } else {
        r = parseContainer(bytes, info_.devType, keyPrefix(), s->image, &logger_);
        if (!r.isOk()) return r;
    }
    out = std::move(s);
    return RetType::ok(resultMapping(out->image));
}

// `downloaded` matters only for a URL: when given, its bytes are used and nothing is fetched. The
// temporary file vanishes at the end of the branch, which is fine because parseFile has read it
// into memory by then.
RetType Updater::parseDFUFile(const std::string& source, const std::string* downloaded) {
    std::shared_ptr<StoredImage> s;
    RetType r;
    if (isUrl(source)) {
        std::string fetched;
        if (!downloaded) {
            logger_.info("Downloading file from website");
            fetched = fetchUrl(source, fetchLimits());
            downloaded = &fetched;
        }
        TempFile tmp(urlImageSuffix(source), *downloaded);
        r = parseFile(tmp.path(), source, s);
    } else {
        r = parseFile(source, source, s);
    }
    // A failed parse leaves the earlier stored_ in place, so stored_ alone does not prove that the
    // latest source was good.
    if (r.isOk()) stored_ = s;
    return r;
}

// Parses the image's own versions, then checks hardware bounds, loader bounds and times; the first
// failure ends it. The fwVer filled in here is what expectedVersion later returns.
RetType Updater::checkStored(StoredImage& s) {
    Value& header = s.image.header;
    s.ver = Ver(py::str(required(header, "ver")));
    logger_.info("Header version: %s", {Value(s.ver->str())});
    s.fwVer = Ver(py::str(required(header, "fw_ver")));
    auto bound = [&](const std::optional<Ver>& mine, const char* minKey, const char* maxKey,
                     const char* what) -> std::optional<RetType> {
        // When the device's version is unknown its bounds are skipped, and the header need not
        // even hold them.
        if (!mine) return std::nullopt;
        // Both entries must exist, but a null maximum means no upper limit. The bounds are
        // inclusive: a device at 2.0 passes a minimum of 2.0 as well as a maximum of 2.0.
        const Value& lo = required(header, minKey);
        const Value& hi = required(header, maxKey);
        std::string msg;
        if (*mine < Ver(py::str(lo))) {
            msg = std::string("DFU header ") + what + " version mismatch: " + mine->str() + " < " +
                  py::str(lo);
        } else if (!hi.isNone() && *mine > Ver(py::str(hi))) {
            msg = std::string("DFU header ") + what + " version mismatch: " + mine->str() + " > " +
                  py::str(hi);
        } else {
            return std::nullopt;
        }
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_DFU_HEADER, msg);
    };
    if (auto r = bound(info_.hwVer, "hw_ver_min", "hw_ver_max", "HW")) return *r;
    if (auto r = bound(info_.loaderVer, "loader_ver_min", "loader_ver_max", "Loader")) return *r;
    // Each row holds the key, the largest number of seconds, whether digits given as text are
    // accepted, and whether zero is refused. headerTime converts these entries without testing
    // them again, so a time read through it belongs in this table.
    for (auto [key, cap, text, positive] :
         {std::tuple{"reboot_time", kMaxRebootTime, false, false},
          std::tuple{"update_time", kMaxUpdateTime, true, false},
          std::tuple{"transmit_timeout", kMaxTransmitTimeout, false, true}}) {
        if (auto msg = badTime(header, key, cap, text, positive)) {
            logger_.error(*msg);
            return RetType::fail(RetCode::ERROR_DFU_HEADER, *msg);
        }
    }
    return RetType::ok();
}

RetType Updater::checkDFUHeader(const std::string& source, const std::string* downloaded) {
    // Cleared first, so that after a failed check transmit refuses to run rather than send the
    // image checked before.
    checked_.reset();
    try {
        RetType r = parseDFUFile(source, downloaded);
        if (!r.isOk()) return r;
        // A pure image has nothing to compare and passes as it is; headerTime and expectedVersion
        // then give none.
        if (!stored_->image.hasHeader) {
            logger_.info("DFU header not found in the image(.bin)");
            checked_ = stored_;
            return RetType::ok();
        }
        // Both pointers share one object, so the versions that checkStored writes into it are
        // visible through checked_ as well.
        r = checkStored(*stored_);
        if (r.isOk()) checked_ = stored_;
        return r;
    } catch (const std::exception& e) {
        // Missing header entries and failed downloads or reads end up here. The detail goes to the
        // log; the returned message is a fixed text.
        logger_.exception("DFU header check failed", {}, messageOf(e));
        return RetType::fail(RetCode::ERROR_DFU_HEADER, "DFU header check failed");
    }
}

// None for a pure image and for an absent or null entry, and callers then keep their own time.
// stod relies on badTime having accepted the text before checked_ was set.
std::optional<double> Updater::headerTime(const char* key) const {
    if (!checked_ || !checked_->image.hasHeader) return std::nullopt;
    const Value* v = entry(checked_->image.header, key);
    if (!v || v->isNone()) return std::nullopt;
    if (v->isStr()) return std::stod(v->asStr());
    return v->asFloat();
}

// None makes verifyVersion accept whatever version the device reports.
std::optional<Ver> Updater::expectedVersion() const {
    if (!checked_ || !checked_->image.hasHeader) return std::nullopt;
    return checked_->fwVer;
}

bool Updater::sendReboot(const std::string& cmd) {
    // Sent once, never resent: a device that reboots at once answers nothing, and a
    // resend could reach the freshly started boot loader.
    auto conn = std::dynamic_pointer_cast<comm::TcpConn>(comm_->connection(info_.sn));
    // On a connection of another kind the command's own result decides.
    if (!conn) return comm_->sendDevice(info_.sn, Value(cmd), RspType::RSP_STRING).isOk();
    // A value here means the send failed. That is the only failure on this path, since a missing
    // reply below still returns true.
    if (auto failed = conn->pureSendTcpCmd(Value(cmd))) return false;
    conn->setConnTimeout(1.0);
    RetType reply = conn->pureRecvTcp();
    if (!reply.isOk())
        logger_.info("No reply to the reboot command (the device may be restarting)");
    return true;
}

// Sends the commands in order, then waits for the reboot. Gives none on failure, the version
// before the update if a version query was among the commands and preceded the reboot, and an
// empty text otherwise.
ModeResult Updater::setToDFUMode(const std::vector<std::string>& cmds, double rebootTime) {
    // Comes before any traffic, so a bad argument cannot leave a device restarted and the call
    // aborted.
    checkWait(rebootTime, "reboot_time");
    if (!comm_) {
        logger_.warning("VKLCommService is not initialized, initialize it first");
        comm_ = std::make_shared<comm::CommService>();
    }
    RetType c = comm_->connectDevice(info_.sn, info_.address, DevInterface::LAN);
    if (!c.isOk()) {
        logger_.info("Device connect failed");
        return std::nullopt;
    }
    logger_.info("Device into DFU mode");
    ModeResult result = std::string();
    bool rebooted = false;
    // Closes the connection before giving up; each failure inside the command loop goes through
    // here.
    auto fail = [&](const std::string& cmd, const std::string& why) -> ModeResult {
        logger_.error("Entering DFU mode failed at %s: %s", {Value(py::strip(cmd)), Value(why)});
        comm_->disConnDevice(info_.sn);
        return std::nullopt;
    };
    for (const auto& cmd : cmds) {
        // Only the first reboot command is sent and further ones are skipped. Other commands after
        // it are still sent, but their results are ignored.
        if (cmd.find("SystemReboot") != std::string::npos) {
            if (!rebooted && !sendReboot(cmd)) return fail(cmd, "the command could not be sent");
            rebooted = true;
            continue;
        }
        RetType r = comm_->sendDevice(info_.sn, Value(cmd), RspType::RSP_STRING);
        if (rebooted) continue;  // the device is restarting; later replies prove nothing
        if (!r.isOk()) return fail(cmd, r.msgText());
        const std::string reply = r.data.isStr() ? r.data.asStr() : "";
        if (cmd.find("QUERY_FW_VERSION") != std::string::npos) {
            if (!looksLikeVersion(reply))
                return fail(cmd, "no version in the reply " + py::repr(r.data));
            Ver v(reply);
            logger_.info("FW version before upgrade: %s", {Value(v.str())});
            result = v;
        } else if (cmd.find("IAPEnable") != std::string::npos) {
            std::string up = reply;
            for (char& ch : up)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // The test ignores case, and a reply without either word counts as accepted, even an
            // empty one or one that is not text.
            if (up.find("ERR") != std::string::npos || up.find("FAIL") != std::string::npos)
                return fail(cmd, "refused: " + reply);
        }
    }
    // The connection is not kept open across the reboot wait.
    comm_->disConnDevice(info_.sn);
    // A value from headerTime implies that checked_ is set and the entry exists, which the
    // dereference below relies on. The header's time applies only if checkDFUHeader ran before
    // this call.
    if (auto t = headerTime("reboot_time")) {
        logger_.info("Update reboot time to %ss",
                     {Value(py::str(*entry(checked_->image.header, "reboot_time")))});
        rebootTime = *t;
    }
    pause(rebootTime);
    return result;
}

RetType Updater::transmit(bool checkFirewall, double timeout) {
    if (!checked_) {
        std::string msg = "No checked image to transmit: run checkDFUHeader first";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR_DFU_TRANSMIT, msg);
    }
    const ParsedImage& img = checked_->image;
    // A pure image names no type and skips this test, while a container without dfu_type is
    // refused and reported as "None".
    if (img.hasHeader) {
        const Value* t = entry(img.header, "dfu_type");
        if (!t || !namesStmTftp(*t)) {
            std::string msg = "DFU type not support: " + (t ? py::str(*t) : std::string("None"));
            logger_.error(msg);
            return RetType::fail(RetCode::ERROR_DFU_TYPE, msg);
        }
    }
    // Stands outside the try block, so this error reaches the caller instead of becoming a failed
    // result. The argument is tested even if the header replaces it further down.
    if (!std::isfinite(timeout) || timeout <= 0)
        raise(Error::Kind::ValueError, "timeout must be a positive finite number of seconds");
    std::optional<FirewallStatus> firewall;
    try {
        if (checkFirewall) {
            try {
                firewall = getCurrentFirewall(firewallSeams(), logger_);
            } catch (const std::exception& e) {
                // The probe only words the hint; not knowing is no reason to stop.
                logger_.warning("Firewall state unknown: %s", {Value(messageOf(e))});
            }
        }
        // acceptOptions refuses an acknowledged option that is not in this list. With 512
        // requested, the server can keep or lower the block size but not raise it.
        std::vector<std::pair<std::string, std::string>> options{
            {"blksize", "512"}, {"tsize", std::to_string(img.imageLength)}, {"md5", img.imageHash}};
        if (auto t = headerTime("transmit_timeout")) {
            logger_.info("Update transmission timeout to %ss",
                         {Value(py::str(*entry(img.header, "transmit_timeout")))});
            timeout = *t;
        }
        logger_.info("TFTP transmission start with timeout: %.1fs", {Value(timeout)});
        TftpWrite w;
        w.host = info_.address;
        w.port = tftpPort();
        w.filename = "hello.txt";
        w.options = std::move(options);
        // Limits the wait for one answer, not the whole upload: each block gets up to this long.
        w.timeout = timeout;
        tftpWrite(w, img.imageData);
        logger_.info(kFrame71 +
                     "TFTP transmission completed ! Waiting for device flashing and reboot..." +
                     kFrame71);
        return RetType::ok();
    } catch (const TftpError& e) {
        logger_.error("%s", {Value(messageOf(e))});
        std::string hint = "Please check your firewall or network";
        // Empty when the check was switched off or the probe failed; the hint then says nothing of
        // a firewall state.
        if (firewall) {
            bool on = false;
            // One active profile is enough for the hint.
            for (const auto& kv : *firewall) on = on || kv.second;
            hint += std::string(". ") + (on ? "Detected firewall activated, " : "");
        }
        const std::string frame = "\r\n" + std::string(45, '*') + "\r\n";
        std::string banner =
            frame + "TFTP exception occurs! " + hint + "\r\nReboot device and retry again" + frame;
        logger_.error(banner);
        // The caller gets the banner; the TFTP error text itself goes only to the log.
        return RetType::fail(RetCode::ERROR_DFU_TRANSMIT, banner);
    } catch (const std::exception& e) {
        logger_.exception("DFU transmission exception", {}, messageOf(e));
        return RetType::fail(RetCode::ERROR_DFU_TRANSMIT, "DFU transmission failed");
    }
}

// Reads the version over a fresh TCP connection and returns it as text. `expected` may be empty,
// and then each well-formed version counts as success.
RetType verifyVersion(const std::string& address, const char* query, double retryPause,
                      const std::optional<Ver>& expected, const Logger& logger) {
    comm::TcpConn conn(address, comm::TcpConn::kDefaultPort);
    // A failed connection or an unusable reply costs one of three cycles, but a readable version
    // ends the loop at once, so a mismatch is not retried. The pause also follows the last cycle:
    // with 2.0 s, a complete failure spends 6 s in pauses.
    for (int cycle = 0; cycle < 3; ++cycle) {
        if (conn.initConnection(3)) {
            RetType r = conn.sendCmd(Value(query), RspType::RSP_STRING);
            if (r.isOk() && r.data.isStr() && looksLikeVersion(r.data.asStr())) {
                conn.closeConnection();
                Ver got(r.data.asStr());
                if (expected && !(got == *expected)) {
                    std::string msg = "[DFU] Post DFU verification failed: the device reports " +
                                      got.str() + ", the image carries " + expected->str();
                    logger.error(msg);
                    return RetType::fail(RetCode::ERROR, msg);
                }
                return RetType::ok(Value(r.data.asStr()));
            }
        }
        pause(retryPause);
    }
    conn.closeConnection();
    // postDFUCheck looks for "could not reconnect" in this text, so the two must change together.
    std::string msg = "[DFU] Post DFU verification failed, could not reconnect to device";
    logger.error(msg);
    return RetType::fail(RetCode::ERROR, msg);
}

RetType Updater::waitAndVerify(const std::string& fwVerBefore, double waitS) {
    checkWait(waitS, "wait_s");
    // Fractions are dropped, so 7.9 waits 7 s. The header's update_time, cut the same way, wins
    // over the argument, which must be valid all the same.
    int w = static_cast<int>(waitS);
    if (auto t = headerTime("update_time")) w = static_cast<int>(*t);
    logger_.info("[DFU] Waiting %ds for device to flash and reboot...", {Value(int64_t{w})});
    showProgress(w);
    RetType r =
        verifyVersion(info_.address, "QUERY_FW_VERSION \r\n", 2.0, expectedVersion(), logger_);
    if (!r.isOk()) return r;
    // Success from verifyVersion implies text that passed looksLikeVersion, so it is parsed
    // without another test.
    Ver now(r.data.asStr());
    logger_.info(kFrame71 + "[DFU] Done! FW ver: " + fwVerBefore + " -> " + now.str() + kFrame71);
    return r;
}

// Runs check, upload and verification for a device that is already in DFU mode; no mode command is
// sent. Each step returns its own failure, and the next one does not start.
RetType Updater::processDFUInDFUMode(const std::string& source, const std::string& fwVerBefore) {
    // Tested first, so nothing is downloaded or parsed for a device in the wrong mode.
    if (!info_.inDfu) {
        std::string msg = "[DFU] Device is not in DFU mode";
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR, msg);
    }
    RetType r = checkDFUHeader(source);
    if (!r.isOk()) {
        logger_.error("[DFU] Invalid DFU image header -> quit");
        return r;
    }
    logger_.info("[DFU] Device already in DFU mode, transmitting image directly...");
    r = transmit();
    if (!r.isOk()) {
        logger_.error("[DFU] DFU transmission failed -> quit");
        return r;
    }
    return waitAndVerify(fwVerBefore);
}

// Needs no Updater and therefore sees no header: the caller supplies both the wait and the
// expected version. Returns false for an unreachable device and for a wrong version alike.
bool postDFUCheck(const std::string& address, const std::optional<std::string>& verBefore,
                  double waitS, const std::optional<Ver>& expected) {
    Logger logger("DFU");
    checkWait(waitS, "wait_s");
    const int w = static_cast<int>(waitS);
    logger.info("Waiting for %ds...", {Value(int64_t{w})});
    showProgress(w);
    logger.info("Trying to check connection...");
    RetType r = verifyVersion(address, "QUERY_FW_VERSION \n\r", 1.0, expected, logger);
    if (!r.isOk()) {
        // Tells a device that never gave a usable answer from one with the wrong version by the
        // message text; verifyVersion has already logged either case.
        if (r.msgText().find("could not reconnect") != std::string::npos)
            logger.error("[DFU] FW version verification failed after retries");
        return false;
    }
    const std::string now = Ver(r.data.asStr()).str();
    if (!verBefore)
        logger.info("[DFU] Done! FW version after upgraded: -> " + now);
    else
        logger.info("[DFU] Done! FW version after upgraded: " + *verBefore + " -> " + now);
    return true;
}

}  // namespace qrn::dfu
