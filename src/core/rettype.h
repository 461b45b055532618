// The result record of every public operation.
#pragma once

#include <string>

#include "core/enums.h"
#include "core/value.h"

namespace qrn {

// Name and number of the code given at construction; never changed afterwards.
struct RetTypeBase {
    std::string name;
    int64_t value = 0;
};

struct RetType : RetTypeBase {
    RetCode code = RetCode::OK;
    Value msg;   // text or none, as a rule
    Value data;  // any value or none

    RetType() : RetType(RetCode::OK) {}
    explicit RetType(RetCode c, Value m = {}, Value d = {});
    static RetType ok(Value d = {}) { return RetType(RetCode::OK, Value(), std::move(d)); }
    static RetType fail(RetCode c, std::string m) { return RetType(c, Value(std::move(m))); }

    bool isOk() const { return code == RetCode::OK; }
    // Message as text ("" when none).
    std::string msgText() const;

    // "[RetType] OK", the data's text, or "[RetType] CODE, message".
    std::string str(std::string_view typeName = "RetType") const;
    // JSON form; throws TypeError for data without a JSON form.
    std::string toJson() const;
    // Replaces code, and message and data when present and not null, from JSON text.
    // Throws before changing anything (ValueError, TypeError, KeyError).
    void reload(std::string_view json);
};

}  // namespace qrn
