// Adapter of the calibration tables to the table-database service: query payloads from a
// template, held-back queries sent as one combined request, replies turned into results.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"
#include "db/db_queryer.h"

namespace qrn::db {

// The error that carries a result; the table operations catch it and return `ret`.
class TableDBError : public std::runtime_error {
  public:
    TableDBError(RetCode code, const std::string& msg)
        : std::runtime_error(msg), ret_(code, Value(msg)) {}
    const RetType& ret() const { return ret_; }

  private:
    RetType ret_;
};

// A reply of the service that does not have the form asked for: ERROR_DB_FEEDBACK, with
// what was wrong.
[[noreturn]] void malformedReply(const std::string& what);

class TableDB {
  public:
    TableDB(std::string tableName, Dict temp);

    RetType setFreq(const Value& freq);
    RetType setAAKitName(const std::string& name);
    // Asks for the list "get" + name + "List" with the template alone.
    RetType getTableList(const std::string& name);
    // `key`: a text (one path), or a list: of texts (one path joined with "."), or of lists
    // of texts (one path each). With applySetting false the query is held back and nothing
    // is sent; otherwise it goes out, with the held-back ones as one combined request whose
    // answers come back as a list in call order. Throws TableDBError.
    RetType query(const Value& key = Value(""), const std::string& category = "GENERAL",
                  bool applySetting = true);
    void cleanQueryCache() { unsent_ = Dict(); }

    const Dict& templ() const { return template_; }
    const Dict& unsent() const { return unsent_; }
    const DBQueryer& client() const { return db_; }

  private:
    Value payload(const Value& key, const std::string& category) const;
    // Turns a reply into a result; one-key data are unwrapped only when asked.
    RetType returnDB(const DBReply& reply, bool unwrapOneKey) const;

    Logger logger_{"TblDB"};
    DBQueryer db_;
    Dict template_;
    Dict unsent_;
};

}  // namespace qrn::db
