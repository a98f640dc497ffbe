// The routes of CommissioningController, SessionController, AuthController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/auth/AuthController.h"
#include "api/auth/CommissioningController.h"
#include "api/auth/SessionController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// Public because before the first account exists nobody can sign in; createFirstAdmin decides for
// itself whom it lets through.
constexpr RouteSpec kCommissioningRoutes[] = {
    {"getState", "GET OPTIONS", "/api/commissioning", kPublic},
    {"createFirstAdmin", "POST OPTIONS", "/api/commissioning/admin", kPublic},
};
// Sessions here can belong to other users, so these routes ask for kConfig and not just kSignedIn.
constexpr RouteSpec kSessionRoutes[] = {
    {"listSessions", "GET OPTIONS", "/api/sessions", kConfig},
    {"terminateSession", "DELETE OPTIONS", "/api/sessions/{1}", kConfig},
};
// The public rows serve callers who may have no valid access token, and those handlers judge the
// credentials in the request themselves. The kSignedIn rows rely on the identity the route
// admitted. The first member of a row must equal a key set in AuthController::bind.
constexpr RouteSpec kAuthRoutes[] = {
    {"login", "POST OPTIONS", "/api/auth/login", kPublic},
    {"refresh", "POST OPTIONS", "/api/auth/refresh", kPublic},
    {"logout", "POST OPTIONS", "/api/auth/logout", kPublic},
    {"mfaVerify", "POST OPTIONS", "/api/auth/mfa/verify", kPublic},
    {"mfaStatus", "GET OPTIONS", "/api/auth/mfa", kSignedIn},
    {"mfaEnroll", "POST OPTIONS", "/api/auth/mfa/enroll", kSignedIn},
    {"mfaEnrollConfirm", "POST OPTIONS", "/api/auth/mfa/enroll/confirm", kSignedIn},
    {"mfaDisable", "POST OPTIONS", "/api/auth/mfa/disable", kSignedIn},
    {"mfaRecoveryCodes", "POST OPTIONS", "/api/auth/mfa/recovery-codes", kSignedIn},
};

}  // namespace

// A const object at namespace scope is private to its file unless declared extern, so without the
// word other files could not link to the row.
extern const ControllerRow kCommissioningControllerRow{"CommissioningController", kCommissioningRoutes};
extern const ControllerRow kSessionControllerRow{"SessionController", kSessionRoutes};
extern const ControllerRow kAuthControllerRow{"AuthController", kAuthRoutes};

}  // namespace arvane::api
