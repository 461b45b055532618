/*
 * Imitates a serial instrument on a pseudo-terminal, served by one thread in run(). Received bytes
 * collect in inbuf_, frameCommands() cuts them into commands, and handleCommand() picks a reply
 * and schedules it; when due, the reply moves to outbuf_ and is written to the terminal. Hooks in
 * the serial layer report port opens and DTR changes, and a registry leads them to the device by
 * its path. Settings, records and the schedule are guarded by mu_, and wake() cuts the thread's
 * sleep short when something changes.
 */
#include "sim/transports/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "comm/serial_port.h"
#include "core/rettype.h"

namespace qrn::sim {

namespace {

double nowSeconds() {
    using namespace std::chrono;
    // The steady clock keeps due times right when the system time is changed.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    std::size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// End of a complete JSON object at the start of `s` (index one past '}'), or npos.
std::size_t jsonObjectEnd(const std::string& s) {
    // Braces and brackets share one counter, and those inside strings do not count: {"a":"}"} ends
    // at index 9, not at the brace in the string. An escaped quote does not close a string. npos
    // means that the object is still incomplete.
    int depth = 0;
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::string::npos;
}

// Devices by path, so the serial layer's process-wide hooks reach the right one.
struct Registry {
    // Held while a hook calls into a device. stop() takes it too, so a device cannot be removed
    // and destroyed in the middle of a hook call.
    std::mutex mu;
    std::map<std::string, SerialDevice*> devices;
    comm::DtrHook prevDtr;
    comm::OpenHook prevOpen;
};

Registry& registry() {
    // Leaked: hooks may run while static objects are being destroyed.
    static Registry* r = [] {
        auto* reg = new Registry;
        // The hook that was set before is kept and still gets the paths that belong to no
        // simulated device.
        reg->prevDtr = comm::setDtrHook([reg](const std::string& path, bool level) {
            std::lock_guard<std::mutex> lock(reg->mu);
            auto it = reg->devices.find(path);
            if (it != reg->devices.end())
                it->second->onDtr(level);
            else if (reg->prevDtr)
                reg->prevDtr(path, level);
        });
        reg->prevOpen = comm::setOpenHook([reg](const std::string& path) {
            std::lock_guard<std::mutex> lock(reg->mu);
            auto it = reg->devices.find(path);
            // The device's scripted error goes back to the serial layer; 0 stands for no error.
            if (it != reg->devices.end()) return it->second->openError();
            return reg->prevOpen ? reg->prevOpen(path) : 0;
        });
        return reg;
    }();
    return *r;
}

}  // namespace

SerialDevice::SerialDevice() {
    // Creates the registry on first use, so the hooks are in place before a device can be started.
    registry();
}

SerialDevice::~SerialDevice() {
    stop();
}

std::string SerialDevice::jsonReply(RetCode code, Value msg, Value data) {
    return RetType(code, std::move(msg), std::move(data)).toJson();
}

namespace {

// Has no destructor: the descriptors must be passed to closePty() or moved into the device's
// members, which closeFds() closes.
struct PtyFds {
    int master = -1, keep = -1, wake = -1;
    std::string name;
};

// A new pseudo-terminal pair in raw mode, with our own handle on its terminal (it keeps it
// alive between the connection's opens; raw mode from the start keeps the line discipline
// from echoing our answers back) and a wake-up descriptor for the reader thread.
PtyFds openPty() {
    PtyFds fds;
    // Non-blocking, so that a full terminal cannot hold up the thread that also has to notice a
    // stop. O_NOCTTY keeps the terminal from becoming the process's controlling one.
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
        int err = errno;
        ::close(m);
        throw std::runtime_error(std::string("pty set-up: ") + std::strerror(err));
    }
    int keep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (keep < 0 || ::tcgetattr(keep, &tio) != 0) {
        int err = errno;
        if (keep >= 0) ::close(keep);
        ::close(m);
        throw std::runtime_error(std::string("pty slave: ") + std::strerror(err));
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(keep, TCSANOW, &tio);
    int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) {
        ::close(keep);
        ::close(m);
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    return PtyFds{m, keep, wfd, name};
}

void closePty(const PtyFds& fds) {
    for (int fd : {fds.wake, fds.keep, fds.master})
        if (fd >= 0) ::close(fd);
}

// Points `link` at `target` in one step, so that an open of the link never misses.
void pointLink(const std::string& link, const std::string& target) {
    // rename() replaces an existing link atomically, which symlink() cannot do. The temporary name
    // lies beside the link because rename() works only within one file system, and a leftover from
    // an earlier run is removed first, since symlink() fails on an existing name.
    const std::string tmp = link + ".new";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("link " + link + ": " + std::strerror(err));
    }
}

}  // namespace

void SerialDevice::start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    PtyFds fds = openPty();
    // Done before any member changes, so that after a failure the device is still stopped and only
    // the new terminal has to be closed.
    if (!linkPath_.empty()) {
        try {
            pointLink(linkPath_, fds.name);
        } catch (...) {
            closePty(fds);
            throw;
        }
    }
    master_ = fds.master;
    slaveKeep_ = fds.keep;
    wakeFd_ = fds.wake;
    path_ = fds.name;
    stopping_ = false;
    running_ = true;
    inbuf_.clear();
    outbuf_.clear();
    scheduled_.clear();
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> rlock(reg.mu);
        // Entered under both names, because the hooks look up the path as it was given and a
        // client may open either.
        reg.devices[path_] = this;
        if (!linkPath_.empty()) reg.devices[linkPath_] = this;
    }
    // The thread's first round needs mu_, so it waits there until this function has returned.
    thread_ = std::thread([this] { run(); });
}

