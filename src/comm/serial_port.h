// A small termios layer for serial devices: raw 8N1 at a fixed baud rate, line reads with
// a time-out, DTR, and errors that tell the usual failures apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qrn::comm {

// Every failure of the port. `text()` is the error's first argument as the host shows
// it, e.g. "[Errno 13] Permission denied: '/dev/ttyUSB0'".
class SerialError : public std::runtime_error {
  public:
    enum class Kind {
        PermissionDenied,  // EACCES / EPERM at open
        NotFound,          // no such device
        Busy,              // held by another open of the port
        AlreadyOpen,       // this port object is open already
        NotConfigured,     // no port name
        Timeout,           // a write did not finish in time
        Disconnected,      // the device went away while in use
        Io,                // any other system error
    };
    SerialError(Kind kind, int errnum, const std::string& text)
        : std::runtime_error(text), kind_(kind), errnum_(errnum) {}
    Kind kind() const { return kind_; }
    // The system's error number, 0 when there is none.
    int errnum() const { return errnum_; }
    const char* text() const { return what(); }
    // Class name for traces: "PermissionError", "FileNotFoundError", "SerialTimeoutError"...
    const char* typeName() const;

  private:
    Kind kind_;
    int errnum_;
};

class SerialTimeout : public SerialError {
  public:
    explicit SerialTimeout(const std::string& text) : SerialError(Kind::Timeout, 0, text) {}
};

// Process-wide observer of DTR settings: called with the port's path and level each time
// DTR is applied to an open port (at open and on every change). Pseudo-terminals carry
// no modem lines, so this is how a simulated device sees a reboot request. Returns the
// previous hook.
using DtrHook = std::function<void(const std::string& path, bool level)>;
DtrHook setDtrHook(DtrHook hook);

// Process-wide seam consulted before every open: a non-zero result is the errno the open
// fails with (tests simulate e.g. a port without permission, even when run as root).
using OpenHook = std::function<int(const std::string& path)>;
OpenHook setOpenHook(OpenHook hook);

// One port. Not thread-safe: one user at a time, like the connection that owns it.
class SerialPort {
  public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Settings of an unopened or open port. Time-out in seconds (> 0).
    void setPath(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    void setBaudrate(int baud) { baud_ = baud; }
    int baudrate() const { return baud_; }
    void setTimeout(double seconds) { timeout_ = seconds; }
    double timeout() const { return timeout_; }
    // Takes effect at open on an unopened port, at once on an open one.
    void setDtr(bool level);
    bool dtr() const { return dtr_; }
    // Flow control is never enabled here; reported for the connection's log line.
    bool xonxoff() const { return false; }
    bool rtscts() const { return false; }
    // The DSR input; false where the line does not exist (pseudo-terminals).
    bool dsr() const;

    bool isOpen() const { return fd_ >= 0; }
    // Opens and configures the port and drops anything queued from before the open.
    void open();
    // Idempotent; never throws.
    void close() noexcept;

    // Bytes up to and including the next line feed, or what arrived before the time-out
    // ran out (possibly nothing). A line longer than `maxLine` is returned cut.
    std::string readLine(std::size_t maxLine = 64 * 1024);
    // Drops input up to and including the next line feed (bytes after it stay), stopping
    // early when no byte came for the time-out or `maxBytes` were dropped. True when the
    // line end was found or the line went quiet.
    bool discardLine(std::size_t maxBytes, std::chrono::steady_clock::time_point giveUpAt);
    // Up to `n` bytes: returns once `n` arrived or the time-out ran out.
    std::string read(std::size_t n);
    // Writes everything; SerialTimeout when it did not all go out within the time-out.
    void write(std::string_view data);
    // Drops received bytes that were not read yet.
    void resetInput();
    // Drops written bytes that have not left the port yet. Never throws.
    void discardOutput() noexcept;
    // Waits until the written bytes have left the port, at most the time-out (a device
    // that stops taking bytes must not hang the caller).
    void flush();

  private:
    [[noreturn]] void fail(int err, bool atOpen) const;
    bool fill(std::chrono::steady_clock::time_point deadline);
    void applyDtr();

    std::string path_;
    int baud_ = 115200;
    double timeout_ = 1.0;
    bool dtr_ = true;
    int fd_ = -1;
    std::string pending_;  // bytes read past the last line end
};

}  // namespace qrn::comm
