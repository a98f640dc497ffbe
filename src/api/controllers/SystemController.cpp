#include "api/controllers/SystemController.h"

#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "security/auth/AuthManager.h"
#include "api/server/StartupGate.h"
#include "api/server/StatusSnapshot.h"
#include "core/base/Version.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

namespace {

bool answeredOptions(const web::HttpRequestPtr& req, web::ResponseCallback& callback) {
  if (req->method() != web::HttpMethod::Options) return false;
  callback(web::HttpResponse::newResponse(200));
  return true;
}

web::HttpResponsePtr noStoreJson(const nlohmann::json& body, int status) {
  auto response = web::HttpResponse::newJsonResponse(body, status);
  response->setHeader("Cache-Control", "no-store");
  return response;
}

}  // namespace

void SystemController::wire(const core::KordoServices& services, const ControllerConfig& config) {
  if (!config.logPath.empty()) logPath = config.logPath;
  tagManagerWired = services.tagManager != nullptr;
  if (const AuthManager* auth = services.authManager) {
    hasSession = [auth](const web::HttpRequestPtr& req) { return callerWithSession(auth, req); };
    commissioningOpen = [auth] { return !auth->usersFileCorrupt() && auth->userCount() == 0; };
  } else {
    hasSession = nullptr;
    commissioningOpen = nullptr;
  }
}

void SystemController::getHealth(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  if (answeredOptions(req, callback)) return;
  callback(noStoreJson({{"status", "ok"}}, 200));
}

void SystemController::getHealthReady(const web::HttpRequestPtr& req,
                                      web::ResponseCallback&& callback) {
  if (answeredOptions(req, callback)) return;
  if (StartupGate::isOpen() && tagManagerWired)
    callback(noStoreJson({{"status", "ready"}}, 200));
  else
    callback(noStoreJson({{"status", "not_ready"}}, 503));
}

void SystemController::getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  if (answeredOptions(req, callback)) return;
  const bool full = hasSession && hasSession(req);
  const auto snapshot = statusBoard != nullptr ? statusBoard->current() : SystemStatusSnapshot{};
  nlohmann::json body;
  body["detail"] = full ? "full" : "summary";
  body["name"] = snapshot.name;
  body["commissioned"] = !(commissioningOpen && commissioningOpen());
  if (full) {
    body["version"] = arvane::kKordoVersion;
    appendStatusSnapshot(body, snapshot);
  }
  callback(web::HttpResponse::newJsonResponse(body));
}

}  // namespace arvane::api
