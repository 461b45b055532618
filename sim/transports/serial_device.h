// A simulated serial device on a pseudo-terminal: answers "IDN?" lines and unterminated
// JSON commands, records what it received, sees DTR through the serial layer's hook, and
// injects faults (silence, chatter, bad replies, late replies, stalls, refused opens,
// unplugging).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/enums.h"
#include "core/value.h"

namespace qrn::sim {

class SerialDevice {
  public:
    // One answer to one command.
    struct Reply {
        std::vector<std::string> lines;  // each followed by the line end; none: silence
        double delay = 0;                // seconds before the answer is written
        bool raw = false;                // lines written as they are, no line ends
    };

    SerialDevice();
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens the pseudo-terminal pair and starts answering. Idempotent while running.
    void start();
    // Stops answering and removes the device. Idempotent.
    void stop();
    bool running() const;
    // The path a connection opens ("" before start): the stable link when one is set.
    std::string path() const;
    // A stable path: a symbolic link re-pointed at the new pseudo-terminal on each start,
    // so a device unplugged and started again returns at the same path. Set before start.
    void setLinkPath(std::string path);
    // The pseudo-terminal itself ("" before start).
    std::string ptyPath() const;

    // ---- personality
    // Answer to "IDN?": serial number, hardware version, device type.
    void setIdentity(std::string text);
    // Answer to one command (compared without surrounding white space).
    void setReply(const std::string& cmd, Reply reply);
    void setReply(const std::string& cmd, std::string line) { setReply(cmd, Reply{{line}}); }
    // Answer to any other command; no lines: stay silent.
    void setDefaultReply(Reply reply);
    void setDefaultReply(std::string line) { setDefaultReply(Reply{{line}}); }
    // A personality: asked with each command (as received) after the one-shot queue and
    // "IDN?", before the reply table; none passes the command on. Runs on the device's
    // thread with its lock held, so it must not call back into this device.
    using Responder = std::function<std::optional<Reply>(const std::string& cmd)>;
    void setResponder(Responder responder);
    // Told of every DTR level an open port applies (so of every open), same rules.
    using DtrObserver = std::function<void(bool level)>;
    void setDtrObserver(DtrObserver observer);
    // Answers for the next commands, whatever they are, before anything else is consulted.
    void queueReply(Reply reply);
    void clearReplies();
    void setLineEnd(std::string end);
    // Line written when DTR is asserted (a reboot); "" for none.
    void setBootLine(std::string line);
    // Every open of the port (which applies DTR either way) counts as a reboot.
    void setBootOnOpen(bool on);
    void setBootDelay(double seconds);
    // Writes a line now, unasked.
    void emitLine(const std::string& line);
    // Gap after the last byte that ends a command without terminator.
    void setQuietGap(double seconds);

    // ---- faults
    void setSilent(bool on);
    // Every answer comes this much later.
    void setReplyDelay(double seconds);
    // A non-JSON line written before every answer; "" for none.
    void setChatter(std::string line);
    // Stops reading the line, so the port's writes back up.
    void setStalled(bool on);
    // Reads slowly: after each read (at most 4 KB) waits this long before the next one.
    void setReadPause(double seconds);
    // Opening the port fails with this errno (0: opens normally).
    void setOpenError(int err);
    // Closes the device side: reads and writes of an open port fail, the path is gone.
    void unplug();
    // Switched off and on at once: users of the port see it go away (reads and writes
    // fail), and it is back at its link path before that, as a new terminal whose first
    // open restarts it. Needs a link path.
    void powerCycle();

    // ---- records
    // Every command as received (terminator included where it had one).
    std::vector<std::string> commands() const;
    // Waits up to `timeout` seconds until at least `n` commands were received.
    bool waitForCommands(std::size_t n, double timeout) const;
    int dtrAssertions() const;
    // Every DTR level applied by an open port, in order.
    std::vector<bool> dtrLog() const;
    void clearRecords();

    // A reply line in the result record's JSON form.
    static std::string jsonReply(RetCode code, Value msg = {}, Value data = {});

    // Called by the serial layer's hooks (through the device registry).
    void onDtr(bool level);
    int openError() const;

  private:
    struct Output {
        std::string bytes;
    };
    void run();
    void wake();
    void closeFds();
    void handleCommand(const std::string& cmd);
    void schedule(std::string bytes, double delay);
    void frameCommands(bool quietGapPassed);
    void dropIfRestarted();

    mutable std::mutex mu_;
    mutable std::condition_variable cmdCv_;
    std::thread thread_;
    bool running_ = false;
    bool stopping_ = false;
    int master_ = -1;
    int slaveKeep_ = -1;
    int wakeFd_ = -1;
    std::string path_;
    std::string linkPath_;
    Responder responder_;
    DtrObserver dtrObserver_;

    std::string identity_ = "PD-00000001,1.0,0";
    std::map<std::string, Reply> table_;
    Reply default_{{R"({"RetCode": 0})"}};
    std::vector<Reply> queue_;
    std::string lineEnd_ = "\r\n";
    std::string bootLine_;
    bool bootOnOpen_ = false;
    double bootDelay_ = 0;
    double quietGap_ = 0.02;

    bool silent_ = false;
    double replyDelay_ = 0;
    std::string chatter_;
    bool stalled_ = false;
    double readPause_ = 0;
    int openError_ = 0;

    std::vector<std::string> commands_;
    std::vector<bool> dtrLog_;
    int dtrAssertions_ = 0;

    bool restarted_ = false;  // set by a restart, taken by the reader thread

    // Reader-thread state.
    std::string inbuf_;
    std::string outbuf_;
    std::multimap<double, Output> scheduled_;  // due time (steady seconds) -> bytes
};

}  // namespace qrn::sim
