// Socket helpers of the TCP connection: errors described as the host language shows them,
// bounded waits, a connect bounded by a time-out, socket options, and the machine's table
// of established TCP connections.
#pragma once

#include <chrono>
#include <string>

namespace qrn::comm::sock {

using Clock = std::chrono::steady_clock;

// A socket or operating-system error, described as the host language shows it.
struct SockError {
    std::string desc;  // str(error), e.g. "[Errno 111] Connection refused"
    std::string type;  // exception class name, e.g. "ConnectionRefusedError"
    bool timeout = false;
    std::string trace() const { return type + ": " + desc; }
};

SockError errnoError(int e);
SockError timeoutError();
// A zero-byte read: the device closed its end.
SockError peerClosedError();

Clock::time_point deadlineAfter(double seconds);
// Waits for `events` until the deadline; false on time-out. Error and hang-up states
// count as ready: the following call reports them.
bool waitFd(int fd, short events, Clock::time_point deadline);

// Connects the non-blocking socket `fd` to host:port (IPv4), bounded by `timeout` seconds,
// then makes it blocking. Throws SockError.
void connectWithin(int fd, const std::string& host, int port, double timeout);
// Sends and receives of `fd` block for at most `seconds` (rounded up to a microsecond).
void setTimeouts(int fd, double seconds);
// Sets an int option of `fd`; SockError on failure (EBADF when there is no socket).
void setIntOption(int fd, int level, int opt, int value);
// The operating system's name as uname() gives it ("Linux"); empty when unknown.
std::string systemName();
// The keep-alive timing options of `sys` (idle time, probe interval, probes).
void setKeepaliveTimes(int fd, const std::string& sys, int afterIdleSec, int intervalSec,
                       int maxFails);
// repr() of an open socket of the host language, with its local and remote address.
std::string describe(int fd);
// Whether the machine has an established TCP connection to host:port (any process).
bool establishedTo(const std::string& host, int port);

}  // namespace qrn::comm::sock
