// Where the ProjectAssetsController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (listAssets, getAsset, putAsset, deleteAsset) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindProjectAssetsController(ControllerHandlers& /*handlers*/) {}

void wireProjectAssetsController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
