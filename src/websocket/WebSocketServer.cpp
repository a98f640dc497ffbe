/*
 * Runs the gateway's WebSocket endpoint: it admits connections, dispatches their messages,
 * broadcasts events and tears everything down at shutdown. A handshake passes the origin, protocol
 * and token checks, then gets a session and an entry in clients_, which later messages and
 * broadcasts look up by connection address. clientsLock_ guards that table, while origin settings,
 * the evaluator and the shutdown wait have locks of their own. Connections are closed after
 * clientsLock_ and closingMutex_ are released, because onConnectionClosed takes both.
 */
#include "websocket/WebSocketServer.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>

#include "alarms/AlarmTypes.h"
#include "core/config/ProjectConfig.h"
#include "core/groups/TagGroupManager.h"
#include "core/tags/TagChangeEvent.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "services/TagAddress.h"
#include "services/TagBrowse.h"
#include "web/Application.h"
#include "web/HttpRequest.h"
#include "websocket/AlarmSummaryFeed.h"
#include "websocket/ProtocolVersion.h"
#include "websocket/WireFormat.h"

namespace arvane::websocket {

using nlohmann::json;

namespace {

// Wall-clock time for the records shown to people; the warning interval is measured with the
// steady clock instead.
std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The id is the object's address as text, so it is unique among live connections but may come back
// after one is destroyed.
std::string connectionIdOf(const void* connection) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%p", connection);
    return buffer;
}

std::string tokenInvalidMessage() {
    return compactJson(json{{"type", "error"},
                            {"reason", "token_invalid"},
                            {"detail",
                             "The token presented to this connection is not valid. Sign in again, or connect without "
                             "a token."}});
}

// The client learns the reason from the message, since the close itself carries a normal code and
// no text. The message therefore has to go first.
void sendAndClose(const web::WebSocketConnectionPtr& connection, const std::string& text) {
    connection->send(text);
    connection->close(web::CloseCode::Normal, "");
}

}  // namespace

WebSocketServer::WebSocketServer(WebSocketServerServices services)
    : services_(services), tagService_(services.tagService),
      evaluator_(std::make_shared<UnavailableTransformEvaluator>()) {}

WebSocketServer::~WebSocketServer() { stopTokenExpiryWatchdog(); }

// The callbacks keep a plain `this`, so the server must outlive the endpoint that uses them.
web::WebSocketHandlers WebSocketServer::handlers() {
    web::WebSocketHandlers h;
    h.onOpen = [this](const web::HttpRequestPtr& req, const web::WebSocketConnectionPtr& conn) {
        onConnectionOpen(req, conn);
    };
    h.onMessage = [this](const web::WebSocketConnectionPtr& conn, std::string&& text, web::WebSocketMessageType type) {
        onMessage(conn, std::move(text), type);
    };
    h.onClose = [this](const web::WebSocketConnectionPtr& conn) { onConnectionClosed(conn); };
    return h;
}

// The runner is borrowed, not owned. Null is allowed and makes script bindings answer that the
// engine is unavailable.
void WebSocketServer::setScriptRunner(transforms::IScriptRunner* runner) { scriptRunner_.store(runner); }

void WebSocketServer::setTransformEvaluator(std::shared_ptr<const ITransformEvaluator> evaluator) {
    std::lock_guard lock(evaluatorMutex_);
    evaluator_ = evaluator ? std::move(evaluator) : std::make_shared<UnavailableTransformEvaluator>();
}

std::shared_ptr<const ITransformEvaluator> WebSocketServer::evaluator() const {
    std::lock_guard lock(evaluatorMutex_);
    return evaluator_;
}

void WebSocketServer::setAlarmFeed(IAlarmFeed* feed) {
    // Published before the refresh, so alarm changes that arrive while it runs already reach the
    // new feed.
    alarmFeed_.store(feed);
    if (feed) feed->refreshAll();
}

void WebSocketServer::setAlarmManager(const alarms::AlarmManager& alarms) {
    // The feed is read without a lock, so the one it replaces must never go away.
    if (ownedAlarmFeed_) {
        spdlog::warn("[WebSocketServer] The alarm manager is already set; keeping the first one.");
        return;
    }
    ownedAlarmFeed_ = std::make_unique<AlarmSummaryFeed>(alarms, tagService_);
    setAlarmFeed(ownedAlarmFeed_.get());
}

