// The routes of OidcController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/sso/OidcController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kOidcRoutes[] = {
    {"status", "GET OPTIONS", "/api/auth/oidc/status", kPublic},
    {"login", "GET", "/api/auth/oidc/login", kPublic},
    {"callback", "GET", "/api/auth/oidc/callback", kPublic},
    {"redeem", "POST OPTIONS", "/api/auth/oidc/redeem", kPublic},
    {"revokeAll", "POST OPTIONS", "/api/auth/oidc/revoke-all", kUsers},
};

}  // namespace

extern const ControllerRow kOidcControllerRow{"OidcController", kOidcRoutes};

}  // namespace arvane::api
