// The routes of UserPreferenceController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/preferences/UserPreferenceController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kUserPreferenceRoutes[] = {
    {"getPreferences", "GET OPTIONS", "/api/auth/preferences", kSignedIn},
    {"putPreferences", "PUT OPTIONS", "/api/auth/preferences", kSignedIn},
};

}  // namespace

extern const ControllerRow kUserPreferenceControllerRow{"UserPreferenceController", kUserPreferenceRoutes};

}  // namespace arvane::api
