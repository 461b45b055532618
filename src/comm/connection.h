// The transport of one device: open, ready check, time-out, one exchange, close.
#pragma once

#include <optional>

#include "core/enums.h"
#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"

namespace qrn::comm {

class DevConnection : public Object {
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

    const Logger& logger() const { return logger_; }

  protected:
    Logger logger_;
};

}  // namespace qrn::comm
