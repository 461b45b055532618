#include "comm/web_conn.h"

#include <cmath>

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

void WebConn::setConnTimeout(double timeout) {
    double whole = std::trunc(timeout);
    std::string seconds = std::isfinite(whole) && std::fabs(whole) < 9e18
                              ? std::to_string(static_cast<int64_t>(whole))
                              : std::string("0");
    sendCmd(Value("conn_param:" + seconds));
}

}  // namespace qrn::comm
