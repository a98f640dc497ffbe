#pragma once
// Pieces of the server that need no socket: compression, dates, static
// file lookup. Internal to the web layer.

#include "web/HttpTypes.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::web::detail {

/// gzip (RFC 1952) of `data`; nullopt when zlib fails.
std::optional<std::string> gzipCompress(std::string_view data);

/// brotli of `data` at a quality fit for replies made per request; nullopt
/// when the encoder fails.
std::optional<std::string> brotliCompress(std::string_view data);

/// Adds `token` to the response's Vary header unless it is listed already.
void addVary(HttpResponse& response, std::string_view token);

/// Whether an Accept-Encoding value accepts `coding` ("gzip", "br"),
/// honouring "q=0" refusals and "*".
bool acceptsEncoding(std::string_view acceptEncoding, std::string_view coding);

/// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::chrono::system_clock::time_point when);
/// Parses an IMF-fixdate; nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

struct StaticConfig {
    std::filesystem::path documentRoot;
    std::string homePage = "index.html";
    std::vector<std::string> fileTypes;  // lower-case, no dot; empty: any
    bool precompressedSiblings = true;
};

/// The file a request path names under the document root: nullopt when the
/// path leaves the root, names a type not allowed, or no regular file is there.
std::optional<std::filesystem::path> resolveStaticPath(const StaticConfig& config, std::string_view requestPath);

/// A reply for a regular file with ETag, Last-Modified, 304 handling and
/// precompressed siblings; null when the file cannot be read.
HttpResponsePtr makeStaticFileResponse(const StaticConfig& config, const HttpRequest& request,
                                       const std::filesystem::path& file);

/// IPv4-mapped IPv6 text becomes plain IPv4 text; other text is unchanged.
std::string unmapAddress(std::string text);

}  // namespace arvane::web::detail
