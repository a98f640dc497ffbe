#pragma once
// What one tag controller keeps, and the helpers its handler files share.
// The services are set when the controller is made and read without a lock;
// the hooks may change while requests run and are read under `hooksMutex`.

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "api/ProjectDocument.h"
#include "api/tags/TagController.h"
#include "api/udts/IUdtService.h"
#include "core/base/TagValue.h"
#include "core/base/ValueJson.h"
#include "security/auth/TokenClaims.h"
#include "services/Caller.h"
#include "services/TagService.h"
#include "services/TagTreeEdits.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::core {
class DeviceTagRegistry;
}

namespace arvane::core {
class TagGroupManager;
class TagManager;
}  // namespace arvane::core

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::services {
class TagAccessPolicy;
class TagService;
}  // namespace arvane::services

namespace arvane::api::tag_controller_detail {

struct State {
    explicit State(TagController::Deps deps);

    core::TagManager& tagManager;
    security::auth::AuthManager* const authManager;
    security::AuditLogger* const auditLogger;
    core::DeviceTagRegistry& deviceTags;
    core::TagGroupManager& tagGroups;
    const std::unique_ptr<IUdtService> udts;  // the adapter over the wired UdtManager; null without one
    // The shape of the tag tree, as the designer routes change it.
    services::TagTreeEdits tree;
    // The gateway's one tag service.
    services::TagService& tags;
    // The access policy the tag edits rebuild once saved.
    services::TagAccessPolicy& policy;
    const TagProjectFile file;
    // Creates are checked and made one at a time, so two calls for the same
    // path never both find it free.
    std::mutex createMutex;

    mutable std::mutex hooksMutex;
    TagExpressionHooks expressions;
    TagController::MemberWrittenHook onMemberWritten;
    TagController::TagTreeChangedHook onTagTreeChanged;

    TagExpressionHooks expressionHooks() const;
    TagController::MemberWrittenHook memberWrittenHook() const;
    TagController::TagTreeChangedHook tagTreeChangedHook() const;

    // Who calls, on the routes that also let a caller without a token ask:
    // nobody without an Authorization header, else the verified identity; a
    // header that does not verify is refused here (401).
    std::optional<web::HttpResponsePtr> restCaller(const web::HttpRequestPtr& req, services::Caller& caller) const;
    // The REST form of an access refusal of the tag services.
    web::HttpResponsePtr accessRefusal(services::Outcome outcome) const;
};

// The same, for a reply sent after the request's handler returned.
web::HttpResponsePtr accessRefusal(services::Outcome outcome);

inline bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }
inline web::HttpResponsePtr emptyOk() { return web::HttpResponse::newResponse(200); }
web::HttpResponsePtr jsonError(int status, const std::string& message);
web::HttpResponsePtr jsonOk(const nlohmann::json& body);
web::HttpResponsePtr writeErrorReply(const services::WriteOutcome& outcome);
using core::tagValueToJson;
// The request's own parsed body, shared, or null when there is none or it
// does not parse.
const nlohmann::json& bodyJson(const web::HttpRequestPtr& req);
// The change is saved whatever the reload of the running configuration
// does, so a failed reload is a warning on the reply, never a failure.
inline std::string reloadWarning(const std::string& what) {
    return "Saved, but the running configuration could not be reloaded: " + what;
}

}  // namespace arvane::api::tag_controller_detail
