#pragma once
// The status line and header block of a reply, written into a buffer the
// connection keeps from one reply to the next. Internal to the web layer.

#include "web/HttpTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::web::detail {

struct ResponseHeadOptions {
    unsigned version = 11;  // 10 or 11
    bool keepAlive = true;
    /// The length to announce; none for replies that carry no length.
    std::optional<std::uint64_t> contentLength;
};

/// Replaces `out` with the head of `response`: its headers and cookies, a
/// Date unless it has one, the connection's persistence and the length.
/// Headers of its own for length, coding or persistence give way to these;
/// a header whose name or value could end the line early is left out.
void writeResponseHead(std::string& out, const HttpResponse& response, const ResponseHeadOptions& options);

/// Today's IMF-fixdate, formatted once a second per thread.
std::string_view currentHttpDate();

}  // namespace arvane::web::detail
