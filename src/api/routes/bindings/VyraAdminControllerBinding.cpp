// Where the VyraAdminController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getSettings, putSettings, listKeys, createKey, patchKey, revokeKey, listTools) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindVyraAdminController(ControllerHandlers& /*handlers*/) {}

void wireVyraAdminController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes
