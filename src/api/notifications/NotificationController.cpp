#include "api/notifications/NotificationController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <vector>

#include "api/RequestAuth.h"
#include "notifications/AlarmNotificationService.h"
#include "notifications/AlarmPipelines.h"
#include "notifications/NotificationConfigParser.h"
#include "security/AuditLogger.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

namespace {

using json = nlohmann::json;
namespace notify = core::notify;

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

json issueList(const std::vector<notifications::ConfigIssue>& issues) {
    json list = json::array();
    for (const auto& issue : issues)
        list.push_back({{"path", issue.path},
                        {"message", issue.message},
                        {"severity", notifications::issueSeverityName(issue.severity)}});
    return list;
}

// Strict: a string that is not valid UTF-8 throws, and the handler answers 500.
web::HttpResponsePtr jsonReply(int status, const json& value) {
    auto reply = web::HttpResponse::newResponse(status);
    reply->setContentType("application/json");
    reply->setBody(value.dump());
    return reply;
}

// Sent outside the exception guard, so it must not throw on a stray byte.
web::HttpResponsePtr refusal(const char* error, const std::vector<notifications::ConfigIssue>& issues) {
    auto reply = web::HttpResponse::newResponse(400);
    reply->setContentType("application/json");
    reply->setBody(
        json{{"error", error}, {"errors", issueList(issues)}}.dump(-1, ' ', false, json::error_handler_t::replace));
    return reply;
}

}  // namespace

NotificationController::NotificationController(Deps deps)
    : auditLogger_(&deps.audit),
      live_(deps.live),
      document_(&deps.config),
      saves_(deps.workers, 16, "NotificationController") {}

void NotificationController::bind(ControllerHandlers& handlers) {
    handlers["getConfig"] = web::RouteHandler::member(this, &NotificationController::getConfig);
    handlers["putConfig"] = saves_.run(web::RouteHandler::member(this, &NotificationController::putConfig),
                                       "Too many notification changes are waiting; try again shortly");
}

void LiveNotifications::set(notifications::AlarmNotificationService* service) {
    std::lock_guard lock(mutex_);
    service_ = service;
}

bool LiveNotifications::apply(const json& document) const {
    std::lock_guard lock(mutex_);
    if (service_ == nullptr) return false;
    auto notification = notifications::parseNotificationConfig(document);
    if (!notification.issues.empty()) {
        spdlog::warn(
            "[NotificationController] The notification section did not parse ({} problem(s)); the live "
            "notification config is unchanged.",
            notification.issues.size());
        return false;
    }
    service_->applyConfig(notifications::parseAlarmPipelines(document).set(), std::move(notification.config));
    return true;
}

void NotificationController::getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const auto document = document_.read();
        const json& doc = *document;
        const auto it = doc.find("notification");
        cb(jsonReply(200, json{{"notification", it != doc.end() ? *it : json::object()}}));
    } catch (const std::exception& e) {
        cb(jsonErrorReply(500, e.what()));
    }
}

void NotificationController::putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto bodyJson = req->jsonBody();
    if (!bodyJson) return cb(jsonErrorReply(400, "Body must be valid JSON"));
    const json& body = *bodyJson;
    auto audit = [&](const char* result) {
        auditLogger_->log(caller.username, caller.role, "NOTIFICATION_CONFIG_SAVE", "notification", result,
                          req->peerAddress());
    };

    const auto wrapped = body.is_object() ? body.find("notification") : body.end();
    const json candidate = {{"notification", wrapped != body.end() ? *wrapped : body}};
    auto parsed = notifications::parseNotificationConfig(candidate);
    if (!parsed.issues.empty()) {
        audit("failure");
        return cb(refusal("Invalid notification configuration", parsed.issues));
    }
    const std::vector<notifications::ConfigIssue> findings = notifications::validateRosters(parsed.config);
    if (notifications::hasBlockingFinding(findings)) {
        audit("failure");
        return cb(refusal("Notification configuration has dangling references", findings));
    }

    try {
        json doc;
        document_.edit([&](json& current) {
            current["notification"] = notifications::notificationConfigToJson(parsed.config);
            doc = current;
            return true;
        });
        if (live_ != nullptr && live_->apply(doc))
            spdlog::info("[NotificationController] Live config re-applied after save.");
        else
            spdlog::warn(
                "[NotificationController] Saved, but no AlarmNotificationService wired \xE2\x80\x94 change "
                "will not take effect until restart.");
        audit("success");
        for (const auto& finding : findings)
            spdlog::warn("[NotificationController] Saved with a warning at {}: {}", finding.path, finding.message);
        cb(jsonReply(200, json{{"notification", doc["notification"]}, {"warnings", issueList(findings)}}));
    } catch (const std::exception& e) {
        audit("failure");
        cb(jsonErrorReply(500, e.what()));
    }
}

}  // namespace arvane::api
