/*
 * Collects commands, or passes them to the web callback together with those collected before.
 * prepare builds what to send without emptying batch_; commit empties it once the callback has
 * returned, so an exception from the callback keeps the batch.
 */
#include "comm/web_conn.h"

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"

namespace qrn::comm {

std::optional<Value> WebConn::prepare(const Value& cmd, bool applySending) {
    if (!applySending) {
        batch_.push_back(cmd);
        return std::nullopt;
    }
    if (batch_.empty()) return cmd;
    // The flushing command travels last in the batch instead of being dropped.
    List all = batch_;
    all.push_back(cmd);
    return Value(std::move(all));
}

RetType WebConn::sendCmd(const Value& cmd, RspType rspType, bool applySending) {
    if (applySending && !callback_)
        return RetType::fail(RetCode::ERROR_COMM_NOT_INIT,
                             "Web callback not set for " + sn_ + ", command not sent");
    std::optional<Value> out = prepare(cmd, applySending);
    if (!out) return RetType::ok(Value(0));
    RetType ret = callback_->call(sn_, *out, rspType);
    commit();
    return ret;
}

void WebConn::setConnTimeout(const Value& timeout) {
    Value whole;
    if (timeout.isFloat())
        whole = py::intOfFloat(timeout.asFloat());
    else if (timeout.isInt() || timeout.isBool() || timeout.kind() == Value::Kind::BigInt)
        whole = timeout.isBool() ? Value(timeout.asInt()) : timeout;
    else
        raise(Error::Kind::TypeError, "timeout must be a number, not " + py::typeName(timeout));
    // Sends at once, so it also flushes a waiting batch; the result is dropped.
    sendCmd(Value("conn_param:" + py::str(whole)));
}

}  // namespace qrn::comm
