/*
 * Turns two HTTP requests into calls on the WebSocket server's client sessions: one reports them
 * as JSON, the other ends the session with the given id on behalf of the signed-in caller. bind
 * ties both to their handler names, and each answers 503 when no session source was given.
 */
#include "api/auth/SessionController.h"

#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "api/auth/AuthHttp.h"
#include "api/auth/ClientSessions.h"

namespace arvane::api {

using nlohmann::json;

std::string clientKindName(ClientKind kind) {
    switch (kind) {
        case ClientKind::Vantrell: return "vantrell";
        case ClientKind::Zorv: return "zorv";
        case ClientKind::Brisal: return "brisal";
        case ClientKind::Wendloria: return "wendloria";
        case ClientKind::Designer: return "designer";
        // A ClientKind without a case here is still listed, as "unknown", so a new kind needs its
        // own line to be told apart.
        default: return "unknown";
    }
}

void SessionController::bind(ControllerHandlers& handlers) {
    handlers["listSessions"] = web::RouteHandler::member(this, &SessionController::listSessions);
    handlers["terminateSession"] = web::RouteHandler::member(this, &SessionController::terminateSession);
}

void SessionController::listSessions(const web::HttpRequestPtr& /*req*/, web::ResponseCallback&& callback) {
    if (!sessions_) return callback(auth_http::errorReply(503, "WebSocketServer not set"));
    // Starts as an array so that no connected sessions gives an empty list and not null.
    json list = json::array();
    for (const auto& s : sessions_->listSessions())
        list.push_back(json{{"id", s.id},
                            {"client", clientKindName(s.kind)},
                            {"username", s.username},
                            {"remoteAddress", s.remoteAddress},
                            {"project", s.project},
                            {"connectedAt", s.connectedAtMs},
                            {"connections", s.connections}});
    callback(web::HttpResponse::newJsonResponse(json{{"sessions", list}}));
}

void SessionController::terminateSession(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                         std::string id) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (!sessions_) return callback(auth_http::errorReply(503, "WebSocketServer not set"));
    // The caller's name, role and address go along with the id, and a false return is answered as
    // 404.
    if (!sessions_->terminateSession(id, caller.username, caller.role, req->peerAddress()))
        return callback(auth_http::errorReply(404, "No such client session"));
    callback(web::HttpResponse::newJsonResponse(json{{"terminated", true}, {"id", id}}));
}

}  // namespace arvane::api
