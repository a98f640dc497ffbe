/*
 * Answers liveness, readiness and status requests, and binds the remaining system routes to the
 * endpoints object it owns. Liveness looks at nothing and sends a fixed body; readiness depends on
 * the startup gate and the tag services; status reads the board's current sample and adds detail
 * for a caller with a session. The gate, the board and the auth manager are borrowed by pointer,
 * so they must outlive the controller.
 */
#include "api/controllers/SystemController.h"

#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "api/server/StartupGate.h"
#include "api/server/StatusSnapshot.h"
#include "core/base/Version.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

namespace {

// True means the reply has already gone out, so the caller must return without using the callback
// again.
bool answeredOptions(const web::HttpRequestPtr& req, web::ResponseCallback& callback) {
    if (req->method() != web::HttpMethod::Options) return false;
    callback(web::HttpResponse::newResponse(200));
    return true;
}

// Readiness changes during startup; no-store keeps a cache from repeating an old answer.
web::HttpResponsePtr noStoreJson(const nlohmann::json& body, int status) {
    auto response = web::HttpResponse::newJsonResponse(body, status);
    response->setHeader("Cache-Control", "no-store");
    return response;
}

}  // namespace

SystemController::SystemController(Deps deps)
    : auth_(deps.auth),
      tagManagerWired_(deps.tagsServed),
      statusBoard_(&deps.statusBoard),
      gate_(&deps.gate),
      endpoints_(std::move(deps.endpoints)) {}

void SystemController::bind(ControllerHandlers& handlers) {
    using Endpoints = system_endpoints::SystemEndpoints;
    handlers["getHealth"] = web::RouteHandler::member(this, &SystemController::getHealth);
    handlers["getHealthReady"] = web::RouteHandler::member(this, &SystemController::getHealthReady);
    handlers["getStatus"] = web::RouteHandler::member(this, &SystemController::getStatus);
    // From here on the handlers point at the member endpoints_, so they are valid only as long as
    // this controller lives.
    handlers["postShutdown"] = web::RouteHandler::member(&endpoints_, &Endpoints::postShutdown);
    handlers["getLogs"] = web::RouteHandler::member(&endpoints_, &Endpoints::getLogs);
    handlers["postLogLevel"] = web::RouteHandler::member(&endpoints_, &Endpoints::postLogLevel);
    handlers["getAuditLog"] = web::RouteHandler::member(&endpoints_, &Endpoints::getAuditLog);
    handlers["getEsignChainVerify"] = web::RouteHandler::member(&endpoints_, &Endpoints::getEsignChainVerify);
}

void SystemController::getHealth(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (answeredOptions(req, callback)) return;
    // Asked by every probe, often: the same text each time, shared, not rebuilt.
    static const auto kBody = std::make_shared<const std::string>(nlohmann::json{{"status", "ok"}}.dump());
    auto response = web::HttpResponse::newResponse(200);
    response->setContentType("application/json; charset=utf-8");
    response->setSharedBody(kBody);
    response->setHeader("Cache-Control", "no-store");
    callback(response);
}

void SystemController::getHealthReady(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (answeredOptions(req, callback)) return;
    // An open gate alone isn't enough: with the gate open and no tag services the reply is still
    // 503 not_ready.
    if (gate_ != nullptr && gate_->isOpen() && tagManagerWired_)
        callback(noStoreJson({{"status", "ready"}}, 200));
    else
        callback(noStoreJson({{"status", "not_ready"}}, 503));
}

void SystemController::getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (answeredOptions(req, callback)) return;
    const bool full = auth_ != nullptr && callerWithSession(auth_, req);
    const auto snapshot = statusBoard_ != nullptr ? statusBoard_->current() : SystemStatusSnapshot{};
    nlohmann::json body;
    body["detail"] = full ? "full" : "summary";
    body["name"] = snapshot.name;
    // False only when the users file isn't corrupt and holds no accounts. No auth manager, or a
    // corrupt file with 0 users, gives true, so a damaged file doesn't look like a fresh gateway.
    body["commissioned"] = !(auth_ != nullptr && !auth_->usersFileCorrupt() && auth_->userCount() == 0);
    if (full) {
        body["version"] = arvane::core::kKordoVersion;
        appendStatusSnapshot(body, snapshot);
    }
    callback(web::HttpResponse::newJsonResponse(body));
}

}  // namespace arvane::api
