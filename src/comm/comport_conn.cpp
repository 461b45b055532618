/*
 * Talks to a device over one serial port: a command is written, a pause follows, and one line is
 * read back and parsed as a JSON reply. initConnection, closeConnection and sendCmd take mu_ and
 * leave the work to helpers that expect it to be held. One successful initConnection must come
 * before sendCmd; from then on exchange reopens a closed or lost port by itself. Serial errors
 * close the port, so the next try starts with a fresh one.
 */
#include "comm/comport_conn.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::comm {

namespace {

constexpr int kTries = 3;
constexpr int kBootReads = 5;

const char* const kNotReady = "ComPort connection not ready, please check ComPort status";
const char* const kEmpty = "Empty data from ComPort!";

// Picks the text by the real type of the exception, so a handler that catches std::exception still
// logs the precise kind.
std::string traceOf(const std::exception& e) {
    if (auto* s = dynamic_cast<const SerialError*>(&e))
        return std::string(s->typeName()) + ": " + s->text();
    if (auto* q = dynamic_cast<const Error*>(&e))
        return std::string(Error::kindName(q->kind())) + ": " + q->message();
    return std::string("Exception: ") + messageOf(e);
}

// Raises what bytes.decode("utf-8") raises, in the words this connection reports.
void decodeUtf8Strict(std::string_view s) {
    if (auto fault = py::utf8Fault(s)) {
        char hex[8];
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and
        // print as more than two digits. A bad byte 0xff at index 3 reads "byte 0xff in position
        // 3".
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(s[fault->start]));
        raise(Error::Kind::ValueError, std::string("'utf-8' codec can't decode byte ") + hex +
                                           " in position " + std::to_string(fault->start));
    }
}

// Fails as the host's sleep does on a value it cannot sleep for.
void sleepSeconds(double seconds) {
    // NaN needs its own test because it fails every comparison below. Infinity is caught by the
    // upper limit, which also keeps the value within what a 64-bit nanosecond count can hold.
    if (std::isnan(seconds)) raise(Error::Kind::ValueError, "Invalid value NaN (not a number)");
    if (seconds < 0) raise(Error::Kind::ValueError, "sleep length must be non-negative");
    if (seconds > 1e9) raise(Error::Kind::OverflowError, "sleep length is too large");
    if (seconds == 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A single value comes wrapped in a one-element list. Data of a kind without a length (a
// number, a truth value) or a one-member object is no reply of the protocol. Absent data
// stays none: the device's failure replies carry none.
void unwrapData(Value& data) {
    // For example, [5] becomes 5, while [] and [1, 2] stay lists. A bare 5 or {"a": 1} raises,
    // which ends the exchange without another try.
    if (data.isList()) {
        if (data.items().size() == 1) {
            // Taken out first, because the element lives inside the list that the assignment
            // replaces.
            Value only = data.items()[0];
            data = std::move(only);
        }
        return;
    }
    if (data.isNumber() || data.kind() == Value::Kind::BigInt)
        raise(Error::Kind::TypeError, "object of type '" + py::typeName(data) + "' has no len()");
    if (data.isDict() && data.asDict().size() == 1) raise(Error::Kind::KeyError, "0");
}

}  // namespace

ComPortConn::ComPortConn(std::optional<std::string> devPort, double timeout)
    : devPort_(std::move(devPort)), heldTimeout_(timeout) {
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(timeout > 0)) raise(Error::Kind::ValueError, "time-out must be positive");
}

ComPortConn::~ComPortConn() {
    // Releases the port without logging: the logging machinery may be gone already.
    port_.reset();
}

std::optional<bool> ComPortConn::getConnAvailable() {
    // Read once so that both tests see the same state. No lock is taken, so the query does not
    // wait for a running exchange.
    int r = ready_;
    if (r == kNeverOpened) return std::nullopt;
    return r == kReady;
}

double ComPortConn::currentTimeout() const {
    ExchangeLock::Hold hold(mu_);
    if (port_) return port_->timeout();
    return earlyTimeout_.value_or(heldTimeout_);
}

// Makes up to five reads, and an empty one counts as a time-out. Returns an empty string if no
// line came; neither caller treats that as a failure.
std::string ComPortConn::waitBootLine(bool rebootLog) {
    for (int i = 0; i < kBootReads; ++i) {
        std::string line = port_->readLine();
        if (line.empty()) {
            logger_.debug("Timedout, retry for reboot ready msg");
            continue;
        }
        if (rebootLog)
            logger_.debug("Got reboot ready msg: %s", {Value(Bytes{line})});
        else
            logger_.info("Re-plugin then read: %s", {Value(Bytes{line})});
        return line;
    }
    return std::string();
}

bool ComPortConn::initConnection(bool reboot) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return false;
    return initLocked(reboot);
}