// ---- handshake ------------------------------------------------------------

void WebSocketServer::onConnectionOpen(const web::HttpRequestPtr& request,
                                       const web::WebSocketConnectionPtr& connection) {
    if (!connection) return;
    // Built up locally and put into clients_ at the very end, so the refusals on the way can
    // simply return. The session, too, is acquired after the last of them.
    WsClient client;
    client.connection = connection;
    client.connectedAt = std::chrono::system_clock::now();
    const std::string& peer = connection->peerAddress();
    client.loopback = web::isLoopbackAddress(peer);
    std::string sessionId;
    std::string project;
    if (request) {
        client.secure = request->isSecure();
        const std::string& origin = request->getHeader("Origin");
        // No Origin header means no check: browsers send one with a WebSocket handshake, other
        // clients often do not.
        if (!origin.empty()) {
            std::string devOrigin;
            std::vector<std::string> allowed;
            OriginCheckMode mode;
            {
                // The settings are copied so that the comparison runs without the lock.
                std::lock_guard lock(originLock_);
                devOrigin = devOrigin_;
                allowed = allowedOrigins_;
                mode = originCheckMode_;
            }
            const std::string& host = request->getHeader("Host");
            const std::string& forwarded = request->getHeader("X-Forwarded-Host");
            if (!isOriginAllowed(origin, host, forwarded, devOrigin, allowed)) {
                const bool refused = mode == OriginCheckMode::Enforce;
                std::pair<bool, std::int64_t> note;
                {
                    // Locked a second time, for the record alone; the logging below happens after
                    // the lock is released.
                    std::lock_guard lock(originLock_);
                    note = noteSeenOrigin(origin, refused, std::chrono::steady_clock::now(), wallMs());
                }
                const auto& [log, suppressed] = note;
                // The header is the client's own text, so it goes through loggableText before it
                // reaches the log.
                const std::string shown = loggableText(origin);
                // In warn mode the connection is recorded and then goes on to the protocol check
                // like any other.
                if (!refused) {
                    if (log) {
                        spdlog::warn(
                            "[WebSocketServer] Origin check is set to warn only: allowing a WebSocket from {} although "
                            "Origin '{}' does not match this gateway (Host '{}', X-Forwarded-Host '{}'). It will be "
                            "refused once the check is set to Enforce. If it is a legitimate address for this gateway "
                            "(e.g. behind a reverse proxy), add '{}' under Wendloria > Kordo Settings > Allowed "
                            "origins, or have the proxy pass the client's Host (proxy_set_header Host $host) or "
                            "X-Forwarded-Host.{}",
                            peer, shown, loggableText(host), loggableText(forwarded), shown,
                            suppressed ? fmt::format(" ({} more from this origin since the last warning.)", suppressed)
                                       : std::string());
                    }
                } else {
                    if (log) {
                        spdlog::warn(
                            "[WebSocketServer] Refusing a WebSocket from {} - Origin '{}' does not match this gateway "
                            "(Host '{}', X-Forwarded-Host '{}'). If it is a legitimate address for this gateway (e.g. "
                            "behind a reverse proxy), add '{}' under Wendloria > Kordo Settings > Allowed origins, or "
                            "have the proxy pass the client's Host (proxy_set_header Host $host) or "
                            "X-Forwarded-Host.{}",
                            peer, shown, loggableText(host), loggableText(forwarded), shown,
                            suppressed
                                ? fmt::format(" ({} more refused from this origin since the last warning.)", suppressed)
                                : std::string());
                    }
                    sendAndClose(connection,
                                 compactJson(json{{"type", "error"},
                                                  {"reason", "origin_refused"},
                                                  {"detail", "This gateway does not accept connections from pages "
                                                             "served at '" +
                                                                 origin +
                                                                 "'. If that is a legitimate address for this gateway, "
                                                                 "an administrator can add it under Wendloria > Kordo "
                                                                 "Settings > Allowed origins, or have the reverse "
                                                                 "proxy pass the original Host or X-Forwarded-Host "
                                                                 "header."}}));
                    // Refused before registration, so there is neither a session nor a client
                    // entry to undo.
                    return;
                }
            }
        }

        const auto negotiation = negotiateProtocol(request->getParameter("protocol"), serverProtocolVersion);
        if (!negotiation.compatible) {
            spdlog::warn("[WebSocketServer] Refusing client from {} — {} ({}).", peer, negotiation.explanation,
                         protocolVerdictName(negotiation.verdict));
            sendAndClose(connection, compactJson(json{{"type", "error"},
                                                      {"reason", "protocol_mismatch"},
                                                      {"detail", negotiation.explanation},
                                                      {"protocol", serverProtocolVersion}}));
            return;
        }

        // Without an auth service a token is not looked at and the client stays anonymous.
        if (services_.auth) {
            // The token travels in the query; it is never logged.
            const std::string& token = request->getParameter("token");
            // No token means an anonymous connection. A token that fails verification ends the
            // connection instead of being downgraded to anonymous.
            if (!token.empty()) {
                const auto claims = services_.auth->verifyToken(token);
                if (!claims) {
                    spdlog::info(
                        "[WebSocketServer] Refusing a connection from {}: its handshake token is invalid, revoked or "
                        "expired.",
                        peer);
                    sendAndClose(connection, tokenInvalidMessage());
                    return;
                }
                client.authenticated = true;
                client.claims = *claims;
            }
        }
        sessionId = request->getParameter("sessionId");
        // The kind is what the client says about itself and grants nothing; hasDesignerAuthority
        // goes by the token's claims.
        client.kind = parseClientKind(request->getParameter("client"));
        project = request->getParameter("project");
    }

    ClientSessionRequest sessionRequest;
    sessionRequest.sessionId = sessionId;
    sessionRequest.connectionId = connectionIdOf(connection.get());
    sessionRequest.kind = client.kind;
    sessionRequest.username = client.authenticated ? client.claims.username : std::string();
    sessionRequest.remoteAddress = peer;
    sessionRequest.project = project;
    // Acquired before clientsLock_ is taken, so the shutdown branch below has to release it again.
    client.sessionKey = sessions_.acquire(sessionRequest);

    std::unique_lock lock(clientsLock_);
    // shutdown() sets the flag under this same lock. A new connection is thus either in clients_
    // when shutdown collects them or turned away here.
    if (shuttingDown_) {
        lock.unlock();
        sessions_.release(client.sessionKey);
        connection->close(web::CloseCode::GoingAway, "Kordo is shutting down");
        return;
    }
    // Has to come before the next line, which moves `client` away.
    connection->setAnonymous(!client.authenticated);
    // The entry holds the connection's shared pointer, so the address used as key cannot be reused
    // while the entry exists.
    clients_.try_emplace(connection.get(), std::move(client));
}

