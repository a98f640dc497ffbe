#pragma once
// The HTTP/HTTPS and WebSocket server: listeners, a main loop plus a fixed
// number of IO loops, routing, hooks and static files. Configure it, then
// call run() on the thread that becomes the main loop; stop() from anywhere.

#include "web/EventLoop.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
#include "web/HttpTypes.h"
#include "web/Router.h"
#include "web/WebSocketConnection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace arvane::web {

class WebSocketBudget;
struct WebSocketBudgetLimits;

struct ListenerOptions {
    std::string address = "0.0.0.0";  ///< IPv4 or IPv6 literal ("::", "::1")
    std::uint16_t port = 0;           ///< 0 picks a free port (see boundPorts)
    bool useTls = false;
    std::string certPath;  ///< PEM certificate chain, for TLS
    std::string keyPath;   ///< PEM private key, for TLS
};

/// Bounds on what clients may cost the server. Zero turns a bound off.
struct ServerLimits {
    /// Open connections in all (HTTP and WebSocket). At the cap, the
    /// connection that has waited longest on its client (for a request, a
    /// body, a handshake or a reply to be read) is closed to make room; with
    /// none waiting, the new connection is closed at once.
    std::size_t maxConnections = 10000;
    /// Open connections from one peer address; the excess is closed at once.
    /// Kept at a quarter of maxConnections at most, so that a few addresses
    /// cannot fill the server on their own.
    std::size_t maxConnectionsPerAddress = 256;
    /// A TLS handshake must finish within this time.
    std::chrono::seconds tlsHandshakeTimeout{10};
    /// TLS handshakes in progress, in all and from one address; a
    /// connection over either is closed before its handshake begins.
    std::size_t maxTlsHandshakes = 256;
    std::size_t maxTlsHandshakesPerAddress = 16;
    /// Longest request target (path and query); longer ones are answered 414.
    std::size_t maxTargetLength = 8 * 1024;
    /// A body must arrive within this time plus its length at minBodyRate;
    /// the deadline is set once, when the header is read.
    std::chrono::seconds bodyTimeout{60};
    std::size_t minBodyRate = 64 * 1024;  ///< bytes per second
    /// Deepest nesting of a JSON body (checked while it arrives and when parsed); 400 beyond.
    std::size_t maxJsonDepth = 512;
    /// Bytes all spooled bodies may hold at once, and free bytes the spool
    /// disk keeps; a body that would cross either is answered 507.
    std::uint64_t spoolQuota = 1024ULL * 1024 * 1024;
    std::uint64_t spoolMinFree = 64ULL * 1024 * 1024;
    /// The part of the spool quota that bodies of requests a header hook
    /// marked anonymous (HttpRequest::setAnonymous) may hold at once, so
    /// that callers without a token cannot crowd out those with one.
    std::uint64_t anonymousSpoolQuota = 16ULL * 1024 * 1024;
};

/// Header-stage hook: sees each request that carries a body once its header
/// is read and before any of the body is read or spooled, with the route it
/// matches. A response refuses the request at once (the connection closes
/// after it); null lets the body come. A hook that lets a caller without
/// credentials through marks the request anonymous (HttpRequest::setAnonymous),
/// so that its body counts against the anonymous spool quota.
using HeaderHook = std::function<HttpResponsePtr(const HttpRequestPtr&, const RouteMatch&)>;

/// Pre-routing hook: answer through `reply` (routing stops) or call `next`
/// (routing goes on). Exactly one of the two, once; either may be called
/// later from any thread.
using PreRoutingHook =
    std::function<void(const HttpRequestPtr&, ResponseCallback&& reply, std::function<void()>&& next)>;
/// Pre-routing check: a pre-routing step that decides at once, on the
/// connection's thread: a response answers the request (routing stops), null
/// lets it go on. Checks run in the order registered, before any pre-routing
/// hook; they cost no callback objects, so a step that never waits is one.
using PreRoutingCheck = std::function<HttpResponsePtr(const HttpRequestPtr&)>;
/// Pre-sending hook: sees every response (handlers, static files, 304s,
/// refusals) just before it is written; it may change headers and status.
using PreSendingHook = std::function<void(const HttpRequestPtr&, const HttpResponsePtr&)>;

