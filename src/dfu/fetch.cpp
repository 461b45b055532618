/*
 * Classifies the text given for an image as a URL or a local path, explains what is wrong with a
 * URL, and downloads one over HTTP into memory. The download streams through a callback into a
 * size-capped buffer, and failures are raised as OSError. The shared limits sit behind a mutex,
 * but the download works with the limits passed to it and does not read the shared ones. It does
 * not run the URL check itself, so callers wanting those messages must ask for them first.
 */
#include "dfu/fetch.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "core/errors.h"

namespace qrn::dfu {
namespace {

std::mutex mu;
FetchLimits limits_;

// Buffer of one transfer; `over` records that the cap, and not the network, ended it.
struct Sink {
    std::string body;
    int64_t cap = 0;
    bool over = false;
};

size_t collect(char* ptr, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t bytes = size * n;
    // Tested before appending, so the body never grows past the cap: with a cap of 10 and 8 bytes
    // held, a block of 2 fits and a block of 3 aborts.
    if (static_cast<int64_t>(s->body.size() + bytes) > s->cap) {
        s->over = true;
        return 0;  // aborts the transfer
    }
    s->body.append(ptr, bytes);
    return bytes;
}

}  // namespace

FetchLimits fetchLimits() {
    // The lock covers the copy, so a caller gets one consistent set of limits even while another
    // thread sets new ones.
    std::lock_guard<std::mutex> lock(mu);
    return limits_;
}

void setFetchLimits(const FetchLimits& limits) {
    std::lock_guard<std::mutex> lock(mu);
    limits_ = limits;
}

bool isUrl(const std::string& t) {
    std::size_t i = 0;
    if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' ||
                            t[i] == '-' || t[i] == '.'))
        ++i;
    if (i >= t.size() || t[i] != ':') return false;
    if (t.compare(i + 1, 2, "//") != 0) return false;
    std::size_t a = i + 3;
    std::size_t end = t.find_first_of("/?#", a);
    return (end == std::string::npos ? t.size() : end) > a;
}

std::string urlPath(const std::string& url) {
    std::size_t s = url.find("://");
    if (s == std::string::npos) return "";
    std::size_t p = url.find_first_of("/?#", s + 3);
    if (p == std::string::npos || url[p] != '/') return "";
    std::size_t e = url.find_first_of("?#", p);
    return url.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// An empty result means either a usable URL or a local path; isUrl() tells which.
std::optional<std::string> urlProblem(const std::string& t) {
    std::string scheme;
    for (char c : t.substr(0, t.find(':')))
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const bool http = scheme == "http" || scheme == "https";
    if (!isUrl(t)) {
        // Text such as "http:/x" is reported as a broken URL instead of being taken for a file
        // name.
        if (http && t.find(':') != std::string::npos) return "no host after the scheme";
        return std::nullopt;  // a local path
    }
    if (!http) return "only http and https images can be downloaded";
    for (char c : t)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return "blanks or control characters in it";
    const std::size_t a = t.find("://") + 3;
    std::string auth = t.substr(a, t.find_first_of("/?#", a) - a);
    // Drops user information up to the last '@', leaving only host and port.
    auth.erase(0, auth.rfind('@') == std::string::npos ? 0 : auth.rfind('@') + 1);
    std::size_t hostEnd = auth.rfind(':');
    // A bracketed IPv6 address contains colons itself, so the port is looked for after the ']'
    // only. "[::1]:80" splits at index 5, and "[::1]" has no port.
    if (!auth.empty() && auth[0] == '[') {
        const std::size_t close = auth.find(']');
        if (close == std::string::npos) return "an unclosed '[' in the host";
        hostEnd = close + 1 < auth.size() ? close + 1 : std::string::npos;
        if (hostEnd != std::string::npos && auth[hostEnd] != ':') return "text after the host";
    }
    if (auth.substr(0, hostEnd).empty()) return "no host";
    if (hostEnd == std::string::npos) return std::nullopt;
    const std::string port = auth.substr(hostEnd + 1);
    // At most five digits keeps std::stol from overflowing, and it is reached only when all
    // characters are digits. An empty port, as in "host:", is refused.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits || std::stol(port) < 1 || std::stol(port) > 65535)
        return "the port is not a number from 1 to 65535";
    return std::nullopt;
}

std::string fetchUrl(const std::string& url, const FetchLimits& lim) {
    static std::once_flag init;
    // The global set-up of libcurl must run once per process, also when several threads download
    // at the same time.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) raise(Error::Kind::OSError, "Download failed: no HTTP client");
    Sink sink;
    sink.cap = lim.maxBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so a server cannot lead the download to a file
    // or another protocol.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, lim.maxRedirects);
    // Makes a status of 400 or above an error, so that an error page is not returned as an image.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // The limits are in seconds and libcurl wants milliseconds: 2.5 becomes 2500.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connectTimeout * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(lim.totalTimeout * 1000));
    // Refuses a file whose announced size is too large; collect() enforces the cap when no size is
    // announced.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(lim.maxBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which would not work well with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    CURLcode rc = curl_easy_perform(curl);
    // Released before any raise below, so the failure paths free the handle too. errbuf is a local
    // array and stays readable.
    curl_easy_cleanup(curl);
    // Tested before the general case, because an abort by collect() would otherwise show up as a
    // mere write error.
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
        raise(Error::Kind::OSError,
              "Download failed: image larger than " + std::to_string(lim.maxBytes) + " bytes");
    if (rc != CURLE_OK)
        raise(Error::Kind::OSError,
              std::string("Download failed: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    return std::move(sink.body);
}

}  // namespace qrn::dfu
