#include "comm/web_conn.h"

#include <cmath>

namespace qrn::comm {

RetType WebConn::sendCmd(const Value& cmd, RspType rspType, bool applySending) {
    if (!applySending) {
        batch_.push_back(cmd);
        return RetType::ok(Value(0));
    }
    if (!callback_)
        return RetType::fail(RetCode::ERROR_COMM_NOT_INIT,
                             "Web callback not set for " + sn_ + ", command not sent");
    if (batch_.empty()) return callback_->call(sn_, cmd, rspType);
    // The flushing command travels last in the batch instead of being dropped.
    List all = batch_;
    if (cmd.isList()) {
        all.insert(all.end(), cmd.asList().begin(), cmd.asList().end());
    } else {
        all.push_back(cmd);
    }
    RetType ret = callback_->call(sn_, Value(std::move(all)), rspType);
    batch_.clear();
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