// Updates the list of rejected or merely tolerated origins and returns whether to log now, plus
// how many warnings were held back since the last one. The caller must hold originLock_.
std::pair<bool, std::int64_t> WebSocketServer::noteSeenOrigin(const std::string& origin, bool refused,
                                                               std::chrono::steady_clock::time_point now,
                                                               std::int64_t nowMs) {
    // Cut to 256 bytes so that a long header cannot bloat the list. Origins that agree after
    // normalizing share one record.
    const std::string key = normalizeOriginText(std::string_view(origin).substr(0, 256));
    const auto it = std::find_if(seenOrigins_.begin(), seenOrigins_.end(),
                                 [&](const SeenOriginRecord& r) { return r.pub.origin == key; });
    if (it == seenOrigins_.end()) {
        SeenOriginRecord record;
        record.pub = SeenOrigin{key, 1, nowMs, nowMs, refused};
        record.lastWarnedAt = now;
        seenOrigins_.insert(seenOrigins_.begin(), std::move(record));
        // The newest record is at the front, so the one dropped was seen longest ago. Should that
        // origin return, it counts as new and is logged at once.
        if (seenOrigins_.size() > 20) seenOrigins_.pop_back();
        return {true, 0};
    }
    // Copied out first, because erasing invalidates `it`.
    SeenOriginRecord record = *it;
    seenOrigins_.erase(it);
    ++record.pub.count;
    record.pub.lastSeenMs = nowMs;
    record.pub.refused = refused;
    std::pair<bool, std::int64_t> result{false, 0};
    // After a warning at 0 s, attempts at 10 s and 20 s are only counted; one at 310 s is logged
    // with 2 held back, and the count starts again.
    if (now - record.lastWarnedAt >= std::chrono::seconds(300)) {
        result = {true, record.suppressed};
        record.lastWarnedAt = now;
        record.suppressed = 0;
    } else {
        ++record.suppressed;
    }
    seenOrigins_.insert(seenOrigins_.begin(), std::move(record));
    return result;
}

