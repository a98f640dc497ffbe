// The routes of SettingsController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/settings/SettingsController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kSettingsRoutes[] = {
    {"uploadFavicon", "POST", "/api/settings/favicon", kConfig, false, kUpload},
    {"getFavicon", "GET", "/api/settings/favicon", kPublic},
};

}  // namespace

extern const ControllerRow kSettingsControllerRow{"SettingsController", kSettingsRoutes};

}  // namespace arvane::api
