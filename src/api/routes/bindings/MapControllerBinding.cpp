// Where the MapController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getAdminConfig, putAdminConfig, getRuntimeConfig, getTile, getPmtiles, listPacks, putPack, deletePack) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindMapController(ControllerHandlers& /*handlers*/) {}

void wireMapController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
