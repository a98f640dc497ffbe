/*
 * Puts an MCP server behind HTTP: requests are checked, turned into JSON-RPC messages for the MCP
 * service, and its replies sent back. post and remove both pass through admit(), which either
 * returns a refusal or fills in the caller from the API key. A message's answer comes through a
 * callback, as plain JSON or, for a tool call in a known session, as a single event. Refusals over
 * transport, origin or key are audited through a throttle.
 */
#include "api/mcp/McpController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "ai/AiService.h"
#include "mcp/McpService.h"
#include "mcp/RefusalThrottle.h"
#include "security/AuditLogger.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using json = nlohmann::json;

namespace {

// 1 MiB, and a message of exactly this size is still accepted.
constexpr std::size_t kMaxMessageBytes = 1048576;
// An MCP reply goes to a program that reads it at once, as a rule over a near
// network: below this size packing and unpacking it costs both ends more time
// than the bytes it saves.
constexpr std::size_t kCompressReplyFrom = 65536;

// The body of a reply to a JSON-RPC message.
void setMessageBody(web::HttpResponse& response, std::string body) {
    response.setContentType("application/json; charset=utf-8");
    if (body.size() < kCompressReplyFrom) response.setCompressible(false);
    response.setBody(std::move(body));
}

// Makes origins comparable: ASCII letters are lowered and all trailing slashes dropped, so an
// entry typed in capitals with a slash at the end still matches what a browser sends. Other bytes
// stay as they are.
std::string normalizeOrigin(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Works on the text of the address; the last form is an IPv4 loopback address mapped into IPv6.
bool isLoopback(std::string_view address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// Sends one MCP reply as a plain JSON response.
void sendJson(const web::ResponseCallback& cb, mcp::McpReply& reply) {
    auto response = web::HttpResponse::newResponse(reply.status);
    // Ready text wins over a JSON body, and with neither the reply goes out with its status and no
    // content.
    if (!reply.text.empty())
        setMessageBody(*response, std::move(reply.text));
    else if (reply.body)
        setMessageBody(*response, mcp::compactJson(*reply.body));
    if (!reply.sessionId.empty()) response->setHeader("Mcp-Session-Id", reply.sessionId);
    response->setHeader("Cache-Control", "no-store");
    cb(response);
}

// Sends one MCP reply as an event stream of its one event. This server sends
// no events before a call's result, so the head waits for the result and
// goes out with the event and the end of the reply in one write: the client
// reads the whole reply at once, and the connection stays open for its next
// request.
void sendEvent(const web::ResponseCallback& cb, mcp::McpReply& reply) {
    // Unlike sendJson this needs something to put in the event, so a reply with neither text nor
    // body becomes "{}". The reply's status and session id are not used here.
    const std::string message = !reply.text.empty() ? std::move(reply.text)
                                : reply.body        ? mcp::compactJson(*reply.body)
                                                    : std::string("{}");
    std::string frame;
    // The framing adds 23 bytes: 15 for the event line, 6 for "data: " and 2 for the closing line
    // breaks. 24 therefore avoids a second allocation.
    frame.reserve(message.size() + 24);
    frame += "event: message\ndata: ";
    // Goes out as one data line, so the message must not contain a raw line break, which would end
    // the field early.
    frame += message;
    frame += "\n\n";
    auto response = web::HttpResponse::newResponse(200);
    response->setContentType("text/event-stream");
    response->setHeader("Cache-Control", "no-cache");
    response->setCompressible(false);
    response->setBody(std::move(frame));
    cb(response);
}

}  // namespace

web::HttpResponsePtr mcpJsonReply(int status, const json& body) {
    auto reply = web::HttpResponse::newResponse(status);
    reply->setContentType("application/json; charset=utf-8");
    reply->setBody(mcp::compactJson(body));
    reply->setHeader("Cache-Control", "no-store");
    return reply;
}

web::HttpResponsePtr mcpErrorReply(int status, const std::string& code, const std::string& message) {
    return mcpJsonReply(status, json{{"error", code}, {"message", message}});
}

// Plain HTTP is accepted in two cases: TLS is disabled for the gateway, or the peer is on this
// machine, where the key does not cross a network.
bool keysAcceptedOnConnection(bool secure, bool tlsDisable, std::string_view peerAddress) {
    return secure || tlsDisable || isLoopback(peerAddress);
}

// Programs other than browsers usually send no Origin, so an empty one passes and the key decides.
// "null", which browsers send for opaque origins, is refused before the list is read, so listing
// it has no effect.
bool originAllowed(const std::string& origin, const std::vector<std::string>& allowedOrigins) {
    if (origin.empty()) return true;
    const std::string normalized = normalizeOrigin(origin);
    if (normalized == "null") return false;
    for (const auto& entry : allowedOrigins)
        if (normalizeOrigin(entry) == normalized) return true;
    return false;
}

bool acceptsEventStream(std::string_view accept) {
    std::string lowered(accept);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered.find("text/event-stream") != std::string::npos;
}

McpController::McpController(Deps deps)
    : mcp_(deps.mcp), tlsDisable_(deps.tlsDisable), throttle_(std::make_unique<mcp::RefusalThrottle>()) {}

McpController::~McpController() = default;

void McpController::bind(ControllerHandlers& h) {
    using web::RouteHandler;
    h["post"] = RouteHandler::member(this, &McpController::post);
    h["get"] = RouteHandler::member(this, &McpController::get);
    h["remove"] = RouteHandler::member(this, &McpController::remove);
}

void McpController::auditRefusal(const std::string& action, const std::string& target, const std::string& result,
                                 const std::string& address) {
    security::AuditLogger* audit = mcp_->ai().auditLogger();
    if (audit == nullptr) return;
    bool firstSuppressed = false;
    // Counted by address, so one noisy peer does not use up the entries of another. The first
    // suppressed refusal leaves a warning in the log; later ones are dropped silently.
    if (!throttle_->admit(address, &firstSuppressed)) {
        if (firstSuppressed)
            spdlog::warn("[McpServer] Refused MCP requests from {} keep coming; auditing at most 10 a minute.",
                         address);
        return;
    }
    audit->logAsync("anonymous", "anonymous", action, target, result, address, {});
}

// Returns null when the request may go on, and only then is caller filled. The service check must
// stay first, as auditRefusal also goes through mcp_. The connection is judged before the key, so
// a key sent over refused plain HTTP is never looked up.
web::HttpResponsePtr McpController::admit(const web::HttpRequestPtr& req, ai::Principal& caller) {
    if (mcp_ == nullptr) return mcpErrorReply(503, "UNAVAILABLE", "Vyra is not available.");
    const std::string address = req->peerAddress();
    // Kept as one local value, so the enabled flag and the origin list used below come from the
    // same reading.
    const mcp::McpSettings settings = mcp_->keys().settings();
    if (!settings.enabled)
        return mcpErrorReply(503, "MCP_DISABLED",
                             "The MCP server is not enabled on this gateway. An administrator turns it on in "
                             "Wendloria > Vyra MCP.");
    if (!keysAcceptedOnConnection(req->isSecure(), tlsDisable_, address)) {
        spdlog::warn(
            "[McpServer] Refused an MCP request over plain HTTP from {}: API keys are accepted over HTTPS "
            "only. If a key was sent, rotate it.",
            address);
        auditRefusal("MCP_CLEARTEXT_REFUSED", "/api/mcp", "denied", address);
        return mcpErrorReply(403, "TLS_REQUIRED",
                             "API keys are accepted over HTTPS only. Use this gateway's https:// address.");
    }
    const std::string& origin = req->getHeader("Origin");
    if (!originAllowed(origin, settings.allowedOrigins)) {
        auditRefusal("MCP_ORIGIN_REFUSED", origin, "denied", address);
        return mcpErrorReply(403, "ORIGIN_NOT_ALLOWED", "This browser origin is not allowed to call the MCP server.");
    }
    const std::string& authorization = req->getHeader("Authorization");
    std::optional<mcp::McpKeyRecord> record;
    std::string presented;
    // The length test makes substr(7) valid; "Bearer " with nothing after it gives an empty key.
    // Any other scheme leaves record unset and ends in the 401 below.
    if (authorization.size() >= 7 && authorization.compare(0, 7, "Bearer ") == 0) {
        presented = authorization.substr(7);
        record = mcp_->keys().verifyKey(presented, std::chrono::system_clock::now());
    }
    if (!record) {
        // The audit entry names only the key's id, and not the key that was presented. When no id
        // can be read from it, the route stands in as the target.
        const auto id = authorization.compare(0, 7, "Bearer ") == 0 ? mcp::parseKeyId(presented) : std::nullopt;
        auditRefusal("MCP_AUTH_FAILURE", id ? "key:" + *id : "/api/mcp", "failure", address);
        auto reply = mcpErrorReply(401, "UNAUTHORIZED", "A valid Vyra API key is required.");
        reply->setHeader("WWW-Authenticate", "Bearer realm=\"arvane-mcp\"");
        return reply;
    }
    caller.kind = ai::PrincipalKind::Key;
    caller.name = record->name;
    caller.role = record->role;
    caller.keyId = record->id;
    caller.allowedTools = record->tools;
    caller.allowWrites = record->allowWrites;
    caller.clientAddress = address;
    caller.surface = "mcp";
    return nullptr;
}

void McpController::post(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    ai::Principal caller;
    if (auto refusal = admit(req, caller)) return cb(refusal);
    if (req->body().size() > kMaxMessageBytes)
        return cb(mcpErrorReply(413, "PAYLOAD_TOO_LARGE", "An MCP message is limited to 1 MB."));
    // The body is parsed once and the session looked up once for both the
    // choice of reply form and the message itself.
    json message = mcp::McpServer::parseMessage(req->body());
    std::string sessionId = req->getHeader("Mcp-Session-Id");
    std::string version = req->getHeader("MCP-Protocol-Version");

    std::optional<mcp::McpSession> session;
    // An event is sent only for a tools/call with an id, from a client that accepts event streams
    // and names a session found for its key. A message without an id is a notification and has no
    // result to stream; everything else is answered as JSON.
    if (acceptsEventStream(req->getHeader("Accept")) && !sessionId.empty() && message.is_object() &&
        message.contains("id")) {
        const auto method = message.find("method");
        // The type is tested first because get_ref throws when the value is not a string.
        if (method != message.end() && method->is_string() && method->get_ref<const std::string&>() == "tools/call")
            session = mcp_->server().findSession(sessionId, caller.keyId);
    }
    // Shared because the reply lambda has to be copyable and may outlive this method. After the
    // move cb must not be used.
    auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
    if (!session)
        return mcp_->server().handleParsed(caller, std::move(message), sessionId, version, nullptr,
                                           [callback](mcp::McpReply reply) { sendJson(*callback, reply); });
    // The session pointer refers to a local, so it is good only until this method returns; the
    // reply lambda does not use it.
    mcp_->server().handleParsed(caller, std::move(message), sessionId, version, &*session,
                                [callback](mcp::McpReply reply) { sendEvent(*callback, reply); });
}

// Answers without admit(), so a client learns that no stream is offered even without a key or a
// running service.
void McpController::get(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    auto reply = mcpErrorReply(405, "METHOD_NOT_ALLOWED",
                               "This server does not open a server-to-client stream. POST JSON-RPC messages.");
    reply->setHeader("Allow", "POST, DELETE");
    cb(reply);
}

void McpController::remove(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    ai::Principal caller;
    if (auto refusal = admit(req, caller)) return cb(refusal);
    const std::string& sessionId = req->getHeader("Mcp-Session-Id");
    // The key's id goes with the session id, so the session is closed on behalf of its key. A
    // missing header and a failed close give the same 404.
    if (!sessionId.empty() && mcp_->server().closeSession(sessionId, caller.keyId))
        return cb(web::HttpResponse::newResponse(204));
    cb(mcpErrorReply(404, "SESSION_NOT_FOUND", "No such session for this key."));
}

}  // namespace arvane::api
