#pragma once
// Basic vocabulary of the web layer: methods, shared pointer aliases and the
// reply callback every handler answers through.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::web {

enum class HttpMethod : std::uint8_t { Get, Post, Head, Put, Delete, Options, Patch, Invalid };

/// "GET", "POST", ... ; "INVALID" for HttpMethod::Invalid.
std::string_view methodName(HttpMethod method);
/// Exact, upper-case method token to enum; Invalid for anything else.
HttpMethod methodFromString(std::string_view text);

class HttpRequest;
class HttpResponse;
class ResponseStream;
class WebSocketConnection;

using HttpRequestPtr = std::shared_ptr<HttpRequest>;
using HttpResponsePtr = std::shared_ptr<HttpResponse>;
using ResponseStreamPtr = std::shared_ptr<ResponseStream>;
using WebSocketConnectionPtr = std::shared_ptr<WebSocketConnection>;

/// The one way a handler answers. May be called later and from any thread;
/// it must be called exactly once (a second call is a bug: asserted in debug
/// builds, logged and ignored otherwise). A callback dropped without being
/// called answers 500 so the client is never left hanging.
using ResponseCallback = std::function<void(const HttpResponsePtr&)>;

/// Case-insensitive ASCII comparison, as header and cookie attribute names need.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

/// Percent-decodes text; `plusAsSpace` turns '+' into a blank (form and query
/// encoding). Malformed escapes are kept literally.
std::string percentDecode(std::string_view text, bool plusAsSpace = false);
/// The same, into `out` (replacing what it held), keeping its room.
void percentDecodeInto(std::string& out, std::string_view text, bool plusAsSpace = false);

}  // namespace arvane::web
