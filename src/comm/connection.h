// The transport of one device: open, ready check, time-out, one exchange, close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/enums.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"

namespace qrn::comm {

// The longest pause a caller may ask of an exchange (`user_delay`, seconds): the longest
// wait the library allows anywhere, the time-out of a confirmed wait. A longer one is
// refused as NaN and negative ones are, so no call can block for days.
inline constexpr double kMaxUserDelay = 3600;

// What a driver may ask of the link it holds besides the exchange, whichever class the
// link is (the web link is no DevConnection).
class LinkCapabilities {
  public:
    virtual ~LinkCapabilities() = default;
    // The hosting back end reaches the device: no local tables, no raw bytes.
    virtual bool isWebLink() const { return false; }
};

class DevConnection : public Object, public LinkCapabilities {
  public:
    DevConnection() : logger_("Comm") {}

    // True when the link is open and ready; failures are logged, not thrown.
    virtual bool initConnection() = 0;
    // Opens the link restarting the device where the link can (a serial port raises DTR
    // and waits for the ready line); plainly elsewhere.
    virtual bool initConnectionRebooting() { return initConnection(); }
    // The ready flag: none before the first successful opening, then true or false.
    virtual std::optional<bool> getConnAvailable() = 0;
    // A non-zero value is applied; none or 0 re-applies the held time-out.
    virtual void setConnTimeout(std::optional<double> timeout) = 0;
    // `cmd` is a text, bytes or a batch (list). A missing `userDelay` takes the
    // connection's own default, also when called through this interface.
    virtual RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE,
                            std::optional<double> userDelay = std::nullopt) = 0;
    virtual bool closeConnection() = 0;
    // How many times the link has been opened, by its owner or by itself (a reconnection
    // inside an exchange): a change tells a driver that its device may have restarted.
    // None where the link cannot tell.
    virtual std::optional<uint64_t> openCount() const { return std::nullopt; }
    // True on the thread that is inside an exchange of this link, where host code the
    // exchange runs (a log handler, a pause hook) calls back. Never waits. Links without
    // an exchange lock answer false.
    virtual bool exchangeHeldHere() const { return false; }

    // ---- raw exchange, for bulk dumps (links that cannot do it raise AttributeError) ----
    // Sends `text` as it is, without a reply, opening a closed link again first as an
    // exchange does; none on success, else the failure.
    virtual std::optional<RetType> sendRawText(const std::string& text);
    struct RawRead {
        std::string bytes;    // exactly as received
        bool cut = false;     // ended by `maxBytes` or `deadline`, not by silence
        bool closed = false;  // ended by the peer closing or resetting the link
    };
    // Raw bytes until the link is quiet for `silence` seconds or the peer closes (then the
    // link is closed, so the next exchange opens it again), at most about `maxBytes` and
    // `deadline` seconds; after a cut, what still arrives is drained (bounded) so it
    // cannot answer the next command. The time-out stays untouched.
    virtual RawRead readUntilQuiet(double silence, double deadline, std::size_t maxBytes);

    const Logger& logger() const { return logger_; }

  protected:
    Logger logger_;
};

inline std::optional<RetType> DevConnection::sendRawText(const std::string&) {
    raise(Error::Kind::AttributeError, typeName() + " has no raw exchange");
}
inline DevConnection::RawRead DevConnection::readUntilQuiet(double, double, std::size_t) {
    raise(Error::Kind::AttributeError, typeName() + " has no raw exchange");
}

}  // namespace qrn::comm