void SerialDevice::powerCycle() {
    // Opened first: if this fails, the device keeps running on its old terminal.
    PtyFds fds = openPty();
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> rlock(reg.mu);
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_ || linkPath_.empty()) {
            closePty(fds);
            throw std::logic_error("a power cycle needs a running device with a link path");
        }
        // The new terminal is in place before the old one goes away.
        try {
            pointLink(linkPath_, fds.name);
        } catch (...) {
            closePty(fds);
            throw;
        }
        // Only the old terminal's entry is replaced. The link keeps its name, so its entry stays
        // valid.
        auto it = reg.devices.find(path_);
        if (it != reg.devices.end() && it->second == this) reg.devices.erase(it);
        reg.devices[fds.name] = this;
        stopping_ = true;
    }
    // mu_ is released by now. wake() locks it, and the thread needs it to see stopping_, so
    // joining with it held would hang.
    wake();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Users of the old terminal see it go away now (end of file, I/O errors).
        closeFds();
        master_ = fds.master;
        slaveKeep_ = fds.keep;
        wakeFd_ = fds.wake;
        path_ = fds.name;
        stopping_ = false;
        // Half a command and answers not yet sent are lost with the power. No lock conflict arises
        // over outbuf_, as the old thread has ended.
        inbuf_.clear();
        outbuf_.clear();
        scheduled_.clear();
    }
    thread_ = std::thread([this] { run(); });
}

void SerialDevice::stop() {
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> rlock(reg.mu);
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_) return;
        // An entry is erased only if it still points to this device, since another one may have
        // registered the same path later. Once both are gone, hooks no longer reach this device.
        for (const std::string& p : {path_, linkPath_}) {
            auto it = reg.devices.find(p);
            if (it != reg.devices.end() && it->second == this) reg.devices.erase(it);
        }
        // Unplugged: the stable path is gone until the device starts again.
        if (!linkPath_.empty()) ::unlink(linkPath_.c_str());
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    // Closed only after the join, because run() uses the descriptors without holding mu_.
    closeFds();
    running_ = false;
}

void SerialDevice::unplug() {
    stop();
}

void SerialDevice::closeFds() {
    // Setting each to -1 lets wake() and onDtr() skip a closed descriptor and makes a second call
    // do nothing.
    for (int* fd : {&master_, &slaveKeep_, &wakeFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool SerialDevice::running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
}

std::string SerialDevice::path() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Before the first start() path_ is empty and so is the result, even when a link path is set.
    if (!linkPath_.empty() && !path_.empty()) return linkPath_;
    return path_;
}

std::string SerialDevice::ptyPath() const {
    std::lock_guard<std::mutex> lock(mu_);
    return path_;
}

void SerialDevice::setLinkPath(std::string path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) throw std::logic_error("the link path is set before the device starts");
    linkPath_ = std::move(path);
}

