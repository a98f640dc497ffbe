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

/// Replaces `out` with the head of `response`: its headers (a shared block
/// as the one piece it was checked as) and cookies, a
/// Date unless it has one, the connection's persistence and the length.
/// Headers of its own for length, coding or persistence give way to these;
/// a header whose name or value could end the line early is left out.
void writeResponseHead(std::string& out, const HttpResponse& response, const ResponseHeadOptions& options);

/// Whether a header of that name and value can be written as it is: a name
/// of token characters, a value that cannot end the line early.
bool fitsHeaderBlock(std::string_view name, std::string_view value);

/// Connection, Content-Length, Transfer-Encoding and Date: the head writer's own.
bool isHeadOwnedField(std::string_view name);

/// Today's IMF-fixdate, formatted once a second per thread.
std::string_view currentHttpDate();

}  // namespace arvane::web::detail
