#pragma once
// Process-wide services of the tag controller and the helpers its handler
// files share. Written once at start-up, read without a lock afterwards.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "security/auth/TokenClaims.h"
#include "api/ProjectDocument.h"
#include "api/tags/TagController.h"
#include "api/udts/IUdtService.h"
#include "core/base/TagValue.h"
#include "services/TagValueJson.h"
#include "services/Caller.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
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
    TagController::MemberWrittenHook onMemberWritten;
    TagController::TagTreeChangedHook onTagTreeChanged;
    // The wired policy, or ownPolicy when none was wired.
    services::TagAccessPolicy* policy = nullptr;
    services::TagAccessPolicy ownPolicy;
    services::IdempotencyStore idempotency;

    services::TagAccessPolicy& accessPolicy() { return policy ? *policy : ownPolicy; }
};

State& state();

inline bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }
inline web::HttpResponsePtr emptyOk() { return web::HttpResponse::newResponse(200); }
web::HttpResponsePtr jsonError(int status, const std::string& message);
web::HttpResponsePtr jsonOk(const nlohmann::json& body);
web::HttpResponsePtr writeErrorReply(const services::WriteOutcome& outcome);
using services::tagValueToJson;
bool hasAuthorization(const web::HttpRequestPtr& req);
// The request's own parsed body, shared, or null when there is none or it
// does not parse.
const nlohmann::json& bodyJson(const web::HttpRequestPtr& req);
// The tag operations over the services wired so far.
services::TagService tagService();
// Who calls: nobody without an Authorization header, else the verified
// identity; a header that does not verify is refused here (401, or 503
// without an authentication manager).
std::optional<web::HttpResponsePtr> restCaller(const web::HttpRequestPtr& req, services::Caller& caller);
// The REST form of an access refusal of the tag services.
web::HttpResponsePtr accessRefusal(services::Outcome outcome);
// The change is saved whatever the reload of the running configuration
// does, so a failed reload is a warning on the reply, never a failure.
inline std::string reloadWarning(const std::string& what) {
    return "Saved, but the running configuration could not be reloaded: " + what;
}

}  // namespace arvane::api::tag_controller_detail