// Closes connections that came in without TLS, sparing loopback ones, and returns how many it
// closed. They are collected under the lock and closed after it, since closing leads to
// onConnectionClosed.
std::size_t WebSocketServer::closePlainHttpSockets() {
    std::vector<web::WebSocketConnectionPtr> plain;
    {
        std::shared_lock lock(clientsLock_);
        // During shutdown the connections are already being closed there.
        if (shuttingDown_) return 0;
        for (const auto& [key, client] : clients_) {
            if (client.connection && !client.secure && !client.loopback) plain.push_back(client.connection);
        }
    }
    for (const auto& c : plain) c->close(web::CloseCode::PolicyViolation, "HTTPS only");
    if (!plain.empty())
        spdlog::info("[WebSocketServer] Closed {} plain-HTTP socket(s): HTTPS only is on.", plain.size());
    return plain.size();
}

// ---- close and shutdown -----------------------------------------------------

void WebSocketServer::onConnectionClosed(const web::WebSocketConnectionPtr& connection) {
    if (!connection) return;
    // May run for a connection without an entry: one refused in the handshake, or one that
    // shutdown() has already cleaned up. The key then stays empty and release is called with it.
    std::string sessionKey;
    {
        std::unique_lock lock(clientsLock_);
        const auto it = clients_.find(connection.get());
        if (it != clients_.end()) {
            // Done while the client entry still exists, because it is what the subscriptions are
            // dropped from.
            dropAllSubscriptions(it->second, connection.get());
            sessionKey = it->second.sessionKey;
            clients_.erase(it);
        }
    }
    // Clears the connection's evaluation slots, as a later connection could get the same address.
    evaluations_.forget(connection.get());
    sessions_.release(sessionKey);
    {
        std::lock_guard lock(closingMutex_);
        // Wakes shutdown() when the last connection it waits for has closed; others are not in the
        // set and do not notify.
        if (closing_.erase(connection.get()) > 0 && closing_.empty()) closingDone_.notify_all();
    }
}

// Stops admission, cleans up every client, closes the sockets and waits up to `grace` for their
// close callbacks.
void WebSocketServer::shutdown(std::chrono::milliseconds grace) {
    std::vector<web::WebSocketConnectionPtr> open;
    {
        std::unique_lock lock(clientsLock_);
        // A second call returns at once and does not wait for the first to finish.
        if (shuttingDown_) return;
        shuttingDown_ = true;
        open.reserve(clients_.size());
        for (const auto& [key, client] : clients_) open.push_back(client.connection);
    }
    stopTokenExpiryWatchdog();
    // Called directly, so subscriptions and sessions are released even if a peer never completes
    // its close. The later callback for the same connection finds no entry.
    for (const auto& c : open) onConnectionClosed(c);
    std::vector<web::WebSocketConnectionPtr> closed;
    {
        std::lock_guard closingLock(closingMutex_);
        for (const auto& c : open) {
            if (c && c->isConnected()) {
                // Entered before any close is requested, so that a callback arriving at once finds
                // its connection in the set.
                closing_.insert(c.get());
                closed.push_back(c);
            }
        }
    }
    // closingMutex_ is free again here; onConnectionClosed needs it to report back.
    for (const auto& c : closed) c->close(web::CloseCode::GoingAway, "Kordo is shutting down");
    {
        std::unique_lock closingLock(closingMutex_);
        // The predicate is tested before waiting, so an empty set passes straight through. A peer
        // that does not respond costs at most `grace`.
        closingDone_.wait_for(closingLock, grace, [this] { return closing_.empty(); });
        // Forgets connections that ran out of time, so their late callbacks notify nobody.
        closing_.clear();
    }
    if (!open.empty()) spdlog::info("[WebSocketServer] Closed {} client connection(s) for shutdown.", open.size());
}

// ---- dispatch -----------------------------------------------------------------

void WebSocketServer::onMessage(const web::WebSocketConnectionPtr& connection, std::string text,
                                web::WebSocketMessageType type) {
    // Catches whatever a handler throws, such as the invalid_argument of scalarText. The client
    // gets the text as an error and the connection stays open.
    try {
        handleMessage(connection, text, type);
    } catch (const std::exception& e) {
        spdlog::error("[WebSocketServer] Exception handling message: {}", e.what());
        connection->send(errorMessage(std::string("Request failed: ") + e.what()));
    } catch (...) {
        spdlog::error("[WebSocketServer] Unknown exception handling message.");
        connection->send(errorMessage("Request failed: unknown error"));
    }
}

