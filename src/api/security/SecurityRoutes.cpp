// The routes of SecurityProfileController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/security/SecurityProfileController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// Reading and changing a setting are separate rows on the same path, each naming its own handler.
// The two MFA policy rows carry kUsers where the others carry kConfig, so moving a row from one to
// the other changes who may call it.
constexpr RouteSpec kSecurityProfileRoutes[] = {
    {"getProfile", "GET OPTIONS", "/api/config/security-profile", kConfig},
    {"applyProfile", "POST OPTIONS", "/api/config/security-profile/apply", kConfig},
    {"getHttpsOnly", "GET OPTIONS", "/api/config/https-only", kConfig},
    {"putHttpsOnly", "PUT OPTIONS", "/api/config/https-only", kConfig},
    {"getAnonymousAccess", "GET OPTIONS", "/api/config/anonymous-access", kConfig},
    {"putAnonymousAccess", "PUT OPTIONS", "/api/config/anonymous-access", kConfig},
    {"getAuditChain", "GET OPTIONS", "/api/config/audit-chain", kConfig},
    {"putAuditChain", "PUT OPTIONS", "/api/config/audit-chain", kConfig},
    {"verifyAuditChain", "POST OPTIONS", "/api/config/audit-chain/verify", kConfig},
    {"getReportLimits", "GET OPTIONS", "/api/config/report-limits", kConfig},
    {"putReportLimits", "PUT OPTIONS", "/api/config/report-limits", kConfig},
    {"getMfaPolicy", "GET OPTIONS", "/api/config/mfa-policy", kUsers},
    {"putMfaPolicy", "PUT OPTIONS", "/api/config/mfa-policy", kUsers},
};

}  // namespace

// A const object at namespace scope has internal linkage unless it is declared extern. The keyword
// agrees with the header's declaration and lets code elsewhere link to this row, while the route
// table stays private here.
extern const ControllerRow kSecurityProfileControllerRow{"SecurityProfileController", kSecurityProfileRoutes};

}  // namespace arvane::api
