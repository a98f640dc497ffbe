#pragma once
// Process-wide services of the tag controller and the helpers its handler
// files share. Written once at start-up, read without a lock afterwards.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "api/auth/TokenClaims.h"
#include "api/tags/TagController.h"
#include "api/udts/IUdtService.h"
#include "core/base/TagValue.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::core {
class DeviceTagRegistry;
}

namespace arvane::api::tag_controller_detail {

struct State {
    core::TagManager* tagManager = nullptr;
    AuthManager* authManager = nullptr;
    AuditLogger* auditLogger = nullptr;
    IUdtService* udts = nullptr;
    std::unique_ptr<IUdtService> ownUdts;  // the adapter over the wired UdtManager
    core::DeviceTagRegistry* deviceTags = nullptr;
    core::TagGroupManager* tagGroups = nullptr;
    TagExpressionHooks expressions;
    std::string configPath;
    TagController::MemberWrittenHook onMemberWritten;
    TagController::TagTreeChangedHook onTagTreeChanged;
};

State& state();

inline bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }
inline web::HttpResponsePtr emptyOk() { return web::HttpResponse::newResponse(200); }
web::HttpResponsePtr jsonError(int status, const std::string& message);
web::HttpResponsePtr jsonOk(const nlohmann::json& body);
web::HttpResponsePtr writeErrorReply(const WriteOutcome& outcome);
// Null for NaN and the infinities; floats widened to double.
nlohmann::json tagValueToJson(const core::TagValue& value);
bool hasAuthorization(const web::HttpRequestPtr& req);
// The JSON body, or null when there is none or it does not parse.
nlohmann::json bodyJson(const web::HttpRequestPtr& req);
// CanRead false hides a tag from every read.
bool canRead(const std::string& tagPath);

}  // namespace arvane::api::tag_controller_detail