void WebSocketServer::handleMessage(const web::WebSocketConnectionPtr& connection, const std::string& text,
                                    web::WebSocketMessageType type) {
    // Other frame types are ignored without an answer.
    if (type != web::WebSocketMessageType::Text) return;
    // Parsing without exceptions tells the cases apart: broken JSON is answered and closes the
    // connection, null is ignored, and another non-object is answered through the exception below.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        connection->send(errorMessage("Invalid JSON"));
        connection->close(web::CloseCode::Normal, "");
        return;
    }
    if (message.is_null()) return;
    if (!message.is_object()) throw std::invalid_argument("a message must be a JSON object");
    const auto typeIt = message.find("type");
    // A message without a text type is dropped silently, while an unknown type is answered at the
    // end.
    if (typeIt == message.end() || !typeIt->is_string()) return;
    // A reference into `message`, so that object must not be changed or moved while `kind` is in
    // use.
    const std::string& kind = typeIt->get_ref<const std::string&>();

    if (kind == "ping") {
        json pong{{"type", "pong"}};
        // Sent back unchanged, whatever its JSON type, so the client can match the pong to its
        // ping.
        if (const auto t = message.find("t"); t != message.end()) pong["t"] = *t;
        connection->send(compactJson(pong));
        return;
    }
    if (kind == "auth") {
        // handleAuth works on the client entry under the lock and merely reports that the
        // connection should end. Closing waits until the lock is released, because
        // onConnectionClosed takes it too.
        bool close = false;
        {
            std::unique_lock lock(clientsLock_);
            const auto it = clients_.find(connection.get());
            if (it == clients_.end()) return;
            close = handleAuth(it->second, connection, message);
        }
        if (close) connection->close(web::CloseCode::Normal, "");
        return;
    }
    if (kind == "subscribe" || kind == "unsubscribe" || kind == "unsubscribe_all") {
        // Held exclusively for the whole call, because the handlers are given the client entry
        // itself. Without an entry the connection is already gone or was not admitted, and the
        // message is dropped.
        std::unique_lock lock(clientsLock_);
        const auto it = clients_.find(connection.get());
        if (it == clients_.end()) return;
        if (kind == "subscribe") {
            handleSubscribe(it->second, connection, message);
        } else if (kind == "unsubscribe") {
            handleUnsubscribe(it->second, connection, message);
        } else {
            unsubscribeAll(it->second, connection);
        }
        return;
    }
    // Evaluations are dispatched without clientsLock_, since callerFor takes it itself and it must
    // not be locked twice by one thread.
    if (kind == "evalTransform") return handleEvalTransform(connection, message);
    if (kind == "evalScriptBinding") return handleEvalScriptBinding(connection, message);
    if (kind == "browse") return handleBrowse(connection);
    connection->send(errorMessage("Unknown message type: " + loggableText(kind)));
}

// ---- broadcasts -------------------------------------------------------------

void WebSocketServer::broadcast(const std::string& text, bool designersOnly) {
    // One shared copy of the text serves all recipients.
    const auto frame = std::make_shared<const std::string>(text);
    std::shared_lock lock(clientsLock_);
    for (const auto& [key, client] : clients_) {
        if (!client.connection || !client.connection->isConnected()) continue;
        // Checked again at every broadcast, so a designer whose token has expired or been revoked
        // stops receiving these messages.
        if (designersOnly && !hasDesignerAuthority(client)) continue;
        client.connection->sendShared(frame);
    }
}

void WebSocketServer::broadcastWorkspacesChanged() { broadcast(compactJson(json{{"type", "workspacesChanged"}}), false); }

void WebSocketServer::broadcastProjectTreeChanged(std::uint64_t generation) {
    broadcast(compactJson(json{{"type", "projectTreeChanged"}, {"generation", generation}}), false);
}

void WebSocketServer::broadcastAiProposalChanged(std::int64_t id, const std::string& state) {
    broadcast(compactJson(json{{"type", "aiProposalChanged"}, {"id", id}, {"state", state}}), false);
}

void WebSocketServer::broadcastReloadClient() { broadcast(compactJson(json{{"type", "reloadClient"}}), false); }