// Needs mu_ held. Exceptions are logged and turned into false, and ready_ keeps its former value
// then, so a failed first opening still counts as never opened.
bool ComPortConn::initLocked(bool reboot) {
    const Value portName = devPort_ ? Value(*devPort_) : Value();
    // Limits the clean-up to a port opened by this call: if open() throws on a port that was
    // already open, that port is not closed.
    bool openedHere = false;
    try {
        if (!port_ || !port_->isOpen() || ready_ != kReady) {
            // A fresh object has no settings, so path, baud rate and time-out are applied again. A
            // time-out set on the previous port is not carried over; after the first opening the
            // new one starts from heldTimeout_.
            port_ = std::make_unique<SerialPort>();
            port_->setPath(devPort_.value_or(std::string()));
            port_->setBaudrate(kBaudrate);
            port_->setTimeout(earlyTimeout_.value_or(heldTimeout_));
        }
        // Chosen before open(), because this line is what asks the device to reboot; an ordinary
        // opening passes false.
        port_->setDtr(reboot);
        port_->open();
        openedHere = true;
        logger_.debug(
            "FlowCtl:%u, RTS/CTS:%u, DSR:%u/DTR:%u",
            {int(port_->xonxoff()), int(port_->rtscts()), int(port_->dsr()), int(port_->dtr())});
        if (reboot) waitBootLine(true);
        logger_.info("ComPort connected to %s%s", {portName, reboot ? " with rebooting" : ""});
        // The state changes only after the boot wait, which can throw. The early time-out is
        // dropped here since the port has it by now; after a failed opening it is kept for the
        // next attempt.
        ready_ = kReady;
        ++opens_;
        earlyTimeout_.reset();
        return true;
    } catch (const SerialError& e) {
        if (openedHere) port_->close();
        logger_.exception("ComPort exception while connecting to %s: %s",
                          {portName, Value(e.text())}, traceOf(e));
    } catch (const std::exception& e) {
        if (openedHere) port_->close();
        logger_.exception("ComPort exception while connecting to %s", {portName}, traceOf(e));
    }
    return false;
}

void ComPortConn::setConnTimeout(std::optional<double> timeout) {
    if (timeout && (std::isnan(*timeout) || *timeout < 0))
        raise(Error::Kind::ValueError, "invalid time-out: " + py::floatRepr(*timeout));
    // Unset and 0 both mean a return to heldTimeout_. With 2 s held, setting 5 gives 5 s, and
    // setting 0 afterwards gives 2 s again.
    const bool given = timeout && *timeout != 0;
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) raiseExchangeRefused();
    // Before the first opening there may be no port yet: keep the value for the open.
    if (ready_ == kNeverOpened) earlyTimeout_ = given ? timeout : std::nullopt;
    if (port_) port_->setTimeout(given ? *timeout : heldTimeout_);
}

RetType ComPortConn::sendCmd(const Value& cmd, RspType rspType, std::optional<double> userDelay) {
    return exchange(cmd, rspType != RspType::RSP_NONE, userDelay.value_or(kDefaultUserDelay));
}

