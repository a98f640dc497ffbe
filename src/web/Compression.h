#pragma once
// Compression for replies a handler keeps and sends many times: compressed
// once, ahead of time, rather than by the server for every request.

#include <optional>
#include <string>
#include <string_view>

namespace arvane::web {

/// gzip (RFC 1952) of `data`; nullopt when zlib fails.
std::optional<std::string> gzipBody(std::string_view data);

/// Whether an Accept-Encoding value accepts `coding` ("gzip", "br"),
/// honouring "q=0" refusals and "*".
bool acceptsContentCoding(std::string_view acceptEncoding, std::string_view coding);

}  // namespace arvane::web