void WebSocketServer::broadcastAlarmEvent(const alarms::AlarmRecord& alarm) {
    // Serialized once, outside the lock, and shared by all recipients.
    const auto text = std::make_shared<const std::string>(compactJson(alarmEventJson(alarm)));
    // Worked out once per alarm and handed to mayRead, so open tags need no lookup per client.
    const bool open = openToAnonymous(alarm.tagPath);
    if (!open)
        spdlog::debug("[WebSocketServer] Suppressing alarmEvent for '{}' to anonymous clients — not public-read.",
                      alarm.tagPath);
    // A tag that may not be read is served to nobody, its alarms included.
    if (tagService_ && !tagService_->hidden(alarm.tagPath)) {
        std::shared_lock lock(clientsLock_);
        for (const auto& [key, client] : clients_) {
            if (!client.connection || !client.connection->isConnected()) continue;
            if (mayRead(client, alarm.tagPath, open)) client.connection->sendShared(text);
        }
    }
    // The feed hears of every alarm change, also when no client was allowed to see the event, and
    // after clientsLock_ has been released.
    if (auto* feed = alarmFeed_.load()) feed->onAlarmChanged(alarm);
}

void WebSocketServer::broadcastScriptError(const std::string& script, const std::string& message) {
    // Script errors go to clients with designer authority alone.
    broadcast(compactJson(json{{"type", "script_error"}, {"script", script}, {"message", message}}), true);
}

// ---- authority ----------------------------------------------------------------

bool WebSocketServer::hasDesignerAuthority(const WsClient& client) const {
    // The claims date from when the client signed in, so expiry, revocation and the role's
    // capability are all tested anew at each call.
    if (!client.authenticated || !services_.auth) return false;
    if (std::chrono::system_clock::now() >= client.claims.expiresAt) return false;
    if (services_.auth->isRevoked(client.claims)) return false;
    return services_.auth->roleHasCapability(client.claims.role, security::auth::Capability::DesignerAccess);
}

bool WebSocketServer::lacksRuntimeAccess(const WsClient& client) const {
    // Answers for signed-in clients; an anonymous one is not judged here and gives false. Without
    // an auth service no role can be confirmed, so a signed-in client counts as lacking access.
    if (!client.authenticated) return false;
    return !services_.auth || !services_.auth->roleHasCapability(client.claims.role, security::auth::Capability::RuntimeAccess);
}

bool WebSocketServer::openToAnonymous(const std::string& path) const {
    // Without a tag service nothing is open.
    return tagService_ && tagService_->visible(services::Caller::anonymous(services::CallerSource::WebSocket), path);
}

bool WebSocketServer::mayRead(const WsClient& client, const std::string& tagPath, bool openToAnyone) const {
    // `openToAnyone` is the result of openToAnonymous for the same path. Once it is false, an
    // anonymous client can be refused without asking the tag service.
    if (openToAnyone) return true;
    if (!client.authenticated || !tagService_) return false;
    return tagService_->visible(callerOf(client), tagPath);
}

services::Caller WebSocketServer::callerOf(const WsClient& client) const {
    // Reads the client entry without locking, so for an entry in clients_ the caller must hold
    // clientsLock_.
    const std::string address = client.connection ? client.connection->peerAddress() : std::string();
    return client.authenticated ? services::Caller::signedInAs(client.claims, services::CallerSource::WebSocket, address)
                                : services::Caller::anonymous(services::CallerSource::WebSocket, address);
}

services::Caller WebSocketServer::callerFor(const web::WebSocketConnection* connection) const {
    // Takes the lock itself, so it must not be called with clientsLock_ held. A connection without
    // an entry is treated as anonymous, not given an earlier identity.
    std::shared_lock lock(clientsLock_);
    const auto it = clients_.find(connection);
    return it == clients_.end() ? services::Caller::anonymous(services::CallerSource::WebSocket) : callerOf(it->second);
}

// ---- sessions and status ------------------------------------------------------

std::vector<ClientSessionInfo> WebSocketServer::listSessions() const { return sessions_.snapshot(); }

std::size_t WebSocketServer::subscriberCount(const std::string& tagPath) const {
    std::shared_lock lock(clientsLock_);
    const auto it = tagSubscribers_.find(tagPath);
    return it == tagSubscribers_.end() ? 0 : it->second.size();
}