// Locks mu_ itself, so callers must have released it. The lock also keeps the descriptor from
// being closed between the test and the write.
void SerialDevice::wake() {
    std::lock_guard<std::mutex> lock(mu_);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

// Each setter stores its value under the lock and wakes the thread after releasing it, so that the
// value counts at once and not only when the current sleep ends.
#define QRN_SETTER(fn, field, T)                   \
    void SerialDevice::fn(T v) {                   \
        {                                          \
            std::lock_guard<std::mutex> lock(mu_); \
            field = std::move(v);                  \
        }                                          \
        wake();                                    \
    }
QRN_SETTER(setIdentity, identity_, std::string)
QRN_SETTER(setDefaultReply, default_, Reply)
QRN_SETTER(setLineEnd, lineEnd_, std::string)
QRN_SETTER(setBootLine, bootLine_, std::string)
QRN_SETTER(setBootOnOpen, bootOnOpen_, bool)
QRN_SETTER(setBootDelay, bootDelay_, double)
QRN_SETTER(setQuietGap, quietGap_, double)
QRN_SETTER(setSilent, silent_, bool)
QRN_SETTER(setReplyDelay, replyDelay_, double)
QRN_SETTER(setChatter, chatter_, std::string)
QRN_SETTER(setStalled, stalled_, bool)
QRN_SETTER(setReadPause, readPause_, double)
QRN_SETTER(setOpenError, openError_, int)
QRN_SETTER(setResponder, responder_, Responder)
QRN_SETTER(setDtrObserver, dtrObserver_, DtrObserver)
#undef QRN_SETTER

void SerialDevice::setReply(const std::string& cmd, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    // Trimmed in the same way as the lookup in handleCommand(), so "X\r\n" and "X" name the same
    // entry.
    table_[trimmed(cmd)] = std::move(reply);
}

void SerialDevice::queueReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    // Used once, for whichever command comes next, ahead of every other source of replies.
    queue_.push_back(std::move(reply));
}

void SerialDevice::clearReplies() {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.clear();
    table_.clear();
}

void SerialDevice::emitLine(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        schedule(line + lineEnd_, 0);
    }
    wake();
}

std::vector<std::string> SerialDevice::commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}

bool SerialDevice::waitForCommands(std::size_t n, double timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The bounds keep a huge time-out from overflowing the clock; a negative one checks once and
    // returns.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(std::clamp(timeout, 0.0, 3600.0)));
    return cmdCv_.wait_until(lock, until, [&] { return commands_.size() >= n; });
}

int SerialDevice::dtrAssertions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dtrAssertions_;
}

std::vector<bool> SerialDevice::dtrLog() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dtrLog_;
}

void SerialDevice::clearRecords() {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.clear();
    dtrLog_.clear();
    dtrAssertions_ = 0;
}

int SerialDevice::openError() const {
    std::lock_guard<std::mutex> lock(mu_);
    return openError_;
}

// Reached through the DTR hook, on the thread that changes the line and with the registry locked.
void SerialDevice::onDtr(bool level) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        dtrLog_.push_back(level);
        if (level) ++dtrAssertions_;
        // Runs with mu_ held, so the observer must not call a method of this device that locks it.
        if (dtrObserver_) dtrObserver_(level);
        // Raising DTR restarts the device; with bootOnOpen_ set, lowering it does so as well.
        if (level || bootOnOpen_) {
            // A restarted device has lost what it had received and not yet acted on (the
            // reader thread drops its part).
            restarted_ = true;
            if (master_ >= 0) ::tcflush(master_, TCIFLUSH);
            if (!bootLine_.empty()) schedule(bootLine_ + lineEnd_, bootDelay_);
        }
    }
    wake();
}

// Caller holds mu_.
void SerialDevice::schedule(std::string bytes, double delay) {
    // Keyed by due time, so the thread finds the earliest output in front. A negative delay counts
    // as none.
    scheduled_.emplace(nowSeconds() + std::max(delay, 0.0), Output{std::move(bytes)});
}

// Caller holds mu_.
void SerialDevice::handleCommand(const std::string& cmd) {
    // Recorded untrimmed and before the silence test, so waitForCommands() also sees commands that
    // get no answer.
    commands_.push_back(cmd);
    cmdCv_.notify_all();
    if (silent_) return;
    Reply reply;
    std::string key = trimmed(cmd);
    // The first source that has something wins: the queue, the identity, the responder, the table,
    // then the default. A queued reply therefore answers even "IDN?".
    if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.erase(queue_.begin());
    } else if (key == "IDN?") {
        reply = Reply{{identity_}};
    } else if (std::optional<Reply> own = responder_ ? responder_(cmd) : std::nullopt) {
        reply = std::move(*own);
    } else if (auto it = table_.find(key); it != table_.end()) {
        reply = it->second;
    } else {
        reply = default_;
    }
    // A reply without lines means no answer at all, so the chatter line is left out too.
    if (reply.lines.empty()) return;
    std::string bytes;
    if (!chatter_.empty()) bytes += chatter_ + lineEnd_;
    // With a line end of "\r\n" the lines "a" and "b" become "a\r\nb\r\n"; a raw reply sends just
    // "ab".
    for (const auto& line : reply.lines) bytes += reply.raw ? line : line + lineEnd_;
    schedule(std::move(bytes), replyDelay_ + reply.delay);
}