// Makes up to three tries. A failed reconnection, an empty or non-JSON line and serial errors lead
// to another try; an overlong line and other exceptions end it at once. Each retry writes the
// command again, so the device may receive it up to three times.
RetType ComPortConn::exchange(const Value& cmd, bool expectReply, double userDelay) {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return exchangeRefused();
    if (ready_ == kNeverOpened) {
        logger_.error(kNotReady);
        return RetType::fail(RetCode::ERROR_COMM_NOT_INIT, kNotReady);
    }
    const std::string cmdText = py::str(cmd);
    // Each try leaves its own failure; the last one is the answer when all fail.
    RetType failure = RetType::fail(RetCode::ERROR_SEND_CMD, "ComPort no reply for: " + cmdText);
    // False once the current failure has been logged inside the loop, so that it is not logged
    // again at the end.
    bool logFailure = true;
    // Lives outside the loop so that the doubling lasts across tries: 0.5 s gives pauses of 0.5, 1
    // and 2 s. A try that fails before its pause does not double it.
    double delay = userDelay;
    for (int tryNo = 0; tryNo < kTries; ++tryNo) {
        try {
            if (!port_ || !port_->isOpen() || ready_ != kReady) {
                logger_.info("ComPort disconnected, reconnecting");
                if (!initLocked(false)) {
                    failure = RetType::fail(RetCode::ERROR_SEND_CMD,
                                            "ComPort reconnection failed for: " + cmdText);
                    logFailure = true;
                    continue;
                }
                // Gives a device that restarted time to send its first line; the content is only
                // logged.
                waitBootLine(false);
            }
            if (!cmd.isStr())
                raise(Error::Kind::TypeError, "command must be a text, not " + py::repr(cmd));
            // Whatever arrived unasked (boot chatter, a late reply) answers nothing we send.
            port_->resetInput();
            port_->write(cmd.asStr());
            // Without an expected reply, success only means that the write went through. The delay
            // is not checked in that case.
            if (!expectReply) return RetType();

            // Refused like a pause the host cannot take; the doubled ones follow from it.
            if (std::isfinite(userDelay) && userDelay > kMaxUserDelay)
                raise(Error::Kind::ValueError, "user_delay above " + py::floatRepr(kMaxUserDelay) +
                                                   " s: " + py::floatRepr(userDelay));
            // NaN and infinity pass the check above, which covers finite values only, and are
            // refused here. The command has already been written by then.
            sleepSeconds(delay);
            delay *= 2;
            std::string raw = port_->readLine(kMaxLine);
            // A line of exactly kMaxLine bytes that ends in a newline is complete; only one
            // without it was cut off.
            if (raw.size() >= kMaxLine && raw.back() != '\n') {
                // The rest of this line must not answer the next command.
                RetType r = RetType::fail(RetCode::ERROR_SEND_CMD, "ComPort reply longer than " +
                                                                       std::to_string(kMaxLine) +
                                                                       " bytes for: " + cmdText);
                logger_.error(r.msgText());
                // Skipping the rest is limited in both bytes and time, so a device that never ends
                // its line cannot hold the lock forever. The cast is needed because fractional
                // seconds do not convert implicitly to the clock's integer ticks.
                const auto giveUpAt =
                    std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(kResyncMaxSeconds));
                bool synced = false;
                try {
                    synced = port_->discardLine(kResyncMaxBytes, giveUpAt);
                } catch (const SerialError&) {
                    // The port failed meanwhile: reopening it is all that is left.
                }
                if (!synced) {
                    logger_.warning("The device goes on sending; reopening the port");
                    closeLocked();
                }
                return r;
            }
            // Checked on the raw bytes, so the reported position counts from the start of the
            // line. A fault ends the exchange instead of causing a retry.
            decodeUtf8Strict(raw);
            std::string text = py::strip(raw);
            logger_.info("Read ComPort: %s", {Value(text)});
            if (text.empty()) {
                failure = RetType::fail(RetCode::ERROR_SEND_CMD, kEmpty);
                logger_.error(kEmpty);
                logFailure = false;
                continue;
            }
            if (text[0] != '{') {
                logger_.debug("Not json format -> retry");
                failure =
                    RetType::fail(RetCode::ERROR_SEND_CMD, "ComPort no JSON reply for: " + cmdText);
                logFailure = true;
                continue;
            }
            RetType reply;
            reply.reload(text);
            unwrapData(reply.data);
            return reply;
        } catch (const SerialTimeout& e) {
            failure = RetType::fail(RetCode::ERROR_SEND_CMD, "ComPort timeout for: " + cmdText);
            logger_.exception(py::strip(failure.msgText()), {}, traceOf(e));
            logFailure = false;
            dropUnsentAndClose();
        } catch (const SerialError& e) {
            failure =
                RetType::fail(RetCode::ERROR_SEND_CMD,
                              "ComPort exception(" + std::string(e.text()) + ") for: " + cmdText);
            logger_.exception(py::strip(failure.msgText()), {}, traceOf(e));
            logFailure = false;
            dropUnsentAndClose();
        } catch (const std::exception& e) {
            // Faults in the command, the delay or the reply's form end up here. They are final,
            // and the port stays open.
            RetType r =
                RetType::fail(RetCode::ERROR_SEND_CMD, "ComPort unknown exception for: " + cmdText);
            logger_.exception(py::strip(r.msgText()), {}, traceOf(e));
            return r;
        }
    }
    if (logFailure) logger_.error(failure.msgText());
    return failure;
}

void ComPortConn::dropUnsentAndClose() {
    // What is left of a write that failed part-way must never reach the device after it
    // restarts: the next command would arrive garbled behind it.
    if (port_) port_->discardOutput();
    closeLocked();
}

bool ComPortConn::closeConnection() {
    ExchangeLock::Hold hold(mu_);
    if (hold.refused()) return false;
    return closeLocked();
}

// Needs mu_ held and may be called repeatedly. A connection that was never opened keeps that state
// and reports success. The port object is kept after closing, and initLocked replaces it at the
// next opening.
bool ComPortConn::closeLocked() {
    try {
        if (ready_ == kNeverOpened) {
            logger_.debug("ComPort connection not init, skip closing");
            return true;
        }
        logger_.info("closeComPortConn");
        if (port_) port_->close();
        ready_ = kClosed;
        return true;
    } catch (const std::exception& e) {
        logger_.exception("exception", {}, traceOf(e));
        return false;
    }
}

}  // namespace qrn::comm
