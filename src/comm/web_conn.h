// Web mode: the hosting back end reaches the devices; every command goes to its callback.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "comm/connection.h"
#include "core/enums.h"
#include "core/rettype.h"
#include "core/value.h"

namespace qrn::comm {

class WebCallback {
  public:
    virtual ~WebCallback() = default;
    // Called with the serial number, the command (or batch list) and the reply type.
    virtual RetType call(const std::string& sn, const Value& cmd, RspType rspType) = 0;
};

class WebConn : public Object, public LinkCapabilities {
  public:
    WebConn(std::string sn, std::shared_ptr<WebCallback> callback, std::string clientId)
        : sn_(std::move(sn)), callback_(std::move(callback)), clientId_(std::move(clientId)) {}

    std::string typeName() const override { return "_webConn"; }
    bool isWebLink() const override { return true; }

    // With applySending false the command is collected and acknowledged with OK, 0. A
    // sending call flushes the collection together with its own command, in call order.
    RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE,
                    bool applySending = true);
    // The two halves of sendCmd, for callers that call the callback themselves: what to
    // send (none: the command was collected), and the commit after a successful send.
    std::optional<Value> prepare(const Value& cmd, bool applySending);
    void commit() { batch_.clear(); }

    // Sends "conn_param:" and the whole seconds in decimal: int() of the number (an int of
    // any size, or a float cut toward zero, exactly). TypeError for anything else.
    void setConnTimeout(const Value& timeout);
    void setWebCallback(std::shared_ptr<WebCallback> callback) { callback_ = std::move(callback); }

    const std::string& sn() const { return sn_; }
    const std::string& clientId() const { return clientId_; }
    const std::shared_ptr<WebCallback>& callback() const { return callback_; }
    const List& batch() const { return batch_; }
    void setBatch(List batch) { batch_ = std::move(batch); }

  private:
    std::string sn_;
    std::shared_ptr<WebCallback> callback_;
    std::string clientId_;
    List batch_;
};

}  // namespace qrn::comm
