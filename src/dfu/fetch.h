// Download of a firmware image by URL: http and https only, bounded in time, size and
// redirects, held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qrn::dfu {

struct FetchLimits {
    double connectTimeout = 10;     // seconds
    double totalTimeout = 120;      // seconds for the whole transfer
    int64_t maxBytes = 64LL << 20;  // a larger body fails the download
    long maxRedirects = 5;
};
FetchLimits fetchLimits();
void setFetchLimits(const FetchLimits& limits);

// A URL in the generic syntax with a scheme and a non-empty authority ("C:\\x" and
// "file:///x" are paths).
bool isUrl(const std::string& text);
// The path component of a URL (no query or fragment), "" when it has none.
std::string urlPath(const std::string& url);
// For text meant as an image URL (it is a URL, or starts with "http:" or "https:"): why
// it cannot be fetched as written (not http or https, no host, a bad port, blanks or
// control characters); none when it looks fetchable or is not meant as a URL.
std::optional<std::string> urlProblem(const std::string& text);

// The body of `url`; throws Error(OSError) for any failure (scheme, connection, HTTP
// status >= 400, time-out, size cap, too many redirects).
std::string fetchUrl(const std::string& url, const FetchLimits& limits);

}  // namespace qrn::dfu
