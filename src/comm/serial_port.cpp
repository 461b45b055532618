/*
 * Drives a serial device through a non-blocking descriptor, with poll doing the waiting. Input
 * passes through fill() into pending_, from which readLine(), discardLine() and read() take their
 * bytes, so what one call leaves over serves the next. Calls that wait turn the time-out into a
 * steady-clock deadline, which clock changes do not move. fail() turns system error numbers into
 * SerialError kinds. The hooks are shared by all ports behind one mutex and run outside it.
 */
#include "comm/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/pycompat.h"
#include "core/utils.h"

namespace qrn::comm {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<DtrHook>& dtrHookSlot() {
    static std::shared_ptr<DtrHook> h;
    return h;
}
std::shared_ptr<OpenHook>& openHookSlot() {
    static std::shared_ptr<OpenHook> h;
    return h;
}

// Returns shared ownership, so the caller runs the hook without the lock and it stays alive if
// another thread swaps it meanwhile. A hook may therefore set hooks itself without deadlock.
template <class Hook>
std::shared_ptr<Hook> currentHook(std::shared_ptr<Hook>& slot) {
    std::lock_guard<std::mutex> lock(hookMutex());
    return slot;
}

template <class Hook>
Hook swapHook(std::shared_ptr<Hook>& slot, Hook hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    std::shared_ptr<Hook> old = std::move(slot);
    // An empty hook leaves the slot null, since the move above cleared it; callers need to test
    // only the pointer.
    if (hook) slot = std::make_shared<Hook>(std::move(hook));
    return old ? *old : Hook();
}

// OSError's text: "[Errno 2] No such file or directory: '/dev/ttyUSB0'".
std::string osErrorText(int err, const std::string& path) {
    std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
    if (!path.empty()) text += ": " + py::strRepr(path);
    return text;
}

// Only the rates in the table are accepted; for any other, `out` is left unset.
bool speedOf(int baud, speed_t& out) {
    static const std::pair<int, speed_t> table[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& [b, s] : table) {
        if (b == baud) {
            out = s;
            return true;
        }
    }
    return false;
}

int msUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    // Rounds up, so 1500 microseconds become 2 ms. Rounding down would turn the last fraction into
    // a zero wait and make callers spin or give up early.
    return static_cast<int>((left.count() + 999) / 1000);
}