std::size_t WebSocketServer::anonymousSubscriptionCount() const {
    std::shared_lock lock(clientsLock_);
    std::size_t n = 0;
    for (const auto& [key, client] : clients_) {
        // Counts per connection, so one tag subscribed by two anonymous clients counts twice.
        if (!client.authenticated) n += client.subscriptions.size();
    }
    return n;
}

std::size_t WebSocketServer::connectionCount() const {
    std::shared_lock lock(clientsLock_);
    return clients_.size();
}

std::uint64_t WebSocketServer::maxSubscriptionsPerClient() const {
    std::shared_lock lock(policyLock_);
    return maxSubscriptionsPerClient_;
}

// ---- origins ------------------------------------------------------------------

void WebSocketServer::setAllowedOrigins(std::vector<std::string> origins) {
    std::lock_guard lock(originLock_);
    // Holds the canonical forms used to clear the seen list. Entries that do not parse are left
    // out, and isOriginAllowed passes over them as well.
    std::unordered_set<std::string> canonical;
    for (const auto& o : origins) {
        if (auto c = parseOrigin(o)) canonical.insert(std::move(*c));
    }
    std::erase_if(seenOrigins_, [&](const SeenOriginRecord& r) {
        const auto c = parseOrigin(r.pub.origin);
        return c && canonical.count(*c) > 0;
    });
    // Moved last, because the loop above still reads the list.
    allowedOrigins_ = std::move(origins);
}

OriginCheckMode WebSocketServer::setOriginCheckMode(OriginCheckMode mode) {
    std::lock_guard lock(originLock_);
    // Hands back the former mode, from which applyOriginSettings sees whether the setting has
    // changed.
    return std::exchange(originCheckMode_, mode);
}

void WebSocketServer::setDevOrigin(std::string origin) {
    std::lock_guard lock(originLock_);
    // Empty text switches the exception for the development front-end off.
    devOrigin_ = std::move(origin);
}

std::vector<SeenOrigin> WebSocketServer::seenOrigins() const {
    std::lock_guard lock(originLock_);
    std::vector<SeenOrigin> out;
    out.reserve(seenOrigins_.size());
    // Copies the public part, most recently seen first, and leaves out the bookkeeping for
    // warnings.
    for (const auto& r : seenOrigins_) out.push_back(r.pub);
    return out;
}

OriginCheckMode WebSocketServer::originCheckMode() const {
    std::lock_guard lock(originLock_);
    return originCheckMode_;
}

void WebSocketServer::applyOriginSettings(const json& document) {
    // The setters called below lock originLock_ one by one, so this function must be entered
    // without it.
    const core::ServerSettings settings = core::ProjectConfig::over(document).serverSettings();
    // With development mode off the origin is cleared, even if the document still contains one.
    setDevOrigin(settings.devMode ? settings.devOrigin : std::string());
    const ParsedOrigins parsed = parseAllowedOrigins(settings.allowedOrigins);
    // A bad entry costs only itself; the readable ones still take effect.
    for (const auto& e : parsed.errors) spdlog::warn("[WebSocketServer] kordo.allowedOrigins: {} Skipped.", e);
    std::string joined;
    for (const auto& o : parsed.origins) joined += (joined.empty() ? "" : ", ") + o;
    spdlog::info("[WebSocketServer] Allowed WebSocket origins: {}",
                 joined.empty() ? "(none beyond this gateway's own Host)" : joined);
    setAllowedOrigins(parsed.origins);
    auto mode = parseOriginCheckMode(settings.originCheck);
    if (!mode) {
        spdlog::warn("[WebSocketServer] kordo.originCheck {} is not \"enforce\" or \"warn\"; enforcing the Origin check.",
                     compactJson(settings.originCheck));
        // An unreadable mode falls back to the stricter one.
        mode = OriginCheckMode::Enforce;
    }
    const OriginCheckMode previous = setOriginCheckMode(*mode);
    // Warns on the change into this mode, so applying the same settings again does not repeat the
    // message.
    if (*mode == OriginCheckMode::Warn && previous != OriginCheckMode::Warn) {
        spdlog::warn(
            "[WebSocketServer] Origin check is set to warn only: browser WebSockets from other origins are logged and "
            "allowed. Switch it to Enforce under Wendloria > Kordo Settings > Allowed origins once every legitimate "
            "address is listed.");
    }
}

}  // namespace arvane::websocket
