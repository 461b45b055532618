#include "db/db_queryer.h"

#include <curl/curl.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/text_check.h"
#include "db/console.h"

#ifndef QRN_TABLE_DB_DEFAULT_URL
// The service's address on the local network; a build may set another.
#define QRN_TABLE_DB_DEFAULT_URL "http://127.0.0.1:8089/api/db"
#endif

namespace qrn::db {

namespace {

std::atomic<double>& timeoutSlot() {
    static std::atomic<double> t{10.0};
    return t;
}

std::mutex& runnerMutex() {
    static std::mutex m;
    return m;
}

ExchangeRunner& runnerSlot() {
    static ExchangeRunner r;
    return r;
}

ExchangeRunner exchangeRunner() {
    std::lock_guard<std::mutex> lock(runnerMutex());
    return runnerSlot();
}

// The table name and the command word each become one segment of the request path: a
// separator, "..", a query, a fragment, an escape or a NUL would send the request elsewhere,
// and a lone "." is a segment the HTTP client folds away.
std::string unplainName(const char* what, std::string_view name) {
    if (isPlainName(name) && name != ".") return {};
    return std::string(what) + " must be a plain name (letters, digits, '_', '-', '.'), not " +
           py::strRepr(name);
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    bool ok = false;
    bool tooLarge = false;
    long status = 0;  // the HTTP status when an answer came
    std::string body;
    std::string error;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (size * n > kMaxReplyBytes - ex->body.size()) {
        ex->tooLarge = true;
        return 0;  // ends the transfer
    }
    ex->body.append(data, size * n);
    return size * n;
}

// One POST of a JSON body; the status is kept for the caller to judge.
Exchange post(const std::string& url, const std::string& body) {
    globalInit();
    Exchange ex;
    CURL* curl = curl_easy_init();
    if (!curl) {
        ex.error = "failed to create an HTTP handle";
        return ex;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto ms = static_cast<long>(std::ceil(queryTimeout() * 1000.0));
    if (ms < 1) ms = 1;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // No headers of our own: drop the ones the library adds by default.
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    // A declared length past the cap is refused before anything is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A proxy from the environment must not carry loopback traffic.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    CURLcode rc = CURLE_OK;
    auto perform = [&] { rc = curl_easy_perform(curl); };
    if (ExchangeRunner runner = exchangeRunner())
        runner(perform);
    else
        perform();
    if (rc == CURLE_FILESIZE_EXCEEDED) ex.tooLarge = true;
    if (ex.tooLarge) {
        ex.body.clear();
        ex.error = "reply body over " + std::to_string(kMaxReplyBytes) + " bytes";
    } else if (rc == CURLE_OK) {
        ex.ok = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.status);
    } else {
        ex.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ex;
}

}  // namespace

std::string redactedUrl(std::string_view url) {
    std::string out(url);
    std::size_t scheme = out.find("://");
    std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    std::size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return out;
    return out.replace(start, at - start, "***");
}

void setExchangeRunner(ExchangeRunner runner) {
    std::lock_guard<std::mutex> lock(runnerMutex());
    runnerSlot() = std::move(runner);
}

std::string defaultBaseUrl() {
    return QRN_TABLE_DB_DEFAULT_URL;
}

double queryTimeout() {
    return timeoutSlot().load();
}

void setQueryTimeout(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds))
        throw Error(Error::Kind::ValueError, "time-out must be a positive number of seconds");
    timeoutSlot().store(seconds);
}

DBQueryer::DBQueryer(std::string_view tableName) {
    if (std::string bad = unplainName("table_name", tableName); !bad.empty())
        throw Error(Error::Kind::ValueError, bad);
    const char* env = std::getenv("MONGO_DB_API_URL");
    std::string base = env ? std::string(env) : defaultBaseUrl();
    url_ = base + "/" + std::string(tableName) + "/table/";
    // The printed line may end up in shared logs: it never shows credentials.
    printLine("qrncore.db.VKLDBQueryer - URL: " + redactedUrl(url_));
}

DBReply DBQueryer::queryDB(const Value& payload, std::string_view queryCmd) const {
    DBReply r;
    r.error = unplainName("queryCmd", queryCmd);
    if (!r.error.empty()) return r;
    std::string body;
    try {
        body = py::jsonDumps(payload);
    } catch (const Error& e) {
        r.error = e.message();
        return r;
    }
    Exchange ex = post(url_ + std::string(queryCmd), body);
    if (!ex.ok) {
        r.tooLarge = ex.tooLarge;
        r.error = ex.error;
        return r;
    }
    try {
        r.value = py::jsonLoads(ex.body);
        r.ok = true;
    } catch (const Error& e) {
        r.error = e.message();
    }
    return r;
}

void DBQueryer::uploadDB(const Value& payload) const {
    Exchange ex = post(url_ + "setData", py::jsonDumps(payload));
    if (!ex.ok) throw Error(Error::Kind::OSError, ex.error);
    // A refused upload stored nothing: the caller must hear it.
    if (ex.status >= 400)
        throw Error(Error::Kind::OSError, "HTTP status " + std::to_string(ex.status) + " from " +
                                              redactedUrl(url_) + "setData");
}

}  // namespace qrn::db