Clock::time_point deadlineAfter(double seconds) {
    // Written as a negation so that NaN also gives a deadline that has already come.
    if (!(seconds > 0)) return Clock::now();
    // Cap absurd values so the arithmetic stays in range; still a bounded wait.
    seconds = std::min(seconds, 1e7);
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

const char* SerialError::typeName() const {
    // The error number decides before the kind does; a write time-out carries 0 and so reaches the
    // test below the switch.
    switch (errnum_) {
        case EACCES:
        case EPERM:
            return "PermissionError";
        case ENOENT:
            return "FileNotFoundError";
        default:
            break;
    }
    if (kind_ == Kind::Timeout) return "SerialTimeoutError";
    return errnum_ ? "OSError" : "SerialError";
}

DtrHook setDtrHook(DtrHook hook) {
    return swapHook(dtrHookSlot(), std::move(hook));
}
OpenHook setOpenHook(OpenHook hook) {
    return swapHook(openHookSlot(), std::move(hook));
}

SerialPort::~SerialPort() {
    close();
}

void SerialPort::fail(int err, bool atOpen) const {
    using K = SerialError::Kind;
    // The same number means different things by moment: ENODEV is NotFound while opening but
    // Disconnected on a port in use.
    K kind = K::Io;
    switch (err) {
        case EACCES:
        case EPERM:
            kind = K::PermissionDenied;
            break;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            kind = atOpen ? K::NotFound : K::Disconnected;
            break;
        case EBUSY:
            kind = K::Busy;
            break;
        case EIO:
            kind = atOpen ? K::Io : K::Disconnected;
            break;
        default:
            break;
    }
    throw SerialError(kind, err, osErrorText(err, atOpen ? path_ : std::string()));
}

void SerialPort::open() {
    using K = SerialError::Kind;
    if (isOpen()) throw SerialError(K::AlreadyOpen, 0, "port already open");
    if (path_.empty()) throw SerialError(K::NotConfigured, 0, "no port name given");
    speed_t speed;
    if (!speedOf(baud_, speed))
        throw SerialError(K::Io, 0, "unsupported baud rate: " + std::to_string(baud_));
    const std::filesystem::path device = utils::fsPath(path_);
    // The hook runs before a descriptor exists, so a simulated failure leaves nothing to close.
    if (auto hook = currentHook(openHookSlot())) {
        if (int err = (*hook)(path_)) fail(err, true);
    }

    // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK avoids waiting
    // for carrier here and makes later reads and writes return EAGAIN, on which fill() and write()
    // rely. O_CLOEXEC keeps executed programs from inheriting the descriptor and, with it, the
    // lock.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(errno, true);
    // Advisory lock: a second user of the same device (even root) gets "busy".
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno. A lock held elsewhere becomes EBUSY,
        // which fail() reports as Busy.
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        fail(err, true);
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        int err = errno;
        ::close(fd);
        fail(err, true);
    }
    ::cfmakeraw(&tio);
    // cfmakeraw does not touch stop bits or hardware flow control, so they are cleared here.
    // CLOCAL below ignores the modem status lines and CREAD turns the receiver on.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at zero a read does not wait by itself; poll in fill() does the timing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        int err = errno;
        ::close(fd);
        fail(err, true);
    }
    // What the device sent before anyone listened is not an answer to anything.
    ::tcflush(fd, TCIOFLUSH);
    // Set only once the terminal is configured, so the port counts as closed after any failure
    // above. applyDtr() needs it.
    fd_ = fd;
    pending_.clear();
    try {
        applyDtr();
    } catch (...) {
        // The DTR call or its hook may throw; closing gives up the descriptor and the lock before
        // the error goes on.
        close();
        throw;
    }
}

void SerialPort::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

void SerialPort::setDtr(bool level) {
    dtr_ = level;
    if (isOpen()) applyDtr();
}

void SerialPort::applyDtr() {
    int bits = TIOCM_DTR;
    // These requests set or clear only the bits named, so RTS keeps its state.
    if (::ioctl(fd_, dtr_ ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
        // Pseudo-terminals have no modem lines; that is not a failure.
        if (errno != ENOTTY && errno != EINVAL) fail(errno, false);
    }
    // Reached also when the device has no modem lines, so the hook sees the level on
    // pseudo-terminals too.
    if (auto hook = currentHook(dtrHookSlot())) (*hook)(path_, dtr_);
}

bool SerialPort::dsr() const {
    int bits = 0;
    if (!isOpen() || ::ioctl(fd_, TIOCMGET, &bits) != 0) return false;
    return (bits & TIOCM_DSR) != 0;
}

// Waits for input until `deadline` and appends what one read gives; false when the
// deadline passed without a byte.
bool SerialPort::fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Recomputed from the fixed deadline on each pass, so signals cannot stretch the wait. A
        // deadline already past still polls once with 0 and picks up bytes that are ready.
        int wait = msUntil(deadline);
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(errno, false);
        }
        if (r == 0) {
            if (wait > 0) continue;  // woke a little early
            return false;
        }
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            pending_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        // End of file on a terminal: the other side is gone.
        if (n == 0) throw SerialError(SerialError::Kind::Disconnected, 0, "device disconnected");
        if (errno != EAGAIN && errno != EINTR) fail(errno, false);
    }
}