// Caller holds mu_. Splits received bytes into commands: lines ending in a line feed, JSON
// objects by their braces, and anything else once the line has been quiet for a while.
void SerialDevice::frameCommands(bool quietGapPassed) {
    for (;;) {
        // Drops line ends in front, such as the "\r\n" after a JSON object, which would otherwise
        // be taken for an empty command.
        std::size_t skip = inbuf_.find_first_not_of("\r\n");
        inbuf_.erase(0, skip == std::string::npos ? inbuf_.size() : skip);
        if (inbuf_.empty()) return;
        std::size_t end = std::string::npos;
        // An object is cut at its closing brace alone, so it may contain line feeds; while it is
        // incomplete, a line feed does not end it.
        if (inbuf_[0] == '{') {
            end = jsonObjectEnd(inbuf_);
        } else if (std::size_t nl = inbuf_.find('\n'); nl != std::string::npos) {
            end = nl + 1;
        }
        if (end == std::string::npos) break;
        std::string cmd = inbuf_.substr(0, end);
        inbuf_.erase(0, end);
        handleCommand(cmd);
    }
    // A command sent without a line feed, such as a bare "IDN?", is taken once the gap has passed,
    // and so is an object that was never closed.
    if (quietGapPassed && !inbuf_.empty()) {
        std::string cmd = std::move(inbuf_);
        // A moved-from string has no defined content, so it is emptied explicitly.
        inbuf_.clear();
        handleCommand(cmd);
    }
}

// Caller holds mu_.
void SerialDevice::dropIfRestarted() {
    // Clears the part of a command that came in before the restart, so that it is not joined to
    // bytes sent afterwards.
    if (restarted_) inbuf_.clear();
    restarted_ = false;
}

void SerialDevice::run() {
    double lastByte = 0;
    double nextRead = 0;
    for (;;) {
        bool stalled;
        double gap, readPause;
        double nextDue = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            stalled = stalled_;
            gap = quietGap_;
            readPause = readPause_;
            dropIfRestarted();
            double now = nowSeconds();
            // Framing is tried again here because the quiet gap ends without any new byte
            // arriving.
            if (!inbuf_.empty()) frameCommands(now - lastByte >= gap);
            while (!scheduled_.empty() && scheduled_.begin()->first <= now) {
                outbuf_ += scheduled_.begin()->second.bytes;
                scheduled_.erase(scheduled_.begin());
            }
            if (!scheduled_.empty()) nextDue = scheduled_.begin()->first;
        }
        // Written without mu_, so a slow client does not hold up the setters; while the thread
        // runs, only it touches outbuf_.
        while (!outbuf_.empty()) {
            ssize_t n = ::write(master_, outbuf_.data(), outbuf_.size());
            if (n > 0) {
                outbuf_.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // full (nobody reads) or failed: try again on the next round
            }
        }

        // Sleep until there is something to do; never longer than 100 ms.
        double now = nowSeconds();
        double waitS = 0.1;
        // nextDue stays at -1 when nothing is scheduled.
        if (nextDue >= 0) waitS = std::min(waitS, nextDue - now);
        // With part of a command waiting, wakes when the quiet gap ends: a gap of 50 ms and a last
        // byte 20 ms ago leave 30 ms.
        if (!inbuf_.empty()) waitS = std::min(waitS, lastByte + gap - now);
        // During a read pause the bytes stay in the terminal, as with a device that reads slowly.
        const bool resting = now < nextRead;
        if (resting) waitS = std::min(waitS, nextRead - now);
        // Rounded up so that the loop does not spin through the last fraction of a millisecond; a
        // moment already past gives 0.
        int waitMs = std::max(0, static_cast<int>(std::ceil(waitS * 1000)));
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {master_, 0, 0}};
        if (!stalled && !resting) fds[1].events |= POLLIN;
        // Asked for only while output waits, since a terminal with room is always writable and
        // poll() would return at once.
        if (!outbuf_.empty()) fds[1].events |= POLLOUT;
        // Without events the master is still polled for errors, so skip it when stalled
        // and idle to avoid spinning on a hang-up.
        int nfds = fds[1].events ? 2 : 1;
        int r = ::poll(fds, nfds, waitMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            // Resets the eventfd, which would otherwise end every later poll() immediately.
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
        }
        if (nfds == 2 && (fds[1].revents & POLLIN)) {
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mu_);
                // Checked again because DTR may have changed during the poll; old bytes must go
                // before new ones are appended.
                dropIfRestarted();
                inbuf_.append(buf, static_cast<std::size_t>(n));
                lastByte = nowSeconds();
                if (readPause > 0) nextRead = lastByte + readPause;
                // Bytes have just arrived, so the line is not quiet; an unfinished rest waits for
                // the test at the top of the loop.
                frameCommands(false);
            }
        }
        if (nfds == 2 && (fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) {
            // Nobody holds the terminal: only possible while shutting down. Avoid a spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace qrn::sim
