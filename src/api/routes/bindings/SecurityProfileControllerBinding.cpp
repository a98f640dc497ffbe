// Where the SecurityProfileController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getProfile, applyProfile, getHttpsOnly, putHttpsOnly, getAnonymousAccess, putAnonymousAccess, getAuditChain, putAuditChain, verifyAuditChain, getReportLimits, putReportLimits, getMfaPolicy, putMfaPolicy) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindSecurityProfileController(ControllerHandlers& /*handlers*/) {}

void wireSecurityProfileController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
