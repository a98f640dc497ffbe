// The routes of MapController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/maps/MapController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kMapRoutes[] = {
    {"getAdminConfig", "GET OPTIONS", "/api/config/maps", kConfig},
    {"putAdminConfig", "PUT OPTIONS", "/api/config/maps", kConfig},
    {"getRuntimeConfig", "GET OPTIONS", "/api/maps/config", kRuntime},
    {"getTile", "GET OPTIONS", "/api/maps/tiles/{1}/{2}/{3}", kRuntime},
    {"getPmtiles", "GET HEAD OPTIONS", "/api/maps/pmtiles/{1}", kRuntime},
    {"listPacks", "GET OPTIONS", "/api/maps/packs", kConfig},
    {"putPack", "PUT POST OPTIONS", "/api/maps/packs/{1}", kConfig, false, kUpload},
    {"deletePack", "DELETE OPTIONS", "/api/maps/packs/{1}", kConfig},
};

}  // namespace

extern const ControllerRow kMapControllerRow{"MapController", kMapRoutes};

}  // namespace arvane::api