class Application final {
public:
    Application();
    /// Stops the server; the thread in run() must have returned (join it first).
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // ---- configuration (before run) ----
    /// Adds a listener. TLS listeners speak TLS 1.2 and later only; the
    /// certificate and key are loaded by run(), which throws when they fail.
    Application& addListener(ListenerOptions listener);
    Application& addListener(std::string address, std::uint16_t port, bool useTls = false, std::string certPath = {},
                             std::string keyPath = {});
    /// IO loops that serve connections (4 by default).
    Application& setThreadNum(std::size_t threads);
    /// Largest request body (default 20 MiB). Larger bodies are refused with
    /// 413 from the header alone, unless their route allows more.
    Application& setClientMaxBodySize(std::size_t bytes);
    /// A lower (or higher) body limit for the routes under a path prefix
    /// ("/api/auth/"); the longest prefix wins. Routes that declare their own
    /// larger limit (uploads) keep it.
    Application& setBodyLimitForPrefix(std::string pathPrefix, std::size_t bytes);
    /// Marks the route of `handlerName` as one that never reads a body (a
    /// subsystem that is not built, say): a body sent anyway is left unread
    /// and the connection closes after the reply.
    Application& setTakesNoBody(std::string handlerName);
    /// Connection, request-target, body-time, nesting and spool bounds.
    Application& setLimits(ServerLimits limits);
    const ServerLimits& limits() const;
    /// Folder for spooled request bodies and large multipart parts (default:
    /// the system's temporary folder).
    Application& setUploadPath(std::string path);
    /// Idle timeout of a keep-alive connection or a pending request (default
    /// 60 s). Streams and WebSockets are exempt.
    Application& setIdleConnectionTimeout(std::chrono::seconds timeout);
    /// Static files: document root (default: none, no static serving).
    Application& setDocumentRoot(std::string path);
    /// File served for a directory path ending in "/" (default "index.html").
    Application& setHomePage(std::string fileName);
    /// Extensions (without dot) that may be served as static files; empty
    /// list: any. Default: the usual web types.
    Application& setFileTypes(std::vector<std::string> extensions);
    /// Adds an extension to the MIME table (process-wide).
    Application& registerCustomExtensionMime(std::string extension, std::string mime);
    /// gzip of dynamic bodies when the client accepts it (default on).
    Application& enableGzip(bool on);
    /// brotli of dynamic bodies when the client accepts it, preferred over
    /// gzip (default off: it costs more CPU per reply than gzip).
    Application& enableBrotli(bool on);
    /// Serve precompressed "file.br" / "file.gz" siblings of static files (default on).
    Application& enablePrecompressedSiblings(bool on);
    /// WebSocket limits: largest inbound message (default 128 KiB) and most
    /// unsent outbound bytes per connection (default 8 MiB).
    Application& setWebSocketLimits(std::size_t maxMessageBytes, std::size_t maxOutboundBytes);
    /// Bounds on the outbound bytes of all WebSocket connections together,
    /// per peer address and for anonymous connections (see WebSocketBudget).
    Application& setWebSocketBudget(WebSocketBudgetLimits limits);
    /// What the WebSocket connections hold queued now.
    const WebSocketBudget& webSocketBudget() const;

    // ---- routes (before run) ----
    /// Throws std::invalid_argument for a bad declaration (see Router).
    Application& registerHandler(std::string path, RouteHandler handler, std::vector<HttpMethod> methods,
                                 std::string handlerName = {}, RouteOptions options = {});
    Application& registerRegexHandler(std::string pattern, RouteHandler handler, std::vector<HttpMethod> methods,
                                      std::string handlerName = {}, RouteOptions options = {});
    /// A WebSocket endpoint at a fixed path (GET upgrade requests).
    Application& registerWebSocket(std::string path, WebSocketHandlers handlers, std::string handlerName = {});
    const Router& router() const;

    // ---- hooks (before run) ----
    Application& registerHeaderHook(HeaderHook hook);
    Application& registerPreRoutingHook(PreRoutingHook hook);
    Application& registerPreRoutingCheck(PreRoutingCheck check);
    Application& registerPreSendingHook(PreSendingHook hook);
    /// Runs on the main loop once every listener is up and the IO loops run.
    Application& registerBeginningHook(std::function<void()> hook);

    // ---- running ----
    /// Opens the listeners and runs the main loop on the calling thread until
    /// stop(). Throws std::runtime_error when a listener cannot be opened or
    /// its certificate cannot be loaded (nothing stays open then).
    void run();
    /// Asks the server to stop; any thread, any time, also before run()
    /// (run then returns at once). Open connections are closed.
    void stop();
    bool isRunning() const;
    /// Ports actually bound, in listener order (after the beginning hook).
    std::vector<std::uint16_t> boundPorts() const;
    /// Connections open now (HTTP and WebSocket).
    std::size_t openConnections() const;

    /// The main loop (valid from construction; tasks queued before run()
    /// run once it starts).
    EventLoop& mainLoop();

    /// A file reply through the static-file machinery (ETag, 304, siblings),
    /// for hooks that serve a chosen file.
    HttpResponsePtr staticFileResponse(const HttpRequestPtr& request, const std::filesystem::path& file) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Whether an address text is a loopback address (127.0.0.0/8, ::1,
/// ::ffff:127.x.y.z).
bool isLoopbackAddress(std::string_view address);

}  // namespace arvane::web
