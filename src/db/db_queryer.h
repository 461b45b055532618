// Client of the table-database service: JSON bodies posted over HTTP (libcurl).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace qrn::db {

// Base address used when MONGO_DB_API_URL is not set.
std::string defaultBaseUrl();

// `url` with any user name and password before the host shown as "***".
std::string redactedUrl(std::string_view url);

// Time-out of one exchange, in seconds (10 by default). Process-wide, so tests can
// shorten it.
double queryTimeout();
void setQueryTimeout(double seconds);

// Runs each HTTP exchange (the blocking wait). The extension releases the interpreter's
// lock there, so other threads run while a reply is awaited. None: run it directly.
using ExchangeRunner = std::function<void(const std::function<void()>&)>;
void setExchangeRunner(ExchangeRunner runner);

// Largest reply body taken, as large as the largest request the service takes: a longer
// one is no answer of the service (and would otherwise fill the memory).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

// Outcome of one query: the decoded reply, or the text of the failure.
struct DBReply {
    bool ok = false;
    bool tooLarge = false;  // the body ran past kMaxReplyBytes
    Value value;            // decoded JSON body when ok
    std::string error;      // failure text otherwise
};

class DBQueryer {
  public:
    // Reads MONGO_DB_API_URL once and prints the request base address, credentials hidden.
    // ValueError for a table name that is not a plain name (letters, digits, '_', '-', '.',
    // no ".."): it becomes a path segment.
    explicit DBQueryer(std::string_view tableName);
    const std::string& url() const { return url_; }

    // POST `payload` as JSON to url() + queryCmd. Never throws for transport or decoding
    // failures; they come back as the failure's text. The HTTP status is not examined.
    // A queryCmd that is not a plain name fails the same way, before any request.
    DBReply queryDB(const Value& payload, std::string_view queryCmd = "getData") const;
    // POST to url() + "setData"; the reply body is discarded. Throws qrn::Error(OSError)
    // when the exchange fails or the service answers with an error status (400 and up).
    void uploadDB(const Value& payload) const;

  private:
    std::string url_;
};

}  // namespace qrn::db