std::string SerialPort::readLine(std::size_t maxLine) {
    if (!isOpen()) throw SerialError(SerialError::Kind::Io, 0, "port not open");
    const auto deadline = deadlineAfter(timeout_);
    // Bytes before this position are known to hold no line feed, so a long line is not searched
    // again after each fill.
    std::size_t scanned = 0;
    for (;;) {
        std::size_t nl = pending_.find('\n', scanned);
        // Zero means no complete line yet. With "OK\nAB" pending, nl is 2 and 3 bytes are taken,
        // leaving "AB"; with maxLine 2 only "OK" goes and the line feed stays for the next call.
        std::size_t take = nl != std::string::npos      ? std::min(nl + 1, maxLine)
                           : pending_.size() >= maxLine ? maxLine
                                                        : 0;
        if (!take) {
            scanned = pending_.size();
            if (fill(deadline)) continue;
            // On time-out the partial line is handed out and removed, so its remainder will come
            // back from a later call as a line of its own.
            take = pending_.size();
        }
        std::string line = pending_.substr(0, take);
        pending_.erase(0, take);
        return line;
    }
}

bool SerialPort::discardLine(std::size_t maxBytes, Clock::time_point giveUpAt) {
    if (!isOpen()) throw SerialError(SerialError::Kind::Io, 0, "port not open");
    std::size_t dropped = 0;
    for (;;) {
        std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            pending_.erase(0, nl + 1);
            return true;
        }
        // Counted before the limit is tested, so the total can pass maxBytes by part of the last
        // chunk.
        dropped += pending_.size();
        pending_.clear();
        if (dropped > maxBytes || Clock::now() >= giveUpAt) return false;
        // The time-out limits each silence and starts anew after every chunk; giveUpAt limits the
        // whole call. Silence counts as success only while giveUpAt is still ahead.
        const auto quietEnd = std::min(deadlineAfter(timeout_), giveUpAt);
        if (!fill(quietEnd)) return Clock::now() < giveUpAt;
    }
}

std::string SerialPort::read(std::size_t n) {
    if (!isOpen()) throw SerialError(SerialError::Kind::Io, 0, "port not open");
    const auto deadline = deadlineAfter(timeout_);
    // Enough buffered bytes satisfy the call without touching the device. The single deadline
    // covers all fills together.
    while (pending_.size() < n && fill(deadline)) {
    }
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
}

void SerialPort::write(std::string_view data) {
    if (!isOpen()) throw SerialError(SerialError::Kind::Io, 0, "port not open");
    // One deadline for the whole write: a device that takes bytes only slowly must not
    // stretch it without end.
    const auto deadline = deadlineAfter(timeout_);
    std::size_t off = 0;
    while (off < data.size()) {
        // The system may take only part: if 4 of 10 bytes go, the next call offers the remaining
        // 6.
        ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) fail(errno, false);
        // Reached when the output queue is full. If time is up, the first `off` bytes have already
        // been handed over and are not taken back.
        int wait = msUntil(deadline);
        if (wait <= 0) throw SerialTimeout("Write timeout");
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, wait) < 0 && errno != EINTR) fail(errno, false);
    }
}

void SerialPort::flush() {
    if (!isOpen()) throw SerialError(SerialError::Kind::Io, 0, "port not open");
    const auto deadline = deadlineAfter(timeout_);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
            // Not a terminal that reports its queue: nothing to wait for.
            if (errno == ENOTTY || errno == EINVAL) return;
            fail(errno, false);
        }
        // An empty queue and an expired deadline both return without error, so the caller cannot
        // tell them apart.
        if (queued <= 0 || Clock::now() >= deadline) return;
        // The queue is polled because tcdrain, the usual call for this, has no time limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SerialPort::resetInput() {
    if (!isOpen()) throw SerialError(SerialError::Kind::Io, 0, "port not open");
    ::tcflush(fd_, TCIFLUSH);
    // Bytes that fill() already took from the system's queue are beyond tcflush and must be
    // dropped here.
    pending_.clear();
}

void SerialPort::discardOutput() noexcept {
    if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
}

}  // namespace qrn::comm
